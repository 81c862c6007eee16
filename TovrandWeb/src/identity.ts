// The phone's long-lived identity: a lower-case UUID and a P-256 signing key made by WebCrypto.
// The private key is created non-extractable, so not even this page can read it back; storage
// keeps the CryptoKey objects themselves (IndexedDB in the browser, memory in tests).
import { base64Decode, base64Encode, buffer } from './bytes.ts';
import { inObjectStore } from './indexedDb.ts';
import type { DeviceInfo, DeviceKind } from './protocol.ts';

const EC = { name: 'ECDSA', namedCurve: 'P-256' } as const;
const SIGN = { name: 'ECDSA', hash: 'SHA-256' } as const;

function subtle(): SubtleCrypto {
  const c = globalThis.crypto;
  if (!c?.subtle) throw new IdentityError('WebCrypto is not available (the page needs a secure context)');
  return c.subtle;
}

export class IdentityError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'IdentityError';
  }
}

/** What the storage keeps: the id and the two halves of the key, as CryptoKey objects. */
export interface StoredIdentity {
  id: string;
  privateKey: CryptoKey;
  publicKey: CryptoKey;
}

export interface IdentityStorage {
  load(): Promise<StoredIdentity | null>;
  save(identity: StoredIdentity): Promise<void>;
  remove(): Promise<void>;
}

export class MemoryIdentityStorage implements IdentityStorage {
  private value: StoredIdentity | null = null;
  async load(): Promise<StoredIdentity | null> {
    return this.value;
  }
  async save(identity: StoredIdentity): Promise<void> {
    this.value = identity;
  }
  async remove(): Promise<void> {
    this.value = null;
  }
}

/** One record under the key "default" in the object store "identity" of the database "ombrel". */
export class IndexedDbIdentityStorage implements IdentityStorage {
  constructor(
    private readonly database = 'ombrel',
    private readonly factory: IDBFactory = globalThis.indexedDB,
  ) {}

  private run<T>(mode: IDBTransactionMode, act: (store: IDBObjectStore) => IDBRequest): Promise<T> {
    return inObjectStore<T>(this.factory, this.database, 'identity', mode, act, (m) => new IdentityError(m));
  }

  async load(): Promise<StoredIdentity | null> {
    const value = await this.run<unknown>('readonly', (s) => s.get('default'));
    if (value === undefined) return null;
    return value as StoredIdentity;
  }
  async save(identity: StoredIdentity): Promise<void> {
    await this.run('readwrite', (s) => s.put(identity, 'default'));
  }
  async remove(): Promise<void> {
    await this.run('readwrite', (s) => s.delete('default'));
  }
}

export function newDeviceId(): string {
  return globalThis.crypto.randomUUID().toLowerCase();
}

export async function sha256(bytes: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await subtle().digest('SHA-256', buffer(bytes)));
}

/** The fingerprint a pairing link carries: SHA-256 of the 65 public-key bytes. */
export function fingerprint(publicKeyData: Uint8Array): Promise<Uint8Array> {
  return sha256(publicKeyData);
}

/** Null when the text is not standard base64; the bytes need not form a key. */
export async function fingerprintOfBase64(publicKey: string): Promise<Uint8Array | null> {
  const bytes = base64Decode(publicKey);
  return bytes ? sha256(bytes) : null;
}

/** An X9.63 uncompressed P-256 point as a verification key, or null when it is not one. */
export async function importPublicKey(bytes: Uint8Array): Promise<CryptoKey | null> {
  if (bytes.length !== 65 || bytes[0] !== 0x04) return null;
  try {
    return await subtle().importKey('raw', buffer(bytes), EC, true, ['verify']);
  } catch {
    return null;
  }
}

/**
 * Whether a raw r‖s signature over the data verifies with a base64 public key. False for text
 * that is not base64, a key that is not an uncompressed P-256 point, a signature that is not 64
 * bytes, or a failed check; never throws.
 */
export async function verifySignature(signature: Uint8Array, data: Uint8Array, publicKey: string): Promise<boolean> {
  if (signature.length !== 64) return false;
  const bytes = base64Decode(publicKey);
  if (!bytes) return false;
  const key = await importPublicKey(bytes);
  if (!key) return false;
  try {
    return await subtle().verify(SIGN, key, buffer(signature), buffer(data));
  } catch {
    return false;
  }
}

export class DeviceIdentity {
  private constructor(
    readonly id: string,
    private readonly privateKey: CryptoKey,
    /** The 65-byte X9.63 public key. */
    readonly publicKeyData: Uint8Array,
  ) {}

  static async fromKeys(id: string, privateKey: CryptoKey, publicKey: CryptoKey): Promise<DeviceIdentity> {
    if (typeof id !== 'string' || id.length === 0) throw new IdentityError('stored identity has no id');
    const algorithm = privateKey?.algorithm as EcKeyAlgorithm | undefined;
    if (
      privateKey?.type !== 'private' ||
      algorithm?.name !== 'ECDSA' ||
      algorithm.namedCurve !== 'P-256' ||
      !privateKey.usages.includes('sign')
    ) {
      throw new IdentityError('stored identity has no P-256 signing key');
    }
    if (publicKey?.type !== 'public') throw new IdentityError('stored identity has no public key');
    const raw = new Uint8Array(await subtle().exportKey('raw', publicKey));
    return new DeviceIdentity(id, privateKey, raw);
  }

  get publicKeyBase64(): string {
    return base64Encode(this.publicKeyData);
  }

  deviceInfo(name: string, kind: DeviceKind): DeviceInfo {
    return { id: this.id, name, kind, publicKey: this.publicKeyBase64 };
  }

  /** The 64-byte raw r‖s ECDSA P-256/SHA-256 signature of the bytes. */
  async sign(bytes: Uint8Array): Promise<Uint8Array> {
    return new Uint8Array(await subtle().sign(SIGN, this.privateKey, buffer(bytes)));
  }
}

/** A new identity, not stored: a fresh id and a fresh non-extractable key. */
export async function createIdentity(): Promise<StoredIdentity> {
  const pair = await subtle().generateKey(EC, false, ['sign', 'verify']);
  return { id: newDeviceId(), privateKey: pair.privateKey, publicKey: pair.publicKey };
}

/**
 * The stored identity, or a new one written first when none is stored. A storage failure or a
 * stored record that is not an identity fails, and the record is left untouched.
 */
export async function loadOrCreateIdentity(storage: IdentityStorage): Promise<DeviceIdentity> {
  const stored = await storage.load();
  if (stored) return DeviceIdentity.fromKeys(stored.id, stored.privateKey, stored.publicKey);
  const fresh = await createIdentity();
  await storage.save(fresh);
  return DeviceIdentity.fromKeys(fresh.id, fresh.privateKey, fresh.publicKey);
}

/** An identity for this page's life only, when the stored one cannot be read or written. */
export async function temporaryIdentity(): Promise<DeviceIdentity> {
  const fresh = await createIdentity();
  return DeviceIdentity.fromKeys(fresh.id, fresh.privateKey, fresh.publicKey);
}
