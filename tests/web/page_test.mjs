// The page in a real browser: Debian's chromium, headless, driven by playwright-core, against the
// built site served by serve.mjs (started here, stopped by its pid). The cases are made from the
// native build's sample image and demo patch, and the page's results are compared with the native
// vt2tool's.
//
// Headless chromium always aborts showSaveFilePicker, and nothing can answer its dialogue, so every
// case takes the page's other road: the same streaming writer (createWritable) over a file of the
// origin-private file system, then offered as a download. The profile is a persistent one, so that
// this file system lies on the disc rather than in memory.
//
// Environment: VT2_SITE (build/web/site), VT2_TOOL (vt2tool), VT2_SAMPLE_MAKER (vt2_make_sample_image),
// VT2_DEMO_MANIFEST (examples/demo/manifest.toml), VT2_WORK (a scratch folder), CHROMIUM.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { closeSync, createReadStream, mkdtempSync, openSync, readFileSync, readSync, rmSync,
  truncateSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { browserMemory } from './browser_memory.mjs';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (tests/web/run_browser_tests.sh sets it)`);
  return value;
};
const SITE = env('VT2_SITE');
const TOOL = env('VT2_TOOL');
const WORK = mkdtempSync(join(env('VT2_WORK'), 'page-'));
const SECTOR = 2048;
const DATA_BASE = 671693;
const ROOT_TABLE = 1840;

const tool = (...args) => execFileSync(TOOL, args, { encoding: 'utf8' });
const sparseCopy = (from, to) => execFileSync('cp', ['--sparse=always', from, to]);
const patchBytesAt = (path, offset, bytes) => {
  const fd = openSync(path, 'r+');
  writeSync(fd, Buffer.from(bytes), 0, bytes.length, offset);
  closeSync(fd);
};
const digest = (path) => new Promise((resolve, reject) => {
  const hash = createHash('sha256');
  createReadStream(path, { highWaterMark: 8 << 20 }).on('data', (chunk) => hash.update(chunk))
    .on('end', () => resolve(hash.digest('hex'))).on('error', reject);
});

// The cases, made once.
const files = {};
function makeCases() {
  files.sample = join(WORK, 'sample.iso');
  execFileSync(env('VT2_SAMPLE_MAKER'), [files.sample]);
  files.patch = join(WORK, 'demo.vt2p');
  tool('make', env('VT2_DEMO_MANIFEST'), '-o', files.patch, '--source', files.sample);
  files.expected = join(WORK, 'expected.iso');
  sparseCopy(files.sample, files.expected);
  tool('apply', files.patch, files.expected);

  files.notPatch = join(WORK, 'notes.txt');
  writeFileSync(files.notPatch, 'These are a player\'s notes, not a patch.\n');
  // The header's item-block offset, pushed past the file's end (scrambling is a XOR, so a flipped bit
  // of the scrambled file flips the same bit of the patch).
  files.damaged = join(WORK, 'damaged.vt2p');
  const damaged = readFileSync(files.patch);
  damaged[11] ^= 0x80;
  writeFileSync(files.damaged, damaged);

  // An image whose root table lacks the patch's first file: its id there is another.
  files.missing = join(WORK, 'missing.iso');
  sparseCopy(files.sample, files.missing);
  patchBytesAt(files.missing, ROOT_TABLE * SECTOR + 4, [0x99, 0x10, 0, 0]);
  // An image whose first file holds other bytes than the patch was made for (file 00001000, sector 16).
  files.differs = join(WORK, 'differs.iso');
  sparseCopy(files.sample, files.differs);
  patchBytesAt(files.differs, (DATA_BASE + 16) * SECTOR, [0x21]);
}

let server, origin, context, profile;

before(async () => {
  makeCases();
  server = spawn(process.execPath, [new URL('serve.mjs', import.meta.url).pathname, SITE, '0'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    server.stdout.once('data', (data) => resolve(String(data).trim()));
    server.once('exit', (code) => reject(new Error(`the server ended (${code})`)));
  });
  origin = `http://127.0.0.1:${port}/`;
  profile = mkdtempSync(join(WORK, 'profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox'],
    acceptDownloads: true,
  });
  await context.addInitScript(() => { delete window.showSaveFilePicker; });
});

after(async () => {
  if (context) await context.close();
  if (server) process.kill(server.pid);
  rmSync(WORK, { recursive: true, force: true });
});

async function openPage() {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(origin);
  await page.waitForSelector('#loading', { state: 'hidden' });
  return { page, errors };
}

const output = (page) => page.textContent('#output');
const idle = (page, timeout = 60000) =>
  page.waitForFunction(() => !document.getElementById('patch').disabled, null, { timeout });

async function pickPatch(page, path) {
  await page.setInputFiles('input#patch', path);
  await idle(page);
}

// Applies, and gives the download (or null when the run ended without one).
async function applyAndDownload(page, timeout = 120000) {
  let download = null;
  const seen = page.waitForEvent('download', { timeout }).then((d) => { download = d; }, () => {});
  await page.click('button#apply');
  await idle(page, timeout);
  // A download is offered before the run's last line; give a missing one a moment to show.
  await Promise.race([seen, new Promise((resolve) => setTimeout(resolve, 500))]);
  return download;
}

describe('the page', () => {
  it('shows the patch as the console does, and applies it to give the native result byte for byte', async () => {
    const { page, errors } = await openPage();
    await pickPatch(page, files.patch);
    const shown = await output(page);
    assert.match(shown, /^Vantarra II patcher \S+\nhttps?:\/\/\S+\n\nInfo from the patch:\nAuthor: The Caldrith Translation Team\nRevision: 3\n\nChangelog:\n \+ New title screen text\n/);
    assert.ok(shown.includes('\nOther info:\n  Apply to a clean image only.\nKeep a backup: the image is changed in place.\n\n'), shown);
    assert.equal(await page.isDisabled('button#apply'), true, 'no image yet');

    await page.setInputFiles('input#image', files.sample);
    const original = await digest(files.sample);
    const download = await applyAndDownload(page);
    assert.ok(download, 'a download is offered');
    assert.equal(download.suggestedFilename(), 'sample-patched.iso');
    assert.equal(await digest(await download.path()), await digest(files.expected));
    const text = await output(page);
    assert.ok(text.includes('Patching   3/  3\nGame patched without errors ;)\n\nThanks to:\n - Script: Mira\n - Testing: everyone on the forum\n'), text);
    assert.ok(text.endsWith('\nDone: the patched ISO is offered as the download sample-patched.iso. The original file sample.iso is not changed.\n'), text);
    assert.equal(await digest(files.sample), original);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('keeps an image dropped while the patch is still being shown', async () => {
    const { page } = await openPage();
    await page.setInputFiles('input#patch', files.patch);
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(4096)], 'dropped.iso'));
      document.getElementById('image-drop').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await idle(page);
    assert.equal(await page.isEnabled('button#apply'), true);
    assert.match(await page.textContent('#image-drop'), /dropped\.iso/);
    await page.close();
  });

  it('gives the console\'s refusals for what is no patch or a damaged one, and offers nothing', async () => {
    const { page } = await openPage();
    await page.setInputFiles('input#image', files.sample);
    for (const [path, line] of [
      [files.notPatch, 'notes.txt is an invalid patch of Vantarra II\n'],
      [files.damaged, 'damaged.vt2p is a damaged patch of Vantarra II (item block outside the file)\n'],
    ]) {
      await pickPatch(page, path);
      const text = await output(page);
      assert.ok(text.endsWith(line), text);
      assert.ok(!text.includes('Info from the patch'), text);
      assert.equal(await page.isDisabled('button#apply'), true);
      assert.equal(await page.isDisabled('button#check'), true);
    }
    await page.close();
  });

  it('stops on an image that lacks a file or holds another one, with the console\'s message, and writes nothing', async () => {
    const { page } = await openPage();
    await pickPatch(page, files.patch);
    for (const [image, line] of [
      [files.missing, 'Patching   1/  3Unable to find the file 00001000 in 0\n'],
      [files.differs, 'Patching   1/  3The file 00001000 of the ISO is not the one this patch was made for\n'],
    ]) {
      await page.setInputFiles('input#image', image);
      const download = await applyAndDownload(page);
      assert.equal(download, null, 'nothing is offered');
      assert.equal(await page.isHidden('#download-line'), true);
      const text = await output(page);
      const name = image.slice(WORK.length + 1);
      assert.ok(text.endsWith(`${line}\nThe run stopped: nothing was written, and the original file ${name} is not changed.\n`), text);
      assert.ok(!text.includes('Game patched'), text);
    }
    // The private file system is left empty.
    assert.deepEqual(await page.evaluate(async () => {
      const names = [];
      for await (const name of (await navigator.storage.getDirectory()).keys()) names.push(name);
      return names;
    }), []);
    await page.close();
  });

  it('checks an image without writing: the one the patch was made for, already patched, or which file differs', async () => {
    const { page } = await openPage();
    await pickPatch(page, files.patch);
    const cases = [
      [files.sample, ['Item 1 of 3, file 00001000: the one the patch was made for\n',
        '\nThis ISO is the one the patch was made for: every file would be written\n']],
      [files.expected, ['Item 2 of 3, file 00002002 of archive 00002000: already patched\n',
        '\nThis patch is already applied to the ISO: nothing would change\n']],
      [files.differs, ['The file 00001000 of the ISO is not the one this patch was made for\n\n' +
        'Item 1 of 3, file 00001000: not the one the patch was made for\n\n' +
        'The patch cannot be applied to this ISO: it would stop at item 1\n']],
    ];
    for (const [image, lines] of cases) {
      const before = await digest(image);
      await page.setInputFiles('input#image', image);
      await page.click('button#check');
      await idle(page);
      const text = (await output(page)).split('\nOther info:')[1].split('Nothing was written: a check only reads').at(-2);
      for (const line of lines) assert.ok(text.includes(line), text);
      assert.equal(await digest(image), before);
    }
    await page.close();
  });

  it('patches an image of more than 4 GiB, its pool past 4 GiB, to the same bytes as vt2tool apply --output', async () => {
    const large = join(WORK, 'large.iso');
    sparseCopy(files.sample, large);
    truncateSync(large, 5 * 1024 ** 3 + 12345 * SECTOR);
    // The pool (the root table's fifth entry) moved to 4.4 GB: the chapter that outgrows its sector
    // is written there, and the table's entries name sectors past 4 GiB.
    const poolSector = 1500000;
    patchBytesAt(large, ROOT_TABLE * SECTOR + 4 + 4 * 16 + 8,
      [poolSector & 0xff, (poolSector >> 8) & 0xff, (poolSector >> 16) & 0xff, poolSector >>> 24]);
    const native = join(WORK, 'large-native.iso');
    tool('apply', files.patch, large, '--output', native);

    const { page } = await openPage();
    await pickPatch(page, files.patch);
    await page.setInputFiles('input#image', large);
    const peak = watchMemory(profile);
    const download = await applyAndDownload(page, 600000);
    const peakBytes = peak.stop();
    assert.ok(download, 'a download is offered');
    assert.equal(download.suggestedFilename(), 'large-patched.iso');
    const path = await download.path();
    assert.equal(await digest(path), await digest(native));
    assert.ok((await output(page)).includes('Game patched without errors ;)\n'));
    const chapter = readFileSync(join(env('VT2_DEMO_MANIFEST'), '..', 'chapter1.txt'));
    const fd = openSync(native, 'r');
    const moved = Buffer.alloc(chapter.length);
    readSync(fd, moved, 0, chapter.length, (DATA_BASE + poolSector) * SECTOR);
    closeSync(fd);
    assert.deepEqual(moved, chapter, 'the chapter lies at the pool\'s start, past 4 GiB');
    console.log(`# the browser's peak memory while patching a ${(5 + 12345 * SECTOR / 1024 ** 3).toFixed(2)} GiB image: ${(peakBytes / 1048576).toFixed(0)} MiB (proportional set size, summed over its processes)`);
    await page.close();
    rmSync(path, { force: true });
  });
});

// The browser's peak memory (the proportional set sizes of its processes, summed, so that the
// program's own pages, which every process maps, count once), polled until stop() gives it.
function watchMemory(profileDir) {
  let peak = 0;
  const sample = () => { peak = Math.max(peak, browserMemory(profileDir).pss * 1024); };
  const timer = setInterval(sample, 200);
  sample();
  return { stop: () => { clearInterval(timer); sample(); return peak; } };
}
