// The page's service worker: keeps the site's files so that the page loads offline once visited.
// Each request goes to the network first (a new release is seen at once) and falls back to the
// kept copy; a version of its own keeps each release's files apart.
const CACHE = 'vt2patch-@PROJECT_VERSION@';
const SITE = ['./', 'index.html', 'vt2patch.js', 'vt2patch.css', 'vt2patch-core.mjs', 'vt2patch-core.wasm',
  'favicon.svg', 'manifest.webmanifest'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(SITE)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const key of await caches.keys()) if (key !== CACHE && key.startsWith('vt2patch-')) await caches.delete(key);
    await self.clients.claim();
  })());
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith((async () => {
    const cache = await caches.open(CACHE);
    try {
      const response = await fetch(request);
      if (response.ok) await cache.put(request, response.clone());
      return response;
    } catch (error) {
      const kept = await cache.match(request, { ignoreSearch: true });
      if (kept) return kept;
      throw error;
    }
  })());
});
