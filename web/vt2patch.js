// The patcher's page, and, loaded again as a worker, the run itself: one module for both sides.
//
// The page keeps one worker for its whole life, started when it loads, so that nothing more is
// fetched once the page is there (it works offline from then on). Each run (showing a patch,
// checking, applying) makes a new instance of the core in that worker, whose state is that run's
// alone. The worker reads both files a slice at a time (emscripten's WORKERFS,
// FileReaderSync) and never holds the image; the patched copy is taken from the core a stretch at a
// time and streamed into a new file: the file the player chose (showSaveFilePicker), or one in the
// origin-private file system that is then offered as a download.

const IN_WORKER = typeof document === 'undefined';

// What the core's vt2PlanRun gives (browser_run.h).
const PLAN_NOTHING_TO_WRITE = 0, PLAN_WRITE_COPY = 1, PLAN_CHECKED = 2, PLAN_NO_RUN = 3, PLAN_STOPPED = 4;
// And its vt2CopyRange.
const COPY_FAILED = 0, COPY_STOPPED = 2;
// Thrown out of the copy when the core stopped in it.
const RUN_STOPPED = { stopped: true };

// The patched image's name: the image's with "-patched" before its extension.
export function patchedName(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? `${name.slice(0, dot)}-patched${name.slice(dot)}` : `${name}-patched`;
}

if (IN_WORKER) startWorker(); else startPage();

// ---------------------------------------------------------------------------------------------
// The worker: one run at a time, each in a new instance of the core.

function startWorker() {
  const ready = (async () => {
    const { default: createCore } = await import('./vt2patch-core.mjs');
    const wasm = await compileCore(new URL('vt2patch-core.wasm', import.meta.url));
    return { createCore, wasm };
  })();
  let queue = Promise.resolve();
  self.onmessage = (event) => {
    queue = queue.then(async () => {
      let loaded;
      try {
        loaded = await ready;
      } catch (error) {
        self.postMessage({ type: 'end', outcome: 'failed', message: `the page's program could not be loaded (${error})` });
        return;
      }
      await runInWorker(loaded, event.data);
    });
  };
}

async function compileCore(url) {
  try {
    return await WebAssembly.compileStreaming(fetch(url));
  } catch (error) {
    // A server that does not send .wasm as application/wasm: compiled from its bytes instead.
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${url} gave ${response.status}`);
    return WebAssembly.compile(await response.arrayBuffer());
  }
}

// The core's standard output, decoded as UTF-8 and handed to the page at each line feed and each
// carriage return (the item progress), and at the end of every call.
function textPipe() {
  const decoder = new TextDecoder();
  let bytes = [];
  const flush = () => {
    if (bytes.length === 0) return;
    const text = decoder.decode(new Uint8Array(bytes), { stream: true });
    bytes = [];
    if (text) self.postMessage({ type: 'text', text });
  };
  const put = (code) => {
    if (code === null || code === undefined) return;
    if (code === 13) flush();
    bytes.push(code & 0xff);
    if (code === 10) flush();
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

// Both files under /run, read only and in slices; the same name twice gets a second folder.
function mountFiles(core, patch, image) {
  const FS = core.FS;
  const WORKERFS = FS.filesystems.WORKERFS;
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

async function runInWorker(loaded, request) {
  const pipe = textPipe();
  let core = null;
  let writer = null;
  const end = (outcome, extra = {}) => {
    pipe.flush();
    self.postMessage({ type: 'end', outcome, ...extra });
  };
  try {
    core = await newCore(loaded, pipe);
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
    if (plan === PLAN_CHECKED) return end('checked');
    if (plan === PLAN_WRITE_COPY) {
      writer = await openWriter(request.target);
      await copyThroughCore(core, writer, pipe);
      const w = writer;
      writer = null;
      await w.close();
    }
    core._vt2EndRun();
    return end(plan === PLAN_WRITE_COPY ? 'written' : 'unchanged');
  } catch (error) {
    if (writer) await writer.abort();
    if (error === RUN_STOPPED) return end('stopped');
    return end('failed', { message: describeError(error) });
  }
}

function describeError(error) {
  if (error && error.name && error.message) return `${error.name}: ${error.message}`;
  return String(error);
}

// A writer over the new file: the browser's streaming writer where the handle has it (the chosen
// file, or one in the origin-private file system), which writes to a side file and puts it in
// place only when closed; else (an older Safari) the origin-private file's access handle.
async function openWriter(target) {
  let handle = target.handle;
  if (!handle) {
    const root = await navigator.storage.getDirectory();
    handle = await root.getFileHandle(target.name, { create: true });
  }
  if (typeof handle.createWritable === 'function') {
    const stream = await handle.createWritable({ keepExistingData: false });
    return {
      write: (bytes) => stream.write(bytes),
      close: () => stream.close(),
      abort: () => stream.abort().catch(() => {}),
    };
  }
  const access = await handle.createSyncAccessHandle();
  access.truncate(0);
  let at = 0;
  return {
    write: async (bytes) => {
      const put = access.write(bytes, { at });
      if (put !== bytes.length) throw new Error('the file could not take all of the copy (is the disc full?)');
      at += put;
    },
    close: async () => { access.flush(); access.close(); },
    abort: async () => { access.truncate(0); access.close(); },
  };
}

// The copy, stretch by stretch (of the core's size, one read of the image each): the core hands over
// the pieces of [from, to) in order, they are gathered in one of two buffers, and that buffer is
// written while the next stretch is read.
async function copyThroughCore(core, writer, pipe) {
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
  let k = 0;
  for (let from = 0; from < size; from += stretch, k ^= 1) {
    if (pending[k]) await pending[k];
    pending[k] = null;
    buffer = buffers[k];
    filled = 0;
    const to = Math.min(size, from + stretch);
    const copied = core._vt2CopyRange(BigInt(from), BigInt(to));
    if (copied === COPY_FAILED || copied === COPY_STOPPED) {
      pipe.flush();
      await Promise.allSettled(pending);
      throw copied === COPY_STOPPED ? RUN_STOPPED : new Error('the ISO could not be read');
    }
    const written = to;
    pending[k] = writer.write(buffer.subarray(0, filled)).then(() => {
      self.postMessage({ type: 'progress', done: written, total: size });
    });
  }
  await Promise.all(pending.filter(Boolean));
}

// ---------------------------------------------------------------------------------------------
// The page.

// The page's own lines, where the console program has none.
const PAGE_TEXT = {
  saved: (file, original) => `\nDone: the patched ISO is saved as ${file}. The original file ${original} is not changed.\n`,
  offered: (file, original) =>
    `\nDone: the patched ISO is offered as the download ${file}. The original file ${original} is not changed.\n`,
  unchanged: (original) => `\nDone: nothing was written, and the original file ${original} is not changed.\n`,
  stopped: (original) => `\nThe run stopped: nothing was written, and the original file ${original} is not changed.\n`,
  checked: (original) => `\nNothing was written: a check only reads ${original}.\n`,
  failed: (message, original) =>
    `\nThe run failed (${message}): no patched ISO was written, and the original file ${original} is not changed.\n`,
  notChosen: '\nNo file was chosen for the patched ISO: nothing was written.\n',
};

function startPage() {
  const $ = (id) => document.getElementById(id);
  const output = $('output');
  const screen = consoleScreen(output);
  const worker = new Worker(import.meta.url, { type: 'module' });
  const state = { patch: null, image: null, patchValid: false, busy: false, showing: false, nextPatch: null,
    downloadUrl: null };
  const direct = typeof window.showSaveFilePicker === 'function';
  $('loading').hidden = true;
  $('target-note').textContent = direct
    ? 'you choose its name and folder'
    : 'it is offered as a download, named after the image with -patched before its extension';

  let onEnd = null;
  worker.onmessage = ({ data }) => {
    if (data.type === 'text') screen.write(data.text);
    else if (data.type === 'progress') showProgress(data.done, data.total);
    else if (data.type === 'end' && onEnd) onEnd(data);
  };
  worker.onerror = (event) => {
    event.preventDefault();
    const message = `the page's program could not start in this browser (${event.message || 'no module workers'})`;
    if (onEnd) onEnd({ type: 'end', outcome: 'failed', message });
    else screen.write(`\n${message[0].toUpperCase()}${message.slice(1)}.\n`);
  };
  const run = (request) => new Promise((resolve) => {
    onEnd = resolve;
    worker.postMessage(request);
  });

  const showProgress = (done, total) => {
    $('copy').hidden = false;
    $('progress').value = total > 0 ? Math.floor((done / total) * 1000) : 1000;
    const mib = (bytes) => (bytes / 1048576).toFixed(0);
    $('progress-text').textContent = `Writing the patched ISO: ${mib(done)} of ${mib(total)} MiB`;
  };
  const update = () => {
    const ready = state.patchValid && state.image && !state.busy && !state.showing;
    $('apply').disabled = !ready;
    $('check').disabled = !ready;
    $('patch').disabled = state.busy || state.showing;
    $('image').disabled = state.busy;
  };
  const clearDownload = () => {
    $('download-line').hidden = true;
    if (state.downloadUrl) URL.revokeObjectURL(state.downloadUrl);
    state.downloadUrl = null;
  };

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
    state.showing = true;
    update();
    clearDownload();
    $('copy').hidden = true;
    showChosen($('patch-drop'), file);
    screen.clear();
    const result = await run({ action: 'show', patch: file });
    if (result.outcome === 'failed') screen.write(PAGE_TEXT.failed(result.message, file.name));
    state.patchValid = result.outcome === 'valid';
    state.showing = false;
    update();
    const next = state.nextPatch;
    state.nextPatch = null;
    if (next) choosePatch(next);
  };
  const chooseImage = (file) => {
    if (!file || state.busy) return;
    state.image = file;
    showChosen($('image-drop'), file);
    update();
  };

  const check = async () => {
    state.busy = true;
    update();
    clearDownload();
    $('copy').hidden = true;
    screen.write('\n');
    const result = await run({ action: 'check', patch: state.patch, image: state.image });
    endLine(result.outcome === 'stopped' ? { outcome: 'checked' } : result, null);
    state.busy = false;
    update();
  };

  const apply = async () => {
    const image = state.image;
    const name = patchedName(image.name);
    let target;
    state.busy = true;
    update();
    clearDownload();
    $('copy').hidden = true;
    try {
      target = direct ? { handle: await window.showSaveFilePicker({ suggestedName: name }) } : await privateTarget(name);
    } catch (error) {
      screen.write(error && error.name === 'AbortError' ? PAGE_TEXT.notChosen
        : PAGE_TEXT.failed(describeError(error), image.name));
      state.busy = false;
      update();
      return;
    }
    screen.write('\n');
    const result = await run({ action: 'apply', patch: state.patch, image, target });
    if (result.outcome === 'written' && !target.handle) await offerDownload(name);
    else if (result.outcome !== 'written') await removeUnwritten(target, name);
    endLine(result, target.handle ? target.handle.name : name, !target.handle);
    state.busy = false;
    update();
  };

  const endLine = (result, file, downloaded) => {
    const original = state.image.name;
    if (result.outcome === 'written') screen.write((downloaded ? PAGE_TEXT.offered : PAGE_TEXT.saved)(file, original));
    else if (result.outcome === 'unchanged') screen.write(PAGE_TEXT.unchanged(original));
    else if (result.outcome === 'checked') screen.write(PAGE_TEXT.checked(original));
    else if (result.outcome === 'failed') screen.write(PAGE_TEXT.failed(result.message, original));
    else screen.write(PAGE_TEXT.stopped(original));
  };

  const offerDownload = async (name) => {
    const root = await navigator.storage.getDirectory();
    const file = await (await root.getFileHandle(name)).getFile();
    state.downloadUrl = URL.createObjectURL(file);
    const link = $('download');
    link.href = state.downloadUrl;
    link.download = name;
    link.textContent = `Download ${name}`;
    $('download-line').hidden = false;
    link.click();
  };

  $('patch').addEventListener('change', (event) => choosePatch(event.target.files[0]));
  $('image').addEventListener('change', (event) => chooseImage(event.target.files[0]));
  $('check').addEventListener('click', check);
  $('apply').addEventListener('click', apply);
  dropZone($('patch-drop'), choosePatch);
  dropZone($('image-drop'), chooseImage);
  update();
}

// The origin-private file system keeps the copy until it is downloaded; what an earlier run left
// there is removed first, so that it never holds more than one image.
async function privateTarget(name) {
  if (!navigator.storage || typeof navigator.storage.getDirectory !== 'function')
    throw new Error('this browser can neither save a new file nor keep one for download');
  const root = await navigator.storage.getDirectory();
  for await (const key of root.keys()) await root.removeEntry(key).catch(() => {});
  return { name };
}

// A run that wrote no copy leaves no file behind: the private file goes, and so does the empty file
// that the save picker made for a new name (a file that was there before keeps its bytes: the
// streaming writer only replaces it when the copy is complete).
async function removeUnwritten(target, name) {
  try {
    if (!target.handle) await (await navigator.storage.getDirectory()).removeEntry(name);
    else if (typeof target.handle.remove === 'function' && (await target.handle.getFile()).size === 0)
      await target.handle.remove();
  } catch (error) {
    // Nothing was made, or the browser cannot remove it.
  }
}

function showChosen(zone, file) {
  let line = zone.querySelector('.chosen');
  if (!line) {
    line = document.createElement('span');
    line.className = 'chosen';
    zone.append(line);
  }
  line.textContent = `${file.name} (${(file.size / 1048576).toFixed(1)} MiB)`;
}

function dropZone(zone, choose) {
  zone.addEventListener('dragover', (event) => {
    event.preventDefault();
    zone.classList.add('over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (event) => {
    event.preventDefault();
    zone.classList.remove('over');
    if (event.dataTransfer.files.length > 0) choose(event.dataTransfer.files[0]);
  });
}

// The console's text as a console shows it: a carriage return goes back to the start of the line,
// and what follows overwrites it (the item progress).
function consoleScreen(element) {
  let lines = [''];
  let column = 0;
  const write = (text) => {
    for (const ch of text) {
      if (ch === '\n') {
        lines.push('');
        column = 0;
      } else if (ch === '\r') {
        column = 0;
      } else {
        const line = lines[lines.length - 1];
        lines[lines.length - 1] = line.slice(0, column) + ch + line.slice(column + ch.length);
        column += ch.length;
      }
    }
    element.textContent = lines.join('\n');
  };
  const clear = () => {
    lines = [''];
    column = 0;
    element.textContent = '';
  };
  return { write, clear };
}
