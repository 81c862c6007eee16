// The key bar's latched modifiers and the text the hidden input passes on.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { KeyCode, KeyLatch, characterCode, eventKeyCode } from '../src/app/keys.ts';
import { KeyModifier, encodeRemoteInput } from '../src/protocol.ts';

describe('the key latch', () => {
  test('text without a latched modifier goes as text, whatever its characters', () => {
    const latch = new KeyLatch();
    assert.deepEqual(latch.text('héllo 日本').map(encodeRemoteInput), ['{"text":{"_0":"héllo 日本"}}']);
    assert.deepEqual(latch.text(''), []);
  });

  const cases: Array<{ name: string; latched: number[]; typed: string; expected: string[] }> = [
    { name: 'Ctrl then c is the C key with control', latched: [KeyModifier.control], typed: 'c', expected: ['{"keyPress":{"code":8,"modifiers":4}}'] },
    { name: 'an upper-case letter adds shift', latched: [KeyModifier.command], typed: 'T', expected: ['{"keyPress":{"code":17,"modifiers":9}}'] },
    { name: 'two modifiers latch together', latched: [KeyModifier.control, KeyModifier.option], typed: '1', expected: ['{"keyPress":{"code":18,"modifiers":6}}'] },
    { name: 'a modifier latched twice is let go', latched: [KeyModifier.control, KeyModifier.control], typed: 'c', expected: ['{"text":{"_0":"c"}}'] },
    { name: 'a character without a key is left out of a shortcut', latched: [KeyModifier.control], typed: 'é', expected: [] },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const latch = new KeyLatch();
      for (const m of c.latched) latch.toggle(m);
      assert.deepEqual(latch.text(c.typed).map(encodeRemoteInput), c.expected);
    });
  }

  test('the modifiers apply to one key only and report their release', () => {
    const latch = new KeyLatch();
    const seen: number[] = [];
    latch.onChange = (m) => seen.push(m);
    latch.toggle(KeyModifier.control);
    assert.deepEqual(latch.key(KeyCode.tab), { type: 'keyPress', code: KeyCode.tab, modifiers: KeyModifier.control });
    assert.deepEqual(latch.key(KeyCode.tab), { type: 'keyPress', code: KeyCode.tab, modifiers: 0 });
    assert.deepEqual(seen, [KeyModifier.control, 0]);
  });
});

describe('key codes', () => {
  const characters: Array<[string, number | null]> = [['a', 0], ['A', 0], ['z', 6], ['0', 29], [' ', 49], ['/', 44], ['é', null], ['ab', null]];
  for (const [ch, code] of characters) test(`character ${JSON.stringify(ch)}`, () => assert.equal(characterCode(ch), code));
  const keys: Array<[string, number | null]> = [['Escape', 53], ['Tab', 48], ['ArrowLeft', 123], ['ArrowUp', 126], ['a', null], ['Enter', null]];
  for (const [key, code] of keys) test(`key ${key}`, () => assert.equal(eventKeyCode(key), code));
});
