// One timed run in headless chromium, for bench/web_run.sh: the page's apply, or the least a copying
// patcher can do in the same browser and origin. Prints key=value lines; exits 1 when the run failed.
//
//   node bench/web_run.mjs page     URL PROFILE DOWNLOADS IMAGE PATCH [REFERENCE]
//   node bench/web_run.mjs baseline URL PROFILE DOWNLOADS IMAGE
//
// page: the site at URL, its image and patch picked (which plans the image), Check only timed, then
// from the click on "Apply the patch" to the end of the download of the patched copy (which the page offers from the origin-private file system where
// there is no save picker, as headless). REFERENCE: the copy vt2tool wrote, compared byte for byte.
// baseline: a worker of the same origin reads the image once, in slices of BASE_CHUNK_MIB (8) MiB as
// large as the page's stretches, and writes it into one origin-private file with createWritable (the
// next slice read while the last is written); the page then offers that file as a download as the
// site does.
//
// Printed: seconds (to the download's end), copied_seconds (to the download's start: the copy is in
// the private file), peak_mib (the most VmRSS the browser's processes held together, sampled every
// SAMPLE_MS ms), bytes (the download's size), line (the page's last line; page only), same (1 when the
// download equals REFERENCE), check_seconds (Check only, click to its end) and plan_seconds (from the
// image's pick to Apply ready; page only); besides, peak_pss_mib (the most Pss they held together), idle_mib (their
// VmRSS at the start) and peak_processes (each one's VmRSS in MiB at the peak, by its kind).
import { spawnSync } from 'node:child_process';
import { statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { basename } from 'node:path';

const [kind, siteUrl, profile, downloads, image, patch, reference] = process.argv.slice(2);
const TIMEOUT_MS = Number(process.env.RUN_TIMEOUT || 900) * 1000;
const SAMPLE_MS = Number(process.env.SAMPLE_MS || 150);
const BASE_CHUNK = Number(process.env.BASE_CHUNK_MIB || 8) * 1048576;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

if (!['page', 'baseline'].includes(kind) || !image || (kind === 'page' && !patch)) {
  console.error('usage: web_run.mjs page URL PROFILE DOWNLOADS IMAGE PATCH [REFERENCE]\n' +
                '       web_run.mjs baseline URL PROFILE DOWNLOADS IMAGE');
  process.exit(2);
}

const VERBOSE = process.env.WEB_RUN_VERBOSE === '1';
const TRACE = process.env.WEB_RUN_TRACE === '1';  // every sample of the browser's memory on standard error
const step = (what) => { if (VERBOSE) console.error(`web_run: ${(performance.now() / 1000).toFixed(2)} s ${what}`); };

const require = createRequire(new URL('../tests/web/package.json', import.meta.url));
const { chromium } = require('playwright-core');
const { browserMemory } = await import(new URL('../tests/web/browser_memory.mjs', import.meta.url));

function memorySampler() {
  let peak = { rss: 0, pss: 0, kinds: [] }, peakPss = 0;
  const t0 = performance.now();
  const sample = () => {
    const now = browserMemory(profile);
    if (TRACE) console.error(`web_run: ${((performance.now() - t0) / 1000).toFixed(1)} s ${(now.rss / 1024).toFixed(0)} MiB ${now.kinds.join(' ')}`);
    if (now.rss > peak.rss) peak = now;
    peakPss = Math.max(peakPss, now.pss);
  };
  const idle = browserMemory(profile);
  const timer = setInterval(sample, SAMPLE_MS);
  return {
    stop: () => {
      clearInterval(timer);
      sample();
      return { rss: peak.rss / 1024, pss: peakPss / 1024, idle: idle.rss / 1024, kinds: peak.kinds.join(' ') };
    },
  };
}

const withTimeout = (promise, what) => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`${what} took over ${TIMEOUT_MS / 1000} s`)), TIMEOUT_MS);
  promise.then((value) => { clearTimeout(timer); resolve(value); }, (error) => { clearTimeout(timer); reject(error); });
});

// The baseline's page, served in place of a file of the site's origin: a file input, and a worker
// (from a blob, so of the same origin) that copies the picked file into the private file system.
const BASELINE_PATH = '/web-run-baseline.html';
const BASELINE_HTML = `<!doctype html><meta charset="utf-8"><title>copy baseline</title>
<input type="file" id="image">
<script>
const WORKER = ${JSON.stringify(`
onmessage = async ({ data: { file, name, chunk } }) => {
  try {
    const root = await navigator.storage.getDirectory();
    for await (const key of root.keys()) await root.removeEntry(key, { recursive: true });
    const stream = await (await root.getFileHandle(name, { create: true })).createWritable({ keepExistingData: false });
    const read = (at) => file.slice(at, Math.min(file.size, at + chunk)).arrayBuffer();
    let next = file.size > 0 ? read(0) : null;
    for (let at = 0; at < file.size; at += chunk) {
      const bytes = await next;
      next = at + chunk < file.size ? read(at + chunk) : null;
      await stream.write(bytes);
    }
    await stream.close();
    postMessage({ done: true });
  } catch (error) {
    postMessage({ done: false, message: String(error) });
  }
};`)};
window.copyImage = (chunk) => new Promise((resolve, reject) => {
  const file = document.getElementById('image').files[0];
  const name = file.name.replace(/(\\.[^.]*)?$/, '-patched$1');
  const worker = new Worker(URL.createObjectURL(new Blob([WORKER], { type: 'text/javascript' })));
  worker.onmessage = async ({ data }) => {
    if (!data.done) return reject(new Error(data.message));
    const root = await navigator.storage.getDirectory();
    const copy = await (await root.getFileHandle(name)).getFile();
    const link = document.createElement('a');
    link.href = URL.createObjectURL(copy);
    link.download = name;
    document.body.append(link);
    link.click();
    resolve();
  };
  worker.postMessage({ file, name, chunk });
});
</script>`;

async function clearPrivateFiles(page) {
  await page.evaluate(async () => {
    const root = await navigator.storage.getDirectory();
    for await (const key of root.keys()) await root.removeEntry(key, { recursive: true });
  });
}

// Runs `start` and waits for the download it makes; the times are from the call of `start`.
async function timedDownload(page, start) {
  const downloadStarts = page.waitForEvent('download', { timeout: TIMEOUT_MS });
  downloadStarts.catch(() => {});  // a start that failed is the error reported
  const memory = memorySampler();
  const t0 = performance.now();
  let download, copied, path, peak;
  try {
    await start();
    download = await downloadStarts;
    copied = performance.now();
    path = await withTimeout(download.path(), 'the download');
  } finally {
    peak = memory.stop();
  }
  const done = performance.now();
  return { download, path, seconds: (done - t0) / 1000, copied: (copied - t0) / 1000, peak };
}

function sameBytes(a, b) {
  const run = spawnSync('cmp', ['--silent', a, b]);
  return run.status === 0;
}

const context = await chromium.launchPersistentContext(profile, {
  executablePath: CHROMIUM,
  headless: true,
  args: ['--no-sandbox'],
  acceptDownloads: true,
  downloadsPath: downloads,
  // The page's service worker would answer the baseline's made-up address before the route does.
  serviceWorkers: 'block',
});
let failed = null;
try {
  // Headless, the save picker always gives up: the page takes its download path.
  await context.addInitScript(() => { delete window.showSaveFilePicker; });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(TIMEOUT_MS);
  const imageBytes = statSync(image).size;
  let result, line = '', planSeconds = null, checkSeconds = null;
  if (kind === 'page') {
    step('opening the page');
    await page.goto(siteUrl);
    await page.waitForSelector('#loading', { state: 'hidden' });
    step('picking the files');
    await page.setInputFiles('input#patch', patch);
    // The image can be picked once the patch is shown.
    await page.waitForSelector('input#image:enabled');
    // Picking the image plans it (the check's work); then Check only is timed on its own, from the
    // click to the controls' return.
    const picked = performance.now();
    await page.setInputFiles('input#image', image);
    await page.waitForSelector('button#apply:enabled');
    planSeconds = (performance.now() - picked) / 1000;
    step('checking');
    const checked = performance.now();
    await page.click('button#check');
    await page.waitForFunction(() => !document.getElementById('check').disabled &&
      /Nothing was written: a check only reads/.test(document.getElementById('result').textContent));
    checkSeconds = (performance.now() - checked) / 1000;
    step('applying');
    result = await timedDownload(page, () => page.click('button#apply'));
    await page.waitForFunction(() => /Done: the patched ISO is offered/.test(document.getElementById('output').textContent));
    const text = (await page.textContent('#output')).trimEnd().split('\n');
    line = text.find((l) => l.startsWith('Done:')) || text[text.length - 1];
  } else {
    await context.route(new URL(BASELINE_PATH, siteUrl).href, (route) =>
      route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: BASELINE_HTML }));
    await page.goto(new URL(BASELINE_PATH, siteUrl).href);
    await page.setInputFiles('input#image', image);
    result = await timedDownload(page, () => page.evaluate((chunk) => window.copyImage(chunk), BASE_CHUNK));
  }
  const bytes = statSync(result.path).size;
  console.log(`seconds=${result.seconds.toFixed(3)}`);
  console.log(`copied_seconds=${result.copied.toFixed(3)}`);
  console.log(`peak_mib=${result.peak.rss.toFixed(1)}`);
  console.log(`peak_pss_mib=${result.peak.pss.toFixed(1)}`);
  console.log(`idle_mib=${result.peak.idle.toFixed(1)}`);
  console.log(`peak_processes=${result.peak.kinds}`);
  console.log(`bytes=${bytes}`);
  console.log(`name=${result.download.suggestedFilename()}`);
  if (kind === 'page') console.log(`line=${line}`);
  if (checkSeconds !== null) console.log(`check_seconds=${checkSeconds.toFixed(3)}\nplan_seconds=${planSeconds.toFixed(3)}`);
  if (bytes !== imageBytes) failed = `the download of ${basename(image)} has ${bytes} bytes, not ${imageBytes}`;
  if (reference) {
    const same = sameBytes(result.path, reference);
    console.log(`same=${same ? 1 : 0}`);
    if (!same && !failed) failed = `the download differs from ${basename(reference)}`;
  }
  await result.download.delete();
  await clearPrivateFiles(page);
} catch (error) {
  failed = String(error && error.message ? error.message : error).split('\n')[0];
} finally {
  await context.close().catch(() => {});
}
if (failed) {
  console.log(`error=${failed}`);
  process.exit(1);
}
