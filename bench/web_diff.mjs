// Times the page's patch maker in headless chromium on two images of 1.5 GiB against reading both
// images in the same browser, and prints one Markdown table. Not run by CI; a minute or two, and
// about 1 GB of free disc under ${TMPDIR:-/tmp}.
//
//   node bench/web_diff.mjs                           the site in build/web/site, vt2tool in build/default/tools
//   SITE=... NATIVE_BIN=... REPEAT=5 CASES=filled node bench/web_diff.mjs
//
// Cases (the images sparse, 1,610,612,736 bytes each; their file data begin at sector 671693, 1.28 GiB
// in, so a diff reads at most their last 224 MiB):
//   filled  100 files of 2.1 MiB fill the file data, random bytes; in the modified image 10 of them
//           hold other bytes, and 2 others grew into the pool (a patch of about 25 MiB)
//   sample  vt2_make_sample_image's image grown to 1.5 GiB, and it patched with the demo patch
// A page run: the site served on 127.0.0.1, both images picked and the texts filled in, from the
// click on "Make the patch" to its result line, the patch offered as a download (headless chromium
// has no save dialogue); the patch is compared with vt2tool diff's for the same texts. The baselines,
// in a worker of the same origin: "read whole" reads both images once with File.slice().arrayBuffer(),
// 8 MiB at a time (the page's pieces), one after the other; "read data" reads only what a diff must
// read at the least, their file data (from sector 671693 to the end), the same way.
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync, statSync, writeSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = dirname(here);
const SITE = process.env.SITE || join(root, 'build/web/site');
const NATIVE_BIN = process.env.NATIVE_BIN || join(root, 'build/default/tools');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const REPEAT = Number(process.env.REPEAT || 3);
const CASES = (process.env.CASES || 'filled sample').split(/\s+/).filter(Boolean);
const PIECE = 8 << 20;
const require = createRequire(join(root, 'tests/web/package.json'));
const { chromium } = require('playwright-core');

const SECTOR = 2048, ROOT_TABLE = 1840, DATA_BASE = 671693, POOL_ID = 0x10303f6f;
const IMAGE_BYTES = 1610612736;
const TEXTS = { author: 'web_diff', revision: '1', changelog: ['Timed'], credits: ['The bench'] };
const TEXT_ARGS = ['--author', TEXTS.author, '--revision', TEXTS.revision,
  ...TEXTS.changelog.flatMap((line) => ['--changelog', line]), ...TEXTS.credits.flatMap((line) => ['--credit', line])];

const tool = (...args) => execFileSync(join(NATIVE_BIN, 'vt2tool'), args, { encoding: 'utf8' });
const writeAt = (fd, offset, bytes) => writeSync(fd, bytes, 0, bytes.length, offset);

// Random bytes without a zero, so that a file's data run to its end.
function randomBytes(count, seed) {
  const bytes = Buffer.alloc(count);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < count; i += 1) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    bytes[i] = (x % 255) + 1;
  }
  return bytes;
}

function tableBytes(entries) {
  const bytes = Buffer.alloc(4 + 16 * entries.length);
  bytes.writeUInt32LE(entries.length, 0);
  entries.forEach((e, k) => {
    const at = 4 + 16 * k;
    bytes.writeUInt32LE(e.id, at);
    bytes.writeUInt16LE(e.aux, at + 4);
    bytes.writeUInt16LE(e.blocks, at + 6);
    bytes.writeUInt32LE(e.sector, at + 8);
    bytes.writeUInt32LE(e.size, at + 12);
  });
  return bytes;
}

// The filled case: both images written here, the modified one with its table changed for the grown files.
function makeFilled(dir) {
  const FILES = 100, RUN = 1080, POOL = 6000;
  const entries = [];
  for (let k = 0; k < FILES; k += 1) {
    entries.push({ id: 0x00300000 + k, aux: k & 0xff, blocks: RUN - 1, sector: k * (RUN + 4),
      size: RUN * SECTOR - 1 - k });
  }
  const poolSector = FILES * (RUN + 4);
  entries.push({ id: POOL_ID, aux: 0, blocks: POOL - 1, sector: poolSector, size: 0 });
  const paths = { original: join(dir, 'original.iso'), modified: join(dir, 'modified.iso') };
  const after = entries.map((e) => ({ ...e }));
  let pool = poolSector;
  for (const [path, table] of [[paths.original, entries], [paths.modified, after]]) {
    const fd = openSync(path, 'w');
    for (let k = 0; k < FILES; k += 1) {
      const changed = path === paths.modified && k % 10 === 3;
      const grown = path === paths.modified && (k === 50 || k === 80);
      const bytes = randomBytes(entries[k].size + (grown ? 3 * SECTOR : 0), changed ? 1000 + k : k + 1);
      if (grown) {
        const sectors = Math.ceil(bytes.length / SECTOR);
        Object.assign(after[k], { sector: pool, blocks: sectors - 1, size: bytes.length });
        writeAt(fd, (DATA_BASE + pool) * SECTOR, bytes);
        pool += sectors;
      } else {
        writeAt(fd, (DATA_BASE + entries[k].sector) * SECTOR, bytes);
      }
    }
    if (path === paths.modified) Object.assign(after[FILES], { sector: pool, blocks: POOL - 1 - (pool - poolSector) });
    writeAt(fd, ROOT_TABLE * SECTOR, tableBytes(table));
    writeAt(fd, IMAGE_BYTES - 1, Buffer.alloc(1));
    closeSync(fd);
  }
  return paths;
}

function makeSample(dir) {
  const paths = { original: join(dir, 'original.iso'), modified: join(dir, 'modified.iso') };
  execFileSync(join(NATIVE_BIN, 'vt2_make_sample_image'), [paths.original]);
  execFileSync('truncate', ['-s', String(IMAGE_BYTES), paths.original]);
  const patch = join(dir, 'demo.vt2p');
  tool('make', join(root, 'examples/demo/manifest.toml'), '-o', patch, '--source', paths.original);
  tool('apply', patch, paths.original, '--output', paths.modified);
  return paths;
}

// The baselines' worker, from a blob of the page's origin: reads each file's [from, end) in pieces.
const BASELINE_WORKER = `onmessage = async ({ data: { files, from, piece } }) => {
  const t0 = performance.now();
  let bytes = 0;
  for (const file of files)
    for (let at = from; at < file.size; at += piece)
      bytes += (await file.slice(at, Math.min(file.size, at + piece)).arrayBuffer()).byteLength;
  postMessage({ seconds: (performance.now() - t0) / 1000, bytes });
};`;

async function pageRun(context, url, paths, dir) {
  const page = await context.newPage();
  page.setDefaultTimeout(600000);
  await page.goto(url);
  await page.waitForSelector('#loading', { state: 'hidden' });
  await page.setInputFiles('#make-original', paths.original);
  await page.setInputFiles('#make-modified', paths.modified);
  await page.fill('#make-author', TEXTS.author);
  await page.fill('#make-revision', TEXTS.revision);
  await page.fill('#make-changelog', TEXTS.changelog.join('\n'));
  await page.fill('#make-credits', TEXTS.credits.join('\n'));
  const downloaded = page.waitForEvent('download');
  const t0 = performance.now();
  await page.click('#make-button');
  await page.waitForFunction(() => !document.getElementById('make-author').disabled);
  const seconds = (performance.now() - t0) / 1000;
  const line = await page.textContent('#make-result');
  if (!line.startsWith('Wrote ')) throw new Error(`the page made no patch: ${line}`);
  const path = join(dir, 'page.vt2p');
  await (await downloaded).saveAs(path);
  await page.close();
  return { seconds, path, line };
}

async function baselineRun(context, url, paths, from) {
  const page = await context.newPage();
  await page.goto(new URL('README.txt', url).href);
  await page.setContent('<input type="file" id="original"><input type="file" id="modified">');
  await page.setInputFiles('#original', paths.original);
  await page.setInputFiles('#modified', paths.modified);
  const result = await page.evaluate(async ([source, start, piece]) => {
    const files = ['original', 'modified'].map((id) => document.getElementById(id).files[0]);
    const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    const done = new Promise((resolve) => { worker.onmessage = ({ data }) => resolve(data); });
    worker.postMessage({ files, from: start, piece });
    return done;
  }, [BASELINE_WORKER, from, PIECE]);
  await page.close();
  return result;
}

const work = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'vt2_web_diff.'));
const server = spawn(process.execPath, [join(root, 'tests/web/serve.mjs'), SITE, '0'],
  { stdio: ['ignore', 'pipe', 'inherit'] });
let context = null;
const rows = [];
try {
  const port = await new Promise((resolve, reject) => {
    server.stdout.once('data', (data) => resolve(String(data).trim()));
    server.once('exit', (code) => reject(new Error(`the server ended (${code})`)));
  });
  const url = `http://127.0.0.1:${port}/`;
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'], acceptDownloads: true, serviceWorkers: 'block',
  });
  await context.addInitScript(() => { delete window.showSaveFilePicker; });
  for (const name of CASES) {
    const dir = mkdtempSync(join(work, `${name}-`));
    const paths = name === 'filled' ? makeFilled(dir) : makeSample(dir);
    const native = join(dir, 'native.vt2p');
    const made = tool('diff', paths.original, paths.modified, '-o', native, ...TEXT_ARGS);
    console.error(`web_diff: ${name}: ${made.trim()}`);
    const best = { page: Infinity, whole: Infinity, data: Infinity };
    for (let k = 0; k < REPEAT; k += 1) {
      const run = await pageRun(context, url, paths, dir);
      if (!readFileSync(run.path).equals(readFileSync(native)))
        throw new Error(`${name}: the page's patch is not vt2tool diff's`);
      best.page = Math.min(best.page, run.seconds);
      best.whole = Math.min(best.whole, (await baselineRun(context, url, paths, 0)).seconds);
      best.data = Math.min(best.data, (await baselineRun(context, url, paths, DATA_BASE * SECTOR)).seconds);
      console.error(`web_diff: ${name}, run ${k + 1}: page ${run.seconds.toFixed(2)} s (${run.line})`);
    }
    const cells = [(statSync(native).size / 1048576).toFixed(1), best.page.toFixed(2), best.whole.toFixed(2),
      (best.page / best.whole).toFixed(2), best.data.toFixed(2), (best.page / best.data).toFixed(2)];
    rows.push(`| ${name} | ${cells.join(' | ')} |`);
    rmSync(dir, { recursive: true, force: true });
  }
} finally {
  if (context) await context.close();
  server.kill();
  rmSync(work, { recursive: true, force: true });
}
const version = execFileSync(CHROMIUM, ['--version'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
console.log(`\nThe page's patch maker in headless ${version}, two images of 1.5 GiB, the fastest of ${REPEAT}; the ` +
  'page\'s patch equals vt2tool diff\'s.\n');
console.log('| case | patch MiB | page s | read whole s | ratio | read data s | ratio |');
console.log('|---|---:|---:|---:|---:|---:|---:|');
for (const row of rows) console.log(row);
