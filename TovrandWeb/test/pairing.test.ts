// The pairing link as the host writes it, and the phone's wait for a verified answer.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { base64Encode, base64UrlEncode, fromHex } from '../src/bytes.ts';
import {
  MemoryPairedHosts,
  PairedHosts,
  WebStoragePairedHosts,
  pairWithHost,
  pairingLinkUrl,
  parsePairingLink,
  resultMessage,
  type PairingChannel,
  type PairingLink,
} from '../src/pairing.ts';
import { pairRequestFromJson, pairResultToJson } from '../src/protocol.ts';
import { parseJson } from '../src/json.ts';
import { makeProof } from '../src/pairing.ts';
import { macIdentity, phoneIdentity, vectors } from './support.ts';

const FP = vectors.mac.fingerprintBase64url;
const S = vectors.pairing.secretBase64url;
const MAC = vectors.mac.id;
const fp = fromHex(vectors.mac.fingerprintHex)!;
const secret = fromHex(vectors.pairing.secretHex)!;

describe('parsing a pairing link', () => {
  const ok = (macName: string, macId = MAC): PairingLink => ({ macId, fingerprint: fp, secret, macName });
  const cases: Array<[string, PairingLink | null]> = [
    [`ombrel://pair?v=1&mac=${MAC}&fp=${FP}&s=${S}&name=Studio`, ok('Studio')],
    [`ombrel://pair?v=1&mac=${MAC}&fp=${FP}&s=${S}`, ok('Mac')],
    [`ombrel://pair?v=1&mac=${MAC}&fp=${FP}&s=${S}&name`, ok('Mac')],
    [`ombrel://pair?v=1&mac=${MAC}&fp=${FP}&s=${S}&name=`, ok('')],
    [`ombrel://pair?name=A%20%26%20B%3D1+%C3%A9&s=${S}&fp=${FP}&mac=${MAC}&v=1`, ok('A & B=1+é')],
    [`ombrel://pair?v=1&mac=${MAC}&fp=${FP}=&s=${S}=&name=x`, ok('x')],
    [`ombrel://pair?v=1&mac=${MAC}&mac=other&fp=${FP}&s=${S}&v=2&name=x&extra=1`, ok('x')],
    [`ombrel://pair?v=1&mac=${MAC}&fp=${FP}&s=${S}&name=x#frag`, ok('x')],
    [`ombrel://pair?v=2&mac=${MAC}&fp=${FP}&s=${S}`, null],
    [`ombrel://pair?mac=${MAC}&fp=${FP}&s=${S}`, null],
    [`ombrel://pair?v=1&mac=&fp=${FP}&s=${S}`, null],
    [`ombrel://pair?v=1&fp=${FP}&s=${S}`, null],
    [`ombrel://pair?v=1&mac=${MAC}&fp=${base64UrlEncode(new Uint8Array(31))}&s=${S}`, null],
    [`ombrel://pair?v=1&mac=${MAC}&fp=${base64UrlEncode(new Uint8Array(33))}&s=${S}`, null],
    [`ombrel://pair?v=1&mac=${MAC}&fp=${FP}&s=${S.slice(1)}`, null],
    [`ombrel://pair?v=1&mac=${MAC}&fp=${FP}`, null],
    [`ombrel://pair?v=1&mac=${MAC}&fp=${FP}&s=${S}&name=%E0%A4`, null],
    [`ombrel://pair?v=1&mac=${MAC}&fp=${FP}&s=${S}&name=%zz`, null],
    [`ombrel://pair?v=1&mac=${MAC}&fp=${FP}&s=${S}&name=two words`, null],
    [`OMBREL://pair?v=1&mac=${MAC}&fp=${FP}&s=${S}`, null],
    [`ombrel://Pair?v=1&mac=${MAC}&fp=${FP}&s=${S}`, null],
    [`https://pair?v=1&mac=${MAC}&fp=${FP}&s=${S}`, null],
    ['ombrel://pair', null],
    ['ombrel://pair?', null],
    ['', null],
  ];
  for (const [text, expected] of cases) {
    test(text || '(empty)', () => assert.deepEqual(parsePairingLink(text), expected));
  }

  test('"+" and "/" parse where they remain valid base64', () => {
    const withSlash = new Uint8Array(32).fill(0xff);
    const standard = base64Encode(withSlash);
    assert.ok(standard.includes('/'));
    const link = parsePairingLink(`ombrel://pair?v=1&mac=m&fp=${standard}&s=${standard}`);
    assert.deepEqual(link?.fingerprint, withSlash);
  });

  test('a link written here parses back equal, whatever the name', () => {
    for (const macName of ['Studio Mac', 'A&B=C+D', 'Ana’s Mac', 'Ünïcødé 🖥', '%41']) {
      const link: PairingLink = { macId: MAC, fingerprint: fp, secret, macName };
      assert.deepEqual(parsePairingLink(pairingLinkUrl(link)), link);
    }
  });
});

/** A host on the other side of the channel that answers with a result of the test's choosing. */
function hostChannel(answer: (request: string) => Promise<Array<[string, string]>>): PairingChannel & { sent: string[] } {
  let listener: ((from: string, payload: string) => void) | null = null;
  const channel = {
    sent: [] as string[],
    send(to: string, type: string, payload: string) {
      assert.equal(to, MAC);
      assert.equal(type, 'pair_request');
      channel.sent.push(payload);
      void answer(payload).then((frames) => frames.forEach(([from, p]) => listener?.(from, p)));
    },
    onPairResult(l: (from: string, payload: string) => void) {
      listener = l;
      return () => {
        listener = null;
      };
    },
  };
  return channel;
}

describe('pairing with a host', () => {
  const link: PairingLink = { macId: MAC, fingerprint: fp, secret, macName: 'Studio' };

  async function signedResult(approved: boolean, tamper: (r: Record<string, unknown>) => void = () => {}) {
    const mac = await macIdentity();
    const phone = await phoneIdentity();
    const remote = phone.deviceInfo('Phone', 'phone');
    const result = {
      macId: MAC,
      remoteId: remote.id,
      approved,
      macPublicKey: mac.publicKeyBase64,
      signature: await mac.sign(resultMessage(MAC, remote, approved)),
    };
    const json = pairResultToJson(result) as Record<string, unknown>;
    tamper(json);
    return JSON.stringify(json);
  }

  const cases: Array<[string, () => Promise<Array<[string, string]>>, string]> = [
    ['approved', async () => [[MAC, await signedResult(true)]], 'paired'],
    ['denied', async () => [[MAC, await signedResult(false)]], 'denied'],
    ['no answer', async () => [], 'unanswered'],
    ['approval flipped by the relay', async () => [[MAC, await signedResult(false, (r) => (r['approved'] = true))]], 'unverified'],
    [
      'signed by a key whose fingerprint is not the link\'s',
      async () => {
        const phone = await phoneIdentity();
        const remote = phone.deviceInfo('Phone', 'phone');
        const signature = base64Encode(await phone.sign(resultMessage(MAC, remote, true)));
        return [[MAC, await signedResult(true, (r) => Object.assign(r, { macPublicKey: phone.publicKeyBase64, signature }))]];
      },
      'unverified',
    ],
    [
      'from another sender or not decoding, then the real answer',
      async () => [
        ['intruder', await signedResult(false)],
        [MAC, '{"macId":1}'],
        [MAC, 'not json'],
        [MAC, await signedResult(true)],
      ],
      'paired',
    ],
    [
      'one that does not verify, then the real answer',
      async () => [
        [MAC, await signedResult(false, (r) => (r['approved'] = true))],
        [MAC, await signedResult(true)],
      ],
      'paired',
    ],
  ];
  for (const [name, answer, expected] of cases) {
    test(name, async () => {
      const phone = await phoneIdentity();
      const remote = phone.deviceInfo('Phone', 'phone');
      let fire: (() => void) | null = null;
      const channel = hostChannel(async (request) => {
        const r = pairRequestFromJson(parseJson(request));
        assert.deepEqual(r.proof, await makeProof(secret, MAC, remote));
        const frames = await answer();
        // The wait runs out once the frames are in: what they settled stands.
        setImmediate(() => fire?.());
        return frames;
      });
      const outcome = await pairWithHost(link, phone, remote, channel, {
        now: () => 42,
        setTimer: (f) => {
          fire = f;
          return () => (fire = null);
        },
      });
      assert.equal(outcome.kind, expected);
      if (outcome.kind === 'paired') {
        assert.deepEqual(outcome.host, { deviceId: MAC, name: 'Studio', publicKey: vectors.mac.publicKey, pairedAt: 42 });
      }
      assert.equal(channel.sent.length, 1);
    });
  }
});

describe('paired hosts', () => {
  test('upsert replaces by id and the list survives a reload', () => {
    const storage = new MemoryPairedHosts();
    const hosts = new PairedHosts(storage);
    hosts.upsert({ deviceId: 'a', name: 'A', publicKey: 'AAAA', pairedAt: 1 });
    hosts.upsert({ deviceId: 'a', name: 'A2', publicKey: 'BBBB', pairedAt: 2 });
    hosts.upsert({ deviceId: 'b', name: 'B', publicKey: 'CCCC', pairedAt: 3 });
    const again = new PairedHosts(storage);
    assert.deepEqual(again.peer('a')?.name, 'A2');
    again.remove('a');
    assert.deepEqual(new PairedHosts(storage).list().map((h) => h.deviceId), ['b']);
  });

  test('stored records that do not read are skipped, unreadable storage reads as none', () => {
    const items = new Map<string, string>();
    const storage = {
      getItem: (k: string) => items.get(k) ?? null,
      setItem: (k: string, v: string) => void items.set(k, v),
    } as unknown as Storage;
    items.set('ombrel.pairedHosts', JSON.stringify([{ deviceId: 'a', name: 'A', publicKey: 'AAAA', pairedAt: 1 }, { deviceId: 'b' }, { deviceId: 'c', name: 'C', publicKey: '**', pairedAt: 1 }, null]));
    assert.deepEqual(new WebStoragePairedHosts(storage).load().map((h) => h.deviceId), ['a']);
    items.set('ombrel.pairedHosts', '{');
    assert.deepEqual(new WebStoragePairedHosts(storage).load(), []);
  });
});
