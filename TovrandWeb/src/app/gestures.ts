// Turns touches on the video into remote input, in two modes: a touch-pad (the finger moves the
// pointer by its own movement) and direct touch (the pointer goes where the finger is), and into
// the view's own gestures (pinch, double tap) that the page applies. Pure: the page feeds it
// contacts and a timer, and it hands out RemoteInput with the channel to use.
import type { RemoteInput } from '../protocol.ts';
import { FIT, toDisplay } from './viewport.ts';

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
  /** Where a touch-pad pointer starts while its place is not known: the middle of what is shown. */
  startPointer?(): Point;
  /** The pointer went to `p` (fractions of the display). */
  pointerMoved?(p: Point): void;
  /**
   * Two fingers that change their distance: "start" with their midpoint, "move" with the midpoint
   * and their distance over the one at the start, "end" when one lifts.
   */
  pinch?(phase: 'start' | 'move' | 'end', mid: Point, spread: number): void;
  /** Two taps in quick succession at about the same place. */
  doubleTap?(p: Point): void;
}

/** A finger that moves less than this is still a tap or a press. */
export const TAP_SLOP_PX = 10;
export const LONG_PRESS_MS = 500;
/** A touch this soon after a tap, in touch-pad mode, drags with the button held. */
export const TAP_DRAG_MS = 350;
/** A second tap this soon after a tap and this close to it is a double tap. */
export const DOUBLE_TAP_MS = TAP_DRAG_MS;
export const DOUBLE_TAP_SLOP_PX = 40;
/** Two fingers whose distance changes by more than this pinch; otherwise moving together scrolls. */
export const PINCH_SLOP_PX = 24;
/** In touch-pad mode the pointer moves across the picture this many times the finger's movement. */
export const TOUCHPAD_GAIN = 1.5;

type Phase = 'idle' | 'pending' | 'moving' | 'dragging' | 'pressed' | 'two' | 'twoLifting' | 'scrolling' | 'pinching' | 'done';

interface Contact {
  start: Point;
  last: Point;
}

export class GestureInterpreter {
  mode: GestureMode = 'touchpad';
  private phase: Phase = 'idle';
  private readonly contacts = new Map<number, Contact>();
  private cancelLongPress: (() => void) | null = null;
  private lastTap: { at: number; p: Point } | null = null;
  private tapDrag = false;
  private doubleTapCandidate = false;
  private downAt = 0;
  private twoStart: { mid: Point; spread: number } = { mid: { x: 0, y: 0 }, spread: 0 };
  private lastMid: Point = { x: 0, y: 0 };
  private scrollRest: Point = { x: 0, y: 0 };
  // Where the page last put the host's pointer, as fractions of the display; null until it has.
  private pointer: Point | null = null;

  constructor(
    private readonly emit: (input: RemoteInput, channel: Channel) => void,
    private readonly options: GestureOptions,
  ) {}

  /** The host's pointer may be elsewhere now (another display was chosen). */
  forgetPointer(): void {
    this.pointer = null;
  }

  down(id: number, p: Point, timeMs: number): void {
    if (this.contacts.size === 0) {
      this.contacts.set(id, { start: p, last: p });
      this.phase = 'pending';
      const sinceTap = this.lastTap !== null && timeMs - this.lastTap.at <= DOUBLE_TAP_MS;
      this.tapDrag = this.mode === 'touchpad' && sinceTap;
      this.doubleTapCandidate = sinceTap && this.lastTap !== null && distance(p, this.lastTap.p) <= DOUBLE_TAP_SLOP_PX;
      // On the ordered channel: the press or click that follows must find the pointer there.
      if (this.mode === 'direct') this.moveTo(this.options.toDisplay(p), 'control');
      this.downAt = timeMs;
      // A touch that follows a tap is a tap-and-hold: held still, it waits for the drag.
      if (!sinceTap) this.cancelLongPress = this.options.setTimer(() => this.longPress(), LONG_PRESS_MS);
      return;
    }
    // A second finger pinches or scrolls, unless a drag already holds the button.
    if (this.contacts.size === 1 && (this.phase === 'pending' || this.phase === 'moving')) {
      this.stopTimer();
      this.contacts.set(id, { start: p, last: p });
      this.phase = 'two';
      const [a, b] = this.pair();
      this.twoStart = { mid: midpoint(a, b), spread: distance(a, b) };
      this.lastMid = this.twoStart.mid;
      this.scrollRest = { x: 0, y: 0 };
    }
  }

  move(id: number, p: Point): void {
    const contact = this.contacts.get(id);
    if (!contact) return;
    switch (this.phase) {
      case 'pending':
        if (distance(p, contact.start) <= TAP_SLOP_PX) return;
        this.stopTimer();
        // Before any press: the drag must start where the pointer is shown to be.
        if (this.mode === 'touchpad' && this.pointer === null) {
          this.moveTo(this.options.startPointer?.() ?? { x: 0.5, y: 0.5 }, 'control');
        }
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
      case 'two': {
        contact.last = p;
        const [a, b] = this.pair();
        const mid = midpoint(a, b);
        if (Math.abs(distance(a, b) - this.twoStart.spread) > PINCH_SLOP_PX && this.twoStart.spread > 0) {
          this.phase = 'pinching';
          this.lastMid = mid;
          this.options.pinch?.('start', this.twoStart.mid, 1);
          this.options.pinch?.('move', mid, distance(a, b) / this.twoStart.spread);
        } else if (distance(mid, this.twoStart.mid) > TAP_SLOP_PX) {
          this.phase = 'scrolling';
          this.scrollTo(mid);
        }
        break;
      }
      case 'scrolling': {
        contact.last = p;
        const [a, b] = this.pair();
        this.scrollTo(midpoint(a, b));
        break;
      }
      case 'pinching': {
        contact.last = p;
        const [a, b] = this.pair();
        this.lastMid = midpoint(a, b);
        this.options.pinch?.('move', this.lastMid, distance(a, b) / this.twoStart.spread);
        break;
      }
      default:
        contact.last = p;
    }
  }

  up(id: number, timeMs: number): void {
    const contact = this.contacts.get(id);
    if (!contact) return;
    this.contacts.delete(id);
    switch (this.phase) {
      case 'pending':
        this.stopTimer();
        if (this.doubleTapCandidate && timeMs - this.downAt <= LONG_PRESS_MS) {
          // The first tap has clicked already; the second changes the view and nothing on the host.
          this.lastTap = null;
          this.options.doubleTap?.(contact.start);
        } else {
          this.emit({ type: 'click', button: 'left', count: 1 }, 'control');
          this.lastTap = { at: timeMs, p: contact.start };
        }
        break;
      case 'dragging':
        this.emit({ type: 'button', button: 'left', down: false }, 'control');
        break;
      case 'two':
        this.phase = 'twoLifting';
        break;
      case 'twoLifting':
        // Two fingers that tapped without moving: the other button.
        this.emit({ type: 'click', button: 'right', count: 1 }, 'control');
        break;
      case 'pinching':
        this.options.pinch?.('end', this.lastMid, 1);
        this.phase = 'done';
        break;
      case 'scrolling':
        this.phase = 'done';
        break;
      default:
        break;
    }
    if (this.contacts.size === 0) this.phase = 'idle';
    else if (this.phase !== 'twoLifting' && this.phase !== 'done') this.phase = 'done';
  }

  /** The browser took the touches away (a system gesture): let go of anything held. */
  cancel(): void {
    this.stopTimer();
    if (this.phase === 'dragging') this.emit({ type: 'button', button: 'left', down: false }, 'control');
    if (this.phase === 'pinching') this.options.pinch?.('end', this.lastMid, 1);
    this.contacts.clear();
    this.phase = 'idle';
  }

  private pair(): [Point, Point] {
    const [a, b] = [...this.contacts.values()];
    return [a?.last ?? { x: 0, y: 0 }, b?.last ?? a?.last ?? { x: 0, y: 0 }];
  }

  // The host's 40-pixel wheel steps add up whole pixels: the fractions wait here for the next move,
  // so a slow scroll is not lost to rounding.
  private scrollTo(mid: Point): void {
    const x = this.scrollRest.x + mid.x - this.lastMid.x;
    const y = this.scrollRest.y + mid.y - this.lastMid.y;
    this.lastMid = mid;
    const dx = Math.trunc(x);
    const dy = Math.trunc(y);
    this.scrollRest = { x: x - dx, y: y - dy };
    if (dx !== 0 || dy !== 0) this.emit({ type: 'scroll', dx, dy }, 'control');
  }

  private follow(contact: Contact, p: Point): void {
    // With the button held, a move that overtook the press or the release would start or end the
    // drag elsewhere: those go on the ordered channel with the button.
    const channel: Channel = this.phase === 'dragging' ? 'control' : 'pointer';
    if (this.mode === 'direct') {
      this.moveTo(this.options.toDisplay(p), channel);
    } else {
      // The page places the pointer itself, so a move lost on the unordered channel costs nothing
      // and the view knows where the pointer is.
      const from = this.options.toDisplay(contact.last);
      const to = this.options.toDisplay(p);
      const dx = (to.x - from.x) * TOUCHPAD_GAIN;
      const dy = (to.y - from.y) * TOUCHPAD_GAIN;
      const at = this.pointer ?? this.options.startPointer?.() ?? { x: 0.5, y: 0.5 };
      if (dx !== 0 || dy !== 0) this.moveTo({ x: at.x + dx, y: at.y + dy }, channel);
    }
    contact.last = p;
  }

  private moveTo(d: Point, channel: Channel = 'pointer'): void {
    const p = { x: clamp01(d.x), y: clamp01(d.y) };
    this.pointer = p;
    this.emit({ type: 'moveTo', x: p.x, y: p.y }, channel);
    this.options.pointerMoved?.(p);
  }

  private longPress(): void {
    this.cancelLongPress = null;
    if (this.phase !== 'pending') return;
    this.phase = 'pressed';
    this.lastTap = null;
    this.emit({ type: 'click', button: 'right', count: 1 }, 'control');
  }

  private stopTimer(): void {
    this.cancelLongPress?.();
    this.cancelLongPress = null;
  }
}

function midpoint(a: Point, b: Point): Point {
  return { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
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
  return toDisplay(p, FIT, box, video);
}
