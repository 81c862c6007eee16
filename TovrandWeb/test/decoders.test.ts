// Every decoder against hostile input: each case either decodes to the expected value or is
// refused with a DecodeError; nothing else may escape (a TypeError here would crash the page).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DecodeError, parseJson, MAX_DEPTH, MAX_OBJECT_MEMBERS } from '../src/json.ts';
import {
  accountDeviceFromJson,
  decodeHostEvent,
  decodeIncomingFrame,
  deviceInfoFromJson,
  encodeOutgoingEnvelope,
  encodeRemoteInput,
  hostEventToJson,
  iceServerFromJson,
  pairRequestFromJson,
  pairResultFromJson,
  peerMessageFromJson,
  peerMessageToJson,
  remoteInputFromJson,
  snapFrameRate,
  tokenBodyFromJson,
  wireType,
  type HostEvent,
  type PeerMessage,
} from '../src/protocol.ts';

type Decoder = (text: string) => unknown;
const fromText =
  (decode: (json: never) => unknown): Decoder =>
  (text) =>
    decode(parseJson(text, { allowBareValue: true }) as never);

/** [input, expected value] to decode; [input, null] to refuse. */
type Case = [string, unknown];

function run(name: string, decode: Decoder, cases: Case[]): void {
  describe(name, () => {
    for (const [input, expected] of cases) {
      test(input.length > 100 ? input.slice(0, 100) + '…' : input, () => {
        if (expected === null) {
          assert.throws(() => decode(input), DecodeError);
        } else {
          assert.deepEqual(decode(input), expected);
        }
      });
    }
  });
}

const KEY = 'BL18c7iLLptM7aYgIrLai+Exk6W1btwm5994QuJM0LXrBgWtp72oOsaiuA1+MUBA+kf/Frg7rIXO2wFEUbt85xo=';
const SIG = 'A'.repeat(86) + '==';

run('JSON reader', (t) => parseJson(t), [
  ['{}', {}],
  ['"bare"', null],
  ['12', null],
  ['{"a":', null],
  ['{"a":"\\ud800"}', null],
  ['{"a":"\\udc00\\ud800"}', null],
  ['{"\\ud800x":1}', null],
  ['{"a":"\\ud83d\\udda5 ok"}', { a: '🖥 ok' }],
  ['[' .repeat(MAX_DEPTH) + ']'.repeat(MAX_DEPTH), JSON.parse('['.repeat(MAX_DEPTH) + ']'.repeat(MAX_DEPTH))],
  ['['.repeat(MAX_DEPTH + 1) + ']'.repeat(MAX_DEPTH + 1), null],
  [JSON.stringify(Object.fromEntries(Array.from({ length: MAX_OBJECT_MEMBERS + 1 }, (_, i) => [`k${i}`, i]))), null],
  ['"' + 'x'.repeat(4 * 1024 * 1024) + '"', null],
]);

run('device info', fromText(deviceInfoFromJson), [
  [`{"id":"d","name":"n","kind":"phone","publicKey":"k","extra":1}`, { id: 'd', name: 'n', kind: 'phone', publicKey: 'k' }],
  ['{"id":"d","name":"n","kind":"Phone","publicKey":"k"}', null],
  ['{"id":"d","name":"n","kind":"watch","publicKey":"k"}', null],
  ['{"id":"d","name":"n","kind":"mac"}', null],
  ['{"id":7,"name":"n","kind":"mac","publicKey":"k"}', null],
  ['["d"]', null],
  ['null', null],
]);

run('account device', fromText(accountDeviceFromJson), [
  ['{"id":"a","name":"n","kind":"mac","createdAt":1700000000000}', { id: 'a', name: 'n', kind: 'mac', createdAt: 1700000000000, online: false }],
  [
    '{"id":"a","name":"n","kind":"mac","createdAt":1700000000000.5,"lastSeenAt":null,"online":null}',
    { id: 'a', name: 'n', kind: 'mac', createdAt: 1700000000000.5, online: false },
  ],
  ['{"id":"a","name":"n","kind":"tablet","createdAt":1,"lastSeenAt":2,"online":true}', { id: 'a', name: 'n', kind: 'tablet', createdAt: 1, lastSeenAt: 2, online: true }],
  ['{"id":"a","name":"n","kind":"mac","createdAt":"1"}', null],
  ['{"id":"a","name":"n","kind":"mac"}', null],
  ['{"id":"a","name":"n","kind":"mac","createdAt":1,"online":"yes"}', null],
  ['{"id":"a","name":"n","kind":"mac","createdAt":1,"lastSeenAt":"x"}', null],
]);

run('peer message', fromText(peerMessageFromJson), [
  ['{"connectRequest":{"sessionId":"A1","mode":"screen"}}', { type: 'connectRequest', sessionId: 'A1', mode: 'screen' }],
  ['{"connectRequest":{"sessionId":"A1","mode":"audio"}}', null],
  ['{"connectAccepted":{"sessionId":"A1","locked":true}}', { type: 'connectAccepted', sessionId: 'A1', locked: true }],
  ['{"connectAccepted":{"sessionId":"A1","locked":"true"}}', null],
  ['{"connectDenied":{"sessionId":"A1","reason":"busy"}}', { type: 'connectDenied', sessionId: 'A1', reason: 'busy' }],
  ['{"connectDenied":{"sessionId":"A1","reason":"nope"}}', null],
  ['{"sdpAnswer":{"sessionId":"A1","sdp":"v=0"},"other":1}', { type: 'sdpAnswer', sessionId: 'A1', sdp: 'v=0' }],
  ['{"sdpOffer":{"sessionId":"A1","sdp":"v=0"},"sdpAnswer":{"sessionId":"A1","sdp":"v=0"}}', null],
  ['{"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMLineIndex":0}}}', { type: 'iceCandidate', sessionId: 'A1', candidate: { sdp: 'c', sdpMLineIndex: 0 } }],
  ['{"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMid":null,"sdpMLineIndex":2.0}}}', { type: 'iceCandidate', sessionId: 'A1', candidate: { sdp: 'c', sdpMLineIndex: 2 } }],
  ['{"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMid":"0","sdpMLineIndex":4294967296}}}', null],
  ['{"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMLineIndex":0.5}}}', null],
  ['{"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMLineIndex":-0}}}', null],
  ['{"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMid":0,"sdpMLineIndex":0}}}', null],
  ['{"iceCandidate":{"sessionId":"A1","candidate":"c"}}', null],
  ['{"sessionEnd":{"sessionId":"A1","reason":"hostQuit"}}', { type: 'sessionEnd', sessionId: 'A1', reason: 'hostQuit' }],
  ['{"sessionEnd":{"reason":"hostQuit"}}', null],
  ['{"sessionEnd":null}', null],
  ['{"sessionEnd":[]}', null],
  ['{}', null],
  ['[]', null],
  ['"sessionEnd"', null],
]);

run('pair request', fromText(pairRequestFromJson), [
  [`{"macId":"m","remote":{"id":"p","name":"n","kind":"phone","publicKey":"${KEY}"},"proof":"AAAA"}`, { macId: 'm', remote: { id: 'p', name: 'n', kind: 'phone', publicKey: KEY }, proof: new Uint8Array(3) }],
  [`{"macId":"m","remote":{"id":"p","name":"n","kind":"phone","publicKey":"${KEY}"},"proof":"AAA"}`, null],
  [`{"macId":"m","remote":{"id":"p","name":"n","kind":"phone","publicKey":"${KEY}"},"proof":"AA-A"}`, null],
  ['{"macId":"m","remote":"p","proof":"AAAA"}', null],
]);

run('pair result', fromText(pairResultFromJson), [
  [`{"macId":"m","remoteId":"p","approved":false,"macPublicKey":"${KEY}","signature":"${SIG}"}`, { macId: 'm', remoteId: 'p', approved: false, macPublicKey: KEY, signature: new Uint8Array(64) }],
  [`{"macId":"m","remoteId":"p","approved":"false","macPublicKey":"${KEY}","signature":"${SIG}"}`, null],
  [`{"macId":"m","remoteId":"p","approved":true,"macPublicKey":"${KEY}","signature":"A==="}`, null],
  [`{"macId":"m","remoteId":"p","approved":true,"macPublicKey":"${KEY}"}`, null],
  [`{"macId":null,"remoteId":"p","approved":true,"macPublicKey":"${KEY}","signature":"${SIG}"}`, null],
]);

run('incoming frame', decodeIncomingFrame, [
  ['{"from":"P","type":"connect_request","payload":{"body":"b","sig":"s"}}', { kind: 'message', from: 'P', type: 'connect_request', payload: '{"body":"b","sig":"s"}' }],
  ['{"from":"P","type":"x"}', { kind: 'message', from: 'P', type: 'x', payload: 'null' }],
  ['{"from":"P","type":"x","payload":"text"}', { kind: 'message', from: 'P', type: 'x', payload: '"text"' }],
  ['{"type":"presence_snapshot","online":[]}', { kind: 'presenceSnapshot', online: [] }],
  ['{"type":"presence_snapshot","online":["a","b"]}', { kind: 'presenceSnapshot', online: ['a', 'b'] }],
  ['{"type":"presence_snapshot"}', null],
  ['{"type":"presence_snapshot","online":["a",1]}', null],
  ['{"type":"presence_snapshot","online":"a"}', null],
  ['{"type":"presence","deviceId":"D","online":false}', { kind: 'presence', deviceId: 'D', online: false }],
  ['{"type":"presence","deviceId":"D"}', null],
  ['{"type":"error","code":"too_large"}', { kind: 'error', code: 'too_large' }],
  ['{"type":"error","code":5}', null],
  ['{"from":5,"type":"presence","deviceId":"D","online":true}', { kind: 'presence', deviceId: 'D', online: true }],
  ['{"from":5,"type":"connect_request"}', null],
  ['{"type":"ping"}', null],
  ['{"from":"P"}', null],
  ['{"from":"P","type":7}', null],
  ['[]', null],
  ['"presence"', null],
  ['not json', null],
]);

run('remote input', fromText(remoteInputFromJson), [
  ['{"moveTo":{"x":0.25,"y":0.5}}', { type: 'moveTo', x: 0.25, y: 0.5 }],
  ['{"button":{"_0":"left","down":true}}', { type: 'button', button: 'left', down: true }],
  ['{"click":{"_0":"right","count":2}}', { type: 'click', button: 'right', count: 2 }],
  ['{"click":{"_0":"middle","count":1}}', null],
  ['{"key":{"code":70000,"down":true}}', null],
  ['{"key":{"code":-1,"down":true}}', null],
  ['{"keyPress":{"code":12,"modifiers":16}}', { type: 'keyPress', code: 12, modifiers: 16 }],
  ['{"text":{"_0":"Grüße"}}', { type: 'text', text: 'Grüße' }],
  ['{"selectDisplay":{"_0":4294967295}}', { type: 'selectDisplay', displayId: 4294967295 }],
  ['{"selectDisplay":{"_0":4294967296}}', null],
  ['{"setFrameRate":{"_0":45}}', { type: 'setFrameRate', rate: 45 }],
  ['{"releaseAll":{}}', { type: 'releaseAll' }],
  ['{"releaseAll":null}', null],
  ['{"moveTo":{"x":0.5,"y":0.5},"scroll":{"dx":0,"dy":1}}', null],
  ['{"moveBy":{"dx":"1","dy":0}}', null],
]);

describe('host event', () => {
  const cases: Array<[string, unknown]> = [
    [
      '{"hello":{"displays":[{"id":1,"name":"Display 1","width":1920,"height":1080}],"displayId":1,"frameRate":30,"locked":false}}',
      { type: 'hello', displays: [{ id: 1, name: 'Display 1', width: 1920, height: 1080 }], displayId: 1, frameRate: 30, locked: false },
    ],
    ['{"hello":{"displays":[{"id":-1,"name":"x","width":1,"height":1}],"displayId":1,"frameRate":30,"locked":false}}', null],
    ['{"hello":{"displays":{},"displayId":1,"frameRate":30,"locked":false}}', null],
    ['{"hello":{"displays":[],"displayId":1,"frameRate":30}}', null],
    ['{"displayChanged":{"_0":7}}', { type: 'displayChanged', displayId: 7 }],
    ['{"locked":{"_0":true}}', { type: 'locked', locked: true }],
    ['{"locked":{"_0":1}}', null],
    ['{"locked":true}', null],
    ['garbage', null],
  ];
  for (const [input, expected] of cases) {
    test(input.slice(0, 80), () => assert.deepEqual(decodeHostEvent(input), expected));
  }
  test('hello writes its members in order', () => {
    const hello: HostEvent = { type: 'hello', displays: [{ id: 1, name: 'D', width: 2, height: 3 }], displayId: 1, frameRate: 60, locked: true };
    assert.equal(
      JSON.stringify(hostEventToJson(hello)),
      '{"hello":{"displays":[{"id":1,"name":"D","width":2,"height":3}],"displayId":1,"frameRate":60,"locked":true}}',
    );
  });
});

run('ICE server', fromText(iceServerFromJson), [
  ['{"urls":"stun:127.0.0.1:3478"}', { urls: ['stun:127.0.0.1:3478'] }],
  ['{"urls":["turn:a","turn:b"],"username":"u","credential":null}', { urls: ['turn:a', 'turn:b'], username: 'u' }],
  ['{"urls":[1]}', null],
  ['{"urls":null}', null],
  ['{"username":"u"}', null],
]);

run('token body', fromText(tokenBodyFromJson), [
  ['{"accountId":"a","deviceId":"d","accessToken":"x","refreshToken":"y","expiresIn":900}', { accountId: 'a', deviceId: 'd', accessToken: 'x', refreshToken: 'y', expiresIn: 900 }],
  ['{"accountId":"a","deviceId":"d","accessToken":"x","refreshToken":"y"}', { accountId: 'a', deviceId: 'd', accessToken: 'x', refreshToken: 'y' }],
  ['{"accountId":"a","deviceId":"d","accessToken":"x"}', null],
  ['{"accountId":"a","deviceId":"d","accessToken":"x","refreshToken":"y","expiresIn":"900"}', null],
]);

describe('writers', () => {
  test('every peer message round-trips and names its signaling type', () => {
    const messages: Array<[PeerMessage, string]> = [
      [{ type: 'connectRequest', sessionId: 'S', mode: 'screen' }, 'connect_request'],
      [{ type: 'connectAccepted', sessionId: 'S', locked: false }, 'connect_accepted'],
      [{ type: 'connectDenied', sessionId: 'S', reason: 'permissionsMissing' }, 'connect_denied'],
      [{ type: 'sdpOffer', sessionId: 'S', sdp: 'v=0\r\n' }, 'sdp_offer'],
      [{ type: 'sdpAnswer', sessionId: 'S', sdp: 'v=0\r\n' }, 'sdp_answer'],
      [{ type: 'iceCandidate', sessionId: 'S', candidate: { sdp: 'candidate:1', sdpMid: '0', sdpMLineIndex: 0 } }, 'ice_candidate'],
      [{ type: 'sessionEnd', sessionId: 'S', reason: 'userEnded' }, 'session_end'],
    ];
    for (const [message, type] of messages) {
      assert.equal(wireType(message), type);
      assert.deepEqual(peerMessageFromJson(JSON.parse(JSON.stringify(peerMessageToJson(message)))), message);
    }
  });

  test('a candidate without a mid is written without the member', () => {
    const json = JSON.stringify(peerMessageToJson({ type: 'iceCandidate', sessionId: 'S', candidate: { sdp: 'c', sdpMLineIndex: 1 } }));
    assert.equal(json, '{"iceCandidate":{"sessionId":"S","candidate":{"sdp":"c","sdpMLineIndex":1}}}');
  });

  test('remote input in the host form, and no number JSON cannot carry', () => {
    assert.equal(encodeRemoteInput({ type: 'keyPress', code: 0, modifiers: 9 }), '{"keyPress":{"code":0,"modifiers":9}}');
    assert.equal(encodeRemoteInput({ type: 'releaseAll' }), '{"releaseAll":{}}');
    assert.equal(encodeRemoteInput({ type: 'text', text: 'Hello' }), '{"text":{"_0":"Hello"}}');
    assert.throws(() => encodeRemoteInput({ type: 'moveTo', x: NaN, y: 0 }), DecodeError);
  });

  test('an envelope carries its payload as a nested value', () => {
    assert.equal(encodeOutgoingEnvelope('M', 'pair_request', '"abc"'), '{"to":"M","type":"pair_request","payload":"abc"}');
    assert.equal(encodeOutgoingEnvelope('M', 'sdp_offer', '{"body":"b","sig":"s"}'), '{"to":"M","type":"sdp_offer","payload":{"body":"b","sig":"s"}}');
    assert.throws(() => encodeOutgoingEnvelope('M', 'x', '{oops'), DecodeError);
  });

  test('frame rates snap to the nearest supported, ties to the lower', () => {
    assert.deepEqual([-5, 22, 23, 45, 46, 5000].map(snapFrameRate), [15, 15, 30, 30, 60, 60]);
  });
});

describe('mutated valid documents never escape as anything but DecodeError', () => {
  // A fixed seed: the same mutants every run.
  let seed = 0x5eed;
  const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x80000000);
  const pick = <T,>(items: readonly T[]): T => items[Math.floor(random() * items.length)]!;
  const replacements: unknown[] = [null, true, 0, -0.5, 1e300, '', 'x', [], {}, [1, 'a'], { _0: null }];

  function mutate(value: unknown): unknown {
    if (Array.isArray(value)) {
      if (value.length === 0 || random() < 0.2) return pick(replacements);
      const copy = [...value];
      const i = Math.floor(random() * copy.length);
      copy[i] = mutate(copy[i]);
      return copy;
    }
    if (typeof value === 'object' && value !== null) {
      const copy: Record<string, unknown> = { ...(value as Record<string, unknown>) };
      const keys = Object.keys(copy);
      if (keys.length === 0 || random() < 0.15) return pick(replacements);
      const key = pick(keys);
      const r = random();
      if (r < 0.3) delete copy[key];
      else if (r < 0.4) copy[key + '2'] = copy[key];
      else copy[key] = mutate(copy[key]);
      return copy;
    }
    return pick(replacements);
  }

  const seeds: Array<[string, unknown, (json: never) => unknown]> = [
    ['peer message', { iceCandidate: { sessionId: 'S', candidate: { sdp: 'c', sdpMid: '0', sdpMLineIndex: 0 } } }, peerMessageFromJson],
    ['remote input', { keyPress: { code: 12, modifiers: 9 } }, remoteInputFromJson],
    ['host event', { hello: { displays: [{ id: 1, name: 'D', width: 2, height: 3 }], displayId: 1, frameRate: 30, locked: false } }, (j) => decodeHostEvent(JSON.stringify(j))],
    ['pair result', { macId: 'm', remoteId: 'p', approved: true, macPublicKey: KEY, signature: SIG }, pairResultFromJson],
    ['pair request', { macId: 'm', remote: { id: 'p', name: 'n', kind: 'phone', publicKey: KEY }, proof: 'AAAA' }, pairRequestFromJson],
    ['account device', { id: 'a', name: 'n', kind: 'mac', createdAt: 1, lastSeenAt: 2, online: true }, accountDeviceFromJson],
    ['incoming frame', { type: 'presence_snapshot', online: ['a'] }, (j) => decodeIncomingFrame(JSON.stringify(j))],
  ];
  for (const [name, valid, decode] of seeds) {
    test(name, () => {
      for (let i = 0; i < 500; i++) {
        let mutant: unknown = valid;
        for (let depth = 1 + Math.floor(random() * 3); depth > 0; depth--) mutant = mutate(mutant);
        try {
          decode(mutant as never);
        } catch (e) {
          if (!(e instanceof DecodeError)) assert.fail(`${JSON.stringify(mutant)}: ${e}`);
        }
      }
    });
  }
});
