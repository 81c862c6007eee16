// The service worker (dist/sw.js, scope /app/): keeps the app shell so that the page opens
// without a network and says so itself. Every file is asked of the network first, since the cloud
// serves them to be revalidated each time; the copy kept is for when the network fails.

// The parts of the worker's global scope used here (the DOM library the page is checked with
// does not describe workers).
interface ExtendableEvent extends Event {
  waitUntil(promise: Promise<unknown>): void;
}
interface FetchEvent extends ExtendableEvent {
  readonly request: Request;
  respondWith(response: Promise<Response>): void;
}
interface WorkerScope {
  addEventListener(type: 'install' | 'activate', listener: (event: ExtendableEvent) => void): void;
  addEventListener(type: 'fetch', listener: (event: FetchEvent) => void): void;
  skipWaiting(): Promise<void>;
  readonly clients: { claim(): Promise<void> };
  readonly registration: { readonly scope: string };
}

/** Set by the build: a digest of the shell's files, so a new build keeps a cache of its own. */
declare const SHELL_VERSION: string;

const worker = self as unknown as WorkerScope;
const CACHE_PREFIX = 'ombrel-shell-';
const CACHE = CACHE_PREFIX + SHELL_VERSION;
const SHELL = ['./', 'app.js', 'app.css', 'manifest.webmanifest', 'icon.svg', 'icon-192.png', 'icon-512.png'];

const scope = (): string => worker.registration.scope;
const shellURLs = (): Set<string> => new Set(SHELL.map((path) => new URL(path, scope()).href));

worker.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(CACHE)
      .then((cache) => cache.addAll(SHELL.map((path) => new Request(new URL(path, scope()).href, { cache: 'no-cache' }))))
      .then(() => worker.skipWaiting()),
  );
});

worker.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((keys) => Promise.all(keys.filter((k) => k.startsWith(CACHE_PREFIX) && k !== CACHE).map((k) => caches.delete(k))))
      .then(() => worker.clients.claim()),
  );
});

worker.addEventListener('fetch', (event) => {
  const request = event.request;
  // A request that asks past every cache (the page's check of the network) goes out as it is.
  if (request.method !== 'GET' || request.cache === 'no-store') return;
  const url = new URL(request.url);
  url.hash = '';
  // The app is one page: every address of it (with its query) opens the same shell.
  const key = request.mode === 'navigate' && url.href.startsWith(scope()) ? scope() : url.href;
  if (key !== scope() && !shellURLs().has(key)) return;
  event.respondWith(
    fetch(request)
      .then((response) => {
        if (response.ok) {
          const copy = response.clone();
          void caches.open(CACHE).then((cache) => cache.put(key, copy));
        }
        return response;
      })
      .catch(async () => (await caches.match(key, { cacheName: CACHE })) ?? Response.error()),
  );
});
