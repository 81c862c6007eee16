// Turns touches on the video into remote input, in two modes: a touch-pad (the finger moves the
// pointer by its own movement) and direct touch (the pointer goes where the finger is). Pure: the
// page feeds it contacts and a timer, and it hands out RemoteInput with the channel to use.
import type { RemoteInput } from '../protocol.ts';

export type GestureMode = 'touchpad' | 'direct';
export type Channel = 'pointer' | 'control';
export interface Point {
  x: number;
  y: number;
}

export interface GestureOptions {
  /** Runs `f` after `ms` milliseconds; the returned function cancels it. */
  setTimer(f: () => void, ms: number): () => void;
  /** Where a point of the surface falls on the remote display, as fractions of its size. */
  toDisplay(p: Point): Point;
}

/** A finger that moves less than this is still a tap or a press. */
export const TAP_SLOP_PX = 10;
export const LONG_PRESS_MS = 500;
/** A touch this soon after a tap, in touch-pad mode, drags with the button held. */
export const TAP_DRAG_MS = 350;
export const TOUCHPAD_GAIN = 1.5;

type Phase = 'idle' | 'pending' | 'moving' | 'dragging' | 'scrolling' | 'pressed';

interface Contact {
  start: Point;
  last: Point;
}

export class GestureInterpreter {
  mode: GestureMode = 'touchpad';
  private phase: Phase = 'idle';
  private readonly contacts = new Map<number, Contact>();
  private cancelLongPress: (() => void) | null = null;
  private lastTapAt = -Infinity;
  private tapDrag = false;
  private scrolled = false;

  constructor(
    private readonly emit: (input: RemoteInput, channel: Channel) => void,
    private readonly options: GestureOptions,
  ) {}

  down(id: number, p: Point, timeMs: number): void {
    if (this.contacts.size === 0) {
      this.contacts.set(id, { start: p, last: p });
      this.phase = 'pending';
      this.scrolled = false;
      this.tapDrag = this.mode === 'touchpad' && timeMs - this.lastTapAt <= TAP_DRAG_MS;
      // On the ordered channel: the press or click that follows must find the pointer there.
      if (this.mode === 'direct') this.moveTo(p, 'control');
      this.cancelLongPress = this.options.setTimer(() => this.longPress(), LONG_PRESS_MS);
      return;
    }
    // A second finger scrolls, unless a drag already holds the button.
    if (this.contacts.size === 1 && this.phase !== 'dragging' && this.phase !== 'pressed') {
      this.stopTimer();
      this.contacts.set(id, { start: p, last: p });
      this.phase = 'scrolling';
    }
  }

  move(id: number, p: Point): void {
    const contact = this.contacts.get(id);
    if (!contact) return;
    switch (this.phase) {
      case 'pending':
        if (distance(p, contact.start) <= TAP_SLOP_PX) return;
        this.stopTimer();
        if (this.mode === 'direct' || this.tapDrag) {
          this.phase = 'dragging';
          this.emit({ type: 'button', button: 'left', down: true }, 'control');
        } else {
          this.phase = 'moving';
        }
        this.follow(contact, p);
        break;
      case 'moving':
      case 'dragging':
        this.follow(contact, p);
        break;
      case 'scrolling': {
        const dx = p.x - contact.last.x;
        const dy = p.y - contact.last.y;
        contact.last = p;
        // Each finger moves the content by half its own movement: two fingers together, by one.
        if (dx !== 0 || dy !== 0) {
          this.scrolled = true;
          this.emit({ type: 'scroll', dx: dx / 2, dy: dy / 2 }, 'control');
        }
        break;
      }
      default:
        contact.last = p;
    }
  }

  up(id: number, timeMs: number): void {
    if (!this.contacts.delete(id)) return;
    if (this.phase === 'pending') {
      this.stopTimer();
      this.emit({ type: 'click', button: 'left', count: 1 }, 'control');
      this.lastTapAt = timeMs;
    } else if (this.phase === 'dragging') {
      this.emit({ type: 'button', button: 'left', down: false }, 'control');
      this.phase = 'idle';
    } else if (this.phase === 'scrolling' && this.contacts.size === 0 && !this.scrolled) {
      // Two fingers that tapped without scrolling: the other button.
      this.emit({ type: 'click', button: 'right', count: 1 }, 'control');
    }
    if (this.contacts.size === 0) this.phase = 'idle';
    else if (this.phase !== 'scrolling') this.phase = 'idle';
  }

  /** The browser took the touches away (a system gesture): let go of anything held. */
  cancel(): void {
    this.stopTimer();
    if (this.phase === 'dragging') this.emit({ type: 'button', button: 'left', down: false }, 'control');
    this.contacts.clear();
    this.phase = 'idle';
  }

  private follow(contact: Contact, p: Point): void {
    // With the button held, a move that overtook the press or the release would start or end the
    // drag elsewhere: those go on the ordered channel with the button.
    const channel: Channel = this.phase === 'dragging' ? 'control' : 'pointer';
    if (this.mode === 'direct') {
      this.moveTo(p, channel);
    } else {
      const dx = (p.x - contact.last.x) * TOUCHPAD_GAIN;
      const dy = (p.y - contact.last.y) * TOUCHPAD_GAIN;
      if (dx !== 0 || dy !== 0) this.emit({ type: 'moveBy', dx, dy }, channel);
    }
    contact.last = p;
  }

  private moveTo(p: Point, channel: Channel = 'pointer'): void {
    const d = this.options.toDisplay(p);
    this.emit({ type: 'moveTo', x: clamp01(d.x), y: clamp01(d.y) }, channel);
  }

  private longPress(): void {
    this.cancelLongPress = null;
    if (this.phase !== 'pending') return;
    this.phase = 'pressed';
    this.emit({ type: 'click', button: 'right', count: 1 }, 'control');
  }

  private stopTimer(): void {
    this.cancelLongPress?.();
    this.cancelLongPress = null;
  }
}

function distance(a: Point, b: Point): number {
  return Math.hypot(a.x - b.x, a.y - b.y);
}

function clamp01(v: number): number {
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
}

/**
 * The part of an element that shows a video of `videoWidth` × `videoHeight` scaled to fit inside
 * it (object-fit: contain), and where a point of the element falls in that picture.
 */
export function containedFraction(
  p: Point,
  box: { width: number; height: number },
  video: { width: number; height: number },
): Point {
  if (video.width <= 0 || video.height <= 0 || box.width <= 0 || box.height <= 0) {
    return { x: p.x / Math.max(box.width, 1), y: p.y / Math.max(box.height, 1) };
  }
  const scale = Math.min(box.width / video.width, box.height / video.height);
  const w = video.width * scale;
  const h = video.height * scale;
  return { x: (p.x - (box.width - w) / 2) / w, y: (p.y - (box.height - h) / 2) / h };
}
