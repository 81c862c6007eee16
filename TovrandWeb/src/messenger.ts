// Addressing of session messages over the signaling connection: outgoing ones are sealed for
// their host and sent under their type; incoming ones are opened against the paired hosts and
// delivered in the order they arrived (opening is asynchronous, so it runs one at a time).
// Pairing frames travel unsealed and are left to the pairing channel.
import type { PairingChannel, PairedHost } from './pairing.ts';
import { wireType, type PeerMessage } from './protocol.ts';
import { SealFailure, type MessageSealer } from './sealing.ts';

/** What the messenger needs of the signaling connection. */
export interface FrameChannel {
  send(to: string, type: string, payload: string): void;
  addMessageListener(listener: (from: string, type: string, payload: string) => void): () => void;
}

export class PeerMessenger {
  onMessage: ((message: PeerMessage, host: PairedHost) => void) | null = null;
  /** A frame that did not open: its type, sender and the reason (never its content). */
  onDropped: ((type: string, from: string, reason: string) => void) | null = null;

  private queue: Promise<void> = Promise.resolve();
  private readonly stopListening: () => void;

  constructor(
    private readonly channel: FrameChannel,
    private readonly sealer: MessageSealer,
    private readonly hosts: { peer(deviceId: string): PairedHost | undefined },
  ) {
    this.stopListening = channel.addMessageListener((from, type, payload) => this.receive(from, type, payload));
  }

  /** Seals and sends; false when sealing failed and nothing was sent. */
  async send(message: PeerMessage, to: string): Promise<boolean> {
    let sealed: string;
    try {
      sealed = await this.sealer.seal(message, to);
    } catch {
      return false;
    }
    this.channel.send(to, wireType(message), sealed);
    return true;
  }

  pairingChannel(): PairingChannel {
    return {
      send: (to, type, payload) => this.channel.send(to, type, payload),
      onPairResult: (listener) =>
        this.channel.addMessageListener((from, type, payload) => {
          if (type === 'pair_result') listener(from, payload);
        }),
    };
  }

  dispose(): void {
    this.stopListening();
    this.onMessage = null;
  }

  private receive(from: string, type: string, payload: string): void {
    if (type === 'pair_request' || type === 'pair_result') return;
    const host = this.hosts.peer(from);
    if (!host) return;
    this.queue = this.queue.then(async () => {
      let message: PeerMessage;
      try {
        message = await this.sealer.open(payload, from, this.hosts);
      } catch (e) {
        this.onDropped?.(type, from, e instanceof SealFailure ? e.reason : 'malformed');
        return;
      }
      try {
        this.onMessage?.(message, host);
      } catch (e) {
        // A failing handler must not stop the messages behind this one.
        queueMicrotask(() => {
          throw e;
        });
      }
    });
  }
}
