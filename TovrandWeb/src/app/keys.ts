// The keyboard's rules: the host's virtual key codes for the special keys and for the characters
// that can take a modifier, and the latched modifiers of the key bar, which apply to the next key
// and then let go. Pure; the page wires it to its hidden input and its bar.
import { KeyModifier, type RemoteInput } from '../protocol.ts';

export const KeyCode = {
  returnKey: 36,
  tab: 48,
  space: 49,
  delete: 51,
  escape: 53,
  left: 123,
  right: 124,
  down: 125,
  up: 126,
} as const;

/** The keys of the bar and what each sends or latches, in the bar's order. */
export const BAR_KEYS = [
  { label: 'Esc', code: KeyCode.escape },
  { label: 'Tab', code: KeyCode.tab },
  { label: 'Ctrl', modifier: KeyModifier.control },
  { label: 'Alt', modifier: KeyModifier.option },
  { label: 'Super', modifier: KeyModifier.command },
  { label: '←', code: KeyCode.left },
  { label: '↑', code: KeyCode.up },
  { label: '↓', code: KeyCode.down },
  { label: '→', code: KeyCode.right },
] as const;

// The US layout's key codes, so that Ctrl-C is the C key whatever the phone typed.
const CHARACTER_CODES: Record<string, number> = {
  a: 0, s: 1, d: 2, f: 3, h: 4, g: 5, z: 6, x: 7, c: 8, v: 9, b: 11, q: 12, w: 13, e: 14, r: 15,
  y: 16, t: 17, '1': 18, '2': 19, '3': 20, '4': 21, '6': 22, '5': 23, '=': 24, '9': 25, '7': 26,
  '-': 27, '8': 28, '0': 29, ']': 30, o: 31, u: 32, '[': 33, i: 34, p: 35, l: 37, j: 38, "'": 39,
  k: 40, ';': 41, '\\': 42, ',': 43, '/': 44, n: 45, m: 46, '.': 47, ' ': 49, '`': 50,
};

/** The key code of a character on the host's keyboard, upper case as lower; null when it has none. */
export function characterCode(ch: string): number | null {
  const code = CHARACTER_CODES[ch.toLowerCase()];
  return code === undefined ? null : code;
}

/** Keys of the browser's keyboard events that the hidden input cannot pass on as text. */
const EVENT_KEYS: Record<string, number> = {
  Escape: KeyCode.escape,
  Tab: KeyCode.tab,
  ArrowLeft: KeyCode.left,
  ArrowRight: KeyCode.right,
  ArrowUp: KeyCode.up,
  ArrowDown: KeyCode.down,
};

export function eventKeyCode(key: string): number | null {
  return EVENT_KEYS[key] ?? null;
}

/** Modifiers latched on the bar, taken by the next key. */
export class KeyLatch {
  private held = 0;
  onChange: ((modifiers: number) => void) | null = null;

  get modifiers(): number {
    return this.held;
  }

  toggle(modifier: number): void {
    this.held ^= modifier;
    this.onChange?.(this.held);
  }

  /** A keystroke of a key code with the latched modifiers, which then let go. */
  key(code: number): RemoteInput {
    const input: RemoteInput = { type: 'keyPress', code, modifiers: this.take() };
    return input;
  }

  /**
   * What typed text sends: the text itself, or, while modifiers are latched, keystrokes for its
   * characters (a character without a key is left out: a shortcut with it has no meaning).
   */
  text(text: string): RemoteInput[] {
    if (this.held === 0) return text ? [{ type: 'text', text }] : [];
    const modifiers = this.take();
    const out: RemoteInput[] = [];
    for (const ch of text) {
      const code = characterCode(ch);
      if (code === null) continue;
      const shifted = ch !== ch.toLowerCase() ? KeyModifier.shift : 0;
      out.push({ type: 'keyPress', code, modifiers: modifiers | shifted });
    }
    return out;
  }

  private take(): number {
    const held = this.held;
    if (held !== 0) {
      this.held = 0;
      this.onChange?.(0);
    }
    return held;
  }
}
