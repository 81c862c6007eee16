// The web sign-in's rules: where it starts (the cloud sends the browser on to the provider with
// this origin's callback), what comes back in the page's fragment, and whether this screen is a
// phone's or a tablet's. Pure, apart from the random state.
import { base64UrlEncode } from '../bytes.ts';
import type { DeviceKind } from '../protocol.ts';

export const SIGN_IN_STATE_KEY = 'ombrel.signInState';
export const SIGN_IN_PATH = '/v1/auth/apple/web';
/** The shorter side of a tablet's screen, in CSS pixels, is at least this. */
export const TABLET_MIN_SIDE = 600;

export function newSignInState(): string {
  return base64UrlEncode(crypto.getRandomValues(new Uint8Array(24)));
}

export function signInStartPath(state: string, loginHint: string | null): string {
  const query = new URLSearchParams({ state });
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
