// What the web companion's browser tests share: the processes they start (the cloud, the X
// recorder, the headless host in a profile of its own, Debian's chromium) with their logs, the
// waits, and the rules every such test keeps. Everything stays on loopback: the tests run in a
// network namespace whose only interface is loopback (tests/web/CMakeLists.txt starts them
// there), chromium gets a proxy that refuses and no names to resolve, and no STUN is offered.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { networkInterfaces, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';

const require = createRequire(resolve(process.cwd(), 'package.json'));
export const puppeteer = require('puppeteer-core');

export const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
export const OMBREL = env('OMBREL');
export const CLOUD = env('OMBREL_CLOUD');
export const RECORDER = env('OMBREL_X_RECORDER');
export const DIST = env('OMBREL_WEB_DIST');
export const ARTIFACTS = env('OMBREL_WEB_ARTIFACTS');
export const CHROMIUM = process.env.OMBREL_CHROMIUM || '/usr/bin/chromium';

/** Exits when there is no X display to test on (fails instead under scripts/test), and refuses to run off loopback. */
export function checkSurroundings() {
  if (!process.env.DISPLAY) {
    if (process.env.OMBREL_REQUIRE_SERVICES === '1') throw new Error('no X display');
    console.log('skipped: no X display');
    rmSync(work, { recursive: true, force: true });
    process.exit(0);
  }
  const offLoopback = Object.entries(networkInterfaces()).filter(([, addresses]) => addresses.some((a) => !a.internal));
  if (offLoopback.length > 0) {
    throw new Error(`run where loopback is the only interface (unshare --net), not with ${offLoopback.map(([name]) => name).join(', ')}`);
  }
}

export const work = mkdtempSync(join(tmpdir(), 'ombrel-web-e2e-'));
export const children = [];
export const logs = {};
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function eventually(what, check, seconds = 30) {
  const until = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out: ${what}`);
    await sleep(200);
  }
}

export function start(name, command, args, options = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...options.env }, stdio: ['pipe', 'pipe', 'pipe'] });
  logs[name] = '';
  // Whole characters only: the host draws its QR code in multi-byte half blocks.
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => (logs[name] += d));
  child.stderr.on('data', (d) => (logs[name] += d));
  children.push(child);
  return child;
}

export async function freePort() {
  return new Promise((resolvePort) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

/** The cloud on a free loopback port, serving the built page; resolves to its base address. */
export async function startCloud() {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const cloud = start('cloud', CLOUD, ['--dev', '--listen', `127.0.0.1:${port}`, '--data', join(work, 'cloud'), '--web-root', DIST]);
  await eventually('the cloud answers', async () => (await fetch(`${base}/app/`).catch(() => null))?.ok);
  return { base, cloud };
}

// The host as a process in a profile of its own.
export const hostEnv = {
  XDG_CONFIG_HOME: join(work, 'config'),
  XDG_DATA_HOME: join(work, 'data'),
  XDG_RUNTIME_DIR: join(work, 'runtime'),
};
export async function ctl(...args) {
  const { stdout } = await promisify(execFile)(OMBREL, ['ctl', ...args, '--json'], { env: { ...process.env, ...hostEnv } });
  return stdout.trim().split('\n').map((line) => JSON.parse(line));
}
export async function ctlOk(...args) {
  try {
    const answers = await ctl(...args);
    return answers.at(-1)?.ok === true ? answers : null;
  } catch {
    return null;
  }
}

/** The headless host against the cloud at `base`, signed in as `email` and online. */
export async function startHost(base, email) {
  for (const dir of Object.values(hostEnv)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  mkdirSync(join(hostEnv.XDG_CONFIG_HOME, 'Ombrel'), { recursive: true });
  writeFileSync(
    join(hostEnv.XDG_CONFIG_HOME, 'Ombrel', 'settings.json'),
    JSON.stringify({
      serverURL: base,
      appleAuthorizeURL: `${base}/dev/authorize`,
      appleRedirectURI: `${base}/v1/auth/apple/callback`,
      iceLoopbackOnly: true,
      fileKeychain: true,
    }),
  );
  const host = start('host', OMBREL, ['--headless'], { env: hostEnv });
  host.stdin.end();
  await eventually('the host answers', () => ctlOk('status'));
  if (!(await ctlOk('sign-in', '--dev-email', email))) throw new Error('the host did not sign in');
  await eventually('the host is online', async () => (await ctlOk('status'))?.at(-1)?.signalingState === 'online', 60);
  return host;
}

/** The X client that records input; its events, as they come, land in `xEvents`. */
export const xEvents = [];
export async function startRecorder() {
  const recorder = start('recorder', RECORDER, []);
  let buffered = '';
  recorder.stdout.on('data', (d) => {
    buffered += d;
    let end;
    while ((end = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      try {
        xEvents.push(JSON.parse(line));
      } catch {
        // Not an event.
      }
    }
  });
  const screen = await eventually('the X client is up', () => xEvents.find((e) => e.type === 'ready'));
  return { recorder, screen };
}

/** Debian's chromium, headless, with nothing but this machine to talk to. */
export function launchChromium(extraArgs = []) {
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      // Chromium refuses to run as root with its sandbox; as anyone else it keeps it.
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
      '--autoplay-policy=no-user-gesture-required',
      // Nothing but this machine: a proxy that refuses, and no names to resolve.
      '--proxy-server=http://127.0.0.1:9',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      `--user-data-dir=${join(work, 'chromium')}`,
      ...extraArgs,
    ],
  });
}

/** Stops every process started, the host asked first, and removes the work folder. */
export async function stopAll() {
  // Asked first: a host killed outright cannot give back the keys it bound in the shared X
  // server's keymap, and later tests would find them still bound.
  const running = children.filter((child) => child.exitCode === null && child.signalCode === null);
  await Promise.all(running.map((child) => new Promise((done) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); done(); }, 10000);
    child.once('exit', () => { clearTimeout(timer); done(); });
    child.kill('SIGTERM');
  })));
  rmSync(work, { recursive: true, force: true });
}

/** Stops one process and waits until it has gone. */
export async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  await new Promise((done) => {
    child.once('exit', done);
    child.kill('SIGTERM');
  });
}

export function printLogs() {
  for (const [name, text] of Object.entries(logs)) console.error(`--- ${name}\n${String(text).slice(-6000)}`);
}

// Runs a script's body to its end: on failure a last screenshot and every program's log, then
// the browser and the programs stop whatever happened; the process exits with the outcome.
export async function runScript(name, main, { onFailure, closeBrowser }) {
  let failed = false;
  try {
    await main();
    console.log(`${name}: ok`);
  } catch (e) {
    failed = true;
    console.error(`FAIL: ${e.stack ?? e}`);
    await onFailure().catch(() => {});
    printLogs();
  } finally {
    await closeBrowser().catch(() => {});
    await stopAll();
  }
  process.exit(failed ? 1 : 0);
}
