// Sealing and opening of peer messages exactly as the host does: a signed, addressed,
// time-stamped body; opening checks the signature against the paired host's key, the addressing,
// freshness (±300 s) and a replay cache (600 s), in that order.
import { base64Encode, fromUtf8, hex, utf8 } from './bytes.ts';
import { sha256, verifySignature, type DeviceIdentity } from './identity.ts';
import { DecodeError, INT64, asObject, integer, member, parseJson, string } from './json.ts';
import { base64Member, peerMessageFromJson, peerMessageToJson, type PeerMessage } from './protocol.ts';

export const FRESHNESS_MS = 300_000;
export const RETENTION_MS = 600_000;

export type SealError = 'malformed' | 'unknownSender' | 'badSignature' | 'wrongRecipient' | 'stale' | 'replayed';

export class SealFailure extends Error {
  constructor(readonly reason: SealError) {
    super(reason);
    this.name = 'SealFailure';
  }
}

/** Where the sender's public key is looked up: the paired hosts. */
export interface PeerLookup {
  peer(deviceId: string): { publicKey: string } | undefined;
}

/** Digests of accepted bodies with the time each was last presented. */
export class SeenMessages {
  private readonly seen = new Map<string, number>();

  /** True when the digest was not present (the message is new). */
  markSeen(digest: string, nowMs: number): boolean {
    const cutoff = nowMs - RETENTION_MS;
    for (const [key, at] of this.seen) {
      if (at <= cutoff) this.seen.delete(key);
    }
    const isNew = !this.seen.has(digest);
    // Re-inserted so a replay attempt renews the entry.
    this.seen.delete(digest);
    this.seen.set(digest, nowMs);
    return isNew;
  }

  get size(): number {
    return this.seen.size;
  }
}

export interface Signer {
  readonly id: string;
  sign(bytes: Uint8Array): Promise<Uint8Array>;
}

export class MessageSealer {
  readonly seen = new SeenMessages();

  constructor(
    private readonly identity: Signer | DeviceIdentity,
    /** Milliseconds since 1970. */
    private readonly now: () => number = Date.now,
  ) {}

  /** The text of the SignedBody that carries the message to the recipient. */
  async seal(message: PeerMessage, recipientId: string): Promise<string> {
    const ts = Math.trunc(this.now());
    const body = utf8(JSON.stringify({ from: this.identity.id, to: recipientId, ts, message: peerMessageToJson(message) }));
    const sig = await this.identity.sign(body);
    return JSON.stringify({ body: base64Encode(body), sig: base64Encode(sig) });
  }

  /** The message inside an envelope from the sender, or a SealFailure naming the first failed check. */
  async open(envelope: string, senderId: string, peers: PeerLookup): Promise<PeerMessage> {
    let body: Uint8Array;
    let sig: Uint8Array;
    try {
      const signed = asObject(parseJson(envelope));
      body = base64Member(signed, 'body');
      sig = base64Member(signed, 'sig');
    } catch (e) {
      throw rethrow(e, 'malformed');
    }

    const peer = peers.peer(senderId);
    if (!peer) throw new SealFailure('unknownSender');
    // The signature covers the body's bytes as received; they are never re-encoded.
    if (!(await verifySignature(sig, body, peer.publicKey))) throw new SealFailure('badSignature');

    let from: string;
    let to: string;
    let ts: number;
    let message: PeerMessage;
    try {
      const text = fromUtf8(body);
      if (text === null) throw new DecodeError('body is not UTF-8');
      const sealed = asObject(parseJson(text));
      from = string(sealed, 'from');
      to = string(sealed, 'to');
      ts = integer(sealed, 'ts', INT64);
      message = peerMessageFromJson(member(sealed, 'message'));
    } catch (e) {
      throw rethrow(e, 'malformed');
    }

    if (from !== senderId) throw new SealFailure('badSignature');
    if (to !== this.identity.id) throw new SealFailure('wrongRecipient');
    if (!(Math.abs(this.now() - ts) <= FRESHNESS_MS)) throw new SealFailure('stale');
    const digest = hex(await sha256(body));
    if (!this.seen.markSeen(digest, this.now())) throw new SealFailure('replayed');
    return message;
  }
}

function rethrow(e: unknown, reason: SealError): unknown {
  return e instanceof DecodeError ? new SealFailure(reason) : e;
}
