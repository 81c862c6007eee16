// The cloud's HTTP API as the host's client uses it: sign-in, a single-flight token refresh
// (proactive within 60 s of expiry, and once after a 401), devices, ICE servers, sign-out.
//
// Every tab of the page shares one token storage, and the cloud accepts a refresh token once:
// two tabs refreshing with the same token would leave one of them refused. So a refresh runs
// under a lock held across the origin's tabs, a tab that finds the stored tokens replaced while
// it waited takes them instead of refreshing again, and a refusal clears the storage only while
// it still holds the token that was refused.
import { inObjectStore } from './indexedDb.ts';
import { DecodeError, asObject, member, parseJson, string } from './json.ts';
import {
  accountDeviceFromJson,
  deviceInfoToJson,
  iceServerFromJson,
  tokenBodyFromJson,
  type AccountDevice,
  type DeviceInfo,
  type IceServer,
} from './protocol.ts';

export interface Tokens {
  accessToken: string;
  refreshToken: string;
  accountId: string;
  deviceId: string;
  /** Milliseconds since 1970; absent when the server gave no lifetime. */
  expiresAt?: number;
}

export interface TokenStore {
  /** Rejects when the storage cannot be read. */
  load(): Promise<Tokens | null>;
  /** Null removes the stored tokens. Never rejects. */
  save(tokens: Tokens | null): Promise<void>;
}

export class MemoryTokenStore implements TokenStore {
  constructor(private tokens: Tokens | null = null) {}
  async load(): Promise<Tokens | null> {
    return this.tokens ? { ...this.tokens } : null;
  }
  async save(tokens: Tokens | null): Promise<void> {
    this.tokens = tokens ? { ...tokens } : null;
  }
}

/** Stored tokens as they read back, or null when they are not a whole set. */
function tokensFromValue(value: unknown): Tokens | null {
  try {
    const o = asObject(value);
    const tokens: Tokens = {
      accessToken: string(o, 'accessToken'),
      refreshToken: string(o, 'refreshToken'),
      accountId: string(o, 'accountId'),
      deviceId: string(o, 'deviceId'),
    };
    if (typeof o['expiresAt'] === 'number') tokens.expiresAt = o['expiresAt'];
    return tokens;
  } catch {
    // Unreadable tokens are as good as none: the user signs in again.
    return null;
  }
}

/**
 * The page's tokens: one record under the key "default" in the object store "tokens" of the
 * database "ombrel-tokens", which every tab reads as the last one wrote it.
 */
export class IndexedDbTokenStore implements TokenStore {
  constructor(
    private readonly database = 'ombrel-tokens',
    private readonly factory: IDBFactory = globalThis.indexedDB,
  ) {}

  private run<T>(mode: IDBTransactionMode, act: (store: IDBObjectStore) => IDBRequest): Promise<T> {
    return inObjectStore<T>(this.factory, this.database, 'tokens', mode, act, (m) => new Error(m));
  }

  async load(): Promise<Tokens | null> {
    const value = await this.run<unknown>('readonly', (s) => s.get('default'));
    return value === undefined ? null : tokensFromValue(value);
  }

  async save(tokens: Tokens | null): Promise<void> {
    try {
      if (tokens) await this.run('readwrite', (s) => s.put({ ...tokens }, 'default'));
      else await this.run('readwrite', (s) => s.delete('default'));
    } catch {
      // Nothing to report: the next load finds the old value or none.
    }
  }
}

export type APIErrorKind = 'server' | 'transport' | 'unauthorized';

export class APIError extends Error {
  private constructor(
    readonly kind: APIErrorKind,
    readonly code: string,
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = 'APIError';
  }
  static server(code: string, status: number): APIError {
    return new APIError('server', code, status, `server error ${code} (${status})`);
  }
  static transport(message: string): APIError {
    return new APIError('transport', '', 0, message);
  }
  static unauthorized(): APIError {
    return new APIError('unauthorized', '', 401, 'unauthorized');
  }
}

export const REQUEST_TIMEOUT_MS = 20_000;
const REFRESH_MARGIN_MS = 60_000;
export const REFRESH_LOCK = 'ombrel.tokens.refresh';

type Fetch = typeof globalThis.fetch;

/** The part of the Web Locks API (`navigator.locks`) a refresh needs. */
export interface RefreshLocks {
  request<T>(name: string, callback: () => Promise<T>): Promise<T>;
}

export interface APIClientOptions {
  fetch?: Fetch;
  now?: () => number;
  /** Default: the browser's `navigator.locks`; null (or none there) refreshes without a lock. */
  locks?: RefreshLocks | null;
}

export class APIClient {
  private refreshing: Promise<Tokens> | null = null;
  private readonly fetchImpl: Fetch;
  private readonly now: () => number;
  private readonly locks: RefreshLocks | null;

  /** `baseURL` is the cloud's origin (for the page, its own origin); its path is not used. */
  constructor(
    readonly baseURL: string,
    private readonly tokens: TokenStore,
    options: APIClientOptions = {},
  ) {
    this.fetchImpl = options.fetch ?? globalThis.fetch.bind(globalThis);
    this.now = options.now ?? Date.now;
    const browserLocks = (globalThis as { navigator?: { locks?: RefreshLocks } }).navigator?.locks;
    this.locks = options.locks === undefined ? (browserLocks ?? null) : options.locks;
  }

  devSignIn(email: string, device: DeviceInfo): Promise<Tokens> {
    return this.signIn('/v1/auth/dev', { email, device: deviceInfoToJson(device) });
  }

  /** `nonce` is the sign-in's own value, whose digest the identity token must carry. */
  appleSignIn(identityToken: string, nonce: string, device: DeviceInfo): Promise<Tokens> {
    return this.signIn('/v1/auth/apple', { identityToken, nonce, device: deviceInfoToJson(device) });
  }

  /**
   * One refresh request at a time, across tabs too; callers that arrive meanwhile share its
   * outcome, and tokens another tab refreshed meanwhile serve without a request.
   */
  refresh(): Promise<Tokens> {
    if (!this.refreshing) {
      // The tokens that made the caller refresh, read before waiting for the lock.
      const seen = this.storedTokens();
      const work = async () => this.performRefresh((await seen)?.refreshToken ?? null);
      this.refreshing = this.underRefreshLock(work).finally(() => {
        this.refreshing = null;
      });
    }
    return this.refreshing;
  }

  async validAccessToken(): Promise<string> {
    const tokens = await this.loadTokens();
    if (tokens.expiresAt !== undefined && tokens.expiresAt - this.now() < REFRESH_MARGIN_MS) {
      return (await this.refresh()).accessToken;
    }
    return tokens.accessToken;
  }

  /** Removes this device from the account (best effort) and forgets the tokens; never fails. */
  async signOut(): Promise<void> {
    const tokens = await this.storedTokens();
    if (tokens) {
      try {
        await this.removeDevice(tokens.deviceId);
      } catch {
        // Best effort: the tokens go regardless.
      }
    }
    await this.tokens.save(null);
  }

  forgetTokens(): Promise<void> {
    return this.tokens.save(null);
  }

  /** Whether tokens are stored (the page's signed-in state at start). */
  async hasTokens(): Promise<boolean> {
    return (await this.storedTokens()) !== null;
  }

  async devices(): Promise<AccountDevice[]> {
    const body = await this.authorized('GET', '/v1/devices');
    return decodeBody(body, (o) => listOf(member(o, 'devices'), accountDeviceFromJson));
  }

  async removeDevice(id: string): Promise<void> {
    // Encoded as a path: "/" stays as it is.
    await this.authorized('DELETE', '/v1/devices/' + encodeURI(id).replace(/[?#]/g, encodeURIComponent));
  }

  async iceServers(): Promise<IceServer[]> {
    const body = await this.authorized('GET', '/v1/ice');
    return decodeBody(body, (o) => listOf(member(o, 'iceServers'), iceServerFromJson));
  }

  async deleteAccount(): Promise<void> {
    await this.authorized('DELETE', '/v1/account');
    await this.tokens.save(null);
  }

  private async loadTokens(): Promise<Tokens> {
    let tokens: Tokens | null;
    try {
      tokens = await this.tokens.load();
    } catch {
      throw APIError.transport('Keychain unavailable');
    }
    if (!tokens) throw APIError.unauthorized();
    return tokens;
  }

  private async signIn(path: string, body: unknown): Promise<Tokens> {
    const response = await this.send('POST', path, body);
    check(response);
    return this.readTokens(response.body);
  }

  /** `seen`: the refresh token stored when the caller decided to refresh. */
  private async performRefresh(seen: string | null): Promise<Tokens> {
    const stored = await this.loadTokens();
    if (seen !== null && stored.refreshToken !== seen) return stored;
    const response = await this.send('POST', '/v1/auth/refresh', { refreshToken: stored.refreshToken });
    if (response.status === 401) {
      // Another tab, or a sign-in, may have stored new tokens while this request was out.
      const now = await this.storedTokens();
      if (now && now.refreshToken !== stored.refreshToken) return now;
      await this.tokens.save(null);
      throw APIError.unauthorized();
    }
    check(response);
    return this.readTokens(response.body);
  }

  private underRefreshLock<T>(work: () => Promise<T>): Promise<T> {
    return this.locks ? this.locks.request(REFRESH_LOCK, work) : work();
  }

  private async storedTokens(): Promise<Tokens | null> {
    try {
      return await this.tokens.load();
    } catch {
      return null;
    }
  }

  private async readTokens(body: string): Promise<Tokens> {
    const t = decodeBody(body, tokenBodyFromJson);
    const tokens: Tokens = {
      accessToken: t.accessToken,
      refreshToken: t.refreshToken,
      accountId: t.accountId,
      deviceId: t.deviceId,
    };
    if (t.expiresIn !== undefined) tokens.expiresAt = this.now() + t.expiresIn * 1000;
    await this.tokens.save(tokens);
    return tokens;
  }

  private async authorized(method: string, path: string): Promise<string> {
    const token = await this.validAccessToken();
    const first = await this.send(method, path, undefined, token);
    if (first.status !== 401) {
      check(first);
      return first.body;
    }
    const refreshed = await this.refresh();
    const second = await this.send(method, path, undefined, refreshed.accessToken);
    if (second.status === 401) throw APIError.unauthorized();
    check(second);
    return second.body;
  }

  private async send(method: string, path: string, body?: unknown, bearer?: string): Promise<{ status: number; body: string }> {
    const url = new URL(path, this.baseURL);
    const headers: Record<string, string> = {};
    if (bearer !== undefined) headers['Authorization'] = `Bearer ${bearer}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
    try {
      const init: RequestInit = { method, headers, signal: abort.signal, cache: 'no-store', credentials: 'omit' };
      if (body !== undefined) init.body = JSON.stringify(body);
      const response = await this.fetchImpl(url.toString(), init);
      return { status: response.status, body: await response.text() };
    } catch (e) {
      throw APIError.transport(abort.signal.aborted ? 'The request timed out.' : e instanceof Error ? e.message : String(e));
    } finally {
      clearTimeout(timer);
    }
  }
}

function check(response: { status: number; body: string }): void {
  if (response.status >= 200 && response.status <= 299) return;
  if (response.status === 401) throw APIError.unauthorized();
  let code = `http_${response.status}`;
  try {
    code = string(asObject(parseJson(response.body)), 'error');
  } catch {
    // Not an error body: the status names the failure.
  }
  throw APIError.server(code, response.status);
}

function decodeBody<T>(body: string, decode: (o: ReturnType<typeof asObject>) => T): T {
  try {
    return decode(asObject(parseJson(body)));
  } catch (e) {
    if (e instanceof DecodeError) throw APIError.server('bad_response', 200);
    throw e;
  }
}

function listOf<T>(value: unknown, decode: (item: never) => T): T[] {
  if (!Array.isArray(value)) throw new DecodeError('expected an array');
  return value.map((item) => decode(item as never));
}
