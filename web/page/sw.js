// The page's service worker: the page as one build made it, kept whole in
// the browser's cache on the first visit and served from there (the page
// opens at once, on a network or without one). The cache is named after a
// hash of the build's files: when the browser finds a new build (it looks
// at this file and page-files.js on each visit), the new files are fetched
// into a cache of their own beside the old one while the page goes on with
// the old, and the page offers the new version; it takes over when the user
// says so or when no tab has the page open any more. The old cache then
// goes, so one build's files are never mixed with another's.
'use strict';

// The page's files and the hash of their contents (PAGE_FILES, PAGE_VERSION);
// the build writes them.
importScripts('page-files.js');
// Every cache this page ever kept is named so (the first ones had no hash).
const CACHE_PREFIX = 'klangor-page';
const CACHE = `${CACHE_PREFIX}-${PAGE_VERSION}`;

self.addEventListener('install', (event) => {
  // From the server, past the browser's HTTP cache: a new build's files,
  // never an older copy of one of them.
  event.waitUntil(caches.open(CACHE).then((cache) =>
    cache.addAll(PAGE_FILES.map((file) => new Request(file, { cache: 'reload' })))));
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name.startsWith(CACHE_PREFIX) && name !== CACHE) await caches.delete(name);
    }
    await self.clients.claim();
  })());
});

// The page asks for the new version (the user chose it).
self.addEventListener('message', (event) => {
  if (event.data === 'take-over') self.skipWaiting();
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== location.origin) return;
  event.respondWith((async () => {
    const kept = await caches.match(request, { cacheName: CACHE, ignoreSearch: true });
    return kept || fetch(request);
  })());
});
