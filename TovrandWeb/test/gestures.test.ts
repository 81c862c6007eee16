// The touch gestures of the session view, fed contact by contact with a timer the test fires.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  GestureInterpreter,
  LONG_PRESS_MS,
  TAP_DRAG_MS,
  TOUCHPAD_GAIN,
  containedFraction,
  type Channel,
  type GestureMode,
  type Point,
} from '../src/app/gestures.ts';
import { encodeRemoteInput, type RemoteInput } from '../src/protocol.ts';

type Step =
  | ['down', number, number, number, number] // id, x, y, time
  | ['move', number, number, number]
  | ['up', number, number]
  | ['wait']
  | ['cancel'];

/**
 * Runs the steps; 'wait' fires the pending timer, as the long-press delay passing would. The view's
 * own gestures are written out beside the input, as "pinch start x,y spread" and "doubleTap x,y".
 */
function run(mode: GestureMode, steps: Step[]): string[] {
  const out: string[] = [];
  let timer: (() => void) | null = null;
  const g = new GestureInterpreter(
    (input: RemoteInput, channel: Channel) => out.push(`${channel} ${encodeRemoteInput(input)}`),
    {
      pinch: (phase, mid, spread) => out.push(`pinch ${phase} ${mid.x},${mid.y} ${spread}`),
      doubleTap: (p) => out.push(`doubleTap ${p.x},${p.y}`),
      setTimer: (f, ms) => {
        assert.equal(ms, LONG_PRESS_MS);
        timer = f;
        return () => {
          timer = null;
        };
      },
      // The surface is 200 × 100 and shows the whole display.
      toDisplay: (p: Point) => ({ x: p.x / 200, y: p.y / 100 }),
    },
  );
  g.mode = mode;
  for (const step of steps) {
    if (step[0] === 'down') g.down(step[1], { x: step[2], y: step[3] }, step[4]);
    else if (step[0] === 'move') g.move(step[1], { x: step[2], y: step[3] });
    else if (step[0] === 'up') g.up(step[1], step[2]);
    else if (step[0] === 'cancel') g.cancel();
    else {
      const f: (() => void) | null = timer;
      timer = null;
      if (f) (f as () => void)();
    }
  }
  return out;
}

const LEFT_CLICK = 'control {"click":{"_0":"left","count":1}}';
const RIGHT_CLICK = 'control {"click":{"_0":"right","count":1}}';
const LEFT_DOWN = 'control {"button":{"_0":"left","down":true}}';
const LEFT_UP = 'control {"button":{"_0":"left","down":false}}';
/** Where the touch-pad pointer goes from `at` for a finger from `a` to `b` on a side of `size`. */
const pad = (at: number, a: number, b: number, size: number) => at + (b / size - a / size) * TOUCHPAD_GAIN;
const CENTRE = 'control {"moveTo":{"x":0.5,"y":0.5}}';

describe('gestures', () => {
  const cases: Array<{ name: string; mode: GestureMode; steps: Step[]; expected: string[] }> = [
    {
      name: 'a touch-pad tap clicks where the pointer is',
      mode: 'touchpad',
      steps: [['down', 1, 50, 50, 0], ['move', 1, 53, 52], ['up', 1, 80]],
      expected: [LEFT_CLICK],
    },
    {
      name: 'a touch-pad slide brings the pointer to the middle of what is shown, then moves it by the finger’s movement on the pointer channel',
      mode: 'touchpad',
      steps: [['down', 1, 50, 50, 0], ['move', 1, 70, 50], ['move', 1, 70, 60], ['up', 1, 300]],
      expected: [
        CENTRE,
        `pointer {"moveTo":{"x":${pad(0.5, 50, 70, 200)},"y":0.5}}`,
        `pointer {"moveTo":{"x":${pad(0.5, 50, 70, 200)},"y":${pad(0.5, 50, 60, 100)}}}`,
      ],
    },
    {
      name: 'a long press clicks the right button once and the finger lifting adds nothing',
      mode: 'touchpad',
      steps: [['down', 1, 50, 50, 0], ['wait'], ['move', 1, 90, 90], ['up', 1, 900]],
      expected: [RIGHT_CLICK],
    },
    {
      name: 'a touch right after a tap drags with the left button held until the finger lifts',
      mode: 'touchpad',
      steps: [
        ['down', 1, 50, 50, 0], ['up', 1, 60],
        ['down', 1, 50, 50, 60 + TAP_DRAG_MS], ['move', 1, 70, 50], ['up', 1, 700],
      ],
      expected: [LEFT_CLICK, CENTRE, LEFT_DOWN, `control {"moveTo":{"x":${pad(0.5, 50, 70, 200)},"y":0.5}}`, LEFT_UP],
    },
    {
      name: 'a touch long after a tap only moves',
      mode: 'touchpad',
      steps: [['down', 1, 50, 50, 0], ['up', 1, 60], ['down', 1, 50, 50, 61 + TAP_DRAG_MS], ['move', 1, 70, 50], ['up', 1, 900]],
      expected: [LEFT_CLICK, CENTRE, `pointer {"moveTo":{"x":${pad(0.5, 50, 70, 200)},"y":0.5}}`],
    },
    {
      name: 'a touch held still after a tap is no long press: moved after the hold, it drags',
      mode: 'touchpad',
      steps: [
        ['down', 1, 50, 50, 0], ['up', 1, 60],
        ['down', 1, 150, 50, 200], ['wait'], ['move', 1, 170, 50], ['up', 1, 2000],
      ],
      expected: [LEFT_CLICK, CENTRE, LEFT_DOWN, `control {"moveTo":{"x":${pad(0.5, 50, 70, 200)},"y":0.5}}`, LEFT_UP],
    },
    {
      name: 'once placed, the touch-pad pointer moves on from where it was, also across gestures',
      mode: 'touchpad',
      steps: [
        ['down', 1, 50, 50, 0], ['move', 1, 70, 50], ['up', 1, 300],
        ['down', 1, 10, 90, 1000], ['move', 1, 10, 70], ['up', 1, 1300],
        ['down', 1, 100, 50, 2000], ['move', 1, 0, 50], ['up', 1, 2300],
      ],
      expected: [
        CENTRE,
        `pointer {"moveTo":{"x":${pad(0.5, 50, 70, 200)},"y":0.5}}`,
        `pointer {"moveTo":{"x":${pad(0.5, 50, 70, 200)},"y":${pad(0.5, 90, 70, 100)}}}`,
        // Past the edge the pointer stays on it, as it does on the host.
        `pointer {"moveTo":{"x":0,"y":${pad(0.5, 90, 70, 100)}}}`,
      ],
    },
    {
      name: 'two quick taps at one place click once and ask for the other zoom, centred on the second',
      mode: 'touchpad',
      steps: [['down', 1, 50, 50, 0], ['up', 1, 60], ['down', 1, 60, 55, 200], ['up', 1, 260], ['down', 1, 60, 55, 400], ['up', 1, 460]],
      // A third tap starts over: it clicks.
      expected: [LEFT_CLICK, 'doubleTap 60,55', LEFT_CLICK],
    },
    {
      name: 'two quick taps far apart, or a second that is held, are two clicks',
      mode: 'direct',
      steps: [
        ['down', 1, 20, 50, 0], ['up', 1, 60], ['down', 1, 120, 50, 200], ['up', 1, 260],
        ['down', 1, 120, 50, 400], ['up', 1, 400 + LONG_PRESS_MS + 1],
      ],
      expected: [
        'control {"moveTo":{"x":0.1,"y":0.5}}', LEFT_CLICK,
        'control {"moveTo":{"x":0.6,"y":0.5}}', LEFT_CLICK,
        'control {"moveTo":{"x":0.6,"y":0.5}}', LEFT_CLICK,
      ],
    },
    {
      name: 'two fingers that spread pinch: the view zooms and follows their midpoint, the host hears nothing',
      mode: 'touchpad',
      steps: [
        ['down', 1, 80, 50, 0], ['down', 2, 120, 50, 5],
        ['move', 2, 160, 50], ['move', 1, 60, 50],
        ['up', 1, 300], ['move', 2, 10, 10], ['up', 2, 310],
      ],
      expected: ['pinch start 100,50 1', 'pinch move 120,50 2', 'pinch move 110,50 2.5', 'pinch end 110,50 1'],
    },
    {
      name: 'a pinch in direct mode only moves the pointer where the first finger landed',
      mode: 'direct',
      steps: [['down', 1, 80, 50, 0], ['down', 2, 120, 50, 5], ['move', 2, 90, 50], ['cancel']],
      expected: ['control {"moveTo":{"x":0.4,"y":0.5}}', 'pinch start 100,50 1', 'pinch move 85,50 0.25', 'pinch end 85,50 1'],
    },
    {
      name: 'a slow scroll adds up its fractions of a pixel',
      mode: 'direct',
      steps: [
        ['down', 1, 50, 20, 0], ['down', 2, 80, 20, 5],
        ['move', 1, 50, 32], ['move', 2, 80, 32],
        ['move', 1, 50, 32.5], ['move', 2, 80, 32.5], ['move', 1, 50, 33], ['move', 2, 80, 33],
        ['up', 1, 300], ['move', 2, 80, 90], ['up', 2, 310],
      ],
      expected: ['control {"moveTo":{"x":0.25,"y":0.2}}', 'control {"scroll":{"dx":0,"dy":12}}', 'control {"scroll":{"dx":0,"dy":1}}'],
    },
    {
      name: 'two fingers scroll by their common movement in the finger’s direction',
      mode: 'touchpad',
      steps: [
        ['down', 1, 50, 20, 0], ['down', 2, 80, 20, 5],
        ['move', 1, 50, 60], ['move', 2, 80, 60],
        ['up', 1, 300], ['up', 2, 310],
      ],
      expected: ['control {"scroll":{"dx":0,"dy":20}}', 'control {"scroll":{"dx":0,"dy":20}}'],
    },
    {
      name: 'two fingers that tap without moving click the right button',
      mode: 'touchpad',
      steps: [['down', 1, 50, 20, 0], ['down', 2, 80, 20, 5], ['up', 1, 100], ['up', 2, 110]],
      expected: [RIGHT_CLICK],
    },
    {
      name: 'a direct tap moves the pointer to the finger, then clicks',
      mode: 'direct',
      steps: [['down', 1, 50, 25, 0], ['up', 1, 80]],
      expected: ['control {"moveTo":{"x":0.25,"y":0.25}}', LEFT_CLICK],
    },
    {
      name: 'a direct drag presses at the start, follows the finger in order with the button and releases at the end',
      mode: 'direct',
      steps: [['down', 1, 20, 10, 0], ['move', 1, 100, 50], ['move', 1, 300, 50], ['up', 1, 400]],
      expected: [
        'control {"moveTo":{"x":0.1,"y":0.1}}',
        LEFT_DOWN,
        'control {"moveTo":{"x":0.5,"y":0.5}}',
        'control {"moveTo":{"x":1,"y":0.5}}',
        LEFT_UP,
      ],
    },
    {
      name: 'a drag the browser cancels lets go of the button',
      mode: 'direct',
      steps: [['down', 1, 20, 10, 0], ['move', 1, 100, 50], ['cancel']],
      expected: ['control {"moveTo":{"x":0.1,"y":0.1}}', LEFT_DOWN, 'control {"moveTo":{"x":0.5,"y":0.5}}', LEFT_UP],
    },
    {
      name: 'a second finger during a drag neither scrolls nor ends the drag',
      mode: 'direct',
      steps: [['down', 1, 20, 10, 0], ['move', 1, 100, 50], ['down', 2, 10, 10, 50], ['move', 2, 10, 90], ['up', 2, 60], ['up', 1, 90]],
      expected: ['control {"moveTo":{"x":0.1,"y":0.1}}', LEFT_DOWN, 'control {"moveTo":{"x":0.5,"y":0.5}}', LEFT_UP],
    },
  ];
  for (const c of cases) {
    test(c.name, () => assert.deepEqual(run(c.mode, c.steps), c.expected));
  }
});

describe('where a point falls on a letterboxed video', () => {
  const cases: Array<[Point, Point]> = [
    // A 400 × 100 box shows a 200 × 100 video at full height, centred: 100 px bars on each side.
    [{ x: 100, y: 0 }, { x: 0, y: 0 }],
    [{ x: 200, y: 50 }, { x: 0.5, y: 0.5 }],
    [{ x: 300, y: 100 }, { x: 1, y: 1 }],
    [{ x: 50, y: 50 }, { x: -0.25, y: 0.5 }],
  ];
  for (const [p, expected] of cases) {
    test(`${p.x},${p.y}`, () => assert.deepEqual(containedFraction(p, { width: 400, height: 100 }, { width: 200, height: 100 }), expected));
  }
  test('before the video has a size the whole box counts', () => {
    assert.deepEqual(containedFraction({ x: 100, y: 25 }, { width: 200, height: 100 }, { width: 0, height: 0 }), { x: 0.5, y: 0.25 });
  });
});
