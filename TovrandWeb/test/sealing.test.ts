// Sealing between two identities made here, with the clock and the replay cache at their edges.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { base64Decode, base64Encode, utf8 } from '../src/bytes.ts';
import { MessageSealer, SeenMessages, SealFailure, type SealError } from '../src/sealing.ts';
import type { PeerMessage } from '../src/protocol.ts';
import { ManualClock, macIdentity, phoneIdentity, vectors } from './support.ts';

const T0 = 1_765_843_200_123;
const offer: PeerMessage = { type: 'sdpOffer', sessionId: 'S-1', sdp: 'v=0\r\n' };

async function pair() {
  const phone = await phoneIdentity();
  const mac = await macIdentity();
  const clock = new ManualClock(T0);
  const phoneSealer = new MessageSealer(phone, clock.now);
  const macSealer = new MessageSealer(mac, clock.now);
  const phoneKnowsMac = { peer: (id: string) => (id === mac.id ? { publicKey: mac.publicKeyBase64 } : undefined) };
  const macKnowsPhone = { peer: (id: string) => (id === phone.id ? { publicKey: phone.publicKeyBase64 } : undefined) };
  return { phone, mac, clock, phoneSealer, macSealer, phoneKnowsMac, macKnowsPhone };
}

function failsWith(reason: SealError) {
  return (e: unknown) => e instanceof SealFailure && e.reason === reason;
}

/** A body signed by `signer` with fields of the test's choosing. */
async function forged(signer: { sign(b: Uint8Array): Promise<Uint8Array> }, body: object): Promise<string> {
  const bytes = utf8(JSON.stringify(body));
  return JSON.stringify({ body: base64Encode(bytes), sig: base64Encode(await signer.sign(bytes)) });
}

describe('sealing', () => {
  test('a message sealed by the phone opens at the host and back', async () => {
    const p = await pair();
    const sealed = await p.phoneSealer.seal(offer, p.mac.id);
    assert.deepEqual(await p.macSealer.open(sealed, p.phone.id, p.macKnowsPhone), offer);
    const answer: PeerMessage = { type: 'sdpAnswer', sessionId: 'S-1', sdp: 'v=0\r\n' };
    assert.deepEqual(await p.phoneSealer.open(await p.macSealer.seal(answer, p.phone.id), p.mac.id, p.phoneKnowsMac), answer);
  });

  test('the body carries from, to, the truncated time and the message', async () => {
    const p = await pair();
    p.clock.ms = T0 + 0.9;
    const envelope = JSON.parse(await p.phoneSealer.seal(offer, p.mac.id));
    const body = JSON.parse(new TextDecoder().decode(base64Decode(envelope.body)!));
    assert.deepEqual(body, { from: p.phone.id, to: p.mac.id, ts: T0, message: { sdpOffer: { sessionId: 'S-1', sdp: 'v=0\r\n' } } });
    assert.equal(base64Decode(envelope.sig)!.length, 64);
  });

  describe('freshness is inclusive at 300 s in both directions', () => {
    const cases: Array<[string, number, SealError | null]> = [
      ['received 300 000 ms later', 300_000, null],
      ['received 300 001 ms later', 300_001, 'stale'],
      ['received 300 000 ms earlier', -300_000, null],
      ['received 300 001 ms earlier', -300_001, 'stale'],
    ];
    for (const [name, offset, expected] of cases) {
      test(name, async () => {
        const p = await pair();
        const sealed = await p.phoneSealer.seal(offer, p.mac.id);
        p.clock.ms = T0 + offset;
        const opened = p.macSealer.open(sealed, p.phone.id, p.macKnowsPhone);
        if (expected) await assert.rejects(opened, failsWith(expected));
        else assert.deepEqual(await opened, offer);
      });
    }
  });

  test('the same bytes open once; a new envelope around the same body is still a replay', async () => {
    const p = await pair();
    const sealed = await p.phoneSealer.seal(offer, p.mac.id);
    await p.macSealer.open(sealed, p.phone.id, p.macKnowsPhone);
    await assert.rejects(p.macSealer.open(sealed, p.phone.id, p.macKnowsPhone), failsWith('replayed'));
    const { body, sig } = JSON.parse(sealed);
    const reordered = `{ "sig" : "${sig.replace(/\//g, '\\/')}", "body" : "${body.replace(/\//g, '\\/')}" }`;
    await assert.rejects(p.macSealer.open(reordered, p.phone.id, p.macKnowsPhone), failsWith('replayed'));
  });

  test('concurrent opens of one body accept it once', async () => {
    const p = await pair();
    const sealed = await p.phoneSealer.seal(offer, p.mac.id);
    const results = await Promise.allSettled([1, 2, 3].map(() => p.macSealer.open(sealed, p.phone.id, p.macKnowsPhone)));
    assert.equal(results.filter((r) => r.status === 'fulfilled').length, 1);
  });

  test('a rejected message leaves no trace in the replay cache', async () => {
    const p = await pair();
    const sealed = await p.phoneSealer.seal(offer, 'someone-else');
    for (let i = 0; i < 2; i++) {
      await assert.rejects(p.macSealer.open(sealed, p.phone.id, p.macKnowsPhone), failsWith('wrongRecipient'));
    }
    assert.equal(p.macSealer.seen.size, 0);
  });

  describe('the first failed check names the error', () => {
    const cases: Array<[string, (p: Awaited<ReturnType<typeof pair>>) => Promise<[string, string, SealError]>]> = [
      ['an unpaired sender, even with a good signature', async (p) => [await p.phoneSealer.seal(offer, p.mac.id), 'stranger', 'unknownSender']],
      ['not JSON', async (p) => ['{"body":', p.phone.id, 'malformed']],
      ['no sig', async (p) => ['{"body":"AAAA"}', p.phone.id, 'malformed']],
      ['sig not base64', async (p) => ['{"body":"AAAA","sig":"***"}', p.phone.id, 'malformed']],
      ['a 63-byte sig', async (p) => [`{"body":"AAAA","sig":"${base64Encode(new Uint8Array(63))}"}`, p.phone.id, 'badSignature']],
      [
        'a body that names another sender',
        async (p) => [await forged(p.phone, { from: 'other', to: p.mac.id, ts: T0, message: { sessionEnd: { sessionId: 'S', reason: 'error' } } }), p.phone.id, 'badSignature'],
      ],
      [
        'a signed body that is not a sealed body',
        async (p) => [await forged(p.phone, { from: p.phone.id, to: p.mac.id, ts: '1', message: {} }), p.phone.id, 'malformed'],
      ],
      [
        'a time stamp too far out to compare',
        async (p) => [await forged(p.phone, { from: p.phone.id, to: p.mac.id, ts: 9e18, message: { sessionEnd: { sessionId: 'S', reason: 'error' } } }), p.phone.id, 'stale'],
      ],
      [
        'a signature by another key',
        async (p) => [await forged(p.mac, { from: p.phone.id, to: p.mac.id, ts: T0, message: { sessionEnd: { sessionId: 'S', reason: 'error' } } }), p.phone.id, 'badSignature'],
      ],
    ];
    for (const [name, make] of cases) {
      test(name, async () => {
        const p = await pair();
        const [envelope, sender, reason] = await make(p);
        await assert.rejects(p.macSealer.open(envelope, sender, p.macKnowsPhone), failsWith(reason));
      });
    }

    test('a paired sender whose stored key is not base64', async () => {
      const p = await pair();
      const sealed = await p.phoneSealer.seal(offer, p.mac.id);
      await assert.rejects(p.macSealer.open(sealed, p.phone.id, { peer: () => ({ publicKey: 'not base64' }) }), failsWith('badSignature'));
    });
  });
});

describe('replay cache retention', () => {
  test('an entry made at t is gone at the first mark at t + 600 s, kept at t + 599 s', () => {
    const seen = new SeenMessages();
    assert.equal(seen.markSeen('a', 0), true);
    assert.equal(seen.markSeen('b', 599_000), true);
    assert.equal(seen.markSeen('a', 599_999), false, 'still within retention');
    // The replay attempt renewed "a" at 599 999; "b" expires at 1 199 000.
    assert.equal(seen.markSeen('c', 1_199_000), true);
    assert.equal(seen.size, 2);
    assert.equal(seen.markSeen('b', 1_199_001), true, 'expired entries count as new');
  });
});

test('the vectors sender key is the phone identity made here', async () => {
  assert.equal((await phoneIdentity()).publicKeyBase64, vectors.sealing.senderPublicKey);
});
