// The core inside Debian's Chromium, where node cannot stand in: the identity kept in IndexedDB
// across reloads with its private key unexportable, the signaling client on the browser's own
// WebSocket, which can only offer the token as a subprotocol, against the reference cloud, and two
// tabs sharing the tokens in IndexedDB and the browser's Web Locks. The test's server serves
// the page and passes the API through to the cloud, so the page reaches it on its own origin as
// it does when the cloud serves it.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { createServer, request as httpRequest, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { after, before, describe, test } from 'node:test';
import { build } from 'esbuild';
import puppeteer, { type Browser, type Page } from 'puppeteer-core';
import { APIClient, MemoryTokenStore } from '../src/api.ts';
import { MemoryIdentityStorage, loadOrCreateIdentity } from '../src/identity.ts';
import { CloudSignaling } from '../src/signaling.ts';
import { Cloud, cloudBinary, wsFactory } from './cloud.ts';
import { skipUnless } from './support.ts';

const chromium = '/usr/bin/chromium';
const skip = skipUnless(existsSync(chromium) && !!cloudBinary, 'needs /usr/bin/chromium and OMBREL_CLOUD (ctest sets it)');

type Core = typeof import('../src/index.ts');
declare const core: Core;
declare const testing: import('./browser/entry.ts').Testing;
// Exposed to the tabs of the refresh test.
declare function refreshAsked(): Promise<void>;
declare function everyTabAsked(): Promise<void>;

describe('in Chromium', { skip }, () => {
  let server: Server;
  let origin: string;
  let browser: Browser;
  let page: Page;
  let cloud: Cloud;

  before(async () => {
    const bundle = await build({
      entryPoints: [new URL('./browser/entry.ts', import.meta.url).pathname],
      bundle: true,
      format: 'esm',
      platform: 'browser',
      write: false,
      logLevel: 'silent',
    });
    const script = bundle.outputFiles[0]!.text;
    server = createServer((request, response) => {
      if (request.url?.startsWith('/v1/')) {
        const upstream = httpRequest(new URL(request.url, cloud.url), { method: request.method, headers: request.headers }, (answer) => {
          response.writeHead(answer.statusCode ?? 502, answer.headers);
          answer.pipe(response);
        });
        upstream.on('error', () => response.writeHead(502).end());
        request.pipe(upstream);
      } else if (request.url === '/core.js') {
        response.writeHead(200, { 'Content-Type': 'text/javascript' });
        response.end(script);
      } else {
        response.writeHead(200, { 'Content-Type': 'text/html' });
        response.end('<!doctype html><script type="module" src="/core.js"></script>');
      }
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    cloud = await Cloud.start();
    browser = await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    page = await browser.newPage();
  });

  after(async () => {
    await browser?.close();
    await cloud?.stop();
    server?.close();
  });

  async function load(): Promise<void> {
    await page.goto(origin, { waitUntil: 'load' });
    await page.waitForFunction(() => 'core' in globalThis);
  }

  test('the identity survives a reload and its private key stays unexportable', async () => {
    await load();
    const first = await page.evaluate(async () => {
      const identity = await core.loadOrCreateIdentity(new core.IndexedDbIdentityStorage());
      return { id: identity.id, publicKey: identity.publicKeyBase64 };
    });
    await load();
    const second = await page.evaluate(async () => {
      const storage = new core.IndexedDbIdentityStorage();
      const identity = await core.loadOrCreateIdentity(storage);
      const stored = (await storage.load())!;
      let exported = true;
      try {
        await crypto.subtle.exportKey('pkcs8', stored.privateKey);
      } catch {
        exported = false;
      }
      const data = new TextEncoder().encode('signed in the page');
      const verifies = await core.verifySignature(await identity.sign(data), data, identity.publicKeyBase64);
      return { id: identity.id, publicKey: identity.publicKeyBase64, exported, verifies };
    });
    assert.match(first.id, /^[0-9a-f-]{36}$/);
    assert.deepEqual(second, { ...first, exported: false, verifies: true });
  });

  test("the browser's WebSocket goes online with the token as a subprotocol and sees the host", async () => {
    const email = 'browser@test';
    const hostTokens = new MemoryTokenStore();
    const host = await loadOrCreateIdentity(new MemoryIdentityStorage());
    await new APIClient(cloud.url, hostTokens).devSignIn(email, host.deviceInfo('Host', 'mac'));
    const hostSignaling = new CloudSignaling(new APIClient(cloud.url, hostTokens), cloud.url, host.id, { socketFactory: wsFactory });
    hostSignaling.start();

    await load();
    const phoneTokens = new MemoryTokenStore();
    const phone = await page.evaluate(async () => (await core.loadOrCreateIdentity(new core.IndexedDbIdentityStorage())).deviceInfo('Phone', 'phone'));
    await new APIClient(cloud.url, phoneTokens).devSignIn(email, phone);
    const phoneId = phone.id;

    const seen = await page.evaluate(
      async (cloudURL: string, tokens: unknown, deviceId: string, hostId: string) => {
        const store = new core.MemoryTokenStore(tokens as never);
        const signaling = new core.CloudSignaling(new core.APIClient(cloudURL, store), cloudURL, deviceId);
        const online = new Promise<boolean>((resolve) => {
          signaling.onPresence = (ids) => ids.has(hostId) && resolve(true);
          signaling.onState = (state) => state === 'signedOut' && resolve(false);
          // Only keeps a broken run from hanging.
          setTimeout(() => resolve(false), 30_000);
        });
        signaling.start();
        const result = await online;
        signaling.stop();
        return result;
      },
      cloud.url,
      await phoneTokens.load(),
      phoneId,
      host.id,
    );
    hostSignaling.stop();
    assert.equal(seen, true);
  });

  test('two tabs refreshing at once send one refresh and both stay signed in', async () => {
    const phone = await loadOrCreateIdentity(new MemoryIdentityStorage());
    const tokens = new MemoryTokenStore();
    await new APIClient(cloud.url, tokens).devSignIn('tabs@test', phone.deviceInfo('Phone', 'phone'));
    const refreshesBefore = await cloud.requestCount('POST /v1/auth/refresh');

    // A tab's refresh request waits until every tab has asked for a refresh: without a lock
    // across them, each would send the same refresh token.
    const tabs = [await browser.newPage(), await browser.newPage()];
    let asked = 0;
    let allAsked: () => void = () => {};
    const allAskedNow = new Promise<void>((resolve) => (allAsked = resolve));
    try {
      for (const tab of tabs) {
        await tab.exposeFunction('refreshAsked', () => {
          if (++asked === tabs.length) allAsked();
        });
        await tab.exposeFunction('everyTabAsked', () => allAskedNow);
        await tab.goto(origin, { waitUntil: 'load' });
        await tab.waitForFunction(() => 'core' in globalThis);
      }
      await tabs[0]!.evaluate((t) => new core.IndexedDbTokenStore().save(t), await tokens.load());

      const outcomes = await Promise.all(
        tabs.map((tab) =>
          tab.evaluate(async () => {
            const api = new core.APIClient(location.origin, new core.IndexedDbTokenStore(), {
              fetch: testing.gatedRefreshFetch(everyTabAsked),
            });
            const outcome = api.refresh().then(
              (t) => t.refreshToken,
              (e: { kind?: string }) => `failed: ${e.kind}`,
            );
            void refreshAsked();
            return outcome;
          }),
        ),
      );
      assert.ok(!outcomes[0]!.startsWith('failed'), outcomes[0]);
      assert.deepEqual(outcomes, [outcomes[0], outcomes[0]]);
      assert.equal((await cloud.requestCount('POST /v1/auth/refresh')) - refreshesBefore, 1);
      const stored = await tabs[1]!.evaluate(async () => {
        const api = new core.APIClient(location.origin, new core.IndexedDbTokenStore());
        return { refreshToken: (await new core.IndexedDbTokenStore().load())?.refreshToken, devices: (await api.devices()).length };
      });
      assert.deepEqual(stored, { refreshToken: outcomes[0], devices: 1 });
    } finally {
      for (const tab of tabs) await tab.close();
    }
  });
});
