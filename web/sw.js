// The page's service worker: keeps the site's files so that the page loads offline once visited.
// Each request goes to the network first (a new release is seen at once) and falls back to the
// kept copy; a version of its own keeps each release's files apart. It also removes what a page that
// went away midway through a copy left, once the browser lets the copy's writer go.
const CACHE = 'vt2patch-@PROJECT_VERSION@';
const SITE = ['./', 'index.html', 'vt2patch.js', 'vt2patch-make.js', 'vt2patch-texts.js', 'vt2patch-copies.js',
  'vt2patch-worker.js', 'vt2patch-codes.js', 'vt2patch.css', 'vt2patch-core.mjs', 'vt2patch-core.wasm', 'favicon.svg',
  'manifest.webmanifest'];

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

// A page going away hands over what its copy made: `folder` and `name`, an entry removed whole (a
// stored copy); `file`, the save dialogue's new file, removed only while it is empty (never a copy
// that was completed). The browser removes nothing that a writer holds, and lets the page's writer go
// only some moments after the page, so each is tried until it goes, for a while.
const REMOVAL_RETRY_MS = 100, REMOVAL_TRIES = 300;
async function removeOnceFree(entry) {
  for (let tries = 0; tries < REMOVAL_TRIES; tries += 1) {
    try {
      if (!entry.file) return await entry.folder.removeEntry(entry.name, { recursive: true });
      if ((await entry.file.getFile()).size === 0) await entry.file.remove();
      return undefined;
    } catch (error) {
      // Gone already, or not the page's to remove: nothing to wait for.
      if (!['NoModificationAllowedError', 'InvalidModificationError'].includes(error && error.name)) return undefined;
    }
    await new Promise((resolve) => setTimeout(resolve, REMOVAL_RETRY_MS));
  }
  return undefined;
}

self.addEventListener('message', (event) => {
  if (event.data && event.data.action === 'remove') event.waitUntil(Promise.all(event.data.entries.map(removeOnceFree)));
});
