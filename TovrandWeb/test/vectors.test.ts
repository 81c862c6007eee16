// The shared crypto vectors, which the host's own tests check too: both sides must agree on them.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { base64Decode, base64Encode, hex, utf8 } from '../src/bytes.ts';
import { fingerprint, fingerprintOfBase64, verifySignature } from '../src/identity.ts';
import { makeProof, proofMessage, resultMessage, verifyResult, type PairingLink } from '../src/pairing.ts';
import { pairRequestFromJson, pairResultFromJson, peerMessageToJson, type DeviceInfo } from '../src/protocol.ts';
import { parseJson } from '../src/json.ts';
import { MessageSealer, SealFailure } from '../src/sealing.ts';
import { ManualClock, identityFromScalar, macIdentity, phoneIdentity, vectors } from './support.ts';

const remote: DeviceInfo = vectors.pairing.remote;

describe('signature check', () => {
  const v = vectors.signatureCheck;
  const data = base64Decode(v.dataBase64)!;
  const cases: Array<[string, () => Promise<boolean>, boolean]> = [
    ['raw signature', () => verifySignature(base64Decode(v.rawSignature)!, data, v.publicKey), v.expect.raw],
    ['DER signature', () => verifySignature(base64Decode(v.derSignature)!, data, v.publicKey), v.expect.der],
    ['compressed key', () => verifySignature(base64Decode(v.rawSignature)!, data, v.compressedPublicKey), v.expect.compressedKey],
    [
      'one data byte changed',
      () => {
        const changed = data.slice();
        changed[0]! ^= 1;
        return verifySignature(base64Decode(v.rawSignature)!, changed, v.publicKey);
      },
      v.expect.oneDataByteChanged,
    ],
    ['key text not base64', () => verifySignature(base64Decode(v.rawSignature)!, data, 'not base64!'), false],
  ];
  for (const [name, run, expected] of cases) {
    test(name, async () => assert.equal(await run(), expected));
  }

  test('a signature made here verifies with the published key', async () => {
    const phone = await phoneIdentity();
    assert.equal(phone.publicKeyBase64, vectors.phone.publicKey);
    const sig = await phone.sign(data);
    assert.equal(sig.length, 64);
    assert.equal(await verifySignature(sig, data, vectors.phone.publicKey), true);
  });
});

test('fingerprint of the host key', async () => {
  const key = base64Decode(vectors.mac.publicKey)!;
  assert.equal(hex(await fingerprint(key)), vectors.mac.fingerprintHex);
  assert.equal(hex((await fingerprintOfBase64(vectors.mac.publicKey))!), vectors.mac.fingerprintHex);
  assert.equal(await fingerprintOfBase64('***'), null);
});

describe('sealing vectors opened as the receiver', () => {
  const s = vectors.sealing;
  for (const c of s.cases) {
    test(c.name, async () => {
      // The vectors' receiver is the host; its key is never used to open, only its id.
      const receiver = await identityFromScalar(s.receiver, vectors.mac.privateScalarHex, vectors.mac.publicKey);
      const sealer = new MessageSealer(receiver, new ManualClock(c.nowMs).now);
      const envelope = c.envelopeText ?? JSON.stringify(c.envelope);
      const peers = { peer: (id: string) => (id === s.sender ? { publicKey: s.senderPublicKey } : undefined) };
      const opened = sealer.open(envelope, s.sender, peers);
      if (c.expect === 'ok') {
        const message = await opened;
        if (c.message) assert.deepEqual(peerMessageToJson(message), c.message);
      } else {
        await assert.rejects(opened, (e: unknown) => e instanceof SealFailure && e.reason === c.expect);
      }
    });
  }
});

describe('pairing vectors', () => {
  const p = vectors.pairing;
  const link: PairingLink = {
    macId: p.macId,
    fingerprint: Uint8Array.from(Buffer.from(vectors.mac.fingerprintHex, 'hex')),
    secret: Uint8Array.from(Buffer.from(p.secretHex, 'hex')),
    macName: 'Mac',
  };

  test('proof message and proof', async () => {
    assert.equal(new TextDecoder().decode(proofMessage(p.macId, remote)), p.proofMessage);
    assert.equal(base64Encode(await makeProof(link.secret, p.macId, remote)), p.proof);
  });

  test('the pair request JSON decodes to the same proof', () => {
    const request = pairRequestFromJson(parseJson(p.pairRequestJSON));
    assert.equal(base64Encode(request.proof), p.proof);
    assert.deepEqual(request.remote, remote);
  });

  test('result message and its verification', async () => {
    assert.deepEqual(resultMessage(p.macId, remote, true), utf8(p.resultMessageApproved));
    const result = pairResultFromJson(p.pairResult);
    assert.equal(await verifyResult(link, remote, result), p.expect.pairResultVerifies);
    assert.equal(await verifyResult(link, remote, { ...result, approved: !result.approved }), p.expect.verifiesWithApprovedFlipped);
  });

  test('a result signed by the host identity made here verifies', async () => {
    const mac = await macIdentity();
    const signature = await mac.sign(resultMessage(p.macId, remote, false));
    const result = { macId: p.macId, remoteId: remote.id, approved: false, macPublicKey: mac.publicKeyBase64, signature };
    assert.equal(await verifyResult(link, remote, result), true);
  });
});
