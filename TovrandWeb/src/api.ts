// The cloud's HTTP API as the host's client uses it: sign-in, a single-flight token refresh
// (proactive within 60 s of expiry, and once after a 401), devices, ICE servers, sign-out.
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
  /** Throws when the storage cannot be read. */
  load(): Tokens | null;
  /** Null removes the stored tokens. Never throws. */
  save(tokens: Tokens | null): void;
}

export class MemoryTokenStore implements TokenStore {
  constructor(private tokens: Tokens | null = null) {}
  load(): Tokens | null {
    return this.tokens ? { ...this.tokens } : null;
  }
  save(tokens: Tokens | null): void {
    this.tokens = tokens ? { ...tokens } : null;
  }
}

/** The tokens as JSON under one key of a Web Storage (localStorage in the page). */
export class WebStorageTokenStore implements TokenStore {
  constructor(
    private readonly storage: Storage = globalThis.localStorage,
    private readonly key = 'ombrel.tokens',
  ) {}
  load(): Tokens | null {
    const text = this.storage.getItem(this.key);
    if (text === null) return null;
    try {
      const o = asObject(parseJson(text));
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
  save(tokens: Tokens | null): void {
    try {
      if (tokens) this.storage.setItem(this.key, JSON.stringify(tokens));
      else this.storage.removeItem(this.key);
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

type Fetch = typeof globalThis.fetch;

export interface APIClientOptions {
  fetch?: Fetch;
  now?: () => number;
}

export class APIClient {
  private refreshing: Promise<Tokens> | null = null;
  private readonly fetchImpl: Fetch;
  private readonly now: () => number;

  /** `baseURL` is the cloud's origin (for the page, its own origin); its path is not used. */
  constructor(
    readonly baseURL: string,
    private readonly tokens: TokenStore,
    options: APIClientOptions = {},
  ) {
    this.fetchImpl = options.fetch ?? globalThis.fetch.bind(globalThis);
    this.now = options.now ?? Date.now;
  }

  devSignIn(email: string, device: DeviceInfo): Promise<Tokens> {
    return this.signIn('/v1/auth/dev', { email, device: deviceInfoToJson(device) });
  }

  appleSignIn(identityToken: string, device: DeviceInfo): Promise<Tokens> {
    return this.signIn('/v1/auth/apple', { identityToken, device: deviceInfoToJson(device) });
  }

  /** One refresh request at a time; callers that arrive meanwhile share its outcome. */
  refresh(): Promise<Tokens> {
    if (!this.refreshing) {
      this.refreshing = this.performRefresh().finally(() => {
        this.refreshing = null;
      });
    }
    return this.refreshing;
  }

  async validAccessToken(): Promise<string> {
    const tokens = this.loadTokens();
    if (tokens.expiresAt !== undefined && tokens.expiresAt - this.now() < REFRESH_MARGIN_MS) {
      return (await this.refresh()).accessToken;
    }
    return tokens.accessToken;
  }

  /** Removes this device from the account (best effort) and forgets the tokens; never fails. */
  async signOut(): Promise<void> {
    let tokens: Tokens | null = null;
    try {
      tokens = this.tokens.load();
    } catch {
      tokens = null;
    }
    if (tokens) {
      try {
        await this.removeDevice(tokens.deviceId);
      } catch {
        // Best effort: the tokens go regardless.
      }
    }
    this.tokens.save(null);
  }

  forgetTokens(): void {
    this.tokens.save(null);
  }

  /** Whether tokens are stored (the page's signed-in state at start). */
  hasTokens(): boolean {
    try {
      return this.tokens.load() !== null;
    } catch {
      return false;
    }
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
    this.tokens.save(null);
  }

  private loadTokens(): Tokens {
    let tokens: Tokens | null;
    try {
      tokens = this.tokens.load();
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

  private async performRefresh(): Promise<Tokens> {
    const stored = this.loadTokens();
    const response = await this.send('POST', '/v1/auth/refresh', { refreshToken: stored.refreshToken });
    if (response.status === 401) {
      this.tokens.save(null);
      throw APIError.unauthorized();
    }
    check(response);
    return this.readTokens(response.body);
  }

  private readTokens(body: string): Tokens {
    const t = decodeBody(body, tokenBodyFromJson);
    const tokens: Tokens = {
      accessToken: t.accessToken,
      refreshToken: t.refreshToken,
      accountId: t.accountId,
      deviceId: t.deviceId,
    };
    if (t.expiresIn !== undefined) tokens.expiresAt = this.now() + t.expiresIn * 1000;
    this.tokens.save(tokens);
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
