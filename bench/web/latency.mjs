// The browser latency benchmark's driver: Debian's chromium (puppeteer-core) receives the screen
// from `ombrel-tool stream` on loopback while ombrel-timecode-painter paints the time on it, and
// reads the time back from each decoded frame (canvas readback in requestVideoFrameCallback).
// For each workload (the code alone, a small change; or with bands scrolling down the rest of
// the screen, a large one), each frame rate, and with and without the playout-delay extension
// (taken out of the offer the host sees), it prints the median and 90th percentile of
// paint → received (the frame's last packet) and paint → presented (handed to the compositor),
// in milliseconds, beside the frames the page was handed and how many of them read back as a
// new time. Both clocks are this machine's wall clock; the page's is calibrated against
// Date.now().
//
// Everything stays on loopback: run it in a network namespace whose only interface is loopback
// (run.sh does), as the web test is.
// Environment: OMBREL_TOOL, OMBREL_PAINTER, OMBREL_BENCH_SECONDS (default 20),
// OMBREL_BENCH_FPS (default "30,60"), OMBREL_BENCH_WORKLOADS (default "code,scroll"),
// OMBREL_CHROMIUM.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { networkInterfaces, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

const require = createRequire(resolve(process.cwd(), 'package.json'));
const puppeteer = require('puppeteer-core');

const TOOL = process.env.OMBREL_TOOL;
const PAINTER = process.env.OMBREL_PAINTER;
const CHROMIUM = process.env.OMBREL_CHROMIUM || '/usr/bin/chromium';
const SECONDS = Number(process.env.OMBREL_BENCH_SECONDS || 20);
const RATES = (process.env.OMBREL_BENCH_FPS || '30,60').split(',').map(Number);
const WORKLOADS = (process.env.OMBREL_BENCH_WORKLOADS || 'code,scroll').split(',');
const WARMUP_MS = 3000;
// The painter runs a little slower than the stream, so that every paint is grabbed at once and
// its phase against the browser's display refresh sweeps through every value during a run
// instead of staying wherever it started.
const PAINT_RATE_FACTOR = 0.99;
if (!TOOL || !PAINTER || !process.env.DISPLAY) throw new Error('OMBREL_TOOL, OMBREL_PAINTER and DISPLAY are needed');
const offLoopback = Object.entries(networkInterfaces()).filter(([, a]) => a.some((x) => !x.internal));
if (offLoopback.length > 0) throw new Error('run where loopback is the only interface (unshare --net)');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const work = mkdtempSync(join(tmpdir(), 'ombrel-web-bench-'));

// The page: a receive-only peer connection as the web companion makes it, and the reader.
const PAGE = `<!doctype html><meta charset=utf-8><video id=v muted playsinline style="width:640px"></video>
<script>
const BITS = 32, BLOCK = 40, WIDTH = BITS * BLOCK, HEIGHT = 2 * BLOCK;
const video = document.getElementById('v');
const canvas = new OffscreenCanvas(WIDTH, HEIGHT);
const g = canvas.getContext('2d', { willReadFrequently: true });
// The page's clock against the wall clock (Date.now() has whole milliseconds: averaged).
function wallOffset() {
  let sum = 0;
  for (let i = 0; i < 200; i++) sum += Date.now() - (performance.timeOrigin + performance.now());
  return sum / 200 + 0.5;
}
let offset = wallOffset();
const bench = (window.bench = { samples: [], unreadable: 0, frames: 0 });
bench.start = async (withoutPlayoutDelay) => {
  const pc = (bench.pc = new RTCPeerConnection({ iceServers: [] }));
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.createDataChannel('control', { ordered: true });
  pc.createDataChannel('pointer', { ordered: false, maxRetransmits: 0 });
  pc.onicecandidate = (e) => {
    const c = e.candidate;
    if (!c || !c.candidate) return;
    window.toHost(JSON.stringify({ iceCandidate: { candidate: { sdp: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex } } }));
  };
  pc.ontrack = (e) => {
    video.srcObject = new MediaStream([e.track]);
    video.play();
    video.requestVideoFrameCallback(onFrame);
  };
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  let sdp = offer.sdp;
  if (withoutPlayoutDelay) sdp = sdp.replace(/^a=extmap:\\d+ http:\\/\\/www\\.webrtc\\.org\\/experiments\\/rtp-hdrext\\/playout-delay\\r\\n/m, '');
  window.toHost(JSON.stringify({ sdpOffer: { sdp } }));
};
bench.answer = (sdp) => bench.pc.setRemoteDescription({ type: 'answer', sdp });
bench.candidate = (c) => bench.pc.addIceCandidate({ candidate: c.sdp, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex }).catch(() => {});
bench.reset = () => { bench.samples = []; bench.unreadable = 0; bench.frames = 0; offset = wallOffset(); };
let lastCode = -1;
function onFrame(now, m) {
  video.requestVideoFrameCallback(onFrame);
  bench.frames++;
  g.drawImage(video, 0, 0, WIDTH, HEIGHT, 0, 0, WIDTH, HEIGHT);
  const d = g.getImageData(0, 0, WIDTH, HEIGHT).data;
  let a = 0, b = 0;
  for (let bit = 0; bit < BITS; bit++) {
    const x = bit * BLOCK + BLOCK / 2;
    a = (a * 2) + (d[((BLOCK / 2) * WIDTH + x) * 4 + 1] > 128 ? 1 : 0);
    b = (b * 2) + (d[((BLOCK + BLOCK / 2) * WIDTH + x) * 4 + 1] > 128 ? 1 : 0);
  }
  if (a + b !== 0xffffffff) { bench.unreadable++; return; }
  if (a === lastCode) return;
  lastCode = a;
  const presented = performance.timeOrigin + m.presentationTime + offset;
  // The painted time is the latest one at or before the presentation that matches the code.
  const w = Math.floor(presented * 10);
  const painted = (w - (((w % 4294967296) - a + 4294967296) % 4294967296)) / 10;
  const received = m.receiveTime !== undefined ? performance.timeOrigin + m.receiveTime + offset : undefined;
  bench.samples.push({ presented: presented - painted, received: received === undefined ? null : received - painted });
}
</script>`;

const server = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end(PAGE);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await puppeteer.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: [
    ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-default-apps',
    '--disable-extensions',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--allow-loopback-in-peer-connection',
    '--use-fake-ui-for-media-stream',
    '--autoplay-policy=no-user-gesture-required',
    '--proxy-server=http://127.0.0.1:9',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    `--user-data-dir=${join(work, 'chromium')}`,
  ],
});
// Chromium offers its interfaces to a page's ICE only once it may use the camera.
await browser.defaultBrowserContext().overridePermissions(base, ['camera', 'microphone']);

const quantile = (values, q) => {
  const sorted = [...values].sort((x, y) => x - y);
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};

async function run(workload, fps, withExtension) {
  const paintArgs = ['--fps', String(fps * PAINT_RATE_FACTOR), ...(workload === 'scroll' ? ['--scroll'] : [])];
  const painter = spawn(PAINTER, paintArgs, { stdio: ['ignore', 'ignore', 'inherit'] });
  const host = spawn(TOOL, ['stream', '--loopback', '--fps', String(fps)], { stdio: ['pipe', 'pipe', 'pipe'] });
  let hostLog = '';
  host.stderr.on('data', (d) => (hostLog += d));
  const page = await browser.newPage();
  try {
    await page.exposeFunction('toHost', (line) => host.stdin.write(line + '\n'));
    await page.goto(base);
    let answer = '';
    createInterface({ input: host.stdout }).on('line', (line) => {
      const message = JSON.parse(line);
      if (message.sdpAnswer) {
        answer = message.sdpAnswer.sdp;
        page.evaluate((sdp) => window.bench.answer(sdp), answer).catch(() => {});
      } else if (message.iceCandidate) {
        page.evaluate((c) => window.bench.candidate(c), message.iceCandidate.candidate).catch(() => {});
      }
    });
    await page.evaluate((without) => window.bench.start(without), !withExtension);
    await page.waitForFunction(() => window.bench.frames > 0, { timeout: 30_000 });
    const negotiated = /a=extmap:\d+ http:\/\/www\.webrtc\.org\/experiments\/rtp-hdrext\/playout-delay/.test(answer);
    if (negotiated !== withExtension) throw new Error(`the answer ${negotiated ? 'has' : 'lacks'} the extension`);
    await sleep(WARMUP_MS);
    await page.evaluate(() => window.bench.reset());
    await sleep(SECONDS * 1000);
    const { samples, unreadable, frames } = await page.evaluate(() => window.bench);
    const presented = samples.map((s) => s.presented);
    const received = samples.map((s) => s.received).filter((v) => v !== null);
    return { fps, withExtension, frames, unreadable, samples: samples.length, received, presented };
  } catch (e) {
    console.error(hostLog.slice(-3000));
    throw e;
  } finally {
    await page.close();
    host.stdin.end();
    painter.kill();
    await new Promise((r) => (host.exitCode !== null ? r() : host.once('exit', r)));
    await new Promise((r) => (painter.exitCode !== null || painter.signalCode ? r() : painter.once('exit', r)));
  }
}

const f = (v) => (Number.isFinite(v) ? v.toFixed(1).padStart(6) : '     -');
console.log(`${SECONDS} s per run after ${WARMUP_MS / 1000} s of warm-up, 1920x1080, chromium ${(await browser.version()).replace(/^\D*/, '')}`);
console.log('workload  fps  playout-delay  frames  read  paint→received med  p90  paint→presented med  p90');
try {
  for (const workload of WORKLOADS) for (const fps of RATES) {
    for (const withExtension of [false, true]) {
      const r = await run(workload, fps, withExtension);
      console.log(
        `${workload.padEnd(8)}  ${String(fps).padStart(3)}  ${(withExtension ? 'min=max=0' : 'none').padEnd(13)}  ${String(r.frames).padStart(6)}  ${String(r.samples).padStart(4)}` +
          `  ${' '.repeat(12)}${f(quantile(r.received, 0.5))} ${f(quantile(r.received, 0.9))}` +
          `  ${' '.repeat(13)}${f(quantile(r.presented, 0.5))} ${f(quantile(r.presented, 0.9))}`,
      );
    }
  }
} finally {
  await browser.close();
  server.close();
  rmSync(work, { recursive: true, force: true });
}
