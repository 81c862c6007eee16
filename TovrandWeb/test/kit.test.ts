// Round trips with the host kit's own code through ombrel-tool, whose path ctest passes in
// OMBREL_TOOL: what the page seals the kit opens, what the kit seals the page opens, and the
// kit's pairing link and proof agree with the page's.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { base64Encode, base64UrlEncode } from '../src/bytes.ts';
import { MemoryIdentityStorage, fingerprintOfBase64, loadOrCreateIdentity, type DeviceIdentity } from '../src/identity.ts';
import { makeProof, parsePairingLink } from '../src/pairing.ts';
import { deviceInfoToJson, peerMessageToJson, type PeerMessage } from '../src/protocol.ts';
import { MessageSealer, SealFailure } from '../src/sealing.ts';
import { skipUnless } from './support.ts';

const tool = process.env['OMBREL_TOOL'];
const skip = skipUnless(!!tool, 'OMBREL_TOOL is not set (ctest sets it)');

let home = '';
function run(args: string[], input = ''): { status: number; out: string; err: string } {
  const r = spawnSync(tool!, args, {
    input,
    encoding: 'utf8',
    env: { ...process.env, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), OMBREL_LOG_LEVEL: 'error' },
  });
  return { status: r.status ?? -1, out: r.stdout.trim(), err: r.stderr.trim() };
}

const messages: PeerMessage[] = [
  { type: 'connectRequest', sessionId: 'S-1', mode: 'screen' },
  { type: 'sdpOffer', sessionId: 'S-1', sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 AB/CD+EF\r\n' },
  { type: 'iceCandidate', sessionId: 'S-1', candidate: { sdp: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 } },
  { type: 'iceCandidate', sessionId: 'Ünï/“x”', candidate: { sdp: 'c', sdpMLineIndex: 3 } },
  { type: 'sessionEnd', sessionId: 'S-1', reason: 'userEnded' },
];

describe('with the kit through ombrel-tool', { skip }, () => {
  let phone: DeviceIdentity;
  let kit: { id: string; publicKey: string; fingerprint: string };

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'ombrel-web-kit-'));
    phone = await loadOrCreateIdentity(new MemoryIdentityStorage());
    const r = run(['identity', '--store', 'file']);
    assert.equal(r.status, 0, r.err);
    kit = JSON.parse(r.out);
  });
  after(() => rmSync(home, { recursive: true, force: true }));

  test('the kit computes the same fingerprint of its key as the page', async () => {
    assert.equal(base64UrlEncode((await fingerprintOfBase64(kit.publicKey))!), kit.fingerprint);
  });

  for (const message of messages) {
    test(`the kit opens what the page sealed: ${message.type} ${message.sessionId}`, async () => {
      const sealed = await new MessageSealer(phone).seal(message, kit.id);
      const r = run(['open', '--me', kit.id, '--from', phone.id, '--peer-key', phone.publicKeyBase64], sealed);
      assert.equal(r.status, 0, r.err);
      assert.deepEqual(JSON.parse(r.out), peerMessageToJson(message));
    });

    test(`the page opens what the kit sealed: ${message.type} ${message.sessionId}`, async () => {
      const r = run(['seal', '--to', phone.id, '--store', 'file'], JSON.stringify(peerMessageToJson(message)));
      assert.equal(r.status, 0, r.err);
      const sealer = new MessageSealer(phone);
      const peers = { peer: (id: string) => (id === kit.id ? { publicKey: kit.publicKey } : undefined) };
      assert.deepEqual(await sealer.open(r.out, kit.id, peers), message);
      await assert.rejects(sealer.open(r.out, kit.id, peers), (e: unknown) => e instanceof SealFailure && e.reason === 'replayed');
    });
  }

  test('the kit refuses what the page sealed once it is stale or for someone else', async () => {
    const message = messages[0]!;
    const ts = 1_765_843_200_000;
    const sealed = await new MessageSealer(phone, () => ts).seal(message, kit.id);
    const open = (me: string, now: number) =>
      run(['open', '--me', me, '--from', phone.id, '--peer-key', phone.publicKeyBase64, '--now-ms', String(now)], sealed);
    assert.equal(open(kit.id, ts + 300_000).status, 0);
    const stale = open(kit.id, ts + 300_001);
    assert.notEqual(stale.status, 0);
    assert.match(stale.err + stale.out, /stale/);
    const elsewhere = open('someone-else', ts);
    assert.notEqual(elsewhere.status, 0);
    assert.match(elsewhere.err + elsewhere.out, /wrongRecipient/);
  });

  test("the kit's pairing link parses here, and both compute the same proof", async () => {
    for (const name of ['Studio', 'A & B = C+D', 'Ana’s Mac 🖥']) {
      const r = run(['pair-link', '--mac', kit.id, '--public-key', kit.publicKey, '--name', name]);
      assert.equal(r.status, 0, r.err);
      const link = parsePairingLink(r.out);
      assert.ok(link, r.out);
      assert.equal(link.macId, kit.id);
      assert.equal(link.macName, name);
      assert.deepEqual(link.fingerprint, await fingerprintOfBase64(kit.publicKey));

      const remote = phone.deviceInfo('Phone', 'phone');
      const proof = run(['proof', '--secret', base64UrlEncode(link.secret), '--mac', kit.id], JSON.stringify(deviceInfoToJson(remote)));
      assert.equal(proof.status, 0, proof.err);
      assert.equal(proof.out, base64Encode(await makeProof(link.secret, kit.id, remote)));
    }
  });
});
