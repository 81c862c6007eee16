// The identity as the page keeps it: made once, read back unchanged, its private key never
// leaving WebCrypto, and a damaged stored record refused without being replaced.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  IdentityError,
  MemoryIdentityStorage,
  createIdentity,
  loadOrCreateIdentity,
  verifySignature,
  type StoredIdentity,
} from '../src/identity.ts';
import './support.ts';

test('the first load makes and stores an identity; the next returns the same', async () => {
  const storage = new MemoryIdentityStorage();
  const first = await loadOrCreateIdentity(storage);
  const second = await loadOrCreateIdentity(storage);
  assert.match(first.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(second.id, first.id);
  assert.equal(second.publicKeyBase64, first.publicKeyBase64);
  assert.equal(first.publicKeyData.length, 65);
  assert.equal(first.publicKeyData[0], 0x04);
  assert.equal(first.publicKeyBase64.length, 88);
  assert.ok(first.publicKeyBase64.endsWith('='));
  const data = new TextEncoder().encode('data');
  assert.equal(await verifySignature(await second.sign(data), data, first.publicKeyBase64), true);
  assert.deepEqual(first.deviceInfo('Phone', 'phone'), { id: first.id, name: 'Phone', kind: 'phone', publicKey: first.publicKeyBase64 });
});

test('the private key cannot be exported', async () => {
  const stored = await createIdentity();
  assert.equal(stored.privateKey.extractable, false);
  await assert.rejects(crypto.subtle.exportKey('pkcs8', stored.privateKey));
});

test('a stored record that is not an identity fails and is left as it was', async () => {
  const good = await createIdentity();
  const hmac = await crypto.subtle.generateKey({ name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const damaged: Array<[string, unknown]> = [
    ['no id', { ...good, id: undefined }],
    ['an empty id', { ...good, id: '' }],
    ['no private key', { ...good, privateKey: undefined }],
    ['the public key in the private key\'s place', { ...good, privateKey: good.publicKey }],
    ['another kind of key', { ...good, privateKey: hmac }],
    ['no public key', { ...good, publicKey: undefined }],
    ['not an object at all', 'identity'],
  ];
  for (const [name, record] of damaged) {
    const storage = new MemoryIdentityStorage();
    await storage.save(record as StoredIdentity);
    await assert.rejects(loadOrCreateIdentity(storage), IdentityError, name);
    assert.equal(await storage.load(), record, name);
  }
});

test('a storage that cannot be written fails the first load', async () => {
  const storage = new MemoryIdentityStorage();
  storage.save = async () => {
    throw new IdentityError('quota');
  };
  await assert.rejects(loadOrCreateIdentity(storage), /quota/);
});
