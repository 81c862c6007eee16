// The phone's presence on the cloud's signaling WebSocket, with the host's reconnect behaviour:
// exponential backoff with jitter (0.5 s doubling to 30 s), reset by a presence snapshot; an
// outbox of frames sent while not online, flushed after the snapshot unless older than 30 s;
// sign-out on close code 4401 or a refused token, offline for good on 4000.
//
// A browser's WebSocket can neither set an Authorization header nor show the handshake's HTTP
// status, so the access token travels as a subprotocol ("ombrel.bearer.<token>", beside
// "ombrel", which the cloud echoes), and a socket that closes before it opened is followed by
// one authorized request: it refreshes on 401 as the API client always does, and a refused
// refresh signs out, as a refused handshake would.
import { fromUtf8 } from './bytes.ts';
import { tryDecode } from './json.ts';
import { decodeIncomingFrame, encodeOutgoingEnvelope } from './protocol.ts';
import { APIError } from './api.ts';

export type SignalingState = 'offline' | 'connecting' | 'online' | 'signedOut';

export const SOCKET_PROTOCOL = 'ombrel';
export const BEARER_PROTOCOL_PREFIX = 'ombrel.bearer.';
export const CLOSE_REPLACED = 4000;
export const CLOSE_REVOKED = 4401;
export const OUTBOX_MAX_AGE_MS = 30_000;

export const BACKOFF_BASE_MS = 500;
export const BACKOFF_CAP_MS = 30_000;

/** The wait before reconnect attempt `attempt` (zero-based), for a jitter in [0, 1]. */
export function backoffDelay(attempt: number, jitter: number): number {
  const raw = Math.min(BACKOFF_BASE_MS * 2 ** Math.min(attempt, 30), BACKOFF_CAP_MS);
  return raw * (0.5 + 0.5 * jitter);
}

/** ws or wss (for https) to the base URL's host, path /v1/ws, query deviceId only. */
export function socketURL(baseURL: string, deviceId: string): string {
  const url = new URL(baseURL);
  const scheme = url.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${url.host}/v1/ws?deviceId=${encodeURIComponent(deviceId)}`;
}

/** The part of the browser's WebSocket this client uses. */
export interface SocketLike {
  binaryType?: string;
  send(text: string): void;
  close(code?: number): void;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: { code: number }) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

export type SocketFactory = (url: string, protocols: string[]) => SocketLike;

export interface Timers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** What the connection needs of the API client. */
export interface SignalingAPI {
  validAccessToken(): Promise<string>;
  /** Any authorized request: it refreshes once on 401 and fails `unauthorized` when refused. */
  devices(): Promise<unknown>;
  forgetTokens(): void;
}

export interface SignalingOptions {
  socketFactory?: SocketFactory;
  timers?: Timers;
  random?: () => number;
  now?: () => number;
}

export type MessageListener = (from: string, type: string, payload: string) => void;

export class CloudSignaling {
  state: SignalingState = 'offline';
  online = new Set<string>();
  onState: ((state: SignalingState) => void) | null = null;
  onPresence: ((online: ReadonlySet<string>) => void) | null = null;
  onPeerError: ((code: string) => void) | null = null;

  private readonly listeners = new Set<MessageListener>();
  private readonly socketFactory: SocketFactory;
  private readonly timers: Timers;
  private readonly random: () => number;
  private readonly now: () => number;
  private socket: SocketLike | null = null;
  private opened = false;
  private running = false;
  private attempt = 0;
  private generation = 0;
  private pending: unknown[] = [];
  private outbox: Array<{ text: string; queuedAt: number }> = [];

  constructor(
    private readonly api: SignalingAPI,
    private readonly baseURL: string,
    private readonly deviceId: string,
    options: SignalingOptions = {},
  ) {
    this.socketFactory =
      options.socketFactory ?? ((url, protocols) => new WebSocket(url, protocols) as unknown as SocketLike);
    this.timers = options.timers ?? {
      setTimeout: (f, ms) => globalThis.setTimeout(f, ms),
      clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
    };
    this.random = options.random ?? Math.random;
    this.now = options.now ?? Date.now;
  }

  /** Calls back with every relayed message until the returned function is called. */
  addMessageListener(listener: MessageListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Number of frames waiting for the connection. */
  get queued(): number {
    return this.outbox.length;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.attempt = 0;
    this.reset();
    this.setState('connecting');
    void this.connect(this.generation);
  }

  stop(): void {
    this.running = false;
    this.outbox = [];
    this.reset();
    this.setState('offline');
    this.setOnline(new Set());
  }

  /** Sends one frame now when online, else later through the outbox. Bad payloads are dropped. */
  send(to: string, type: string, payload: string): void {
    const text = tryDecode(() => encodeOutgoingEnvelope(to, type, payload));
    if (text === null) return;
    if (this.state === 'online' && this.socket && this.opened) {
      this.write(this.socket, this.generation, text);
    } else {
      this.outbox.push({ text, queuedAt: this.now() });
    }
  }

  private write(socket: SocketLike, generation: number, text: string): void {
    try {
      socket.send(text);
    } catch {
      if (!this.running) return;
      this.outbox.push({ text, queuedAt: this.now() });
      this.closeStep(socket, generation, null);
    }
  }

  private setState(state: SignalingState): void {
    if (this.state === state) return;
    this.state = state;
    this.onState?.(state);
  }

  private setOnline(online: Set<string>): void {
    this.online = online;
    this.onPresence?.(online);
  }

  private reset(): void {
    this.generation += 1;
    for (const handle of this.pending) this.timers.clearTimeout(handle);
    this.pending = [];
    const socket = this.socket;
    this.socket = null;
    this.opened = false;
    if (socket) {
      socket.onopen = socket.onclose = socket.onmessage = socket.onerror = null;
      try {
        socket.close(1000);
      } catch {
        // Already closing.
      }
    }
  }

  private async connect(generation: number): Promise<void> {
    let token: string;
    try {
      token = await this.api.validAccessToken();
    } catch (e) {
      if (generation !== this.generation || !this.running) return;
      if (e instanceof APIError && e.kind === 'unauthorized') return this.signOutStep();
      return this.scheduleReconnect();
    }
    if (generation !== this.generation || !this.running) return;

    let socket: SocketLike;
    try {
      socket = this.socketFactory(socketURL(this.baseURL, this.deviceId), [SOCKET_PROTOCOL, BEARER_PROTOCOL_PREFIX + token]);
    } catch {
      return this.scheduleReconnect();
    }
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    this.opened = false;
    socket.onopen = () => {
      if (generation === this.generation) this.opened = true;
    };
    socket.onmessage = (event) => {
      if (generation === this.generation) this.receive(event.data);
    };
    socket.onclose = (event) => this.closeStep(socket, generation, event.code);
    // An error is always followed by a close, which decides what happens next.
    socket.onerror = () => {};
  }

  private receive(data: unknown): void {
    const text = typeof data === 'string' ? data : data instanceof ArrayBuffer ? fromUtf8(new Uint8Array(data)) : null;
    if (text === null) return;
    const frame = tryDecode(() => decodeIncomingFrame(text));
    if (!frame) return;
    switch (frame.kind) {
      case 'message':
        for (const listener of [...this.listeners]) listener(frame.from, frame.type, frame.payload);
        break;
      case 'presenceSnapshot':
        this.setOnline(new Set(frame.online));
        this.setState('online');
        this.attempt = 0;
        this.flush();
        break;
      case 'presence': {
        const online = new Set(this.online);
        if (frame.online) online.add(frame.deviceId);
        else online.delete(frame.deviceId);
        this.setOnline(online);
        break;
      }
      case 'error':
        this.onPeerError?.(frame.code);
        break;
    }
  }

  private flush(): void {
    const socket = this.socket;
    if (!socket) return;
    const now = this.now();
    const kept = this.outbox.filter((entry) => now - entry.queuedAt < OUTBOX_MAX_AGE_MS);
    this.outbox = [];
    const generation = this.generation;
    for (const entry of kept) {
      if (generation !== this.generation) {
        // A failed write reset the socket; the rest waits for the next one.
        this.outbox.push({ text: entry.text, queuedAt: this.now() });
        continue;
      }
      this.write(socket, generation, entry.text);
    }
  }

  private closeStep(socket: SocketLike, generation: number, code: number | null): void {
    if (generation !== this.generation || !this.running || socket !== this.socket) return;
    const opened = this.opened;
    this.reset();
    if (code === CLOSE_REVOKED) {
      this.signOutStep();
    } else if (code === CLOSE_REPLACED) {
      this.running = false;
      this.setState('offline');
    } else if (!opened && code !== null) {
      void this.checkRefusedHandshake(this.generation);
    } else {
      this.scheduleReconnect();
    }
    this.setOnline(new Set());
  }

  private async checkRefusedHandshake(generation: number): Promise<void> {
    this.setState('connecting');
    try {
      await this.api.devices();
    } catch (e) {
      if (generation !== this.generation || !this.running) return;
      if (e instanceof APIError && e.kind === 'unauthorized') return this.signOutStep();
      return this.scheduleReconnect();
    }
    if (generation !== this.generation || !this.running) return;
    this.scheduleReconnect();
  }

  private scheduleReconnect(): void {
    if (!this.running) return;
    this.setState('connecting');
    const delay = backoffDelay(this.attempt, this.random());
    this.attempt += 1;
    const generation = this.generation;
    const handle = this.timers.setTimeout(() => {
      this.pending = this.pending.filter((h) => h !== handle);
      if (generation !== this.generation || !this.running) return;
      this.reset();
      this.setState('connecting');
      void this.connect(this.generation);
    }, delay);
    this.pending.push(handle);
  }

  private signOutStep(): void {
    this.running = false;
    this.outbox = [];
    this.reset();
    this.setOnline(new Set());
    this.setState('signedOut');
    this.api.forgetTokens();
  }
}
