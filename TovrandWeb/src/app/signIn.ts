// The web sign-in's rules: where it starts (the cloud sends the browser on to the provider with
// this origin's callback), what comes back in the page's fragment, and whether this screen is a
// phone's or a tablet's. Pure, apart from the random state and nonce.
import { base64UrlEncode, utf8 } from '../bytes.ts';
import { sha256 } from '../identity.ts';
import type { DeviceKind } from '../protocol.ts';

export const SIGN_IN_STATE_KEY = 'ombrel.signInState';
/** The run's nonce: kept in this tab, handed to the cloud beside the token, never sent ahead. */
export const SIGN_IN_NONCE_KEY = 'ombrel.signInNonce';
/** The cloud picks the provider: its OpenID Connect issuer when it has one, else the default. */
export const SIGN_IN_PATH = '/v1/auth/web';
/** The shorter side of a tablet's screen, in CSS pixels, is at least this. */
export const TABLET_MIN_SIDE = 600;

export function newSignInState(): string {
  return base64UrlEncode(crypto.getRandomValues(new Uint8Array(24)));
}

export function newSignInNonce(): string {
  return base64UrlEncode(crypto.getRandomValues(new Uint8Array(32)));
}

/** What the authorization request carries and the token echoes: base64url of SHA-256. */
export async function signInNonceDigest(nonce: string): Promise<string> {
  return base64UrlEncode(await sha256(utf8(nonce)));
}

export function signInStartPath(state: string, nonceDigest: string, loginHint: string | null): string {
  const query = new URLSearchParams({ state, nonce: nonceDigest });
  if (loginHint) query.set('login_hint', loginHint);
  return `${SIGN_IN_PATH}?${query.toString()}`;
}

export type SignInReturn =
  | { kind: 'token'; token: string }
  | { kind: 'cancelled' }
  | { kind: 'error'; error: string }
  | { kind: 'stateMismatch' }
  | { kind: 'missingToken' };

/**
 * What the callback handed back in the fragment ("#state=…&id_token=…" or "&error=…"); null when
 * the fragment carries no sign-in at all. Only the run this page started (its state) counts.
 */
export function readSignInReturn(hash: string, expectedState: string | null): SignInReturn | null {
  const text = hash.startsWith('#') ? hash.slice(1) : hash;
  if (!text) return null;
  const items = new URLSearchParams(text);
  if (!items.has('state') && !items.has('id_token') && !items.has('error')) return null;
  if (expectedState === null || items.get('state') !== expectedState) return { kind: 'stateMismatch' };
  const error = items.get('error');
  if (error !== null) {
    return error === 'user_cancelled_authorize' ? { kind: 'cancelled' } : { kind: 'error', error };
  }
  const token = items.get('id_token');
  return token ? { kind: 'token', token } : { kind: 'missingToken' };
}

export function deviceKindForScreen(width: number, height: number): DeviceKind {
  return Math.min(width, height) >= TABLET_MIN_SIDE ? 'tablet' : 'phone';
}
