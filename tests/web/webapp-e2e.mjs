// The web companion end to end: Debian's chromium, driven by puppeteer-core, opens the page that
// ombrel-cloud --dev serves, signs in through the developer sign-in, pairs with the headless host
// once from the QR code the host shows (fed to the browser's fake camera) and once from the
// pasted link (approved through `ombrel ctl approve`, after one that `ctl deny` turns down),
// connects, reads the video, sends a tap, a drag, a scroll and typed text to an X client that
// records them, and sees a session end from each side. Screenshots of every screen at a phone's
// viewport go to OMBREL_WEB_ARTIFACTS.
//
// Everything stays on loopback: the cloud and the page on 127.0.0.1, no proxy and no name
// resolution for anything else, no STUN (the cloud offers no ICE servers), no mDNS names, and
// both peers gather ICE candidates on loopback only. Chromium never offers loopback among its
// interfaces unless told to, and then offers every other one too, so the test runs in a network
// namespace whose only interface is loopback (tests/web/CMakeLists.txt starts it there), and the
// page's own candidates are checked.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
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
  work,
  xEvents,
} from './harness.mjs';

const EMAIL = 'web-e2e@test';
checkSurroundings();

// The QR code as `ombrel ctl pair` drew it for the person who asked (half blocks: two module rows
// a character), back to modules, then to a picture for the fake camera: a few Y4M frames of it on
// white.
function qrFromOutput(output, link) {
  const lines = output.split('\n');
  const at = lines.findIndex((l) => l === `Pairing link: ${link}`);
  assert.ok(at >= 0, 'ctl pair printed the link');
  const rows = [];
  for (const line of lines.slice(at + 1)) {
    if (!/^[ ▀▄█]+$/u.test(line)) break;
    const top = [];
    const bottom = [];
    for (const ch of line) {
      top.push(ch === '▀' || ch === '█');
      bottom.push(ch === '▄' || ch === '█');
    }
    rows.push(top, bottom);
  }
  assert.ok(rows.length > 20, 'ctl pair drew a QR code');
  return rows;
}

function writeY4M(modules, file) {
  const W = 640;
  const H = 480;
  const n = Math.max(modules.length, modules[0].length);
  const scale = Math.floor((H * 0.95) / n);
  const left = Math.floor((W - scale * modules[0].length) / 2);
  const top = Math.floor((H - scale * modules.length) / 2);
  const y = Buffer.alloc(W * H, 235);
  for (let r = 0; r < modules.length; r++) {
    for (let c = 0; c < modules[r].length; c++) {
      if (!modules[r][c]) continue;
      for (let dy = 0; dy < scale; dy++) y.fill(16, (top + r * scale + dy) * W + left + c * scale, (top + r * scale + dy) * W + left + (c + 1) * scale);
    }
  }
  const chroma = Buffer.alloc((W / 2) * (H / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from('FRAME\n'), y, chroma]);
  writeFileSync(file, Buffer.concat([Buffer.from(`YUV4MPEG2 W${W} H${H} F10:1 Ip A1:1 C420jpeg\n`), frame, frame, frame]));
}

let browser = null;
let page = null;
let shot = 0;
async function screenshot(name) {
  shot += 1;
  await page.screenshot({ path: join(ARTIFACTS, `${String(shot).padStart(2, '0')}-${name}.png`) });
}

// Every ICE candidate of the page's current peer connection, its own and the host's, once it has
// finished gathering.
const isLoopback = (address) => address === '127.0.0.1' || address === '::1';
async function pageCandidates() {
  await page.waitForFunction(() => window.ombrelPeers.at(-1)?.iceGatheringState === 'complete', { timeout: 30_000 });
  return page.evaluate(async () => {
    const seen = { local: [], remote: [] };
    (await window.ombrelPeers.at(-1).getStats()).forEach((s) => {
      if (s.type === 'local-candidate') seen.local.push(`${s.address} ${s.protocol} ${s.candidateType}`);
      if (s.type === 'remote-candidate') seen.remote.push(`${s.address} ${s.protocol} ${s.candidateType}`);
    });
    return seen;
  });
}
// A check from the host can come before its candidate does through the cloud; the browser then
// lists a peer-reflexive candidate whose address it hides. Such a check came to one of the page's
// own (loopback) candidates, so it is left out, and the host's signalled candidates are awaited.
async function assertLoopbackCandidates(session) {
  let local = [];
  let remote = [];
  for (let tries = 0; tries < 50; tries += 1) {
    ({ local, remote } = await pageCandidates());
    const hidden = (c) => c.startsWith(' ') && c.endsWith(' prflx');
    remote = remote.filter((c) => !hidden(c));
    if (remote.length > 0) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  console.log(`${session}: the page gathered ${local.join(', ')}; the host offered ${remote.join(', ')}`);
  assert.ok(local.length > 0, `${session}: the page gathered candidates`);
  assert.ok(remote.length > 0, `${session}: the host's candidates reached the page`);
  for (const [side, candidates] of [['page', local], ['host', remote]]) {
    const off = candidates.filter((c) => !isLoopback(c.split(' ')[0]));
    assert.deepEqual(off, [], `${session}: the ${side}'s candidates stay on loopback`);
  }
}

async function main() {
  rmSync(ARTIFACTS, { recursive: true, force: true });
  mkdirSync(ARTIFACTS, { recursive: true });

  const { base } = await startCloud();
  const { recorder, screen } = await startRecorder();
  await startHost(base, EMAIL);

  // The first code, shown as a QR code: the camera will see it. The host writes no link to its
  // output when that is not a terminal; `ctl pair` shows it to whoever asked.
  const pairQR = start('pair-qr', OMBREL, ['ctl', 'pair'], { env: hostEnv });
  const firstLink = await eventually('a pairing link', () => /^Pairing link: (ombrel:\S*)$/m.exec(logs['pair-qr'])?.[1]);
  await eventually('ctl pair draws the code', () => logs['pair-qr'].includes('Waiting for a device to pair'));
  const camera = join(work, 'camera.y4m');
  writeY4M(qrFromOutput(logs['pair-qr'], firstLink), camera);

  browser = await launchChromium([
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-video-capture=${camera}`,
  ]);
  page = await browser.newPage();
  page.on('dialog', (d) => void d.accept());
  page.on('console', (m) => (logs.console = (logs.console ?? '') + `${m.type()}: ${m.text()}\n`));
  page.on('pageerror', (e) => (logs.console = (logs.console ?? '') + `pageerror: ${e.message}\n`));
  // Keeps the page's peer connections within reach of the checks on their candidates.
  await page.evaluateOnNewDocument(() => {
    const Native = window.RTCPeerConnection;
    window.ombrelPeers = [];
    window.RTCPeerConnection = class extends Native {
      constructor(...args) {
        super(...args);
        window.ombrelPeers.push(this);
      }
    };
  });
  // Chromium lists every interface for a page's ICE only once it may use the camera or microphone;
  // before that it offers the default route's alone, and here there is none.
  await browser.defaultBrowserContext().overridePermissions(base, ['camera', 'microphone']);
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 1 });

  // Sign-in: the developer page signs in the hinted address, and the callback brings the page back.
  await page.goto(`${base}/app/?login_hint=${encodeURIComponent(EMAIL)}&ice=loopback`);
  await page.waitForSelector('[data-screen=signin] #signin-button');
  await screenshot('sign-in');
  await page.click('#signin-button');
  await page.waitForSelector('[data-screen=hosts]', { timeout: 30_000 });
  assert.equal(new URL(page.url()).hash, '', 'the token left the address');
  await page.waitForSelector('#signaling-state[data-state=online]', { timeout: 30_000 });
  await screenshot('computers-none');

  // Pairing by the camera.
  await page.click('#pair-button');
  await page.waitForSelector('[data-screen=pair]');
  await page.click('#pair-scan');
  const asked = async () => (await ctlOk('status'))?.at(-1)?.pairingQuestion;
  await eventually('the host asks about the phone (QR code)', asked, 60);
  await screenshot('pairing-camera');
  assert.ok(await ctlOk('approve'), 'approve');
  await page.waitForSelector('[data-screen=hosts] li[data-host-id]', { timeout: 30_000 });
  await eventually('the first pairing ends', () => pairQR.exitCode !== null);

  // A pasted link the computer's user turns down, then one they allow.
  const pasteAndAsk = async (name) => {
    const pairing = start(name, OMBREL, ['ctl', 'pair', '--json'], { env: hostEnv });
    const link = await eventually(`a pairing link (${name})`, () => /"link":"(ombrel:[^"]*)"/.exec(logs[name])?.[1]);
    await page.click('#pair-button');
    await page.waitForSelector('#pair-link');
    await page.type('#pair-link', link);
    await page.click('#pair-submit');
    await eventually(`the host asks about the phone (${name})`, asked, 60);
    return pairing;
  };
  const declined = await pasteAndAsk('pair-declined');
  assert.ok(await ctlOk('deny'), 'deny');
  await page.waitForFunction(() => document.querySelector('#pair-status .message-error')?.textContent?.includes('declined'), { timeout: 30_000 });
  await screenshot('pairing-declined');
  await eventually('the declined pairing ends', () => declined.exitCode !== null);
  await page.click('#pair-back');
  await page.waitForSelector('[data-screen=hosts]');

  const pairLink = await pasteAndAsk('pair-link');
  await page.waitForSelector('#pair-status .message');
  await screenshot('pairing-waiting');
  assert.ok(await ctlOk('approve'), 'approve');
  await page.waitForSelector('[data-screen=hosts] li[data-host-id][data-online=true]', { timeout: 30_000 });
  await eventually('the second pairing ends', () => pairLink.exitCode !== null);
  await screenshot('computers-paired');
  const devices = (await ctl('devices')).at(-1);
  assert.equal(devices.paired?.length, 1, `one paired phone: ${JSON.stringify(devices)}`);

  // The session: the video shows the X client's colour.
  await page.click('li[data-host-id] .connect');
  await page.waitForSelector('[data-screen=session] #session-surface[data-video=playing]', { timeout: 60_000 });
  await page.waitForSelector('#session-surface[data-control=open]', { timeout: 30_000 });
  await assertLoopbackCandidates('the first session');
  // The host's answer keeps the playout-delay extension the page offered, so frames show once decoded.
  const playoutDelay = /^a=extmap:\d+ http:\/\/www\.webrtc\.org\/experiments\/rtp-hdrext\/playout-delay\r?$/m;
  assert.match(await page.evaluate(() => window.ombrelPeers.at(-1)?.remoteDescription?.sdp ?? ''), playoutDelay);
  const pixel = () =>
    page.evaluate(() => {
      const v = document.getElementById('session-video');
      const c = document.createElement('canvas');
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0);
      // Away from the middle, where the host draws the pointer in.
      const d = g.getImageData(Math.floor(c.width * 0.75), Math.floor(c.height * 0.75), 1, 1).data;
      return [d[0], d[1], d[2]];
    });
  const near = (p, q) => p.every((v, i) => Math.abs(v - q[i]) < 60);
  let seen = null;
  const shows = (rgb) => async () => near((seen = await pixel()), rgb);
  await eventually('the video shows red', shows([255, 0, 0]), 30).catch((e) => {
    throw new Error(`${e.message}; it shows ${seen}`);
  });
  recorder.stdin.write('color 0000ff\n');
  await eventually('the video follows the X client to blue', shows([0, 0, 255]), 30).catch((e) => {
    throw new Error(`${e.message}; it shows ${seen}`);
  });
  await screenshot('session');

  // Where a point of the X screen shows on the surface (the video is letterboxed in it),
  // measured as it is now: the toolbar's height follows its buttons' labels.
  const onSurface = (fx, fy) =>
    page.evaluate(
      (fx, fy) => {
        const r = document.getElementById('session-surface').getBoundingClientRect();
        const v = document.getElementById('session-video');
        const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
        return {
          x: r.left + (r.width - v.videoWidth * scale) / 2 + fx * v.videoWidth * scale,
          y: r.top + (r.height - v.videoHeight * scale) / 2 + fy * v.videoHeight * scale,
        };
      },
      fx,
      fy,
    );
  const cdp = await page.createCDPSession();
  const touch = (type, points) =>
    cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map((p, id) => ({ x: p.x, y: p.y, id })) });
  const closeTo = (e, fx, fy) => Math.abs(e.x - fx * screen.width) < 40 && Math.abs(e.y - fy * screen.height) < 40;

  // A tap in direct mode clicks where the finger is.
  await page.click('#mode-button');
  await page.waitForSelector('#session-surface[data-mode=direct]');
  let mark = xEvents.length;
  const tapAt = await onSurface(0.25, 0.5);
  await touch('touchStart', [tapAt]);
  await touch('touchEnd', []);
  const press = await eventually('a tap reaches the X client', () => xEvents.slice(mark).find((e) => e.type === 'press' && e.button === 1));
  assert.ok(closeTo(press, 0.25, 0.5), `the tap landed at ${press.x},${press.y}`);
  await eventually('the tap releases', () => xEvents.slice(mark).find((e) => e.type === 'release' && e.button === 1));

  // A drag holds the left button from start to end.
  mark = xEvents.length;
  const from = await onSurface(0.3, 0.3);
  const to = await onSurface(0.7, 0.6);
  await touch('touchStart', [from]);
  for (let i = 1; i <= 10; i++) {
    await touch('touchMove', [{ x: from.x + ((to.x - from.x) * i) / 10, y: from.y + ((to.y - from.y) * i) / 10 }]);
    await sleep(30);
  }
  await touch('touchEnd', []);
  const release = await eventually('a drag ends with a release', () => xEvents.slice(mark).find((e) => e.type === 'release' && e.button === 1));
  const dragPress = xEvents.slice(mark).find((e) => e.type === 'press' && e.button === 1);
  assert.ok(dragPress && closeTo(dragPress, 0.3, 0.3), `the drag pressed at ${dragPress?.x},${dragPress?.y}`);
  assert.ok(closeTo(release, 0.7, 0.6), `the drag released at ${release.x},${release.y}`);
  assert.ok(
    xEvents.slice(mark).some((e) => e.type === 'motion' && (e.state & 0x100) !== 0),
    'the pointer moved with the button held',
  );

  // Two fingers moving down scroll toward the top: wheel-up presses (button 4).
  mark = xEvents.length;
  const a = await onSurface(0.4, 0.3);
  const b = await onSurface(0.6, 0.3);
  await touch('touchStart', [a, b]);
  for (let i = 1; i <= 10; i++) {
    await touch('touchMove', [{ x: a.x, y: a.y + 20 * i }, { x: b.x, y: b.y + 20 * i }]);
    await sleep(30);
  }
  await touch('touchEnd', []);
  await eventually('a scroll reaches the X client', () => xEvents.slice(mark).find((e) => e.type === 'press' && e.button === 4));
  assert.ok(!xEvents.slice(mark).some((e) => e.type === 'press' && e.button === 5), 'no wheel-down');

  // Typed text, ASCII and not, through the hidden input.
  await page.click('#keyboard-button');
  await page.waitForSelector('#key-bar:not([hidden])');
  await screenshot('session-keyboard');
  mark = xEvents.length;
  const typed = 'Hi é日本';
  await page.keyboard.type(typed);
  const text = () =>
    xEvents
      .slice(mark)
      .filter((e) => e.type === 'key')
      .map((e) => (e.keysym >= 0x1000000 ? String.fromCodePoint(e.keysym - 0x1000000) : e.keysym >= 0x20 && e.keysym < 0x100 ? String.fromCharCode(e.keysym) : ''))
      .join('');
  await eventually(`the X client reads "${typed}"`, () => text() === typed, 30).catch((e) => {
    throw new Error(`${e.message}; it read "${text()}"`);
  });

  // Once the screen has been free of large changes for a second, small ones (here the pointer,
  // which the host draws into the picture) go out as pictures written past its encoder: the
  // page decodes them without asking for a key frame, and a large change after them shows.
  const videoStats = () =>
    page.evaluate(async () => {
      let found = null;
      (await window.ombrelPeers.at(-1).getStats()).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') found = { decoded: s.framesDecoded, pli: s.pliCount };
      });
      return found;
    });
  await sleep(1500);
  const beforeMoves = await videoStats();
  const moveFrom = await onSurface(0.2, 0.2);
  await touch('touchStart', [moveFrom]);
  for (let i = 1; i <= 20; i++) {
    await touch('touchMove', [{ x: moveFrom.x + 8 * i, y: moveFrom.y + 5 * i }]);
    await sleep(40);
  }
  await touch('touchEnd', []);
  await eventually('the moves are decoded', async () => (await videoStats()).decoded >= beforeMoves.decoded + 10, 30);
  const afterMoves = await videoStats();
  console.log(`pointer moves: ${afterMoves.decoded - beforeMoves.decoded} frames decoded, ${afterMoves.pli - beforeMoves.pli} key frames asked for`);
  assert.equal(afterMoves.pli, beforeMoves.pli, 'no key frame asked for while the pointer moved');
  recorder.stdin.write('color 00ff00\n');
  await eventually('the video follows the X client to green', shows([0, 255, 0]), 30).catch((e) => {
    throw new Error(`${e.message}; it shows ${seen}`);
  });

  // The end, from the phone; then a second session that the computer ends.
  await page.click('#end-session');
  await page.waitForSelector('[data-screen=ended] #end-reason[data-end=userEnded]');
  await screenshot('ended');
  await eventually('the host hears the end', async () => (await ctlOk('status'))?.at(-1)?.connected === null, 30);
  await page.click('#ended-back');
  await page.waitForSelector('li[data-host-id][data-online=true] .connect');
  await page.click('li[data-host-id] .connect');
  await page.waitForSelector('#session-surface[data-control=open]', { timeout: 60_000 });
  await assertLoopbackCandidates('the second session');
  assert.ok(await ctlOk('disconnect'), 'disconnect');
  await page.waitForFunction(
    () => document.querySelector('#end-reason[data-end=userEnded]')?.textContent?.includes('on the computer'),
    { timeout: 30_000 },
  );
  await screenshot('ended-by-computer');
}

await runScript('web companion end to end', main, {
  onFailure: async () => page && screenshot('failure'),
  closeBrowser: async () => browser?.close(),
});
