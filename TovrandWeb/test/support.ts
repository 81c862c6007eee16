// Shared by the tests: WebCrypto on every Node.js that runs them, the shared crypto vectors, and
// identities made from the vectors' private scalars.
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { base64Decode, base64UrlEncode, fromHex } from '../src/bytes.ts';
import { DeviceIdentity } from '../src/identity.ts';

if (!globalThis.crypto) {
  Object.defineProperty(globalThis, 'crypto', { value: webcrypto });
}

export const vectors = JSON.parse(readFileSync(new URL('./fixtures/crypto.json', import.meta.url), 'utf8'));

/** An identity whose key is the given P-256 scalar, with its known public key. */
export async function identityFromScalar(id: string, scalarHex: string, publicKey: string): Promise<DeviceIdentity> {
  const point = base64Decode(publicKey)!;
  const jwk = {
    kty: 'EC',
    crv: 'P-256',
    d: base64UrlEncode(fromHex(scalarHex)!),
    x: base64UrlEncode(point.slice(1, 33)),
    y: base64UrlEncode(point.slice(33, 65)),
  };
  const ec = { name: 'ECDSA', namedCurve: 'P-256' };
  const privateKey = await crypto.subtle.importKey('jwk', jwk, ec, false, ['sign']);
  const { d: _d, ...publicJwk } = jwk;
  const publicKeyObject = await crypto.subtle.importKey('jwk', publicJwk, ec, true, ['verify']);
  return DeviceIdentity.fromKeys(id, privateKey, publicKeyObject);
}

export function macIdentity(): Promise<DeviceIdentity> {
  return identityFromScalar(vectors.mac.id, vectors.mac.privateScalarHex, vectors.mac.publicKey);
}

export function phoneIdentity(): Promise<DeviceIdentity> {
  return identityFromScalar(vectors.phone.id, vectors.phone.privateScalarHex, vectors.phone.publicKey);
}

/** A clock the test moves by hand, in milliseconds since 1970. */
export class ManualClock {
  constructor(public ms: number) {}
  readonly now = (): number => this.ms;
}

/**
 * The skip reason for tests that need something missing here, or false to run them. Under
 * scripts/test (OMBREL_REQUIRE_SERVICES=1) they run regardless, and fail for the lack.
 */
export function skipUnless(present: boolean, reason: string): string | false {
  return present || process.env['OMBREL_REQUIRE_SERVICES'] === '1' ? false : reason;
}
