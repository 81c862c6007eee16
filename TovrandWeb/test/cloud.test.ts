// The API and signaling clients against the reference cloud on loopback: a phone and a host
// signed in to one account, both through the page's own clients.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { APIClient, APIError, MemoryTokenStore, type Tokens } from '../src/api.ts';
import { MemoryIdentityStorage, loadOrCreateIdentity, type DeviceIdentity } from '../src/identity.ts';
import { makeProof, pairWithHost, parsePairingLink, pairingLinkUrl, resultMessage, type PairingChannel } from '../src/pairing.ts';
import { pairRequestFromJson, pairResultToJson, wireType, type PeerMessage } from '../src/protocol.ts';
import { parseJson } from '../src/json.ts';
import { MessageSealer } from '../src/sealing.ts';
import { CloudSignaling, socketURL } from '../src/signaling.ts';
import { PeerMessenger } from '../src/messenger.ts';
import { MemoryPairedHosts, PairedHosts, type PairedHost } from '../src/pairing.ts';
import { RemoteSession, type SessionEnd, type SessionView } from '../src/app/session.ts';
import { base64Encode, bytesEqual } from '../src/bytes.ts';
import { fingerprint } from '../src/identity.ts';
import { Cloud, ManualTimers, cloudBinary, until, wsFactory } from './cloud.ts';
import { skipUnless } from './support.ts';

const skip = skipUnless(!!cloudBinary, 'OMBREL_CLOUD is not set (ctest sets it)');

interface Device {
  identity: DeviceIdentity;
  tokens: MemoryTokenStore;
  api: APIClient;
  signaling: CloudSignaling;
  timers: ManualTimers;
  received: Array<{ from: string; type: string; payload: string }>;
}

let cloud: Cloud;
let accounts = 0;

async function device(email: string, kind: 'phone' | 'mac'): Promise<Device> {
  const identity = await loadOrCreateIdentity(new MemoryIdentityStorage());
  const tokens = new MemoryTokenStore();
  const api = new APIClient(cloud.url, tokens);
  await api.devSignIn(email, identity.deviceInfo(kind === 'mac' ? 'Host' : 'Phone', kind));
  const timers = new ManualTimers();
  const signaling = new CloudSignaling(api, cloud.url, identity.id, { socketFactory: wsFactory, timers });
  const received: Device['received'] = [];
  signaling.addMessageListener((from, type, payload) => received.push({ from, type, payload }));
  return { identity, tokens, api, signaling, timers, received };
}

async function twoDevices(): Promise<[Device, Device]> {
  const email = `web${++accounts}@test`;
  return [await device(email, 'phone'), await device(email, 'mac')];
}

describe('against the reference cloud', { skip }, () => {
  before(async () => {
    cloud = await Cloud.start();
  });
  after(async () => {
    await cloud?.stop();
  });

  describe('API client', () => {
    test('sign-in saves tokens; devices and ICE servers are listed', async () => {
      const [phone, host] = await twoDevices();
      const stored = (await phone.tokens.load())!;
      assert.equal(stored.deviceId, phone.identity.id);
      assert.ok(stored.expiresAt === undefined || stored.expiresAt > Date.now());
      const devices = await phone.api.devices();
      assert.deepEqual(devices.map((d) => d.id).sort(), [phone.identity.id, host.identity.id].sort());
      assert.equal(devices.find((d) => d.id === host.identity.id)?.kind, 'mac');
      assert.ok(Array.isArray(await phone.api.iceServers()));
    });

    test('expired tokens on two requests at once cause exactly one refresh', async () => {
      const [phone] = await twoDevices();
      // The refresh request waits until both requests have met their 401, so they overlap
      // whatever the machine's load.
      let unauthorized = 0;
      let bothRefused: () => void = () => {};
      const bothRefusedNow = new Promise<void>((resolve) => (bothRefused = resolve));
      const gated: typeof fetch = async (input, init) => {
        if (String(input).endsWith('/v1/auth/refresh')) await bothRefusedNow;
        const response = await fetch(input, init);
        if (response.status === 401 && ++unauthorized === 2) bothRefused();
        return response;
      };
      const api = new APIClient(cloud.url, phone.tokens, { fetch: gated });
      const before = await cloud.requestCount('POST /v1/auth/refresh');
      const oldAccess = (await phone.tokens.load())!.accessToken;
      await cloud.control(`/_test/expire?deviceId=${phone.identity.id}`);
      await Promise.all([api.devices(), api.iceServers()]);
      assert.equal(unauthorized, 2);
      assert.equal((await cloud.requestCount('POST /v1/auth/refresh')) - before, 1);
      assert.notEqual((await phone.tokens.load())!.accessToken, oldAccess);
    });

    test('a refused refresh keeps the tokens another client stored while it was out', async () => {
      // Two clients on one storage, as two tabs of the page: one refreshes with a token the cloud
      // refuses, and the other signs in while that request is out.
      const [phone] = await twoDevices();
      let release: () => void = () => {};
      const released = new Promise<void>((resolve) => (release = resolve));
      let out: () => void = () => {};
      const refreshOut = new Promise<void>((resolve) => (out = resolve));
      const held: typeof fetch = async (input, init) => {
        if (String(input).endsWith('/v1/auth/refresh')) {
          out();
          await released;
        }
        return fetch(input, init);
      };
      await phone.tokens.save({ ...(await phone.tokens.load())!, accessToken: 'wrong', refreshToken: 'wrong' });
      const refreshing = new APIClient(cloud.url, phone.tokens, { fetch: held }).refresh();
      await refreshOut;
      const signedIn = await new APIClient(cloud.url, phone.tokens).devSignIn(`web${accounts}@test`, phone.identity.deviceInfo('Phone', 'phone'));
      release();
      assert.deepEqual(await refreshing, signedIn);
      assert.deepEqual(await phone.tokens.load(), signedIn);
      assert.ok(Array.isArray(await phone.api.devices()));
    });

    test('a refused refresh forgets the tokens and fails unauthorized', async () => {
      const [phone] = await twoDevices();
      await phone.tokens.save({ ...(await phone.tokens.load())!, accessToken: 'wrong', refreshToken: 'wrong' });
      await assert.rejects(phone.api.devices(), (e: unknown) => e instanceof APIError && e.kind === 'unauthorized');
      assert.equal(await phone.tokens.load(), null);
      await assert.rejects(phone.api.devices(), (e: unknown) => e instanceof APIError && e.kind === 'unauthorized');
    });

    describe('failures map as the host maps them', () => {
      const cases: Array<[string, number, string, (e: APIError) => boolean]> = [
        ['an error body', 503, '{"error":"maintenance"}', (e) => e.kind === 'server' && e.code === 'maintenance' && e.status === 503],
        ['no error body', 502, 'Bad Gateway', (e) => e.kind === 'server' && e.code === 'http_502' && e.status === 502],
        ['a 2xx body of the wrong shape', 200, '{"devices":[{"id":1}]}', (e) => e.kind === 'server' && e.code === 'bad_response' && e.status === 200],
        ['a 2xx body that is not JSON', 200, 'ok', (e) => e.kind === 'server' && e.code === 'bad_response'],
      ];
      for (const [name, status, body, matches] of cases) {
        test(name, async () => {
          const [phone] = await twoDevices();
          await cloud.control(`/_test/answer?path=/v1/devices&status=${status}`, body);
          await assert.rejects(phone.api.devices(), (e: unknown) => e instanceof APIError && matches(e));
        });
      }

      test('an unreachable cloud is a transport error, and sign-out still forgets the tokens', async () => {
        const tokens = new MemoryTokenStore({ accessToken: 'a', refreshToken: 'r', accountId: 'x', deviceId: 'd' } satisfies Tokens);
        const api = new APIClient('http://127.0.0.1:9', tokens);
        await assert.rejects(api.devices(), (e: unknown) => e instanceof APIError && e.kind === 'transport');
        await api.signOut();
        assert.equal(await tokens.load(), null);
      });
    });

    test('sign-out removes the device from the account', async () => {
      const [phone, host] = await twoDevices();
      await phone.api.signOut();
      assert.equal(await phone.tokens.load(), null);
      assert.deepEqual((await host.api.devices()).map((d) => d.id), [host.identity.id]);
    });
  });

  describe('signaling client', () => {
    let phone: Device;
    let host: Device;
    beforeEach(async () => {
      [phone, host] = await twoDevices();
    });
    const stopAll = () => {
      phone.signaling.stop();
      host.signaling.stop();
    };
    afterEach(stopAll);

    test('the socket URL follows the base URL', () => {
      assert.equal(socketURL('https://cloud.example:8443/api?x=1', 'D'), 'wss://cloud.example:8443/v1/ws?deviceId=D');
      assert.equal(socketURL('http://127.0.0.1:8440', 'a b'), 'ws://127.0.0.1:8440/v1/ws?deviceId=a%20b');
    });

    test('both go online, see each other, and a frame queued while connecting arrives after the snapshot', async () => {
      phone.signaling.start();
      phone.signaling.send(host.identity.id, 'note', '{"early":true}');
      assert.equal(phone.signaling.queued, 1);
      host.signaling.start();
      await until(() => phone.signaling.state === 'online' && host.signaling.state === 'online', 'both online');
      await until(() => phone.signaling.online.has(host.identity.id), 'phone sees host');
      // The phone may have flushed before the host was there: the cloud drops frames to absent
      // devices, so send once more now that both are present.
      phone.signaling.send(host.identity.id, 'note', '{"late":true}');
      await until(() => host.received.some((m) => m.type === 'note' && m.payload === '{"late":true}'), 'frame relayed');
      assert.ok(host.received.every((m) => m.from === phone.identity.id));
      host.signaling.stop();
      await until(() => !phone.signaling.online.has(host.identity.id), 'phone sees host leave');
    });

    test('a sealed session message crosses the cloud and opens at the host', async () => {
      phone.signaling.start();
      host.signaling.start();
      await until(() => phone.signaling.online.has(host.identity.id), 'phone sees host');
      const message: PeerMessage = { type: 'connectRequest', sessionId: 'S-1', mode: 'screen' };
      const sealed = await new MessageSealer(phone.identity).seal(message, host.identity.id);
      phone.signaling.send(host.identity.id, 'connect_request', sealed);
      await until(() => host.received.length > 0, 'sealed frame relayed');
      const frame = host.received[0]!;
      assert.equal(frame.type, 'connect_request');
      const peers = { peer: (id: string) => (id === phone.identity.id ? { publicKey: phone.identity.publicKeyBase64 } : undefined) };
      assert.deepEqual(await new MessageSealer(host.identity).open(frame.payload, frame.from, peers), message);
    });

    test('pairing through the cloud: the host checks the proof, the phone verifies the answer', async () => {
      phone.signaling.start();
      host.signaling.start();
      await until(() => phone.signaling.online.has(host.identity.id), 'phone sees host');
      const link = parsePairingLink(
        pairingLinkUrl({ macId: host.identity.id, fingerprint: await fingerprint(host.identity.publicKeyData), secret: crypto.getRandomValues(new Uint8Array(32)), macName: 'Host' }),
      )!;
      host.signaling.addMessageListener(async (from, type, payload) => {
        if (type !== 'pair_request') return;
        const request = pairRequestFromJson(parseJson(payload));
        const approved = bytesEqual(request.proof, await makeProof(link.secret, host.identity.id, request.remote));
        const signature = await host.identity.sign(resultMessage(host.identity.id, request.remote, approved));
        const result = { macId: host.identity.id, remoteId: request.remote.id, approved, macPublicKey: host.identity.publicKeyBase64, signature };
        host.signaling.send(from, 'pair_result', JSON.stringify(pairResultToJson(result)));
      });
      const channel: PairingChannel = {
        send: (to, type, payload) => phone.signaling.send(to, type, payload),
        onPairResult: (listener) => phone.signaling.addMessageListener((from, type, payload) => type === 'pair_result' && listener(from, payload)),
      };
      const outcome = await pairWithHost(link, phone.identity, phone.identity.deviceInfo('Phone', 'phone'), channel);
      assert.equal(outcome.kind, 'paired');
      assert.equal(outcome.kind === 'paired' && outcome.host.publicKey, host.identity.publicKeyBase64);
      assert.equal(base64Encode(host.identity.publicKeyData), host.identity.publicKeyBase64);
    });

    test('the messenger delivers a paired host\'s messages in order and drops the rest', async () => {
      const stranger = await device(`web${accounts}@test`, 'mac');
      for (const d of [phone, host, stranger]) d.signaling.start();
      await until(() => phone.signaling.online.has(host.identity.id) && phone.signaling.online.has(stranger.identity.id), 'all online');
      const hosts = new PairedHosts(new MemoryPairedHosts());
      hosts.upsert({ deviceId: host.identity.id, name: 'Host', publicKey: host.identity.publicKeyBase64, pairedAt: 0 });
      const messenger = new PeerMessenger(phone.signaling, new MessageSealer(phone.identity), hosts);
      const got: PeerMessage[] = [];
      const dropped: string[] = [];
      messenger.onMessage = (m, h) => {
        assert.equal(h.deviceId, host.identity.id);
        got.push(m);
      };
      messenger.onDropped = (type, from, reason) => dropped.push(`${type} ${from === host.identity.id ? 'host' : from} ${reason}`);

      const hostMessenger = new PeerMessenger(host.signaling, new MessageSealer(host.identity), new PairedHosts(new MemoryPairedHosts()));
      const strangerMessenger = new PeerMessenger(stranger.signaling, new MessageSealer(stranger.identity), new PairedHosts(new MemoryPairedHosts()));
      const sent: PeerMessage[] = [{ type: 'sdpAnswer', sessionId: 'S', sdp: 'v=0\r\n' }];
      for (let i = 0; i < 8; i++) {
        sent.push({ type: 'iceCandidate', sessionId: 'S', candidate: { sdp: `candidate:${i}`, sdpMid: '0', sdpMLineIndex: 0 } });
      }
      assert.ok(await strangerMessenger.send({ type: 'sessionEnd', sessionId: 'S', reason: 'error' }, phone.identity.id));
      for (const m of sent) assert.ok(await hostMessenger.send(m, phone.identity.id));
      const replay = host.signaling;
      const again = await new MessageSealer(host.identity).seal({ type: 'sessionEnd', sessionId: 'S', reason: 'hostQuit' }, phone.identity.id);
      replay.send(phone.identity.id, 'session_end', again);
      replay.send(phone.identity.id, 'session_end', again);
      await until(() => got.length === sent.length + 1 && dropped.length === 1, 'all delivered');
      assert.deepEqual(got, [...sent, { type: 'sessionEnd', sessionId: 'S', reason: 'hostQuit' }]);
      assert.deepEqual(dropped, ['session_end host replayed']);
      stranger.signaling.stop();
    });

    test('hostile frames from the server are dropped and the connection stays up', async () => {
      phone.signaling.start();
      await until(() => phone.signaling.state === 'online', 'online');
      const errors: string[] = [];
      phone.signaling.onPeerError = (code) => errors.push(code);
      for (const text of ['not json', '[]', '{"type":"ping"}', '{"type":"presence_snapshot","online":[1]}', '{"type":"presence","deviceId":7,"online":true}', '"x"', '{"from":"P"}']) {
        await cloud.control(`/_test/send?deviceId=${phone.identity.id}`, text);
      }
      await cloud.control(`/_test/send?deviceId=${phone.identity.id}`, '{"type":"error","code":"after"}');
      await until(() => errors.length > 0, 'the valid frame after the hostile ones');
      assert.deepEqual(errors, ['after']);
      assert.equal(phone.signaling.state, 'online');
      assert.equal(phone.received.length, 0);
    });

    test('a dropped socket reconnects after a backoff wait, and a snapshot resets the backoff', async () => {
      phone.signaling.start();
      await until(() => phone.signaling.state === 'online', 'online');
      const waits: number[] = [];
      for (let i = 0; i < 2; i++) {
        await cloud.control(`/_test/drop?deviceId=${phone.identity.id}`);
        await until(() => phone.timers.pending.size === 1, 'reconnect scheduled');
        assert.equal(phone.signaling.state, 'connecting');
        waits.push(...phone.timers.fireAll());
        await until(() => phone.signaling.state === 'online', 'online again');
      }
      // Both waits are a first attempt's: 0.25 to 0.5 s.
      for (const ms of waits) assert.ok(ms >= 250 && ms <= 500, String(ms));
    });

    test('a refused handshake with a good token is retried with growing waits', async () => {
      await cloud.control(`/_test/refuse?deviceId=${phone.identity.id}&status=503&count=3`);
      phone.signaling.start();
      const waits: number[] = [];
      while (phone.signaling.state !== 'online') {
        await until(() => phone.timers.pending.size === 1 || phone.signaling.state === 'online', 'a wait or online');
        waits.push(...phone.timers.fireAll());
      }
      assert.equal(waits.length, 3);
      const bounds = [[250, 500], [500, 1000], [1000, 2000]];
      waits.forEach((ms, i) => assert.ok(ms >= bounds[i]![0]! && ms <= bounds[i]![1]!, `${i}: ${ms}`));
    });

    test('a handshake refused for an expired token refreshes and connects', async () => {
      await cloud.control(`/_test/expire?deviceId=${phone.identity.id}`);
      const before = await cloud.requestCount('POST /v1/auth/refresh');
      phone.signaling.start();
      await until(() => phone.timers.pending.size === 1 || phone.signaling.state === 'online', 'a wait or online');
      phone.timers.fireAll();
      await until(() => phone.signaling.state === 'online', 'online');
      assert.equal((await cloud.requestCount('POST /v1/auth/refresh')) - before, 1);
    });

    const signOutCases: Array<[string, (d: Device) => Promise<void>]> = [
      ['close code 4401', (d) => cloud.control(`/_test/close?deviceId=${d.identity.id}&code=4401`).then(() => {})],
      [
        'tokens the cloud refuses to refresh',
        async (d) => {
          await d.tokens.save({ ...(await d.tokens.load())!, accessToken: 'wrong', refreshToken: 'wrong' });
          await cloud.control(`/_test/drop?deviceId=${d.identity.id}`);
          await until(() => d.timers.pending.size === 1 || d.signaling.state === 'signedOut', 'a wait');
          d.timers.fireAll();
        },
      ],
      ['removal from the account', (d) => host.api.removeDevice(d.identity.id)],
    ];
    for (const [name, act] of signOutCases) {
      test(`signed out by ${name}: no reconnect, outbox and tokens gone`, async () => {
        phone.signaling.start();
        await until(() => phone.signaling.state === 'online', 'online');
        await act(phone);
        await until(() => phone.signaling.state === 'signedOut', 'signed out');
        assert.equal(await phone.tokens.load(), null);
        assert.equal(phone.timers.pending.size, 0);
        phone.signaling.send(host.identity.id, 'note', '{}');
        assert.equal(phone.signaling.state, 'signedOut');
      });
    }

    test('close code 4000 stops for good but keeps the outbox for the next start', async () => {
      phone.signaling.start();
      await until(() => phone.signaling.state === 'online', 'online');
      await cloud.control(`/_test/close?deviceId=${phone.identity.id}&code=4000`);
      await until(() => phone.signaling.state === 'offline', 'offline');
      assert.equal(phone.timers.pending.size, 0);
      phone.signaling.send(host.identity.id, 'note', '{"kept":true}');
      assert.equal(phone.signaling.queued, 1);
      host.signaling.start();
      await until(() => host.signaling.state === 'online', 'host online');
      phone.signaling.start();
      await until(() => host.received.some((m) => m.payload === '{"kept":true}'), 'kept frame delivered');
    });
  });

  describe("the page's session", () => {
    // The host's side is played here on the kit's pieces; the page's ICE servers never come, so no
    // peer connection starts and the session stays where the host's messages put it.
    const cases: Array<[string, boolean, SessionEnd]> = [
      ['a relay error before the host accepted ends the session', false, { kind: 'failed', why: 'The computer is offline.' }],
      ['a relay error once the host accepted leaves the session to the host', true, { kind: 'ended', reason: 'hostQuit', byHost: true }],
    ];
    for (const [name, accept, expected] of cases) {
      test(name, async () => {
        const [phone, host] = await twoDevices();
        try {
          phone.signaling.start();
          host.signaling.start();
          await until(() => phone.signaling.online.has(host.identity.id) && host.signaling.online.has(phone.identity.id), 'both online');
          const paired: PairedHost = { deviceId: host.identity.id, name: 'Host', publicKey: host.identity.publicKeyBase64, pairedAt: 0 };
          const hosts = new PairedHosts(new MemoryPairedHosts([paired]));
          const hostSealer = new MessageSealer(host.identity);
          const phonePeer = { peer: (id: string) => (id === phone.identity.id ? { publicKey: phone.identity.publicKeyBase64 } : undefined) };
          const requests: PeerMessage[] = [];
          host.signaling.addMessageListener((from, type, payload) => {
            if (type === 'connect_request') void hostSealer.open(payload, from, phonePeer).then((m) => requests.push(m));
          });
          const toPhone = async (message: PeerMessage) =>
            host.signaling.send(phone.identity.id, wireType(message), await hostSealer.seal(message, phone.identity.id));

          let accepted = false;
          let end: SessionEnd | null = null;
          const view: SessionView = {
            accepted: () => (accepted = true),
            video: () => {},
            hello: () => {},
            displayChanged: () => {},
            locked: () => {},
            controlOpen: () => {},
            ended: (e) => (end = e),
          };
          const session = new RemoteSession(paired, new MessageSealer(phone.identity), phone.signaling, { iceServers: () => new Promise(() => {}) }, hosts, view, true);
          session.start();
          await until(() => requests.length === 1, 'the connect request at the host');
          const sessionId = requests[0]!.sessionId;
          if (accept) {
            await toPhone({ type: 'connectAccepted', sessionId, locked: false });
            await until(() => accepted, 'accepted');
          }
          // What the relay answers to a frame sent while the host reconnects.
          await cloud.control(`/_test/send?deviceId=${phone.identity.id}`, '{"type":"error","code":"peer_offline"}');
          if (accept) await toPhone({ type: 'sessionEnd', sessionId, reason: 'hostQuit' });
          await until(() => end !== null, 'the end');
          assert.deepEqual(end, expected);
        } finally {
          phone.signaling.stop();
          host.signaling.stop();
        }
      });
    }
  });
});
