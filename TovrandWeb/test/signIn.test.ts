// What the sign-in callback hands back to the page in its fragment, and the device kind.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  deviceKindForScreen,
  newSignInNonce,
  readSignInReturn,
  signInNonceDigest,
  signInStartPath,
  type SignInReturn,
} from '../src/app/signIn.ts';

describe('the sign-in return', () => {
  const cases: Array<[string, string | null, SignInReturn | null]> = [
    ['#state=S1&id_token=a.b.c', 'S1', { kind: 'token', token: 'a.b.c' }],
    ['state=S1&id_token=a.b.c', 'S1', { kind: 'token', token: 'a.b.c' }],
    ['#state=S2&id_token=a.b.c', 'S1', { kind: 'stateMismatch' }],
    ['#state=S1&id_token=a.b.c', null, { kind: 'stateMismatch' }],
    ['#id_token=a.b.c', 'S1', { kind: 'stateMismatch' }],
    ['#state=S1&error=user_cancelled_authorize', 'S1', { kind: 'cancelled' }],
    ['#state=S1&error=invalid_request', 'S1', { kind: 'error', error: 'invalid_request' }],
    ['#state=S1&error=x&id_token=a.b.c', 'S1', { kind: 'error', error: 'x' }],
    ['#state=S1', 'S1', { kind: 'missingToken' }],
    ['#state=S1&id_token=', 'S1', { kind: 'missingToken' }],
    ['', 'S1', null],
    ['#', 'S1', null],
    ['#section-2', 'S1', null],
  ];
  for (const [hash, state, expected] of cases) {
    test(`${hash || '(empty)'} with state ${state}`, () => assert.deepEqual(readSignInReturn(hash, state), expected));
  }

  test('the start carries the state, the nonce digest and the hint, escaped', () => {
    assert.equal(signInStartPath('a-b_c', 'd-_9', null), '/v1/auth/web?state=a-b_c&nonce=d-_9');
    assert.equal(signInStartPath('s', 'd', 'me+1@test'), '/v1/auth/web?state=s&nonce=d&login_hint=me%2B1%40test');
  });

  test('the nonce goes ahead only as its SHA-256 digest, the same the host sends', async () => {
    assert.equal(await signInNonceDigest('the nonce'), 'x0Ydq747WHZe7zylnhlDlGNFBIlP67rnJmeiojzvmW4');
    const nonce = newSignInNonce();
    assert.match(nonce, /^[A-Za-z0-9_-]{43}$/);
    assert.notEqual(nonce, newSignInNonce());
  });
});

describe('the device kind', () => {
  const cases: Array<[number, number, string]> = [[390, 844, 'phone'], [844, 390, 'phone'], [599, 1000, 'phone'], [600, 1000, 'tablet'], [1024, 768, 'tablet']];
  for (const [w, h, kind] of cases) test(`${w}×${h}`, () => assert.equal(deviceKindForScreen(w, h), kind));
});
