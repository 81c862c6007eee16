// The web companion on a phone's screen, end to end: Debian's chromium at a phone's size with
// touch events opens the page that ombrel-cloud --dev serves, checks that it can be installed
// (the manifest, its icons, the service worker), pairs with the headless host from the pasted
// link and connects. On the session: a pinch zooms and a tap at a zoomed and panned point lands
// on the X pixel that was shown there, two fingers moving together scroll the X client's wheel,
// a long press is button 3, a double tap goes back to fit and in again, the touch-pad's pointer
// pulls the view along at an edge, and hiding the toolbar or turning the phone keeps what was in
// the middle. Last, with the cloud gone, the reloaded page opens from the service worker and
// says it is offline. The set-up and the loopback rules are those of harness.mjs.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  ARTIFACTS,
  OMBREL,
  checkSurroundings,
  ctl,
  ctlOk,
  eventually,
  hostEnv,
  launchChromium,
  logs,
  sleep,
  start,
  startCloud,
  startHost,
  runScript,
  startRecorder,
  stop,
  xEvents,
} from './harness.mjs';

const EMAIL = 'web-gestures@test';
const PHONE = { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 1 };
checkSurroundings();

let browser = null;
let page = null;
let shot = 0;
async function screenshot(name) {
  shot += 1;
  await page.screenshot({ path: join(ARTIFACTS, `gestures-${String(shot).padStart(2, '0')}-${name}.png`) });
}

// A PNG's size, from its header.
function pngSize(bytes) {
  assert.equal(bytes.subarray(1, 4).toString('ascii'), 'PNG', 'a PNG');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

async function checkInstallable(base) {
  const manifestURL = `${base}/app/manifest.webmanifest`;
  const response = await fetch(manifestURL);
  assert.equal(response.status, 200, 'the manifest is served');
  assert.equal(response.headers.get('content-type'), 'application/manifest+json');
  const manifest = await response.json();
  assert.equal(manifest.name, 'Ombrel');
  assert.equal(manifest.display, 'standalone');
  assert.match(manifest.theme_color, /^#[0-9a-f]{6}$/);
  assert.equal(new URL(manifest.start_url, manifestURL).href, `${base}/app/`);
  for (const icon of manifest.icons) {
    const r = await fetch(new URL(icon.src, manifestURL));
    assert.equal(r.status, 200, `${icon.src} is served`);
    assert.equal(r.headers.get('content-type'), icon.type, `${icon.src} has its type`);
    if (icon.type === 'image/png') {
      const { width, height } = pngSize(Buffer.from(await r.arrayBuffer()));
      assert.equal(`${width}x${height}`, icon.sizes, `${icon.src} has the size it claims`);
    }
  }
  assert.ok(manifest.icons.some((i) => i.sizes === '512x512') && manifest.icons.some((i) => i.sizes === '192x192'), 'icons for a home screen');

  // The browser reads the same manifest through the page's link and finds nothing wrong with it.
  const cdp = await page.createCDPSession();
  const read = await cdp.send('Page.getAppManifest');
  assert.equal(read.url, manifestURL);
  assert.deepEqual(read.errors, [], 'the browser parses the manifest without errors');
  const scope = await page.evaluate(async () => (await navigator.serviceWorker.ready).scope);
  assert.equal(scope, `${base}/app/`, 'the service worker covers the page');
  const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
  assert.deepEqual(installabilityErrors, [], 'the browser would install the page');
  await cdp.detach();
}

async function main() {
  rmSync(ARTIFACTS, { recursive: true, force: true });
  mkdirSync(ARTIFACTS, { recursive: true });
  const { base, cloud } = await startCloud();
  const { screen } = await startRecorder();
  await startHost(base, EMAIL);

  browser = await launchChromium();
  page = await browser.newPage();
  page.on('dialog', (d) => void d.accept());
  page.on('console', (m) => (logs.console = (logs.console ?? '') + `${m.type()}: ${m.text()}\n`));
  page.on('pageerror', (e) => (logs.console = (logs.console ?? '') + `pageerror: ${e.message}\n`));
  // Chromium lists every interface for a page's ICE only once it may use the camera or microphone;
  // before that it offers the default route's alone, and here there is none.
  await browser.defaultBrowserContext().overridePermissions(base, ['camera', 'microphone']);
  await page.setViewport(PHONE);

  await page.goto(`${base}/app/?login_hint=${encodeURIComponent(EMAIL)}&ice=loopback`);
  await page.waitForSelector('[data-screen=signin] #signin-button');
  await checkInstallable(base);
  await page.click('#signin-button');
  await page.waitForSelector('#signaling-state[data-state=online]', { timeout: 30_000 });

  const pairing = start('pair-link', OMBREL, ['ctl', 'pair', '--json'], { env: hostEnv });
  const link = await eventually('a pairing link', () => /"link":"(ombrel:[^"]*)"/.exec(logs['pair-link'])?.[1]);
  await page.click('#pair-button');
  await page.waitForSelector('#pair-link');
  await page.type('#pair-link', link);
  await page.click('#pair-submit');
  await eventually('the host asks about the phone', async () => (await ctlOk('status'))?.at(-1)?.pairingQuestion, 60);
  assert.ok(await ctlOk('approve'), 'approve');
  await page.waitForSelector('[data-screen=hosts] li[data-host-id][data-online=true]', { timeout: 30_000 });
  await eventually('the pairing ends', () => pairing.exitCode !== null);

  await page.click('li[data-host-id] .connect');
  await page.waitForSelector('#session-surface[data-video=playing]', { timeout: 60_000 });
  await page.waitForSelector('#session-surface[data-control=open]', { timeout: 30_000 });
  await page.waitForFunction(() => document.getElementById('session-video').videoWidth > 0);

  const cdp = await page.createCDPSession();
  const touch = (type, points) =>
    cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map((p, id) => ({ x: p.x, y: p.y, id })) });
  const zoom = () => page.evaluate(() => Number(document.getElementById('session-surface').dataset.zoom));
  // The surface's rectangle, and the picture's: the page lays the video out where it shows it.
  const rects = () =>
    page.evaluate(() => {
      const box = (id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return { left: r.left, top: r.top, width: r.width, height: r.height };
      };
      return { surface: box('session-surface'), picture: box('session-video') };
    });
  const middle = (r) => ({ x: r.left + r.width / 2, y: r.top + r.height / 2 });
  // The display point, as fractions, that the picture shows at a point of the page.
  const shownAt = (picture, p) => ({ x: (p.x - picture.left) / picture.width, y: (p.y - picture.top) / picture.height });
  const slide = async (from, to, steps = 10) => {
    for (let i = 1; i <= steps; i++) {
      await touch('touchMove', from.map((f, k) => ({ x: f.x + ((to[k].x - f.x) * i) / steps, y: f.y + ((to[k].y - f.y) * i) / steps })));
      await sleep(20);
    }
  };

  await page.click('#mode-button');
  await page.waitForSelector('#session-surface[data-mode=direct]');
  await screenshot('fit');

  // A tap lands on the X pixel that the page showed under the finger, at each view: a pinch in
  // the middle, then one that goes on to pan toward the top left.
  const views = [
    { name: 'zoomed in the middle', spread: [40, 90], pan: { x: 0, y: 0 } },
    { name: 'zoomed further and panned', spread: [45, 75], pan: { x: 90, y: 120 } },
  ];
  for (const v of views) {
    const { surface } = await rects();
    const m = middle(surface);
    const before = await zoom();
    // The fingers spread, then move together: the pinch goes on and pans.
    const from = [{ x: m.x - v.spread[0], y: m.y }, { x: m.x + v.spread[0], y: m.y }];
    const spread = [{ x: m.x - v.spread[1], y: m.y }, { x: m.x + v.spread[1], y: m.y }];
    await touch('touchStart', from);
    await slide(from, spread);
    if (v.pan.x !== 0 || v.pan.y !== 0) await slide(spread, spread.map((p) => ({ x: p.x + v.pan.x, y: p.y + v.pan.y })));
    await touch('touchEnd', []);
    const after = await zoom();
    assert.ok(after > before + 0.5, `${v.name}: the pinch zoomed from ${before} to ${after}`);
    await screenshot(v.name.replaceAll(' ', '-'));

    const { picture } = await rects();
    const at = { x: Math.round(m.x + 37), y: Math.round(m.y - 53) };
    const shown = shownAt(picture, at);
    const mark = xEvents.length;
    await touch('touchStart', [at]);
    await touch('touchEnd', []);
    const press = await eventually(`${v.name}: the tap reaches the X client`, () =>
      xEvents.slice(mark).find((e) => e.type === 'press' && e.button === 1),
    );
    const want = { x: shown.x * screen.width, y: shown.y * screen.height };
    // One pixel of the page covers about 1920 / (390 × zoom) of the X screen.
    const slack = 2 + screen.width / picture.width;
    assert.ok(
      Math.abs(press.x - want.x) <= slack && Math.abs(press.y - want.y) <= slack,
      `${v.name} (${after}×): the tap showed ${want.x.toFixed(1)},${want.y.toFixed(1)} and landed at ${press.x},${press.y}`,
    );
    console.log(`${v.name} (${after}×): the tap showed ${want.x.toFixed(1)},${want.y.toFixed(1)}, landed at ${press.x},${press.y}`);
    await sleep(400); // past the double tap
  }

  // Two fingers moving down together by 200 px scroll toward the top: five 40-pixel wheel steps.
  {
    const { surface } = await rects();
    const m = middle(surface);
    const mark = xEvents.length;
    const from = [{ x: m.x - 60, y: m.y - 150 }, { x: m.x + 60, y: m.y - 150 }];
    const zoomBefore = await zoom();
    await touch('touchStart', from);
    await slide(from, from.map((p) => ({ x: p.x, y: p.y + 200 })));
    await touch('touchEnd', []);
    const wheelUp = () => xEvents.slice(mark).filter((e) => e.type === 'press' && e.button === 4).length;
    await eventually('the scroll reaches the X client', () => wheelUp() >= 5);
    await sleep(300);
    assert.equal(wheelUp(), 5, 'five wheel steps for 200 px');
    assert.ok(!xEvents.slice(mark).some((e) => e.type === 'press' && e.button === 5), 'no wheel-down');
    assert.equal(await zoom(), zoomBefore, 'a scroll leaves the zoom');
  }

  // A long press is the other button, where the finger is.
  {
    const { surface } = await rects();
    const at = { x: Math.round(surface.left + surface.width * 0.3), y: Math.round(surface.top + surface.height * 0.6) };
    const { picture } = await rects();
    const shown = shownAt(picture, at);
    const mark = xEvents.length;
    await touch('touchStart', [at]);
    await sleep(900);
    await touch('touchEnd', []);
    const press = await eventually('the long press reaches the X client', () => xEvents.slice(mark).find((e) => e.type === 'press'));
    assert.equal(press.button, 3, 'a long press is button 3');
    assert.ok(Math.abs(press.x - shown.x * screen.width) < 10 && Math.abs(press.y - shown.y * screen.height) < 10, `the long press landed at ${press.x},${press.y}`);
    await sleep(400);
  }

  // A double tap goes back to fit, and another goes back to the zoom it left.
  const zoomed = await zoom();
  const doubleTap = async (p) => {
    await touch('touchStart', [p]);
    await touch('touchEnd', []);
    await sleep(80);
    await touch('touchStart', [p]);
    await touch('touchEnd', []);
    await sleep(400);
  };
  {
    const { surface } = await rects();
    const m = middle(surface);
    await doubleTap(m);
    assert.equal(await zoom(), 1, 'a double tap goes back to fit');
    await doubleTap({ x: m.x + 20, y: m.y + 20 });
    assert.equal(await zoom(), zoomed, 'a double tap goes back in');
  }

  // Touch-pad mode: the pointer starts in the middle of what is shown, and pushed toward the
  // right edge it pulls the view along.
  await page.click('#mode-button');
  await page.waitForSelector('#session-surface[data-mode=touchpad]');
  {
    const { surface, picture } = await rects();
    const m = middle(surface);
    const mark = xEvents.length;
    await touch('touchStart', [{ x: m.x - 100, y: m.y }]);
    await slide([{ x: m.x - 100, y: m.y }], [{ x: m.x + 100, y: m.y }], 20);
    await touch('touchEnd', []);
    await eventually('the pointer moves right on the X screen', () =>
      xEvents.slice(mark).some((e) => e.type === 'motion' && e.x > (shownAt(picture, m).x + 0.02) * screen.width),
    );
    const after = (await rects()).picture;
    assert.ok(after.left < picture.left - 20, `the view followed the pointer: the picture went from ${picture.left} to ${after.left}`);
    assert.equal(await zoom(), zoomed, 'following keeps the zoom');
  }

  // The toolbar folds away and the picture keeps its middle; turning the phone keeps it too.
  const settled = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const middleShown = async () => {
    await settled();
    const { surface, picture } = await rects();
    return shownAt(picture, middle(surface));
  };
  // The point in the middle stays there, as far as the picture still covers the surface.
  const kept = async (was, what) => {
    // The page lays the picture out again when it hears of the new size, a frame later.
    await settled();
    const { surface, picture } = await rects();
    const now = shownAt(picture, middle(surface));
    const half = { x: surface.width / picture.width / 2, y: surface.height / picture.height / 2 };
    const clamp = (v, h) => (h >= 0.5 ? 0.5 : Math.min(1 - h, Math.max(h, v)));
    const want = { x: clamp(was.x, half.x), y: clamp(was.y, half.y) };
    assert.ok(Math.abs(now.x - want.x) < 0.01 && Math.abs(now.y - want.y) < 0.01, `${what}: the middle shows ${JSON.stringify(now)}, not ${JSON.stringify(want)}`);
  };
  {
    const was = await middleShown();
    const heightBefore = (await rects()).surface.height;
    await page.click('#toolbar-hide');
    await page.waitForSelector('.toolbar[hidden]');
    await page.waitForFunction((h) => document.getElementById('session-surface').getBoundingClientRect().height > h, {}, heightBefore);
    await kept(was, 'with the toolbar hidden');
    await screenshot('toolbar-hidden');
    await page.click('#toolbar-show');
    await page.waitForSelector('.toolbar:not([hidden])');
    // Shown again, the toolbar gives back the view as it was before.
    const upright = await middleShown();
    assert.ok(Math.abs(upright.x - was.x) < 0.01 && Math.abs(upright.y - was.y) < 0.01, `the toolbar back: ${JSON.stringify(upright)}`);
    await page.setViewport({ ...PHONE, width: PHONE.height, height: PHONE.width, isLandscape: true });
    await page.waitForFunction((w) => document.getElementById('session-surface').getBoundingClientRect().width === w, {}, PHONE.height);
    await kept(upright, 'turned to landscape');
    assert.equal(await zoom(), zoomed, 'turned, the zoom stays');
    await screenshot('landscape');
    await page.setViewport(PHONE);
  }

  // Offline: the cloud goes away, and the page, reloaded, comes from the service worker and says so.
  await page.click('#end-session');
  await page.waitForSelector('[data-screen=ended]');
  await eventually('the host hears the end', async () => (await ctl('status')).at(-1)?.connected === null, 30);
  await stop(cloud);
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.waitForSelector('#offline-notice:not([hidden])', { timeout: 30_000 });
  assert.ok(await page.evaluate(() => navigator.serviceWorker.controller !== null), 'the service worker served the page');
  assert.ok(await page.$('[data-screen]'), 'the page shows its own screen');
  await screenshot('offline');
}

await runScript('web companion gestures end to end', main, {
  onFailure: async () => page && screenshot('failure'),
  closeBrowser: async () => browser?.close(),
});
