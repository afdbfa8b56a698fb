// The page in a real browser: Debian's chromium, headless, driven by playwright-core, against the
// built site served by serve.mjs (started here, stopped by its pid). The cases are made from the
// native build's sample image and demo patch, and the page's results are compared with the native
// vt2tool's.
//
// Headless chromium always aborts showSaveFilePicker, and nothing can answer its dialogue, so the
// cases take the page's other road: the same streaming writer (createWritable) over a file of the
// origin-private file system, then offered as a download; the save dialogue's road is taken with
// stand-ins for the picker. The profile is a persistent one, so that this file system lies on the
// disc rather than in memory, and the page's service worker stays between its tabs.
//
// Environment: VT2_SITE (build/web/site), VT2_TOOL (vt2tool), VT2_SAMPLE_MAKER (vt2_make_sample_image),
// VT2_RUN_CASE (vt2_make_run_case), VT2_DEMO_MANIFEST (examples/demo/manifest.toml), VT2_WORK (a
// scratch folder), CHROMIUM.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { closeSync, createReadStream, mkdirSync, mkdtempSync, openSync, readFileSync, readSync, rmSync, statSync,
  truncateSync, utimesSync, writeFileSync, writeSync } from 'node:fs';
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
// The smallest file whose root table reads (an empty one): a disc image to the page's sorting.
const EMPTY_TABLE_IMAGE = ROOT_TABLE * SECTOR + 4;
// The page's folder in the origin-private file system, the only one it touches.
const HOME = 'vt2patch-copies';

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
  // of the scrambled file flips the same bit of the patch), in the patch without its 16-byte seal
  // (the key stays aligned with the end), as a patch made before the seal is checked.
  files.damaged = join(WORK, 'damaged.vt2p');
  const damaged = readFileSync(files.patch).subarray(0, -16);
  damaged[11] ^= 0x80;
  writeFileSync(files.damaged, damaged);
  // One bit of the sealed patch's last data byte, which only its seal tells.
  files.changed = join(WORK, 'changed.vt2p');
  const changed = readFileSync(files.patch);
  changed[changed.length - 17] ^= 0x01;
  writeFileSync(files.changed, changed);

  // An image whose root table lacks the patch's first file: its id there is another.
  files.missing = join(WORK, 'missing.iso');
  sparseCopy(files.sample, files.missing);
  patchBytesAt(files.missing, ROOT_TABLE * SECTOR + 4, [0x99, 0x10, 0, 0]);
  // An image whose first file holds other bytes than the patch was made for (file 00001000, sector 16).
  files.differs = join(WORK, 'differs.iso');
  sparseCopy(files.sample, files.differs);
  patchBytesAt(files.differs, (DATA_BASE + 16) * SECTOR, [0x21]);

  // Patches for a stack, all made with identities: a.vt2p (the title) and b.vt2p (the prologue, in
  // the archive) from the sample; c.vt2p, the title again, made for the image a.vt2p leaves; d.vt2p,
  // the title too, from the sample, which cannot go with a.vt2p.
  const stackPatch = (name, item, source) => {
    writeFileSync(join(WORK, `${name}.txt`), `The text of patch ${name}\n`);
    writeFileSync(join(WORK, `${name}.toml`), `author = "${name}"\nrevision = 1\ncredits = ["Team ${name}"]\n` +
      `[[items]]\n${item}\ndata = "${name}.txt"\n`);
    files[name] = join(WORK, `${name}.vt2p`);
    tool('make', join(WORK, `${name}.toml`), '-o', files[name], '--source', source);
  };
  stackPatch('a', 'file = "0x00001000"', files.sample);
  stackPatch('b', 'file = "0x00002001"\narchive = "0x00002000"', files.sample);
  stackPatch('d', 'file = "0x00001000"', files.sample);
  files.withA = join(WORK, 'with-a.iso');
  sparseCopy(files.sample, files.withA);
  tool('apply', files.a, files.withA);
  stackPatch('c', 'file = "0x00001000"', files.withA);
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

// A new tab on the page; `before` runs in it before the page's script (a stand-in for a browser's
// call), `viewport` sizes its window.
async function openPage({ before = null, arg = null, viewport = null, within = context } = {}) {
  const page = await within.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  if (viewport) await page.setViewportSize(viewport);
  if (before) await page.addInitScript(before, arg);
  await page.goto(origin);
  await page.waitForSelector('#loading', { state: 'hidden' });
  return { page, errors };
}

// Every name in the origin-private file system, folders and what they hold, as paths.
const storedNames = (page) => page.evaluate(async () => {
  const names = [];
  const walk = async (folder, prefix) => {
    for await (const [name, entry] of folder.entries()) {
      names.push(prefix + name);
      if (entry.kind === 'directory') await walk(entry, `${prefix}${name}/`);
    }
  };
  await walk(await navigator.storage.getDirectory(), '');
  return names.sort();
});
// What the page keeps: the paths in its own folder.
const copies = async (page) =>
  (await storedNames(page)).filter((name) => name.startsWith(`${HOME}/`)).map((name) => name.slice(HOME.length + 1));
// Polls until `probe` (given the page) is true; page.waitForFunction would take the promise of an
// async predicate for a true value and return at once.
async function waitUntil(page, probe, what, timeout = 60000) {
  for (const end = Date.now() + timeout; !(await probe(page));) {
    if (Date.now() > end) throw new Error(`waited ${timeout} ms for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}
// Waits until none of `names` is in the page's folder (null: until it holds nothing).
const waitStoredGone = (page, names = null) => waitUntil(page, async () => {
  const now = await copies(page);
  return names === null ? now.length === 0 : names.every((name) => !now.includes(name));
}, `${names || 'every copy'} to be removed`);
// A tab of the origin that runs none of the page's script (its readme): what it sees in the storage
// is what the page left, with no load of the page removing anything first.
async function openBystander() {
  const page = await context.newPage();
  await page.goto(new URL('README.txt', origin).href);
  return page;
}

// Files dropped on the element matched by `selector`, made in the page from their bytes (or zeros,
// `size` of them).
const dropFiles = (page, selector, list) => page.evaluate(([target, items]) => {
  const data = new DataTransfer();
  for (const { name, bytes, size } of items) data.items.add(new File([bytes ? new Uint8Array(bytes) : new Uint8Array(size)], name));
  const event = new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true });
  return !document.querySelector(target).dispatchEvent(event);
}, [selector, list]);
const fileBytes = (path) => Array.from(readFileSync(path));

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
    assert.ok(shown.endsWith('\nOther info:\n  Apply to a clean image only.\nKeep a backup: the image is changed in place.\n\n' +
      'On this page the image is not changed in place, whatever the patch\'s notes say: the patched ISO is written as a new file.\n'), shown);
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
    await page.evaluate((size) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(size)], 'dropped.iso'));
      document.getElementById('image-drop').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, EMPTY_TABLE_IMAGE);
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
      [files.changed, 'changed.vt2p is a damaged patch of Vantarra II (its seal does not match its bytes)\n'],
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

  it('stops on an image that lacks a file or holds another one, and says an image already patched, with the console\'s texts, and writes nothing', async () => {
    const { page } = await openPage();
    await pickPatch(page, files.patch);
    const credits = '\nThanks to:\n - Script: Mira\n - Testing: everyone on the forum\n';
    for (const [image, end, result] of [
      [files.missing, 'Patching   1/  3\nUnable to find the file 00001000 in 0\n\nThe run stopped: nothing was written, and the ' +
        'original file missing.iso is not changed.\n', 'Unable to find the file 00001000 in 0. The run stopped: nothing was ' +
        'written, and the original file missing.iso is not changed.'],
      [files.differs, 'Patching   1/  3\nThe file 00001000 of the ISO is not the one this patch was made for\n\nThe run ' +
        'stopped: nothing was written, and the original file differs.iso is not changed.\n', 'The file 00001000 of the ISO ' +
        'is not the one this patch was made for. The run stopped: nothing was written, and the original file differs.iso ' +
        'is not changed.'],
      [files.expected, `Patching   3/  3\nThis patch is already applied to the ISO: nothing was changed\n${credits}\nDone: the ` +
        'patch is already applied to expected.iso, so nothing was written, and the file is not changed.\n', 'Done: the ' +
        'patch is already applied to expected.iso, so nothing was written, and the file is not changed.'],
    ]) {
      await page.setInputFiles('input#image', image);
      await idle(page);
      const download = await applyAndDownload(page);
      assert.equal(download, null, 'nothing is offered');
      assert.equal(await page.isHidden('#download-line'), true);
      const text = await output(page);
      assert.ok(text.endsWith(end), text);
      assert.ok(!text.includes('Game patched'), text);
      assert.equal(await page.textContent('#result'), result);
    }
    assert.deepEqual(await copies(page), []);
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

describe('the page with many items', () => {
  it('checks and applies a patch of 10,000 items, one line element each, to give the native result byte for byte', async () => {
    const dir = mkdtempSync(join(WORK, 'many-'));
    execFileSync(env('VT2_RUN_CASE'), ['many', dir]);
    const image = join(dir, 'image.iso'), patch = join(dir, 'patch.vt2p'), native = join(dir, 'native.iso');
    tool('apply', patch, image, '--output', native);
    const { page, errors } = await openPage();
    await pickPatch(page, patch);
    await page.setInputFiles('input#image', image);
    await page.click('button#check', { timeout: 300000 });
    await idle(page, 300000);
    const text = await page.textContent('#run-text');
    const items = text.split('\n').filter((line) => /^Item \d+ of \d+, file [0-9A-F]{8}: the one the patch was made for$/.test(line));
    assert.equal(items.length, 10000);
    assert.ok(text.endsWith('\nThis ISO is the one the patch was made for: every file would be written\n\nNothing was written: a check only reads image.iso.\n'), text.slice(-300));
    assert.equal(await page.$$eval('#run-text > span', (lines) => lines.length), text.split('\n').length);
    // The live region holds the result alone, never the report.
    assert.equal(await page.textContent('#result'),
      'This ISO is the one the patch was made for: every file would be written. Nothing was written: a check only reads image.iso.');
    const download = await applyAndDownload(page, 600000);
    assert.ok(download, 'a download is offered');
    const path = await download.path();
    assert.equal(await digest(path), await digest(native));
    const applied = await page.textContent('#run-text');
    assert.ok(applied.includes('Patching 10000/10000\nGame patched without errors ;)\n'), applied.slice(-500));
    assert.ok(!applied.includes('Item 1 of'), 'a new run starts a new output');
    assert.equal(await page.isHidden('#copy'), true, 'the progress line is gone at the end');
    assert.deepEqual(errors, []);
    await page.click('#remove-copy');
    await waitStoredGone(page);
    await page.close();
    rmSync(dir, { recursive: true, force: true });
    rmSync(path, { force: true });
  });
});

describe('the page\'s texts', () => {
  it('says each stop and each state as the page counts, a file that is no disc image as such, and a mere pick writes nothing', async () => {
    const { page } = await openPage();
    await pickPatch(page, files.patch);
    assert.equal(await page.textContent('#patch-drop .chosen'),
      `demo.vt2p, ${(readFileSync(files.patch).length / 1024).toFixed(1)} KiB`);
    assert.equal(await page.$eval('input#patch', (input) => input.files[0].name), 'demo.vt2p');
    for (const [image, line, result, applies] of [
      [files.missing, 'Unable to find the file 00001000 in 0\n\nItem 1 of 3, file 00001000: not in the ISO\n\n' +
        'The patch cannot be applied to this ISO: it would stop at item 1\n',
      'The patch cannot be applied to this ISO: it would stop at item 1', true],
      [files.notPatch, 'notes.txt is not a disc image of Vantarra II: its file table cannot be read\n',
        'notes.txt is not a disc image of Vantarra II: its file table cannot be read', false],
    ]) {
      await page.setInputFiles('input#image', image);
      await idle(page);
      const text = await page.textContent('#run-text');
      assert.ok(text.endsWith(line), text);
      assert.ok(!text.includes('would stop at item 0'), text);
      assert.ok(!text.includes('Unable to read the file table'), text);
      assert.ok(!text.includes('Nothing was written'), 'a pick writes nothing, and says nothing of it');
      assert.equal(await page.textContent('#result'), result);
      assert.equal(await page.isEnabled('button#apply'), applies);
    }
    await page.click('button#check');
    await idle(page);
    assert.equal(await page.textContent('#result'), 'notes.txt is not a disc image of Vantarra II: its file table ' +
      'cannot be read. Nothing was written: a check only reads notes.txt.');
    assert.equal(await page.isDisabled('button#apply'), true);
    await page.close();
  });

  it('gives sizes in bytes, KiB, MiB and GiB, and names the patched copy after the image', async () => {
    const { page } = await openPage();
    const cases = [
      [0, '0 bytes'], [1, '1 byte'], [41, '41 bytes'], [1023, '1023 bytes'], [1024, '1.0 KiB'], [1536, '1.5 KiB'],
      [1048576, '1.0 MiB'], [1468006400, '1400 MiB'], [10 * 1024 ** 3, '10.0 GiB'],
    ];
    const names = [['game.iso', 'game-patched.iso'], ['game', 'game-patched'], ['.iso', '.iso-patched'],
      ['my.game.bin', 'my.game-patched.bin']];
    const seen = await page.evaluate(async ([sizes, isos]) => {
      const { sizeText, patchedName } = await import('./vt2patch-texts.js');
      return [sizes.map(([bytes]) => sizeText(bytes)), isos.map(([name]) => patchedName(name))];
    }, [cases, names]);
    assert.deepEqual(seen, [cases.map(([, text]) => text), names.map(([, name]) => name)]);
    await pickPatch(page, files.notPatch);
    assert.equal(await page.textContent('#patch-drop .chosen'), `notes.txt, ${statSync(files.notPatch).size} bytes`);
    await page.close();
  });

  it('says a file that can no longer be read plainly, from Apply and Check only, offers no Apply, and reads it again once picked again', async () => {
    const image = join(WORK, 'changing.iso');
    sparseCopy(files.sample, image);
    const { page } = await openPage();
    await pickPatch(page, files.patch);
    await page.setInputFiles('input#image', image);
    await idle(page);
    assert.equal(await page.isEnabled('button#apply'), true);
    // The file changed on the disc since it was picked: the browser no longer reads it.
    utimesSync(image, new Date(), new Date(Date.now() + 60000));
    const said = 'The file changing.iso can no longer be read (it was changed or moved since it was picked): pick it again.';
    for (const button of ['button#apply', 'button#check']) {
      await page.click(button);
      await idle(page);
      assert.equal(await page.textContent('#result'), said, button);
      assert.equal(await page.isDisabled('button#apply'), true, button);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'result');
    }
    assert.equal(await page.$eval('input#image', (input) => input.files.length), 0, 'the control is emptied');
    await page.setInputFiles('input#image', image);
    await idle(page);
    assert.equal(await page.textContent('#result'), 'This ISO is the one the patch was made for: every file would be written');
    assert.equal(await page.isEnabled('button#apply'), true);
    await page.close();
    rmSync(image, { force: true });
  });
});

// Stand-ins for showSaveFilePicker: the image's own file, or a new file of the private file system
// (made empty, as the dialogue makes a file for a new name).
const savePickers = {
  itself: () => {
    window.showSaveFilePicker = async () => {
      const image = document.getElementById('image').files[0];
      window.pickedAfter = document.getElementById('result').textContent;
      return { name: image.name, getFile: async () => image,
        createWritable: async () => { window.wroteOverImage = true; throw new Error('written over the image'); } };
    };
  },
  new: () => {
    window.showSaveFilePicker = async () => {
      window.pickedAfter = document.getElementById('result').textContent;
      return (await navigator.storage.getDirectory()).getFileHandle('chosen.iso', { create: true });
    };
  },
};

describe('the page\'s storage', () => {
  it('keeps the stored copy only until it is removed, and says how much it takes and when it goes', async () => {
    const { page } = await openPage();
    await pickPatch(page, files.patch);
    await page.setInputFiles('input#image', files.sample);
    const download = await applyAndDownload(page);
    assert.ok(download);
    await download.path();
    assert.match(await page.textContent('#stored-note'), new RegExp('^The browser\'s storage holds this copy \\(1400 MiB; ' +
      'the page uses \\d+ MiB there\\) until you remove it, start another run or leave the page \\(a copy that a closed ' +
      'browser left is removed at the page\'s next visit\\)\\. Remove it, or leave the page, only once the download is complete\\.$'));
    assert.equal((await copies(page)).filter((name) => name.endsWith('/sample-patched.iso')).length, 1);
    await page.click('#remove-copy');
    await waitStoredGone(page);
    assert.equal(await page.isHidden('#download-line'), true);
    await page.close();
  });

  it('removes at load what an earlier visit or a killed copy left, and never another tab\'s copy', async () => {
    const { page: first } = await openPage();
    await pickPatch(first, files.patch);
    await first.setInputFiles('input#image', files.sample);
    assert.ok(await applyAndDownload(first));
    const [held] = await copies(first);
    // What a killed copy leaves: a folder with a part-written side file.
    await first.evaluate(async (home) => {
      const root = await (await navigator.storage.getDirectory()).getDirectoryHandle(home);
      const folder = await root.getDirectoryHandle('copy-killed', { create: true });
      const side = await (await folder.getFileHandle('game-patched.iso.crswap', { create: true })).createWritable();
      await side.write(new Uint8Array(1 << 20));
      await side.close();
    }, HOME);
    const { page: second } = await openPage();
    await waitStoredGone(second, ['copy-killed']);
    assert.ok((await copies(second)).includes(held), 'the first tab\'s copy is left alone');
    await first.click('#remove-copy');
    await waitStoredGone(second);
    await first.close();
    await second.close();
  });

  it('removes what it made when the page is left: a stored copy whose download is under way, and a copy being written on either road', async () => {
    for (const [road, picker, midway] of [
      ['download, handed over', null, false],
      ['download, midway', null, true],
      ['save dialogue, midway', savePickers.new, true],
    ]) {
      const { page } = await openPage({ before: picker });
      await pickPatch(page, files.patch);
      await page.setInputFiles('input#image', files.sample);
      let download = null;
      if (midway) {
        await page.click('button#apply');
        await page.waitForFunction(() => document.getElementById('progress').value > 0, null, { timeout: 120000 });
      } else {
        download = await applyAndDownload(page);
        assert.ok(download, road);
      }
      await page.close();
      // Seen from a tab that does not load the page, which would remove an earlier visit's copy.
      const bystander = await openBystander();
      await waitUntil(bystander, async (tab) =>
        (await storedNames(tab)).every((name) => name !== 'chosen.iso' && !name.startsWith(`${HOME}/`)), road, 10000);
      if (download) assert.equal(await digest(await download.path()), await digest(files.expected), 'the download ends whole');
      await bystander.close();
    }
  });

  it('touches nothing of the origin\'s storage but its own folder: another app\'s files survive loads, runs and removals', async () => {
    const bystander = await openBystander();
    // Another app's files and folders, one named as the page names its copies, and a killed copy of the
    // page's own, whose removal shows that a load has done its work.
    const others = [['notes-app.sqlite', 'SQLite format 3'], ['photo-editor-projects/trip/cover.png', 'a picture'],
      ['photo-editor-projects/empty', ''], ['copy-lo2x4-abcdefgh/game-patched.iso', 'another tool\'s copy']];
    const leaveKilled = (name) => bystander.evaluate(async ([home, folder]) => {
      const root = await (await navigator.storage.getDirectory()).getDirectoryHandle(home, { create: true });
      await (await root.getDirectoryHandle(folder, { create: true })).getFileHandle('game-patched.iso.crswap', { create: true });
    }, [HOME, name]);
    await bystander.evaluate(async (files) => {
      for (const [path, text] of files) {
        let folder = await navigator.storage.getDirectory();
        const parts = path.split('/');
        for (const part of parts.slice(0, -1)) folder = await folder.getDirectoryHandle(part, { create: true });
        const writer = await (await folder.getFileHandle(parts.at(-1), { create: true })).createWritable();
        await writer.write(text);
        await writer.close();
      }
    }, others);
    const othersNow = (tab) => tab.evaluate(async ([files, home]) => {
      const read = async (path) => {
        let folder = await navigator.storage.getDirectory();
        const parts = path.split('/');
        for (const part of parts.slice(0, -1)) folder = await folder.getDirectoryHandle(part);
        return [path, await (await (await folder.getFileHandle(parts.at(-1))).getFile()).text()];
      };
      const found = [];
      for (const [path] of files) found.push(await read(path).catch((error) => [path, error.name]));
      const top = [];
      for await (const name of (await navigator.storage.getDirectory()).keys()) if (name !== home) top.push(name);
      return [found, top.sort()];
    }, [others, HOME]);
    const before = await othersNow(bystander);
    assert.deepEqual(before[0], others);

    await leaveKilled('copy-killed');
    const { page } = await openPage();
    await waitStoredGone(page, ['copy-killed']);
    assert.deepEqual(await othersNow(page), before, 'after a load');
    await pickPatch(page, files.patch);
    await page.setInputFiles('input#image', files.sample);
    const download = await applyAndDownload(page);
    assert.ok(download);
    await download.path();
    assert.deepEqual(await othersNow(page), before, 'after a run');
    await page.click('#remove-copy');
    await waitStoredGone(page);
    assert.deepEqual(await othersNow(page), before, 'after a removal');
    await leaveKilled('copy-killed-again');
    await page.reload();
    await page.waitForSelector('#loading', { state: 'hidden' });
    await waitStoredGone(page, ['copy-killed-again']);
    assert.deepEqual(await othersNow(page), before, 'after a reload');
    await page.close();
    assert.deepEqual(await othersNow(bystander), before, 'once the page is left');
    await bystander.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      for (const name of ['notes-app.sqlite', 'photo-editor-projects', 'copy-lo2x4-abcdefgh']) await root.removeEntry(name, { recursive: true });
    });
    await bystander.close();
  });

  it('refuses a copy the storage has no room for, in the player\'s words, before writing anything', async () => {
    const { page } = await openPage({
      before: () => { navigator.storage.estimate = async () => ({ usage: 0, quota: 1024 * 1048576 }); },
    });
    await pickPatch(page, files.patch);
    await page.setInputFiles('input#image', files.sample);
    const download = await applyAndDownload(page);
    assert.equal(download, null);
    assert.equal(await page.textContent('#result'), 'There is not room enough for the patched ISO: the browser\'s ' +
      'storage has 1024 MiB free for this page, and the copy needs 1400 MiB. Nothing was written, and the original ' +
      'file sample.iso is not changed.');
    assert.deepEqual(await copies(page), []);
    await page.close();
  });

  it('while a copy is written: keeps the screen awake, asked again when the page is seen again; declines a drop in words; and Cancel leaves nothing', async () => {
    const { page } = await openPage({
      before: () => {
        // A wake lock that counts its requests, and a page that can be hidden and shown again.
        let visibility = 'visible';
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
        window.showAs = (state) => {
          visibility = state;
          document.dispatchEvent(new Event('visibilitychange'));
        };
        window.wakeRequests = 0;
        Object.defineProperty(navigator, 'wakeLock', { configurable: true,
          value: { request: async () => { window.wakeRequests += 1; return { release: async () => {} }; } } });
      },
    });
    await pickPatch(page, files.patch);
    await page.setInputFiles('input#image', files.sample);
    await page.click('button#apply');
    await page.waitForFunction(() => document.getElementById('progress').value > 0, null, { timeout: 120000 });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cancel');
    assert.equal(await page.evaluate(() => window.wakeRequests), 1);
    await page.evaluate(() => window.showAs('hidden'));
    assert.equal(await page.evaluate(() => window.wakeRequests), 1, 'none while hidden');
    await page.evaluate(() => window.showAs('visible'));
    assert.equal(await page.evaluate(() => window.wakeRequests), 2, 'asked again once seen again');
    assert.equal(await dropFiles(page, 'h1', [{ name: 'other.iso', size: EMPTY_TABLE_IMAGE }]), true);
    assert.equal(await page.textContent('#drop-note'),
      'The files dropped were not taken while a run goes on: drop them again once it has ended.');
    await page.click('#cancel');
    await idle(page, 120000);
    assert.ok((await output(page)).endsWith('\nThe copy was cancelled: nothing was written, and the original file sample.iso is not changed.\n'));
    assert.match(await page.textContent('#image-drop'), /sample\.iso/);
    assert.equal(await page.isHidden('#download-line'), true);
    assert.deepEqual(await copies(page), []);
    await page.close();
  });
});

describe('the page\'s save dialogue', () => {
  for (const [picker, result] of [
    ['itself', 'The file chosen for the patched ISO is the original file sample.iso itself: the page does not write ' +
      'over it. Nothing was written; choose another name.'],
    ['new', 'Done: the patched ISO is saved as chosen.iso. The original file sample.iso is not changed.'],
  ]) {
    it(`asks for the file once the image is planned, and says what it did (${picker})`, async () => {
      const { page } = await openPage({ before: savePickers[picker] });
      await pickPatch(page, files.patch);
      await page.setInputFiles('input#image', files.sample);
      await page.click('button#apply');
      await idle(page, 120000);
      assert.match(await page.evaluate(() => window.pickedAfter), /every file would be written/);
      assert.equal(await page.evaluate(() => window.wroteOverImage || false), false);
      assert.equal(await page.textContent('#result'), result);
      if (picker === 'new') {
        assert.equal(await page.evaluate(async () =>
          (await (await (await navigator.storage.getDirectory()).getFileHandle('chosen.iso')).getFile()).size),
        (await import('node:fs')).statSync(files.expected).size);
        await page.evaluate(async () => (await navigator.storage.getDirectory()).removeEntry('chosen.iso'));
      }
      await page.close();
    });
  }
});

describe('the page\'s stacks', () => {
  it('applies several patches picked at once in the order the run works out, into one copy, byte for byte as vt2tool\'s', async () => {
    // The patches as picked, the image, the order the run uses, and the patches it finds applied.
    for (const [names, image, order, applied] of [
      [['a', 'b'], files.sample, ['a', 'b'], []],
      [['b', 'a'], files.sample, ['b', 'a'], []],
      [['c', 'b', 'a'], files.sample, ['b', 'a', 'c'], []],
      [['b', 'a'], files.withA, ['b', 'a'], ['a']],
    ]) {
      const what = `${names} on ${image}`;
      const native = join(WORK, 'stack-native.iso');
      rmSync(native, { force: true });
      tool('apply', ...names.map((name) => files[name]), image, '--output', native);
      const { page, errors } = await openPage();
      await page.setInputFiles('input#patch', names.map((name) => files[name]));
      await idle(page);
      const shown = await page.textContent('#patch-text');
      names.forEach((name, k) => assert.ok(shown.includes(`\nPatch ${k + 1} of ${names.length}: ${name}.vt2p\nInfo from the patch:\nAuthor: ${name}\n`), `${what}: ${shown}`));
      assert.ok(shown.endsWith('the patched ISO, with every patch applied, is written as one new file.\n'), shown);
      await page.setInputFiles('input#image', image);
      await idle(page);
      const orderText = `\nThe patches are applied in this order:\n${order.map((name, k) => ` ${k + 1}. ${name}.vt2p\n`).join('')}`;
      const checked = await page.textContent('#run-text');
      assert.ok(checked.startsWith(orderText), `${what}: the check shows the order: ${checked}`);
      const items = order.map((name) => `\n${name}.vt2p:\nItem 1 of 1, file ${name === 'b' ? '00002001 of archive 00002000'
        : '00001000'}: ${applied.includes(name) ? 'already patched' : 'the one the patch was made for'}\n`).join('');
      const named = applied.map((name) => `${name}.vt2p was applied to the ISO already\n`).join('');
      assert.ok(checked.endsWith(`${items}${named ? `\n${named}` : ''}\nThis ISO is the one the patches were made for: every ` +
        'file would be written\n'), `${what}: ${checked}`);
      const download = await applyAndDownload(page);
      assert.ok(download, `${what}: a download is offered`);
      assert.equal(await digest(await download.path()), await digest(native), what);
      const text = await page.textContent('#run-text');
      assert.ok(text.startsWith(orderText), text);
      for (const name of applied) assert.ok(text.includes(`\n${name}.vt2p was applied to the ISO already\n`), text);
      assert.ok(text.includes(`Game patched without errors ;)\n\nThanks to:\n${order.map((name) => ` - Team ${name}\n`).join('')}`), text);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  it('takes every patch dropped, in the order dropped, with the image', async () => {
    const { page } = await openPage();
    const image = { name: 'dropped.iso', size: EMPTY_TABLE_IMAGE };
    await dropFiles(page, 'h1', [{ name: 'b.vt2p', bytes: fileBytes(files.b) }, image, { name: 'a.vt2p', bytes: fileBytes(files.a) }]);
    await page.waitForFunction(() => !document.getElementById('image').disabled);
    await idle(page);
    assert.deepEqual(await page.$eval('input#patch', (element) => Array.from(element.files, (file) => file.name)), ['b.vt2p', 'a.vt2p']);
    assert.equal(await page.$eval('input#image', (element) => element.files[0].name), 'dropped.iso');
    assert.equal(await page.textContent('#drop-note'), '');
    const shown = await page.textContent('#patch-text');
    assert.ok(shown.includes('\nPatch 1 of 2: b.vt2p\n') && shown.includes('\nPatch 2 of 2: a.vt2p\n'), shown);
    assert.ok((await page.textContent('#patch-drop'))
      .endsWith(`b.vt2p, ${statSync(files.b).size} bytes; a.vt2p, ${statSync(files.a).size} bytes`));
    await page.close();
  });

  it('checks a stack up to the patch that stops, and names it', async () => {
    const { page } = await openPage();
    await page.setInputFiles('input#patch', [files.b, files.a]);
    await page.setInputFiles('input#image', files.differs);
    await idle(page);
    const text = await page.textContent('#run-text');
    assert.ok(text.endsWith('\nb.vt2p:\nItem 1 of 1, file 00002001 of archive 00002000: the one the patch was made for\n' +
      '\na.vt2p:\nItem 1 of 1, file 00001000: not the one the patch was made for\n' +
      '\nThe patches cannot be applied to this ISO: a.vt2p would stop at item 1\n'), text);
    await page.close();
  });

  it('says the conflict of two patches that change one file as the console does, offers no Apply and writes nothing', async () => {
    const { page } = await openPage();
    const conflict = 'The patches a.vt2p and d.vt2p both change the file 00001000: d.vt2p was not made for the image a.vt2p leaves';
    await page.setInputFiles('input#patch', [files.a, files.d]);
    await page.setInputFiles('input#image', files.sample);
    await idle(page);
    assert.equal(await page.textContent('#result'), conflict);
    assert.equal(await page.isDisabled('button#apply'), true);
    await page.click('button#check');
    await idle(page);
    const text = await page.textContent('#run-text');
    assert.ok(text.startsWith(`${conflict}\n`) && !text.includes('applied in this order'), text);
    assert.equal(await page.textContent('#result'), `${conflict}. Nothing was written: a check only reads sample.iso.`);
    assert.equal(await page.isDisabled('button#apply'), true);
    assert.deepEqual(await copies(page), []);
    await page.close();
  });
});

// The patch maker's texts as an author fills them in, and as vt2tool diff takes them: the textareas'
// blank lines are left out, every other line kept as typed.
const MAKE_TEXTS = {
  author: 'Équipe Caldrith', revision: '3', changelog: 'New title screen text\n\n  Prologue, longer\n', credits: 'Script: Mira\n \nTesting: everyone',
  lines: { changelog: ['New title screen text', '  Prologue, longer'], credits: ['Script: Mira', 'Testing: everyone'] },
};
// vt2tool diff on files of WORK, named as the page names them; gives its status and texts.
const nativeDiff = (original, modified, output) => spawnSync(TOOL, ['diff', original, modified, '-o', output,
  '--author', MAKE_TEXTS.author, '--revision', MAKE_TEXTS.revision,
  ...MAKE_TEXTS.lines.changelog.flatMap((line) => ['--changelog', line]),
  ...MAKE_TEXTS.lines.credits.flatMap((line) => ['--credit', line])], { cwd: WORK, encoding: 'utf8' });
// A stand-in for the save dialogue: a new file of the origin-private file system, made.vt2p.
const makePicker = () => {
  window.showSaveFilePicker = async ({ suggestedName }) => {
    window.suggested = suggestedName;
    return (await navigator.storage.getDirectory()).getFileHandle('made.vt2p', { create: true });
  };
};
// The bytes of made.vt2p, or null when there is none.
const madeFile = (page) => page.evaluate(async () => {
  try {
    const file = await (await (await navigator.storage.getDirectory()).getFileHandle('made.vt2p')).getFile();
    return Array.from(new Uint8Array(await file.arrayBuffer()));
  } catch (error) {
    return null;
  }
});

async function fillMaker(page, original, modified, texts = MAKE_TEXTS) {
  await page.setInputFiles('input#make-original', original);
  await page.setInputFiles('input#make-modified', modified);
  for (const name of ['author', 'revision', 'changelog', 'credits']) await page.fill(`#make-${name}`, texts[name]);
}
// Presses Make the patch and waits for its end; gives the download (or null when none was offered).
async function makeAndDownload(page) {
  let download = null;
  const seen = page.waitForEvent('download', { timeout: 60000 }).then((d) => { download = d; }, () => {});
  await page.click('button#make-button');
  await page.waitForFunction(() => !document.getElementById('make-author').disabled, null, { timeout: 60000 });
  await Promise.race([seen, new Promise((resolve) => setTimeout(resolve, 500))]);
  return download;
}

describe('the page\'s patch maker', () => {
  it('makes the patch that vt2tool diff makes from the same images and texts, byte for byte, on either road, and waits for an author and a revision', async () => {
    // The modified image under the original's name, in a folder of its own, on the save dialogue's road.
    mkdirSync(join(WORK, 'rebuilt'), { recursive: true });
    sparseCopy(files.expected, join(WORK, 'rebuilt', 'sample.iso'));
    for (const [road, before, modified, name] of [
      ['download', null, 'expected.iso', 'expected.vt2p'],
      ['save dialogue', makePicker, 'rebuilt/sample.iso', 'made.vt2p'],
    ]) {
      const native = nativeDiff('sample.iso', modified, 'native.vt2p');
      assert.equal(native.status, 0, native.stderr);
      const { page, errors } = await openPage({ before });
      await fillMaker(page, files.sample, join(WORK, modified), { ...MAKE_TEXTS, author: '', revision: '3.5' });
      assert.equal(await page.isDisabled('button#make-button'), true, road);
      assert.equal(await page.textContent('#make-needs'), 'The patch needs an author and a revision (a whole number).');
      await page.fill('#make-author', MAKE_TEXTS.author);
      await page.fill('#make-revision', MAKE_TEXTS.revision);
      assert.equal(await page.textContent('#make-needs'), '');
      const download = await makeAndDownload(page);
      const bytes = download ? readFileSync(await download.path()) : Buffer.from(await madeFile(page) || []);
      assert.equal(download === null, road !== 'download', road);
      if (download) assert.equal(download.suggestedFilename(), 'expected.vt2p');
      else assert.equal(await page.evaluate(() => window.suggested), 'sample.vt2p');
      assert.deepEqual(bytes, readFileSync(join(WORK, 'native.vt2p')), road);
      const summary = native.stdout.trim().replace('native.vt2p', name);
      assert.equal(await page.textContent('#make-result'),
        road === 'download' ? `${summary}. The patch is offered as a download.` : summary);
      assert.match(summary, /: 2 files changed \(1 of them moved\), 1 linked; \d+ bytes$/);
      assert.equal(await page.textContent('#run-text'), '', 'the patcher above says nothing');
      assert.deepEqual(errors, []);
      if (!download) await page.evaluate(async () => (await navigator.storage.getDirectory()).removeEntry('made.vt2p'));
      await page.close();
      rmSync(join(WORK, 'native.vt2p'));
    }
  });

  it('shows vt2tool diff\'s refusal and saves nothing, on either road: the same files, a file in one image only, no disc image', async () => {
    sparseCopy(files.sample, join(WORK, 'same.iso'));
    for (const before of [null, makePicker]) {
      const { page } = await openPage({ before });
      for (const [original, modified] of [['sample.iso', 'same.iso'], ['sample.iso', 'missing.iso'], ['notes.txt', 'sample.iso']]) {
        const what = `${original} into ${modified}${before ? ', save dialogue' : ''}`;
        const native = nativeDiff(original, modified, 'refused.vt2p');
        assert.equal(native.status, 1, what);
        await fillMaker(page, join(WORK, original), join(WORK, modified));
        assert.equal(await makeAndDownload(page), null, what);
        assert.equal(await page.textContent('#make-result'), native.stderr.trimEnd(), what);
        assert.equal(await madeFile(page), null, `${what}: the dialogue's empty file is removed`);
      }
      assert.match(await page.textContent('#make-result'), /^notes\.txt is not a disc image of the game: .* No patch written\.$/);
      await page.close();
    }
  });

  it('says an image changed since it was picked plainly, saves nothing, and empties its control', async () => {
    const changing = join(WORK, 'changing-original.iso');
    sparseCopy(files.sample, changing);
    const { page } = await openPage();
    await fillMaker(page, changing, files.expected);
    utimesSync(changing, new Date(), new Date(Date.now() + 60000));
    assert.equal(await makeAndDownload(page), null);
    assert.equal(await page.textContent('#make-result'), 'The file changing-original.iso can no longer be read (it was ' +
      'changed or moved since it was picked): pick it again.');
    assert.equal(await page.$eval('input#make-original', (input) => input.files.length), 0);
    assert.equal(await page.isDisabled('button#make-button'), true);
    await page.close();
  });

  it('takes an image dropped on its field as that field\'s, and leaves the patcher above alone', async () => {
    const { page } = await openPage();
    const image = { name: 'dropped.iso', size: EMPTY_TABLE_IMAGE };
    await dropFiles(page, '#make-modified-drop', [image]);
    assert.equal(await page.$eval('input#make-modified', (input) => input.files[0] && input.files[0].name), 'dropped.iso');
    assert.match(await page.textContent('#make-modified-drop'), /dropped\.iso/);
    await dropFiles(page, '#make h2', [image]);
    assert.equal(await page.textContent('#make-result'),
      'Drop each image on its own field: the original on the first, the modified on the second.');
    assert.equal(await page.$eval('input#make-original', (input) => input.files.length), 0);
    assert.equal(await page.$eval('input#image', (input) => input.files.length), 0);
    assert.equal(await page.textContent('#drop-note'), '');
    await page.close();
  });
});

describe('the page\'s drops', () => {
  it('sorts the files dropped, in any order, on one zone or beside the zones, by what they are, and names those left out', async () => {
    const patch = { name: 'demo.vt2p', bytes: fileBytes(files.patch) };
    const image = { name: 'dropped.iso', size: EMPTY_TABLE_IMAGE };
    const readme = { name: 'README.txt', bytes: Array.from(Buffer.from('Drop both files on the page.\n')) };
    const second = { name: 'second.iso', size: EMPTY_TABLE_IMAGE };
    const neither = 'README.txt is neither a patch nor a disc image.';
    for (const [selector, list, taken, note] of [
      ['#patch-drop', [image, patch], [image, patch], ''],
      ['h1', [patch], [patch], ''],
      ['#output', [image], [image], ''],
      ['#image-drop', [readme, image, patch], [image, patch], neither],
      ['#patch-drop', [patch, readme, image], [image, patch], neither],
      ['h1', [readme], [], neither],
      ['h1', [patch, image, second], [patch, image], 'second.iso is left out: the page takes one ISO at a time.'],
    ]) {
      const what = `${list.map((file) => file.name)} on ${selector}`;
      const { page } = await openPage();
      assert.equal(await dropFiles(page, selector, list), true, 'the browser does not open the file');
      await page.waitForFunction(() => !document.getElementById('patch').disabled && !document.getElementById('image').disabled);
      await idle(page);
      for (const [input, zone, kind] of [['input#patch', '#patch-drop', patch], ['input#image', '#image-drop', image]]) {
        const name = taken.includes(kind) ? kind.name : undefined;
        assert.equal(await page.$eval(input, (element) => element.files[0] && element.files[0].name), name, what);
        for (const file of list) {
          assert.equal((await page.textContent(zone)).includes(file.name), file.name === name, `${what}: ${zone}`);
        }
      }
      assert.equal(await page.textContent('#drop-note'), note, what);
      if (taken.includes(patch)) assert.match(await page.textContent('#patch-text'), /Info from the patch:/);
      if (taken.length === 2) {
        assert.equal(await page.textContent('#result'), 'The patch cannot be applied to this ISO: it would stop at item 1', what);
        assert.match(await page.textContent('#run-text'), /^Unable to find the file 00001000 in 0\n/, what);
      }
      await page.close();
    }
  });
});

describe('the page\'s focus', () => {
  for (const viewport of [{ width: 1280, height: 900 }, { width: 390, height: 844 }]) {
    it(`keeps the focus on the control once the patch is shown, and puts the result in view and under the focus after a check, a stop and a refusal (${viewport.width}x${viewport.height})`, async () => {
      const { page } = await openPage({ viewport });
      const inView = () => page.evaluate(() => {
        const box = document.activeElement.getBoundingClientRect();
        return { id: document.activeElement.id, seen: box.top >= 0 && box.bottom <= window.innerHeight };
      });
      await page.focus('input#patch');
      await pickPatch(page, files.patch);
      assert.deepEqual(await inView(), { id: 'patch', seen: true }, 'back on the control it was on, not on an empty line');
      await page.setInputFiles('input#image', files.sample);
      await idle(page);
      await page.click('button#check');
      await idle(page);
      assert.deepEqual(await inView(), { id: 'result', seen: true });
      await page.setInputFiles('input#image', files.differs);
      await page.click('button#apply');
      await idle(page);
      assert.deepEqual(await inView(), { id: 'result', seen: true });
      assert.match(await page.textContent('#result'), /^The file 00001000 of the ISO is not the one this patch was made for\. The run stopped/);
      await pickPatch(page, files.notPatch);
      assert.deepEqual(await inView(), { id: 'result', seen: true });
      assert.equal(await page.textContent('#result'), 'notes.txt is an invalid patch of Vantarra II');
      assert.equal(await page.getAttribute('#progress', 'aria-labelledby'), 'progress-text');
      await page.close();
    });
  }
});

describe('the page offline and broken', () => {
  it('loads again offline after one visit', async () => {
    const { page } = await openPage();
    await page.evaluate(() => navigator.serviceWorker.ready);
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
    assert.equal((await page.request.get(new URL('favicon.svg', origin).href)).ok(), true);
    await context.setOffline(true);
    try {
      await page.reload();
      await page.waitForSelector('#loading', { state: 'hidden' });
      await pickPatch(page, files.patch);
      assert.match(await page.textContent('#patch-text'), /Info from the patch:/);
    } finally {
      await context.setOffline(false);
    }
    await page.close();
  });

  it('says at once why it cannot run when its worker or its core does not load, and stays usable', async () => {
    const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
      args: ['--no-sandbox'] });
    // Closed however the cases end: left open, it keeps the test runner from ending.
    try {
      for (const [failing, cause] of [
        ['vt2patch-core.wasm', /^The page cannot run here: vt2patch-core\.wasm could not be fetched: the network failed/],
        ['vt2patch-core.mjs', /^The page cannot run here: vt2patch-core\.mjs could not be loaded: the network or the server failed/],
        ['vt2patch-worker.js', /^The page cannot run here: the page's worker could not be started/],
        ['vt2patch-codes.js', /^The page cannot run here: the page's worker could not be started/],
      ]) {
        const isolated = await browser.newContext({ serviceWorkers: 'block' });
        await isolated.route(`**/${failing}`, (route) => route.abort());
        const page = await isolated.newPage();
        await page.goto(origin);
        // The loading line itself says that the page "cannot run here" if it stays.
        await page.waitForFunction(() => /^The page cannot run here/.test(document.getElementById('loading').textContent));
        assert.match(await page.textContent('#loading'), cause);
        await page.setInputFiles('input#patch', files.patch);
        await idle(page);
        assert.match(await page.textContent('#result'), /could not be/);
        assert.equal(await page.isEnabled('input#image'), true);
        await isolated.close();
      }
    } finally {
      await browser.close();
    }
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
