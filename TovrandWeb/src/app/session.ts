// One remote-control session with a paired host, from the phone's side: the sealed connect
// request, then the offering end of the peer connection (receive-only video, the "control" and
// "pointer" channels), the host's events, and the end. Lives as long as the session view.
import type { APIClient } from '../api.ts';
import type { PairedHost } from '../pairing.ts';
import {
  decodeHostEvent,
  encodeRemoteInput,
  type DenyReason,
  type DisplayInfo,
  type EndReason,
  type IceServer,
  type PeerMessage,
  type RemoteInput,
} from '../protocol.ts';
import { PeerMessenger } from '../messenger.ts';
import type { MessageSealer } from '../sealing.ts';
import type { Channel } from './gestures.ts';

/** What the session needs of the signaling connection. */
export interface SessionSignaling {
  send(to: string, type: string, payload: string): void;
  addMessageListener(listener: (from: string, type: string, payload: string) => void): () => void;
  onPeerError: ((code: string) => void) | null;
}

export type SessionEnd =
  | { kind: 'denied'; reason: DenyReason }
  | { kind: 'ended'; reason: EndReason; byHost: boolean }
  | { kind: 'failed'; why: string };

export interface SessionView {
  accepted(locked: boolean): void;
  video(stream: MediaStream): void;
  hello(displays: DisplayInfo[], displayId: number, frameRate: number, locked: boolean): void;
  displayChanged(displayId: number): void;
  locked(locked: boolean): void;
  controlOpen(open: boolean): void;
  ended(end: SessionEnd): void;
}

/** The host has this long to answer the connect request, and then the video to arrive. */
export const ANSWER_TIMEOUT_MS = 30_000;
export const CONNECT_TIMEOUT_MS = 45_000;

export function newSessionId(): string {
  return crypto.randomUUID().toUpperCase();
}

/** The ICE servers the page may use: with `loopbackOnly`, none that are off this machine. */
export function usableIceServers(servers: IceServer[], loopbackOnly: boolean): RTCIceServer[] {
  const out: RTCIceServer[] = [];
  for (const s of servers) {
    const urls = loopbackOnly ? s.urls.filter(isLoopbackIceURL) : s.urls;
    if (urls.length === 0) continue;
    const entry: RTCIceServer = { urls };
    if (s.username !== undefined) entry.username = s.username;
    if (s.credential !== undefined) entry.credential = s.credential;
    out.push(entry);
  }
  return out;
}

function isLoopbackIceURL(url: string): boolean {
  const m = /^(?:stuns?|turns?):(\[[^\]]*\]|[^:?]*)/i.exec(url);
  const host = m?.[1]?.toLowerCase();
  return host === '127.0.0.1' || host === '[::1]' || host === 'localhost';
}

export class RemoteSession {
  readonly sessionId = newSessionId();
  private pc: RTCPeerConnection | null = null;
  private control: RTCDataChannel | null = null;
  private pointer: RTCDataChannel | null = null;
  private pendingCandidates: RTCIceCandidateInit[] = [];
  private hasRemoteDescription = false;
  private acceptedOnce = false;
  private finished = false;
  private readonly messenger: PeerMessenger;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private videoSeen = false;

  constructor(
    private readonly host: PairedHost,
    sealer: MessageSealer,
    private readonly signaling: SessionSignaling,
    private readonly api: Pick<APIClient, 'iceServers'>,
    hosts: { peer(id: string): PairedHost | undefined },
    private readonly view: SessionView,
    private readonly loopbackOnly: boolean,
  ) {
    // Opened one at a time, in arrival order: an answer is never overtaken by its candidates.
    this.messenger = new PeerMessenger(signaling, sealer, hosts);
    this.messenger.onMessage = (message, from) => {
      if (from.deviceId === this.host.deviceId) this.handle(message);
    };
  }

  start(): void {
    this.signaling.onPeerError = (code) => {
      // Once accepted, a refusal answers one candidate sent while the host was reconnecting; the
      // host keeps the session through that, and so does the page. The peer connection, the
      // timeout and the host's own end decide when it is over.
      if (this.acceptedOnce) return;
      this.finish({ kind: 'failed', why: code === 'peer_offline' ? 'The computer is offline.' : `The relay refused a message (${code}).` });
    };
    void this.sendMessage({ type: 'connectRequest', sessionId: this.sessionId, mode: 'screen' });
    this.arm(ANSWER_TIMEOUT_MS, 'The computer did not answer.');
  }

  /** Sends input on the channel the gesture chose; nothing while the channel is not open. */
  input(input: RemoteInput, channel: Channel = 'control'): void {
    const dc = channel === 'pointer' ? this.pointer : this.control;
    if (!dc || dc.readyState !== 'open') return;
    let text: string;
    try {
      text = encodeRemoteInput(input);
    } catch {
      return;
    }
    dc.send(text);
  }

  /** The user leaves: the host hears it, held keys and buttons are let go there. */
  end(): void {
    if (this.finished) return;
    this.input({ type: 'releaseAll' });
    void this.sendMessage({ type: 'sessionEnd', sessionId: this.sessionId, reason: 'userEnded' });
    this.finish({ kind: 'ended', reason: 'userEnded', byHost: false });
  }

  private async sendMessage(message: PeerMessage): Promise<void> {
    await this.messenger.send(message, this.host.deviceId);
  }

  private handle(message: PeerMessage): void {
    if (this.finished || message.sessionId !== this.sessionId) return;
    switch (message.type) {
      case 'connectAccepted':
        return void this.accepted(message.locked);
      case 'connectDenied':
        if (!this.acceptedOnce) this.finish({ kind: 'denied', reason: message.reason });
        return;
      case 'sdpAnswer':
        return this.answer(message.sdp);
      case 'iceCandidate': {
        const c: RTCIceCandidateInit = { candidate: message.candidate.sdp, sdpMLineIndex: message.candidate.sdpMLineIndex };
        if (message.candidate.sdpMid !== undefined) c.sdpMid = message.candidate.sdpMid;
        if (this.pc && this.hasRemoteDescription) this.pc.addIceCandidate(c).catch(() => {});
        else this.pendingCandidates.push(c);
        return;
      }
      case 'sessionEnd':
        return this.finish({ kind: 'ended', reason: message.reason, byHost: true });
      default:
        return;
    }
  }

  private async accepted(locked: boolean): Promise<void> {
    // A repeated answer (the request was resent) changes nothing.
    if (this.acceptedOnce) return;
    this.acceptedOnce = true;
    this.view.accepted(locked);
    this.arm(CONNECT_TIMEOUT_MS, 'No video arrived in time.');
    let servers: IceServer[] = [];
    try {
      servers = await this.api.iceServers();
    } catch {
      // Without the cloud's servers the host candidates may still connect.
    }
    if (this.finished) return;
    this.startPeer(usableIceServers(servers, this.loopbackOnly));
  }

  private startPeer(iceServers: RTCIceServer[]): void {
    let pc: RTCPeerConnection;
    try {
      pc = new RTCPeerConnection({ iceServers, bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require' });
    } catch {
      return this.finish({ kind: 'failed', why: 'This browser could not start a connection.' });
    }
    this.pc = pc;
    pc.onicecandidate = (event) => {
      const c = event.candidate;
      if (this.pc !== pc || !c || !c.candidate) return;
      const candidate: { sdp: string; sdpMid?: string; sdpMLineIndex: number } = {
        sdp: c.candidate,
        sdpMLineIndex: c.sdpMLineIndex ?? 0,
      };
      if (c.sdpMid !== null) candidate.sdpMid = c.sdpMid;
      void this.sendMessage({ type: 'iceCandidate', sessionId: this.sessionId, candidate });
    };
    pc.oniceconnectionstatechange = () => {
      if (this.pc !== pc) return;
      if (pc.iceConnectionState === 'failed') this.finish({ kind: 'failed', why: 'The connection failed.' });
    };
    pc.ontrack = (event) => {
      if (this.pc !== pc || event.track.kind !== 'video') return;
      const stream = event.streams[0] ?? new MediaStream([event.track]);
      this.view.video(stream);
    };
    pc.addTransceiver('video', { direction: 'recvonly' });
    const control = pc.createDataChannel('control', { ordered: true });
    const pointer = pc.createDataChannel('pointer', { ordered: false, maxRetransmits: 0 });
    this.control = control;
    this.pointer = pointer;
    control.onopen = () => this.view.controlOpen(true);
    control.onclose = () => this.view.controlOpen(false);
    control.onmessage = (event) => {
      if (typeof event.data !== 'string') return;
      const e = decodeHostEvent(event.data);
      if (!e) return;
      if (e.type === 'hello') this.view.hello(e.displays, e.displayId, e.frameRate, e.locked);
      else if (e.type === 'displayChanged') this.view.displayChanged(e.displayId);
      else this.view.locked(e.locked);
    };
    pc.createOffer()
      .then((offer) => pc.setLocalDescription(offer))
      .then(() => {
        const sdp = pc.localDescription?.sdp;
        if (this.pc !== pc || !sdp) return;
        void this.sendMessage({ type: 'sdpOffer', sessionId: this.sessionId, sdp });
      })
      .catch(() => this.finish({ kind: 'failed', why: 'The connection could not be set up.' }));
  }

  /** The first decoded frame: the session is up. */
  videoArrived(): void {
    if (this.videoSeen) return;
    this.videoSeen = true;
    this.disarm();
  }

  private answer(sdp: string): void {
    const pc = this.pc;
    if (!pc) return;
    pc.setRemoteDescription({ type: 'answer', sdp })
      .then(() => {
        if (this.pc !== pc) return;
        this.hasRemoteDescription = true;
        const pending = this.pendingCandidates;
        this.pendingCandidates = [];
        for (const c of pending) pc.addIceCandidate(c).catch(() => {});
      })
      .catch(() => this.finish({ kind: 'failed', why: 'The computer’s answer could not be used.' }));
  }

  private arm(ms: number, why: string): void {
    this.disarm();
    this.timer = setTimeout(() => {
      if (!this.videoSeen) this.finish({ kind: 'failed', why });
    }, ms);
  }

  private disarm(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private finish(end: SessionEnd): void {
    if (this.finished) return;
    this.finished = true;
    this.disarm();
    this.messenger.dispose();
    this.signaling.onPeerError = null;
    const pc = this.pc;
    this.pc = null;
    try {
      this.control?.close();
      this.pointer?.close();
      pc?.close();
    } catch {
      // Already closed.
    }
    this.view.ended(end);
  }
}

