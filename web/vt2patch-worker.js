// The page's worker: the run itself, one at a time, each in a new instance of the core.
//
// The page starts it once, when it loads, so that nothing more is fetched once the page is there.
// Each run (sorting dropped files, showing a patch, checking, applying, making a patch) makes a new
// instance of the core, whose state is that run's alone. The files are read a slice at a time
// (emscripten's WORKERFS, FileReaderSync), never whole; the patched copy is taken from the core a
// stretch at a time and streamed into the new file: the file the player chose (showSaveFilePicker),
// or a stored copy (vt2patch-copies.js) that the page then offers as a download. A patch made from
// two images is taken the same way, into the file the author chose or a Blob for a download.
//
// It says 'ready' once the core is compiled, or 'loadFailed' with the cause, at once, before any run
// is asked of it; 'cancel' is seen between two stretches of a copy.
import { COPY_DONE, COPY_FAILED, COPY_STOPPED, MAKE_DONE, MAKE_REFUSED, MAKE_UNREADABLE, PLAN_CHECKED, PLAN_CONFLICT,
  PLAN_NO_IMAGE, PLAN_NO_RUN, PLAN_STOPPED, PLAN_WRITE_COPY } from './vt2patch-codes.js';
import { openCopyFile } from './vt2patch-copies.js';

// Thrown out of the copy when the core stopped in it, or when the player cancelled it.
const RUN_STOPPED = { stopped: true };
const RUN_CANCELLED = { cancelled: true };
// The worker hands text to the page at most this often (and at the end of every call), so that a
// run of many items does not post a message, and redraw, for every line.
const TEXT_INTERVAL_MS = 40;

function describeError(error) {
  if (error && error.name && error.message) return `${error.name}: ${error.message}`;
  return String(error);
}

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

// The core's standard output, decoded as UTF-8 and handed to the page in batches (`send`): at a line
// feed or a carriage return once TEXT_INTERVAL_MS have passed, and whenever flushed.
function textPipe(send = (text) => self.postMessage({ type: 'text', text })) {
  const decoder = new TextDecoder();
  let bytes = [], text = '', posted = performance.now();
  const decode = () => {
    if (bytes.length === 0) return;
    text += decoder.decode(new Uint8Array(bytes), { stream: true });
    bytes = [];
  };
  const flush = () => {
    decode();
    if (text) send(text);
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

// Small reads of the picked files go through a cache: every FileReaderSync costs some time of its own
// whatever its size (about half a millisecond, besides some 1.3 ms a MiB), and a check of many small
// files goes back and forth between the file tables, the files and the pool. A read that the cache
// lacks takes one unit of READ_UNIT bytes, or a READ_BLOCK when it goes on within a block of where one
// of the last few such reads ended (READ_STREAMS of them: the walks through the files and the pool go
// side by side). Reads that walk through the files so take blocks, and reads far apart (a diff's look
// at each file's first sector, a check's at files spread over a disc) a unit each.
// Reads larger than a block (the copy's stretches, a diff's pieces, the patch read whole) go straight
// to the file.
const READ_UNIT = 64 << 10, READ_BLOCK = 1 << 20, READ_UNITS = 512, READ_STREAMS = 4;
function cacheSmallReads(WORKERFS) {
  const readWhole = WORKERFS.stream_ops.read;
  const reader = new FileReaderSync();
  const units = new Map();  // `${file number}:${unit}` -> its bytes, the least recently used first
  const numbers = new Map();
  const streams = [];  // the last reads the cache lacked, the latest last: their file and end unit
  const unitOf = (file, index) => {
    if (!numbers.has(file)) numbers.set(file, numbers.size);
    const number = numbers.get(file);
    const key = `${number}:${index}`;
    let bytes = units.get(key);
    if (bytes) {
      units.delete(key);
      units.set(key, bytes);
      return bytes;
    }
    const k = streams.findIndex((s) => s.file === number && index >= s.end && index < s.end + READ_BLOCK / READ_UNIT);
    const count = k >= 0 ? READ_BLOCK / READ_UNIT : 1;
    if (k >= 0) streams.splice(k, 1);
    else if (streams.length === READ_STREAMS) streams.shift();
    streams.push({ file: number, end: index + count });
    const read = new Uint8Array(reader.readAsArrayBuffer(file.slice(index * READ_UNIT, (index + count) * READ_UNIT)));
    // Each unit of a block is a copy of its own: a unit kept longer than the others holds no block.
    for (let u = 0; u < count && u * READ_UNIT < read.length; u += 1) {
      const unit = count === 1 ? read : read.slice(u * READ_UNIT, (u + 1) * READ_UNIT);
      units.delete(`${number}:${index + u}`);
      units.set(`${number}:${index + u}`, unit);
      if (u === 0) bytes = unit;
    }
    while (units.size > READ_UNITS) units.delete(units.keys().next().value);
    return bytes || read;
  };
  WORKERFS.stream_ops.read = (stream, buffer, offset, length, position) => {
    if (length > READ_BLOCK) return readWhole(stream, buffer, offset, length, position);
    const end = Math.min(stream.node.size, position + length);
    for (let at = position; at < end;) {
      const index = Math.floor(at / READ_UNIT);
      const bytes = unitOf(stream.node.contents, index);
      const from = at - index * READ_UNIT;
      const count = Math.min(end - at, bytes.length - from);
      if (count <= 0) break;
      buffer.set(bytes.subarray(from, from + count), offset + (at - position));
      at += count;
    }
    return Math.max(0, end - position);
  };
}

// The patches and the image under /run, read only and in slices, by their names (the names the
// core's texts give); a name taken already gets a folder of its own.
function mountFiles(core, patches, image) {
  const FS = core.FS;
  const WORKERFS = FS.filesystems.WORKERFS;
  cacheSmallReads(WORKERFS);
  const files = image ? [...patches, image] : patches;
  const names = new Set(), atRun = [];
  const paths = files.map((file, k) => {
    if (!names.has(file.name)) {
      names.add(file.name);
      atRun.push(file);
      return file.name;
    }
    const folder = file === image ? '/image' : `/patch-${k + 1}`;
    FS.mkdir(folder);
    FS.mount(WORKERFS, { files: [file] }, folder);
    return `${folder}/${file.name}`;
  });
  FS.mkdir('/run');
  FS.mount(WORKERFS, { files: atRun }, '/run');
  FS.chdir('/run');
  return { patchPaths: paths.slice(0, patches.length), imagePath: image ? paths[patches.length] : '' };
}

// What each file is: a patch by its magic, a disc image by its root table, or neither ('other', as
// is one that cannot be read at all: a dropped folder); each in a folder of its own.
function sortFiles(core, files) {
  const FS = core.FS;
  cacheSmallReads(FS.filesystems.WORKERFS);
  return files.map((file, k) => {
    FS.mkdir(`/sort${k}`);
    FS.mount(FS.filesystems.WORKERFS, { files: [file] }, `/sort${k}`);
    const path = `/sort${k}/${file.name}`;
    try {
      if (core.ccall('vt2IsPatch', 'number', ['string'], [path]) === 1) return 'patch';
      return core.ccall('vt2IsDiscImage', 'number', ['string'], [path]) === 1 ? 'image' : 'other';
    } catch (error) {
      return 'other';
    }
  });
}

// What a plan gives the page.
const PLAN_ENDS = { [PLAN_NO_RUN]: 'refused', [PLAN_STOPPED]: 'stopped', [PLAN_NO_IMAGE]: 'noImage',
  [PLAN_CONFLICT]: 'conflict' };

async function runInWorker(loaded, request, isCancelled) {
  // What a patch maker's core prints is the run's answer, handed over with its end, not shown as it comes.
  let said = request.action === 'make' ? '' : null;
  const pipe = said === null ? textPipe() : textPipe((text) => { said += text; });
  let writer = null;
  const end = (outcome, extra = {}) => {
    pipe.flush();
    self.postMessage({ type: 'end', outcome, ...(said === null ? {} : { text: said }), ...extra });
  };
  try {
    const core = await newCore(loaded, pipe);
    if (request.action === 'sort') return end('sorted', { kinds: sortFiles(core, request.files) });
    if (request.action === 'make') {
      const made = await makeInWorker(core, request, pipe);
      return end(made.outcome, made);
    }
    const paths = mountFiles(core, request.patches, request.image);
    const count = paths.patchPaths.length;
    if (request.action === 'show') {
      // Each patch in turn, as the console shows several; the first refusal ends the run.
      for (let k = 0; k < count; ++k) {
        if (core.ccall('vt2ShowPatch', 'number', ['string', 'number', 'number'], [paths.patchPaths[k], k, count]) !== 1)
          return end('refused');
      }
      return end('valid');
    }
    for (const path of paths.patchPaths)
      if (core.ccall('vt2AddPatch', 'number', ['string'], [path]) !== 1) return end('refused');
    const plan = core.ccall('vt2PlanRun', 'number', ['string', 'number'],
      [paths.imagePath, request.action === 'check' ? 1 : 0]);
    pipe.flush();
    if (PLAN_ENDS[plan]) return end(PLAN_ENDS[plan]);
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

// What vt2MakePatch gives the page.
const MAKE_ENDS = { [MAKE_DONE]: 'made', [MAKE_REFUSED]: 'refused', [MAKE_UNREADABLE]: 'unreadable' };

// The patch that turns request.original into request.modified, with request.texts (author, revision,
// and the changelog and credits lines), written into request.target (the file the author chose) or,
// without one, gathered into a Blob for the page's download, then vt2tool's summary for request.name.
// The images lie in folders of their own (they may share a name); the texts reach the core as files,
// of any length, where its call's own strings would take the module's stack.
async function makeInWorker(core, request, pipe) {
  const FS = core.FS;
  const WORKERFS = FS.filesystems.WORKERFS;
  cacheSmallReads(WORKERFS);
  const paths = [['/original', request.original], ['/modified', request.modified]].map(([folder, file]) => {
    FS.mkdir(folder);
    FS.mount(WORKERFS, { files: [file] }, folder);
    return `${folder}/${file.name}`;
  });
  const { author, revision, changelog, credits } = request.texts;
  const encoder = new TextEncoder();
  FS.mkdir('/texts');
  for (const [name, text] of [['author', author], ['changelog', changelog.join('\n')], ['credits', credits.join('\n')]])
    FS.writeFile(`/texts/${name}`, encoder.encode(text));
  const code = core.ccall('vt2MakePatch', 'number', ['string', 'string', 'string', 'number'],
    [paths[0], paths[1], '/texts', revision]);
  pipe.flush();
  if (code !== MAKE_DONE) return { outcome: MAKE_ENDS[code] || 'failed' };
  const writer = request.target ? await openWriter(request.target) : blobWriter();
  let blob;
  try {
    await writeMadePatch(core, writer);
    blob = await writer.close();
  } catch (error) {
    await writer.abort();
    throw error;
  }
  core.ccall('vt2ShowMade', null, ['string'], [request.target ? request.target.handle.name : request.name]);
  return request.target ? { outcome: 'made' } : { outcome: 'made', blob };
}

// The made patch, stretch by stretch, into the writer.
async function writeMadePatch(core, writer) {
  const size = core._vt2MadeSize() >>> 0;
  const stretch = core._vt2MadeStretch() >>> 0;
  let taken = [];
  core.vt2Copy = (offset, bytes) => {
    taken.push(bytes.slice());
    return true;
  };
  for (let from = 0; from < size; from += stretch) {
    taken = [];
    if (core._vt2MadeRange(from, Math.min(size, from + stretch)) !== COPY_DONE)
      throw new Error('the patch made could not be handed over');
    for (const bytes of taken) await writer.write(bytes);
  }
}

// A writer that keeps the bytes, for a download: close gives them as one Blob.
function blobWriter() {
  const pieces = [];
  return {
    write: async (bytes) => { pieces.push(bytes); },
    close: async () => new Blob(pieces, { type: 'application/octet-stream' }),
    abort: async () => { pieces.length = 0; },
  };
}

// A failed write or close of the new file, told apart from the run's other failures.
function writeFailure(error) {
  return { writeFailed: true, name: (error && error.name) || 'Error', message: describeError(error) };
}

// A writer over the new file: the browser's streaming writer where the handle has it (the chosen
// file, or a stored copy), which writes to a side file and puts it in place only when closed; else
// (an older Safari) the stored file's access handle.
async function openWriter(target) {
  const handle = target.handle || (await openCopyFile(target));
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
