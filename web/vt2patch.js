// The patcher's page, and, loaded again as a worker, the run itself: one module for both sides.
//
// The page keeps one worker for its whole life, started when it loads, so that nothing more is
// fetched once the page is there (a service worker keeps the site for a reload offline). Each run
// (sorting dropped files, showing a patch, checking, applying) makes a new instance of the core in
// that worker, whose state is that run's alone. The worker reads both files a slice at a time
// (emscripten's WORKERFS, FileReaderSync) and never holds the image; the patched copy is taken from
// the core a stretch at a time and streamed into a new file: the file the player chose
// (showSaveFilePicker), or one in a folder of its own in the origin-private file system that is
// then offered as a download and removed once the player has it.

const IN_WORKER = typeof document === 'undefined';

// What the core's vt2PlanRun gives (browser_run.h).
const PLAN_NOTHING_TO_WRITE = 0, PLAN_WRITE_COPY = 1, PLAN_CHECKED = 2, PLAN_NO_RUN = 3, PLAN_STOPPED = 4;
// And its vt2CopyRange.
const COPY_FAILED = 0, COPY_STOPPED = 2;
// Thrown out of the copy when the core stopped in it, or when the player cancelled it.
const RUN_STOPPED = { stopped: true };
const RUN_CANCELLED = { cancelled: true };
// The worker hands text to the page at most this often (and at the end of every call), so that a
// run of many items does not post a message, and redraw, for every line.
const TEXT_INTERVAL_MS = 40;

// The patched image's name: the image's with "-patched" before its extension.
export function patchedName(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? `${name.slice(0, dot)}-patched${name.slice(dot)}` : `${name}-patched`;
}

// A size as the page shows it: KiB under 1 MiB, MiB under 10 GiB, else GiB.
export function sizeText(bytes) {
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KiB`;
  if (bytes < 10 * 1073741824) return `${(bytes / 1048576).toFixed(bytes < 100 * 1048576 ? 1 : 0)} MiB`;
  return `${(bytes / 1073741824).toFixed(1)} GiB`;
}

function describeError(error) {
  if (error && error.name && error.message) return `${error.name}: ${error.message}`;
  return String(error);
}

if (IN_WORKER) startWorker(); else startPage();

// ---------------------------------------------------------------------------------------------
// The worker: one run at a time, each in a new instance of the core. It says 'ready' once the core
// is compiled, or 'loadFailed' with the cause, at once, before any run is asked of it.

function startWorker() {
  let cancelled = false;
  const ready = loadCore();
  ready.then(() => self.postMessage({ type: 'ready' }),
    (error) => self.postMessage({ type: 'loadFailed', message: error.message }));
  let queue = Promise.resolve();
  self.onmessage = ({ data }) => {
    if (data.action === 'cancel') {
      cancelled = true;
      return;
    }
    queue = queue.then(async () => {
      let loaded;
      try {
        loaded = await ready;
      } catch (error) {
        self.postMessage({ type: 'end', outcome: 'failed', message: error.message });
        return;
      }
      cancelled = false;
      await runInWorker(loaded, data, () => cancelled);
    });
  };
}

async function loadCore() {
  if (typeof WebAssembly !== 'object') throw new Error('this browser has no WebAssembly (or it is turned off)');
  let createCore;
  try {
    ({ default: createCore } = await import('./vt2patch-core.mjs'));
  } catch (error) {
    throw new Error(`vt2patch-core.mjs could not be loaded: the network or the server failed (${describeError(error)})`);
  }
  const wasm = await compileCore(new URL('vt2patch-core.wasm', import.meta.url));
  return { createCore, wasm };
}

async function compileCore(url) {
  let response;
  try {
    response = await fetch(url);
  } catch (error) {
    throw new Error(`vt2patch-core.wasm could not be fetched: the network failed (${describeError(error)})`);
  }
  if (!response.ok) throw new Error(`vt2patch-core.wasm could not be fetched: the server answered ${response.status}`);
  try {
    // A server that does not send .wasm as application/wasm: compiled from its bytes instead.
    if ((response.headers.get('content-type') || '').startsWith('application/wasm'))
      return await WebAssembly.compileStreaming(response);
    return await WebAssembly.compile(await response.arrayBuffer());
  } catch (error) {
    throw new Error(`this browser cannot run the page's WebAssembly (${describeError(error)})`);
  }
}

// The core's standard output, decoded as UTF-8 and handed to the page in batches: at a line feed
// or a carriage return once TEXT_INTERVAL_MS have passed, and whenever flushed.
function textPipe() {
  const decoder = new TextDecoder();
  let bytes = [], text = '', posted = performance.now();
  const decode = () => {
    if (bytes.length === 0) return;
    text += decoder.decode(new Uint8Array(bytes), { stream: true });
    bytes = [];
  };
  const flush = () => {
    decode();
    if (text) self.postMessage({ type: 'text', text });
    text = '';
    posted = performance.now();
  };
  const put = (code) => {
    if (code === null || code === undefined) return;
    bytes.push(code & 0xff);
    if ((code === 10 || code === 13) && performance.now() - posted >= TEXT_INTERVAL_MS) flush();
  };
  return { put, flush };
}

async function newCore(loaded, pipe) {
  return loaded.createCore({
    stdout: pipe.put,
    stderr: pipe.put,
    vt2Copy: () => false,
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(loaded.wasm, imports).then((instance) => done(instance, loaded.wasm));
      return {};
    },
  });
}

// Small reads of the picked files go through a cache of blocks: every FileReaderSync costs some
// milliseconds of its own whatever its size, and a check of many small files goes back and forth
// between the file tables and the files. Reads larger than a block (the copy's stretches, the
// patch read whole) go straight to the file.
const READ_BLOCK = 1 << 20, READ_BLOCKS = 32;
function cacheSmallReads(WORKERFS) {
  const readWhole = WORKERFS.stream_ops.read;
  const reader = new FileReaderSync();
  const blocks = new Map();  // `${file number}:${block}` -> its bytes, the least recently used first
  const numbers = new Map();
  const blockOf = (file, index) => {
    if (!numbers.has(file)) numbers.set(file, numbers.size);
    const key = `${numbers.get(file)}:${index}`;
    let bytes = blocks.get(key);
    if (bytes) blocks.delete(key);
    else bytes = new Uint8Array(reader.readAsArrayBuffer(file.slice(index * READ_BLOCK, (index + 1) * READ_BLOCK)));
    blocks.set(key, bytes);
    if (blocks.size > READ_BLOCKS) blocks.delete(blocks.keys().next().value);
    return bytes;
  };
  WORKERFS.stream_ops.read = (stream, buffer, offset, length, position) => {
    if (length > READ_BLOCK) return readWhole(stream, buffer, offset, length, position);
    const end = Math.min(stream.node.size, position + length);
    for (let at = position; at < end;) {
      const index = Math.floor(at / READ_BLOCK);
      const bytes = blockOf(stream.node.contents, index);
      const from = at - index * READ_BLOCK;
      const count = Math.min(end - at, bytes.length - from);
      if (count <= 0) break;
      buffer.set(bytes.subarray(from, from + count), offset + (at - position));
      at += count;
    }
    return Math.max(0, end - position);
  };
}

// Both files under /run, read only and in slices; the same name twice gets a second folder.
function mountFiles(core, patch, image) {
  const FS = core.FS;
  const WORKERFS = FS.filesystems.WORKERFS;
  cacheSmallReads(WORKERFS);
  FS.mkdir('/run');
  if (!image || image.name !== patch.name) {
    FS.mount(WORKERFS, { files: image ? [patch, image] : [patch] }, '/run');
    FS.chdir('/run');
    return { patchPath: patch.name, imagePath: image ? image.name : '' };
  }
  FS.mkdir('/image');
  FS.mount(WORKERFS, { files: [patch] }, '/run');
  FS.mount(WORKERFS, { files: [image] }, '/image');
  FS.chdir('/run');
  return { patchPath: patch.name, imagePath: `/image/${image.name}` };
}

// Which of the files are patches, by their magic: each in a folder of its own.
function sortFiles(core, files) {
  const FS = core.FS;
  return files.map((file, k) => {
    FS.mkdir(`/sort${k}`);
    FS.mount(FS.filesystems.WORKERFS, { files: [file] }, `/sort${k}`);
    return core.ccall('vt2IsPatch', 'number', ['string'], [`/sort${k}/${file.name}`]) === 1;
  });
}

async function runInWorker(loaded, request, isCancelled) {
  const pipe = textPipe();
  let writer = null;
  const end = (outcome, extra = {}) => {
    pipe.flush();
    self.postMessage({ type: 'end', outcome, ...extra });
  };
  try {
    const core = await newCore(loaded, pipe);
    if (request.action === 'sort') return end('sorted', { patches: sortFiles(core, request.files) });
    const paths = mountFiles(core, request.patch, request.image);
    if (request.action === 'show') {
      const valid = core.ccall('vt2ShowPatch', 'number', ['string'], [paths.patchPath]);
      return end(valid ? 'valid' : 'refused');
    }
    const plan = core.ccall('vt2PlanRun', 'number', ['string', 'string', 'number'],
      [paths.patchPath, paths.imagePath, request.action === 'check' ? 1 : 0]);
    pipe.flush();
    if (plan === PLAN_NO_RUN) return end('refused');
    if (plan === PLAN_STOPPED) return end('stopped');
    if (plan === PLAN_CHECKED) return end('checked', { copy: core._vt2PlannedCopy() === 1 });
    if (plan === PLAN_WRITE_COPY) {
      // The page asks for the copy's file only when its check planned one.
      if (!request.target) return end('unplanned');
      writer = await openWriter(request.target);
      await copyThroughCore(core, writer, pipe, isCancelled);
      const w = writer;
      writer = null;
      await w.close();
    }
    core._vt2EndRun();
    return end(plan === PLAN_WRITE_COPY ? 'written' : 'unchanged');
  } catch (error) {
    if (writer) await writer.abort();
    if (error === RUN_STOPPED) return end('stopped');
    if (error === RUN_CANCELLED) return end('cancelled');
    if (error && error.writeFailed) return end('writeFailed', { name: error.name, message: error.message });
    return end('failed', { message: describeError(error) });
  }
}

// A failed write or close of the new file, told apart from the run's other failures.
function writeFailure(error) {
  return { writeFailed: true, name: (error && error.name) || 'Error', message: describeError(error) };
}

// A writer over the new file: the browser's streaming writer where the handle has it (the chosen
// file, or one in the origin-private file system), which writes to a side file and puts it in
// place only when closed; else (an older Safari) the origin-private file's access handle.
async function openWriter(target) {
  let handle = target.handle;
  if (!handle) {
    const root = await navigator.storage.getDirectory();
    const folder = await root.getDirectoryHandle(target.folder, { create: true });
    handle = await folder.getFileHandle(target.name, { create: true });
  }
  if (typeof handle.createWritable === 'function') {
    const stream = await handle.createWritable({ keepExistingData: false });
    return {
      write: (bytes) => stream.write(bytes).catch((error) => { throw writeFailure(error); }),
      close: () => stream.close().catch((error) => { throw writeFailure(error); }),
      abort: () => stream.abort().catch(() => {}),
    };
  }
  const access = await handle.createSyncAccessHandle();
  access.truncate(0);
  let at = 0;
  return {
    write: async (bytes) => {
      const put = access.write(bytes, { at });
      if (put !== bytes.length) throw writeFailure({ name: 'QuotaExceededError', message: 'the file took only part of the copy' });
      at += put;
    },
    close: async () => { access.flush(); access.close(); },
    abort: async () => { access.truncate(0); access.close(); },
  };
}

// The copy, stretch by stretch (of the core's size, one read of the image each): the core hands over
// the pieces of [from, to) in order, they are gathered in one of two buffers, and that buffer is
// written while the next stretch is read. A cancel is seen between two stretches.
async function copyThroughCore(core, writer, pipe, isCancelled) {
  const size = Number(BigInt.asUintN(64, core._vt2ImageSize()));
  const stretch = core._vt2CopyStretch() >>> 0;
  const buffers = [new Uint8Array(stretch), new Uint8Array(stretch)];
  const pending = [null, null];
  let buffer = null, filled = 0;
  core.vt2Copy = (offset, bytes) => {
    buffer.set(bytes, filled);
    filled += bytes.length;
    return true;
  };
  self.postMessage({ type: 'progress', done: 0, total: size });
  try {
    let k = 0;
    for (let from = 0; from < size; from += stretch, k ^= 1) {
      if (pending[k]) await pending[k];
      pending[k] = null;
      if (isCancelled()) throw RUN_CANCELLED;
      buffer = buffers[k];
      filled = 0;
      const to = Math.min(size, from + stretch);
      const copied = core._vt2CopyRange(BigInt(from), BigInt(to));
      if (copied === COPY_FAILED || copied === COPY_STOPPED) {
        pipe.flush();
        throw copied === COPY_STOPPED ? RUN_STOPPED : new Error('the ISO could not be read');
      }
      pending[k] = writer.write(buffer.subarray(0, filled)).then(() => {
        self.postMessage({ type: 'progress', done: to, total: size });
      });
    }
    await Promise.all(pending.filter(Boolean));
  } catch (error) {
    await Promise.allSettled(pending.filter(Boolean));
    throw error;
  }
}

// ---------------------------------------------------------------------------------------------
// The page.

// The page's own lines, where the console program has none.
const PAGE_TEXT = {
  saved: (file, original) => `\nDone: the patched ISO is saved as ${file}. The original file ${original} is not changed.\n`,
  replaced: (file) =>
    `\nDone: the patched ISO is saved as ${file}, over the original file itself: ${file} is now the patched image.\n`,
  offered: (file, original) =>
    `\nDone: the patched ISO is offered as the download ${file}. The original file ${original} is not changed.\n`,
  unchanged: (original) => `\nDone: nothing was written, and the original file ${original} is not changed.\n`,
  stopped: (original) => `\nThe run stopped: nothing was written, and the original file ${original} is not changed.\n`,
  cancelled: (original) => `\nThe copy was cancelled: nothing was written, and the original file ${original} is not changed.\n`,
  checked: (original) => `\nNothing was written: a check only reads ${original}.\n`,
  failed: (message, original) =>
    `\nThe run failed (${message}): no patched ISO was written, and the original file ${original} is not changed.\n`,
  full: (free, needed, original) =>
    `\nThere is not room enough for the patched ISO: the browser's storage has ${sizeText(free)} free for this page, ` +
    `and the copy needs ${sizeText(needed)}. Nothing was written, and the original file ${original} is not changed.\n`,
  diskFull: (message, original) =>
    `\nThe patched ISO could not be written: the disc is full (${message}). Nothing was kept, and the original file ` +
    `${original} is not changed.\n`,
  overImage: (original) =>
    `\nThe file chosen for the patched ISO is the original file ${original} itself: the page does not write over it. ` +
    'Nothing was written; choose another name.\n',
  unreadable: (name) =>
    `\nThe file ${name} can no longer be read (it was changed or moved since it was picked): pick it again.\n`,
  unplanned: '\nThe ISO changed since it was checked: it is checked again; then press Apply the patch once more.\n',
  notChosen: '\nNo file was chosen for the patched ISO: nothing was written.\n',
  cannotRun: (message) => `The page cannot run here: ${message}. Reload the page to try again.`,
  stored: (size, used) =>
    `The browser's storage holds this copy (${sizeText(size)}; the page uses ${sizeText(used)} there) until you ` +
    'remove it, start another run or leave the page. Remove it once the download is complete.',
};

function startPage() {
  const $ = (id) => document.getElementById(id);
  const patchScreen = consoleScreen($('patch-text'), $('output'));
  const runScreen = consoleScreen($('run-text'), $('output'));
  const state = { patch: null, image: null, patchValid: false, busy: false, showing: false, sorting: false,
    nextPatch: null, plan: null, copy: null, copying: false };
  const direct = typeof window.showSaveFilePicker === 'function';
  $('target-note').textContent = direct
    ? 'you choose its name and folder'
    : 'it is offered as a download, named after the image with -patched before its extension';
  const core = startCore(
    () => { $('loading').hidden = true; },
    (message) => {
      $('loading').textContent = PAGE_TEXT.cannotRun(message);
      $('loading').hidden = false;
    },
    (text) => (state.showing ? patchScreen : runScreen).write(text),
    (done, total) => showProgress(done, total));

  const showProgress = (done, total) => {
    $('copy').hidden = false;
    $('progress').value = total > 0 ? Math.floor((done / total) * 1000) : 1000;
    const mib = (bytes) => (bytes / 1048576).toFixed(0);
    $('progress-text').textContent = `Writing the patched ISO: ${mib(done)} of ${mib(total)} MiB`;
  };
  const controls = ['patch', 'image', 'check', 'apply'];
  const update = () => {
    const running = state.busy || state.showing || state.sorting;
    const ready = state.patchValid && state.image && !running && ['write', 'nothing', 'stops'].includes(state.plan);
    $('apply').disabled = !ready;
    $('check').disabled = !(state.patchValid && state.image && !running);
    $('patch').disabled = running;
    $('image').disabled = state.busy || state.sorting;
    $('cancel').hidden = !state.copying;
    // A control that is disabled under the focus would drop it to the page's body.
    const focused = document.activeElement;
    if (focused && controls.includes(focused.id) && focused.disabled) (state.copying ? $('cancel') : $('result')).focus();
  };
  const say = (text) => {
    $('result').textContent = text.trim();
  };
  // The run's end: the result said once, in view and under the focus (the download's link, when
  // one is offered).
  const showEnd = (summary) => {
    say(summary);
    $('copy').hidden = true;
    const target = $('download-line').hidden ? $('result') : $('download');
    target.focus({ preventScroll: true });
    target.scrollIntoView({ block: 'nearest' });
  };

  const storedCopy = storedCopies();
  const removeCopy = async () => {
    const copy = state.copy;
    state.copy = null;
    $('download-line').hidden = true;
    if (copy) await storedCopy.remove(copy);
  };
  $('remove-copy').addEventListener('click', async () => {
    await removeCopy();
    say('The stored copy is removed.');
    $('result').focus();
  });

  // A patch is shown in a run of its own, during which an image may still be chosen; a second patch
  // chosen meanwhile is shown after it.
  const choosePatch = async (file) => {
    if (!file || state.busy) return;
    if (state.showing) {
      state.nextPatch = file;
      return;
    }
    state.patch = file;
    state.patchValid = false;
    state.plan = null;
    state.showing = true;
    update();
    showChosen($('patch-drop'), $('patch'), file);
    patchScreen.clear();
    runScreen.clear();
    say('');
    const result = await core.run({ action: 'show', patch: file });
    if (result.outcome === 'failed') patchScreen.write(`\n${PAGE_TEXT.cannotRun(result.message)}\n`);
    state.patchValid = result.outcome === 'valid';
    state.showing = false;
    if (result.outcome !== 'valid') showEnd(patchScreen.lastLine());
    update();
    const next = state.nextPatch;
    state.nextPatch = null;
    if (next) choosePatch(next);
    else planWhenReady();
  };
  const chooseImage = (file) => {
    if (!file || state.busy) return;
    state.image = file;
    state.plan = null;
    showChosen($('image-drop'), $('image'), file);
    update();
    planWhenReady();
  };
  // The image is planned as soon as both files are there: Apply then knows whether it writes.
  const planWhenReady = () => {
    if (state.patchValid && state.image && !state.busy && !state.showing && !state.sorting && state.plan === null) check();
  };

  const startRun = async () => {
    state.busy = true;
    update();
    await removeCopy();
    runScreen.clear();
    say('');
  };
  // `withLast`: the run's last line is said before the page's (a stop's message, a check's verdict).
  const endRun = (text, withLast = false) => {
    const last = withLast ? runScreen.lastLine() : '';
    runScreen.write(text);
    state.busy = false;
    state.copying = false;
    update();
    showEnd([last, text.trim()].filter(Boolean).join(' '));
  };
  // A file picked earlier that the system has changed since can no longer be read.
  const readable = async (file) => {
    try {
      await file.slice(0, 1).arrayBuffer();
      return true;
    } catch (error) {
      return false;
    }
  };

  const check = async () => {
    const image = state.image;
    await startRun();
    if (!(await readable(image))) {
      state.plan = 'failed';
      return endRun(PAGE_TEXT.unreadable(image.name));
    }
    const result = await core.run({ action: 'check', patch: state.patch, image });
    state.plan = result.outcome === 'checked' ? (result.copy ? 'write' : 'nothing')
      : result.outcome === 'stopped' ? 'stops' : 'failed';
    endRun(result.outcome === 'failed' ? PAGE_TEXT.failed(result.message, image.name) : PAGE_TEXT.checked(image.name),
      result.outcome !== 'failed');
  };

  // The copy's file is asked for at once, on the click, when the check planned a copy.
  const chooseTarget = async (image) => {
    const name = patchedName(image.name);
    if (direct) {
      const handle = await window.showSaveFilePicker({ suggestedName: name });
      return (await isImageItself(handle, image)) ? { itself: true } : { handle, name: handle.name };
    }
    return storedCopy.make(name, image.size);
  };

  const apply = async () => {
    const image = state.image;
    let target = null;
    if (state.plan === 'write') {
      state.busy = true;
      update();
      try {
        await removeCopy();
        target = await chooseTarget(image);
      } catch (error) {
        runScreen.clear();
        if (error && error.storageFull) return endRun(PAGE_TEXT.full(error.free, error.needed, image.name));
        return endRun(error && error.name === 'AbortError' ? PAGE_TEXT.notChosen
          : PAGE_TEXT.failed(describeError(error), image.name));
      }
      if (target.itself) {
        runScreen.clear();
        return endRun(PAGE_TEXT.overImage(image.name));
      }
    }
    await startRun();
    state.copying = target !== null;
    update();
    if (state.copying) {
      showProgress(0, image.size);
      $('cancel').focus();
    }
    const guard = target ? guardCopy() : null;
    const where = target && (target.handle ? { handle: target.handle } : { folder: target.folder, name: target.name });
    const result = await core.run({ action: 'apply', patch: state.patch, image, target: where });
    if (guard) guard.release();
    endRun(await applyEnd(result, image, target), ['stopped', 'refused'].includes(result.outcome));
  };

  // What an apply's end says, after the stored copy is offered or what was not written removed.
  const applyEnd = async (result, image, target) => {
    const original = image.name;
    if (result.outcome === 'written' && target.folder) {
      state.copy = target;
      await offerDownload(target);
      return PAGE_TEXT.offered(target.name, original);
    }
    if (result.outcome === 'written')
      return (await readable(image)) ? PAGE_TEXT.saved(target.name, original) : PAGE_TEXT.replaced(target.name);
    if (target) await (target.folder ? storedCopy.remove(target) : removeUnwritten(target.handle));
    if (result.outcome === 'unchanged') return PAGE_TEXT.unchanged(original);
    if (result.outcome === 'cancelled') return PAGE_TEXT.cancelled(original);
    if (result.outcome === 'unplanned') {
      state.plan = null;
      setTimeout(planWhenReady);
      return PAGE_TEXT.unplanned;
    }
    if (result.outcome === 'writeFailed') {
      const room = target.folder ? await storedCopy.room() : null;
      if (room && room.free < image.size) return PAGE_TEXT.full(room.free, image.size, original);
      if (['QuotaExceededError', 'AbortError', 'NoModificationAllowedError'].includes(result.name))
        return PAGE_TEXT.diskFull(result.message, original);
      return PAGE_TEXT.failed(result.message, original);
    }
    if (result.outcome === 'failed') return PAGE_TEXT.failed(result.message, original);
    return PAGE_TEXT.stopped(original);
  };

  const offerDownload = async (target) => {
    const file = await storedCopy.file(target);
    target.url = URL.createObjectURL(file);
    const link = $('download');
    link.href = target.url;
    link.download = target.name;
    link.textContent = `Download ${target.name}`;
    const room = await storedCopy.room();
    $('stored-note').textContent = PAGE_TEXT.stored(file.size, room ? room.used : file.size);
    $('download-line').hidden = false;
    link.click();
  };

  const dropped = async (files) => {
    if (state.busy || state.sorting || files.length === 0) return;
    state.sorting = true;
    update();
    const result = await core.run({ action: 'sort', files: files.slice(0, 2) });
    const patches = result.outcome === 'sorted' ? result.patches : files.map((file) => /\.vt2p$/i.test(file.name));
    state.sorting = false;
    const patch = files.slice(0, 2).find((file, k) => patches[k]);
    const image = files.slice(0, 2).find((file, k) => !patches[k]);
    if (image) chooseImage(image);
    if (patch) choosePatch(patch);
    update();
  };

  $('patch').addEventListener('change', (event) => choosePatch(event.target.files[0]));
  $('image').addEventListener('change', (event) => chooseImage(event.target.files[0]));
  $('check').addEventListener('click', check);
  $('apply').addEventListener('click', apply);
  $('cancel').addEventListener('click', () => core.cancel());
  dropAnywhere(dropped);
  update();
  storedCopy.removeLeft();
  if ('serviceWorker' in navigator) navigator.serviceWorker.register('sw.js').catch(() => {});
}

// The worker, started once; `run` gives a run's end, at once a failure when the worker or the core
// could not be loaded (the cause told as soon as it is known).
function startCore(onReady, onBroken, onText, onProgress) {
  // The worker ends its runs in the order they were asked for.
  const core = { state: 'loading', message: '', ends: [] };
  const broken = (message) => {
    core.state = 'broken';
    core.message = message;
    onBroken(message);
    for (const end of core.ends.splice(0)) end({ type: 'end', outcome: 'failed', message });
  };
  let worker = null;
  if (!hasModuleWorkers()) broken('this browser cannot start the module worker that runs the patcher (it is too old)');
  else {
    worker = new Worker(import.meta.url, { type: 'module' });
    worker.onmessage = ({ data }) => {
      if (data.type === 'text') onText(data.text);
      else if (data.type === 'progress') onProgress(data.done, data.total);
      else if (data.type === 'ready') {
        core.state = 'ready';
        onReady();
      } else if (data.type === 'loadFailed') broken(data.message);
      else if (data.type === 'end' && core.ends.length > 0) core.ends.shift()(data);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      if (core.state === 'loading')
        return broken(`the page's worker could not be started (${event.message || 'its script could not be loaded: the network or the server failed'})`);
      if (core.ends.length > 0) core.ends.shift()({ type: 'end', outcome: 'failed', message: event.message || 'the worker failed' });
    };
  }
  return {
    run: (request) => new Promise((resolve) => {
      if (core.state === 'broken') return resolve({ type: 'end', outcome: 'failed', message: core.message });
      try {
        worker.postMessage(request);
      } catch (error) {
        return resolve({ type: 'end', outcome: 'failed', message: describeError(error) });
      }
      core.ends.push(resolve);
    }),
    cancel: () => { if (worker) worker.postMessage({ action: 'cancel' }); },
  };
}

// Whether the browser reads a worker's type: one that does not starts no module worker.
function hasModuleWorkers() {
  let asked = false;
  try {
    new Worker('data:text/javascript,', { get type() { asked = true; return 'module'; } }).terminate();
  } catch (error) {
    return asked;
  }
  return asked;
}

// While a copy is written: a warning before the page is left, and the screen kept awake where the
// browser can.
function guardCopy() {
  const warn = (event) => {
    event.preventDefault();
    event.returnValue = '';
  };
  window.addEventListener('beforeunload', warn);
  let lock = null;
  if (navigator.wakeLock) navigator.wakeLock.request('screen').then((l) => { lock = l; }, () => {});
  return {
    release: () => {
      window.removeEventListener('beforeunload', warn);
      if (lock) lock.release().catch(() => {});
    },
  };
}

// The copies kept for download in the origin-private file system: each in a folder of its own,
// named after a lock (Web Locks) that the tab holding it keeps until it removes it or is closed.
// A folder whose lock nobody holds is an earlier visit's (or a killed copy's, with its side file),
// and any tab removes it; another tab's is never touched.
function storedCopies() {
  const LOCK = 'vt2patch-copy:';
  const root = () => navigator.storage.getDirectory();
  const hasStorage = () => navigator.storage && typeof navigator.storage.getDirectory === 'function';
  const holdLock = (name) => new Promise((held) => {
    navigator.locks.request(name, () => new Promise((release) => held(release)));
  });
  const room = async () => {
    if (!navigator.storage || typeof navigator.storage.estimate !== 'function') return null;
    const { usage = 0, quota = Infinity } = await navigator.storage.estimate();
    return { free: Math.max(0, quota - usage), used: usage };
  };
  const removeLeft = async () => {
    if (!hasStorage()) return;
    const top = await root();
    const names = [];
    for await (const key of top.keys()) names.push(key);
    for (const key of names) {
      const remove = () => top.removeEntry(key, { recursive: true }).catch(() => {});
      if (navigator.locks) await navigator.locks.request(LOCK + key, { ifAvailable: true }, (lock) => lock && remove());
      else await remove();
    }
  };
  const make = async (name, size) => {
    if (!hasStorage()) throw new Error('this browser can neither save a new file nor keep one for download');
    await removeLeft();
    const space = await room();
    if (space && space.free < size) throw { storageFull: true, free: space.free, needed: size };
    // Asked, not waited for: a browser may ask the player, and the copy need not wait for the answer.
    if (typeof navigator.storage.persist === 'function') navigator.storage.persist().catch(() => false);
    const folder = `copy-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
    const release = navigator.locks ? await holdLock(LOCK + folder) : () => {};
    return { folder, name, release };
  };
  const remove = async (copy) => {
    if (copy.url) URL.revokeObjectURL(copy.url);
    await (await root()).removeEntry(copy.folder, { recursive: true }).catch(() => {});
    copy.release();
  };
  const file = async (copy) =>
    (await (await (await root()).getDirectoryHandle(copy.folder)).getFileHandle(copy.name)).getFile();
  return { make, remove, removeLeft, room, file };
}

// Whether the save dialogue gave the image's own file: the same entry where the browser can tell,
// else the same name, size and time of change.
async function isImageItself(handle, image) {
  try {
    const file = await handle.getFile();
    return file.name === image.name && file.size === image.size && file.lastModified === image.lastModified;
  } catch (error) {
    return false;
  }
}

// A run that wrote no copy leaves no file behind: the empty file that the save picker made for a new
// name is removed (a file that was there before keeps its bytes: the streaming writer only replaces
// it when the copy is complete).
async function removeUnwritten(handle) {
  try {
    if (typeof handle.remove === 'function' && (await handle.getFile()).size === 0) await handle.remove();
  } catch (error) {
    // Nothing was made, or the browser cannot remove it.
  }
}

// The chosen file's size beside its control, which names it (a dropped file is set into the control).
function showChosen(zone, input, file) {
  if (input.files[0] !== file && typeof DataTransfer === 'function') {
    try {
      const data = new DataTransfer();
      data.items.add(file);
      input.files = data.files;
    } catch (error) {
      // A browser that cannot set a control's files.
    }
  }
  let line = zone.querySelector('.chosen');
  if (!line) {
    line = document.createElement('span');
    line.className = 'chosen';
    zone.append(line);
  }
  line.textContent = `${file.name}, ${sizeText(file.size)}`;
}

// Files dropped anywhere on the page are taken (one or two at once, sorted by what they are); the
// browser never opens one in place of the page.
function dropAnywhere(take) {
  const hasFiles = (event) => event.dataTransfer && Array.from(event.dataTransfer.types || []).includes('Files');
  let depth = 0;
  document.addEventListener('dragenter', (event) => {
    if (!hasFiles(event)) return;
    depth += 1;
    document.body.classList.add('dragging');
  });
  document.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) document.body.classList.remove('dragging');
  });
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    depth = 0;
    document.body.classList.remove('dragging');
    if (event.dataTransfer) take(Array.from(event.dataTransfer.files));
  });
}

// The console's text as a console shows it, one element a line, appended: a carriage return goes
// back to the start of the line and what follows overwrites it (the item progress). Text after a
// finished "Patching i/N" that is not more of it (a stop's message) begins a line of its own. The
// box follows the end while it is scrolled to the end.
const PROGRESS_LINE = /^Patching +\d+\/ *\d+$/;
function consoleScreen(element, box) {
  let line = null, text = '', column = 0, progress = false, last = '';
  const newLine = () => {
    if (line) {
      line.textContent = `${text}\n`;
      if (text.trim()) last = text.trim();
    }
    line = document.createElement('span');
    element.append(line);
    text = '';
    column = 0;
    progress = false;
  };
  const put = (ch) => {
    if (ch === '\n') return newLine();
    if (ch === '\r') {
      column = 0;
      progress = true;
      return undefined;
    }
    if (progress && column === text.length && !/[\d ]/.test(ch) && PROGRESS_LINE.test(text)) newLine();
    text = column === text.length ? text + ch : text.slice(0, column) + ch + text.slice(column + ch.length);
    column += ch.length;
    return undefined;
  };
  const write = (chunk) => {
    const follow = box.scrollHeight - box.scrollTop - box.clientHeight < 32;
    if (!line) newLine();
    for (const ch of chunk) put(ch);
    line.textContent = text;
    if (follow) box.scrollTop = box.scrollHeight;
  };
  const clear = () => {
    element.textContent = '';
    line = null;
    text = '';
    last = '';
  };
  const lastLine = () => text.trim() || last;
  return { write, clear, lastLine };
}
