// The session view's zoom and pan: where a point of the surface falls on the remote display, and
// how pinches, double taps, the pointer and a rotation move the view.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import type { Point } from '../src/app/gestures.ts';
import {
  DEFAULT_ZOOM,
  FIT,
  FOLLOW_MARGIN_PX,
  MAX_ZOOM,
  clampView,
  following,
  pinched,
  pictureRect,
  toDisplay,
  toSurface,
  toggled,
  type View,
} from '../src/app/viewport.ts';

// A 400 × 300 surface showing an 800 × 400 display: at fit the picture is 400 × 200 with 50 px
// bars above and below.
const BOX = { width: 400, height: 300 };
const VIDEO = { width: 800, height: 400 };
const view = (zoom: number, x: number, y: number): View => ({ zoom, center: { x, y } });
const near = (a: Point, b: Point, what: string) =>
  assert.ok(Math.abs(a.x - b.x) < 1e-9 && Math.abs(a.y - b.y) < 1e-9, `${what}: ${a.x},${a.y} is not ${b.x},${b.y}`);

describe('where a surface point falls on the display', () => {
  const cases: Array<[View, Point, Point]> = [
    [FIT, { x: 200, y: 150 }, { x: 0.5, y: 0.5 }],
    [FIT, { x: 0, y: 50 }, { x: 0, y: 0 }],
    [FIT, { x: 400, y: 250 }, { x: 1, y: 1 }],
    [FIT, { x: 100, y: 0 }, { x: 0.25, y: -0.25 }], // on the bar above the picture
    [view(2, 0.5, 0.5), { x: 200, y: 150 }, { x: 0.5, y: 0.5 }],
    [view(2, 0.5, 0.5), { x: 0, y: 0 }, { x: 0.25, y: 0.125 }],
    [view(2, 0.5, 0.5), { x: 400, y: 300 }, { x: 0.75, y: 0.875 }],
    [view(2, 0.25, 0.5), { x: 0, y: 150 }, { x: 0, y: 0.5 }],
    [view(2, 0.25, 0.5), { x: 400, y: 0 }, { x: 0.5, y: 0.125 }],
    [view(4, 0.875, 0.25), { x: 200, y: 150 }, { x: 0.875, y: 0.25 }],
    [view(4, 0.875, 0.25), { x: 400, y: 300 }, { x: 1, y: 0.4375 }],
    [view(4, 0.875, 0.25), { x: 0, y: 0 }, { x: 0.75, y: 0.0625 }],
  ];
  for (const [v, p, expected] of cases) {
    test(`${v.zoom}× at ${v.center.x},${v.center.y}: ${p.x},${p.y}`, () => {
      near(toDisplay(p, v, BOX, VIDEO), expected, 'on the display');
      near(toSurface(expected, v, BOX, VIDEO), p, 'and back');
    });
  }
  test('before the video has a size the whole surface stands for the display', () => {
    near(toDisplay({ x: 100, y: 75 }, FIT, BOX, { width: 0, height: 0 }), { x: 0.25, y: 0.25 }, 'fit');
  });
  test('the picture is laid out where the mapping says it is', () => {
    assert.deepEqual(pictureRect(view(2, 0.5, 0.5), BOX, VIDEO), { left: -200, top: -50, width: 800, height: 400 });
  });
});

describe('the view stays within its zoom and over the picture', () => {
  const cases: Array<[string, View, View]> = [
    ['below fit is fit', view(0.5, 0.5, 0.5), FIT],
    ['past the largest zoom is the largest', view(9, 0.5, 0.5), view(MAX_ZOOM, 0.5, 0.5)],
    ['a zoom that is no number is fit', view(Number.NaN, 0.5, 0.5), FIT],
    ['at fit the picture is centred whatever the pan', view(1, 0.1, 0.9), FIT],
    ['zoomed, the pan stops at the picture’s edges', view(2, 0, 0), view(2, 0.25, 0.375)],
    ['zoomed, a pan inside the picture stays', view(2, 0.7, 0.6), view(2, 0.7, 0.6)],
  ];
  for (const [name, v, expected] of cases) test(name, () => assert.deepEqual(clampView(v, BOX, VIDEO), expected));

  test('a rotation keeps the point at the centre and the zoom', () => {
    const before = view(2, 0.6, 0.5);
    const rotated = { width: 300, height: 400 };
    const after = clampView(before, rotated, VIDEO);
    assert.equal(after.zoom, 2);
    near(toDisplay({ x: 150, y: 200 }, after, rotated, VIDEO), { x: 0.6, y: 0.5 }, 'the centre');
  });
});

describe('pinch, double tap and the pointer move the view', () => {
  test('a pinch in place zooms about the midpoint', () => {
    const v = pinched(FIT, { x: 200, y: 150 }, { x: 200, y: 150 }, 2, BOX, VIDEO);
    assert.deepEqual(v, view(2, 0.5, 0.5));
  });
  test('a pinch that moves keeps the display point under the fingers, as far as the edges allow', () => {
    const start = { x: 100, y: 100 };
    const v = pinched(FIT, start, { x: 150, y: 100 }, 2, BOX, VIDEO);
    assert.deepEqual(v, view(2, 0.3125, 0.375));
    near(toSurface(toDisplay(start, FIT, BOX, VIDEO), v, BOX, VIDEO), { x: 150, y: 100 }, 'the point under the fingers');
  });
  test('a pinch stops at the largest zoom and at fit', () => {
    assert.equal(pinched(FIT, { x: 200, y: 150 }, { x: 200, y: 150 }, 10, BOX, VIDEO).zoom, MAX_ZOOM);
    assert.deepEqual(pinched(view(2, 0.3, 0.4), { x: 200, y: 150 }, { x: 200, y: 150 }, 0.1, BOX, VIDEO), FIT);
  });
  const taps: Array<[string, View, number, Point, View]> = [
    ['from fit to the last zoom, the tap in the middle', FIT, 3, { x: 300, y: 150 }, view(3, 0.75, 0.5)],
    ['from fit before any zoom was chosen', FIT, 1, { x: 200, y: 150 }, view(DEFAULT_ZOOM, 0.5, 0.5)],
    ['at a corner, as far as the edges allow', FIT, 2, { x: 0, y: 50 }, view(2, 0.25, 0.375)],
    ['from a zoom back to fit', view(3, 0.75, 0.5), 3, { x: 10, y: 10 }, FIT],
  ];
  for (const [name, v, last, p, expected] of taps) {
    test(`a double tap goes ${name}`, () => assert.deepEqual(toggled(v, last, p, BOX, VIDEO), expected));
  }
  // Zoomed 2×: the picture is 800 × 400 at -200, -50; 1 px of the surface is 1/800 of the width.
  const follows: Array<[string, Point, View]> = [
    ['a pointer well inside leaves the view', { x: 0.5, y: 0.5 }, view(2, 0.5, 0.5)],
    ['a pointer near the right edge pulls the view just far enough', { x: 0.74, y: 0.5 }, view(2, 0.5 + (392 - (400 - FOLLOW_MARGIN_PX)) / 800, 0.5)],
    ['a pointer near the top pulls it up', { x: 0.5, y: 0.2 }, view(2, 0.5, 0.5 + (30 - FOLLOW_MARGIN_PX) / 400)],
    ['a pointer at the display’s edge brings the view to the picture’s edge', { x: 1, y: 0.5 }, view(2, 0.75, 0.5)],
  ];
  for (const [name, pointer, expected] of follows) {
    test(name, () => {
      const v = following(view(2, 0.5, 0.5), pointer, BOX, VIDEO);
      near(v.center, expected.center, 'the centre');
      assert.equal(v.zoom, 2);
    });
  }
});
