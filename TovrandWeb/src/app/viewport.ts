// What part of the remote display the session view shows, and where a point of the surface falls
// on that display. The view is a zoom of 1× to 4× of "fit" and the display point at the surface's
// centre, so a change of the surface's size (a rotation) keeps what the person was looking at.
// Pure: the page passes the surface's and the video's sizes in.
import type { Point } from './gestures.ts';

export interface Size {
  width: number;
  height: number;
}

export interface View {
  zoom: number;
  /** The display point at the centre of the surface, as fractions of the display's size. */
  center: Point;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 4;
/** The zoom a double tap goes to before any pinch has chosen one. */
export const DEFAULT_ZOOM = 2;
/** In touch-pad mode the view moves once the pointer comes this close to an edge of what is shown. */
export const FOLLOW_MARGIN_PX = 48;

export const FIT: View = { zoom: 1, center: { x: 0.5, y: 0.5 } };

// Before the video has a size, the whole surface stands for the display.
function picture(box: Size, video: Size): Size {
  return video.width > 0 && video.height > 0 ? video : box;
}

/** Surface pixels per video pixel. */
export function pictureScale(view: View, box: Size, video: Size): number {
  const v = picture(box, video);
  if (box.width <= 0 || box.height <= 0) return view.zoom;
  return Math.min(box.width / v.width, box.height / v.height) * clampZoom(view.zoom);
}

export function clampZoom(zoom: number): number {
  return Number.isFinite(zoom) ? Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom)) : MIN_ZOOM;
}

/** The zoom within its range and the centre where the picture covers the surface as far as it can. */
export function clampView(view: View, box: Size, video: Size): View {
  const zoom = clampZoom(view.zoom);
  const s = pictureScale({ zoom, center: view.center }, box, video);
  const v = picture(box, video);
  const axis = (c: number, boxLength: number, length: number): number => {
    const shown = boxLength / (length * s);
    if (!(shown < 1)) return 0.5;
    const c0 = Number.isFinite(c) ? c : 0.5;
    return Math.min(1 - shown / 2, Math.max(shown / 2, c0));
  };
  return { zoom, center: { x: axis(view.center.x, box.width, v.width), y: axis(view.center.y, box.height, v.height) } };
}

/** Where the whole picture lies on the surface, in surface pixels. */
export function pictureRect(view: View, box: Size, video: Size): Rect {
  const s = pictureScale(view, box, video);
  const v = picture(box, video);
  const width = v.width * s;
  const height = v.height * s;
  return { left: box.width / 2 - view.center.x * width, top: box.height / 2 - view.center.y * height, width, height };
}

/** The display point under a surface point, as fractions (outside 0…1 off the picture). */
export function toDisplay(p: Point, view: View, box: Size, video: Size): Point {
  const r = pictureRect(view, box, video);
  return { x: (p.x - r.left) / Math.max(r.width, 1e-9), y: (p.y - r.top) / Math.max(r.height, 1e-9) };
}

export function toSurface(f: Point, view: View, box: Size, video: Size): Point {
  const r = pictureRect(view, box, video);
  return { x: r.left + f.x * r.width, y: r.top + f.y * r.height };
}

/** `zoom`, with the display point that was under `p` kept under `q` (under `p` when not given). */
export function zoomAt(view: View, zoom: number, p: Point, box: Size, video: Size, q: Point = p): View {
  const d = toDisplay(p, view, box, video);
  const next = { zoom: clampZoom(zoom), center: view.center };
  const r = pictureRect(next, box, video);
  const center = {
    x: d.x - (q.x - box.width / 2) / Math.max(r.width, 1e-9),
    y: d.y - (q.y - box.height / 2) / Math.max(r.height, 1e-9),
  };
  return clampView({ zoom: next.zoom, center }, box, video);
}

/**
 * A pinch from the view at its start: the zoom times how far the fingers spread, and the display
 * point that was under their midpoint at the start under their midpoint now (the pan).
 */
export function pinched(start: View, startMid: Point, mid: Point, spread: number, box: Size, video: Size): View {
  return zoomAt(start, start.zoom * spread, startMid, box, video, mid);
}

/**
 * A double tap: from a zoom back to fit, and from fit to the last zoom with the tapped point in the
 * middle.
 */
export function toggled(view: View, lastZoom: number, p: Point, box: Size, video: Size): View {
  if (view.zoom > MIN_ZOOM) return clampView(FIT, box, video);
  const d = toDisplay(p, view, box, video);
  const zoom = lastZoom > MIN_ZOOM ? lastZoom : DEFAULT_ZOOM;
  return clampView({ zoom, center: d }, box, video);
}

/** The view moved just enough that the pointer is at least `margin` pixels inside each edge. */
export function following(view: View, pointer: Point, box: Size, video: Size, margin = FOLLOW_MARGIN_PX): View {
  const q = toSurface(pointer, view, box, video);
  const r = pictureRect(view, box, video);
  const mx = Math.min(margin, box.width / 2);
  const my = Math.min(margin, box.height / 2);
  let dx = 0;
  let dy = 0;
  if (q.x < mx) dx = q.x - mx;
  else if (q.x > box.width - mx) dx = q.x - (box.width - mx);
  if (q.y < my) dy = q.y - my;
  else if (q.y > box.height - my) dy = q.y - (box.height - my);
  if (dx === 0 && dy === 0) return view;
  const center = { x: view.center.x + dx / Math.max(r.width, 1e-9), y: view.center.y + dy / Math.max(r.height, 1e-9) };
  return clampView({ zoom: view.zoom, center }, box, video);
}
