// The patcher's page: the patches and the image picked or dropped, the runs asked of the worker
// (vt2patch-worker.js), their texts shown as the console shows them (vt2patch-texts.js), and the
// patched copy saved as a new file or offered as a download (the stored copies: vt2patch-copies.js);
// below, the authors' patch maker (vt2patch-make.js), on the same worker.
import { storedCopies } from './vt2patch-copies.js';
import { startMaker } from './vt2patch-make.js';
import { PAGE_TEXT, consoleScreen, patchedName, sizeText } from './vt2patch-texts.js';

function describeError(error) {
  if (error && error.name && error.message) return `${error.name}: ${error.message}`;
  return String(error);
}

startPage();

function startPage() {
  const $ = (id) => document.getElementById(id);
  const patchScreen = consoleScreen($('patch-text'), $('output'));
  const runScreen = consoleScreen($('run-text'), $('output'));
  const state = { patches: [], image: null, patchValid: false, busy: false, showing: false, sorting: false,
    nextPatches: null, plan: null, copy: null, storing: null, saving: null, copying: false, focusBack: null };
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
    // A control that is disabled under the focus would drop it to the page's body: the focus waits
    // on the result's line (or Cancel), and goes back to the control once it is enabled, unless a
    // result took it meanwhile.
    const focused = document.activeElement;
    if (focused && controls.includes(focused.id) && focused.disabled) {
      state.focusBack = focused;
      (state.copying ? $('cancel') : $('result')).focus();
    } else if (state.focusBack && !state.focusBack.disabled) {
      if ([$('result'), document.body].includes(document.activeElement)) state.focusBack.focus();
      state.focusBack = null;
    }
  };
  const say = (text) => {
    $('result').textContent = text.trim();
  };
  const note = (lines) => {
    $('drop-note').textContent = lines.join(' ');
  };
  // The run's end: the result said once, in view and under the focus (the download's link, when
  // one is offered).
  const showEnd = (summary) => {
    say(summary);
    $('copy').hidden = true;
    state.focusBack = null;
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
  // Leaving the page removes what it made: a stored copy, whose download the browser already has, at
  // once; and what a copy cut off midway made (its stored copy, or the empty file the save dialogue
  // made), which the copy's writer holds until the browser has ended the page's worker: the service
  // worker, which outlives the page, removes it then.
  let serviceWorker = null;  // fetched beforehand: a page going away has no time to look it up
  window.addEventListener('pagehide', () => {
    const entries = [state.storing, state.copy].filter(Boolean).map(storedCopy.leave).filter(Boolean);
    if (state.saving && state.saving.made) entries.push({ file: state.saving.handle });
    state.copy = null;
    $('download-line').hidden = true;
    const worker = navigator.serviceWorker && (navigator.serviceWorker.controller || serviceWorker);
    if (entries.length > 0 && worker) worker.postMessage({ action: 'remove', entries });
  });

  // The patches (several are one run, a stack) are shown in a run of their own, during which an image
  // may still be chosen; patches chosen meanwhile are shown after them.
  const choosePatches = async (files) => {
    if (!files || files.length === 0 || state.busy) return;
    if (state.showing) {
      state.nextPatches = files;
      return;
    }
    state.patches = files;
    state.patchValid = false;
    state.plan = null;
    state.showing = true;
    update();
    showChosen($('patch-drop'), $('patch'), files);
    patchScreen.clear();
    runScreen.clear();
    say('');
    const result = await core.run({ action: 'show', patches: files });
    if (result.outcome === 'failed') patchScreen.write(`\n${PAGE_TEXT.cannotRun(result.message)}\n`);
    if (result.outcome === 'valid') patchScreen.write(files.length > 1 ? PAGE_TEXT.newFileOfAll : PAGE_TEXT.newFile);
    state.patchValid = result.outcome === 'valid';
    state.showing = false;
    if (result.outcome !== 'valid') showEnd(patchScreen.lastLine());
    update();
    const next = state.nextPatches;
    state.nextPatches = null;
    if (next) choosePatches(next);
    else planWhenReady();
  };
  const chooseImage = (file) => {
    if (!file || state.busy) return;
    state.image = file;
    state.plan = null;
    showChosen($('image-drop'), $('image'), [file]);
    update();
    planWhenReady();
  };
  // The image is planned as soon as both files are there: Apply then knows whether it writes.
  const planWhenReady = () => {
    if (state.patchValid && state.image && !state.busy && !state.showing && !state.sorting && state.plan === null)
      check(true);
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
    const page = text.trim();
    showEnd(last && page ? `${/[.:;!?)]$/.test(last) ? last : `${last}.`} ${page}` : last || page);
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
  // Such a file is said plainly, whatever asked for it, and Apply is not offered for it; its control
  // is emptied, so that picking the same file again reads it again.
  const unreadableFile = async () => {
    for (const [file, input] of [...state.patches.map((patch) => [patch, $('patch')]), [state.image, $('image')]])
      if (!(await readable(file))) return { file, input };
    return null;
  };
  const endUnreadable = ({ file, input }) => {
    state.plan = 'unreadable';
    input.value = '';
    endRun(PAGE_TEXT.unreadable(file.name));
  };

  // `auto`: the plan that follows a pick, which says its verdict alone.
  const check = async (auto) => {
    const image = state.image;
    await startRun();
    let gone = await unreadableFile();
    if (gone) return endUnreadable(gone);
    const result = await core.run({ action: 'check', patches: state.patches, image });
    gone = result.outcome === 'failed' ? await unreadableFile() : null;
    if (gone) return endUnreadable(gone);
    // Two patches that cannot go together: nothing to apply.
    const plans = { checked: result.copy ? 'write' : 'nothing', stopped: 'stops', noImage: 'noImage',
      conflict: 'conflict' };
    state.plan = plans[result.outcome] || 'failed';
    if (result.outcome === 'failed') return endRun(PAGE_TEXT.failed(result.message, image.name));
    return endRun(auto ? '' : PAGE_TEXT.checked(image.name), true);
  };

  // The copy's file is asked for at once, on the click, when the check planned a copy. `made`: the
  // dialogue made the file for a new name (it is empty), so that a run that writes nothing removes it.
  const chooseTarget = async (image) => {
    const name = patchedName(image.name);
    if (direct) {
      const handle = await window.showSaveFilePicker({ suggestedName: name });
      if (await isImageItself(handle, image)) return { itself: true };
      return { handle, name: handle.name, made: await isEmpty(handle) };
    }
    return storedCopy.make(name, image.size);
  };

  const apply = async () => {
    const image = state.image;
    let target = null;
    state.busy = true;
    update();
    let gone = await unreadableFile();
    if (gone) {
      await startRun();
      return endUnreadable(gone);
    }
    if (state.plan === 'write') {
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
    state.storing = target && target.folder ? target : null;
    state.saving = target && target.handle ? target : null;
    update();
    if (state.copying) {
      showProgress(0, image.size);
      $('cancel').focus();
    }
    const guard = target ? guardCopy() : null;
    const where = target && (target.handle ? { handle: target.handle, made: target.made }
      : { folder: target.folder, name: target.name });
    const result = await core.run({ action: 'apply', patches: state.patches, image, target: where });
    if (guard) guard.release();
    gone = result.outcome === 'failed' ? await unreadableFile() : null;
    if (gone) {
      if (target) await (target.folder ? storedCopy.remove(target) : removeUnwritten(target.handle));
      state.storing = state.saving = null;
      return endUnreadable(gone);
    }
    const text = await applyEnd(result, image, target);
    state.storing = state.saving = null;
    endRun(text, ['stopped', 'refused', 'conflict'].includes(result.outcome));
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
    if (result.outcome === 'unchanged')
      return (state.patches.length > 1 ? PAGE_TEXT.unchangedByAll : PAGE_TEXT.unchanged)(original);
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

  const maker = startMaker(core, { showChosen, readable, isImageItself, removeUnwritten, describeError });
  // Dropped files are sorted by what they are: every patch (in the order dropped) and the first disc
  // image are taken, and every other file is named with why it was left out. A drop on the patch
  // maker's section is the maker's.
  const dropped = async (files, target) => {
    if (files.length === 0) return;
    if (maker.takes(target)) return maker.dropped(files, target);
    if (state.busy || state.sorting) return note([PAGE_TEXT.dropDuringRun]);
    state.sorting = true;
    update();
    const result = await core.run({ action: 'sort', files });
    // A core that cannot run tells patches by their name, and takes the rest as the image.
    const kinds = result.outcome === 'sorted' ? result.kinds
      : files.map((file) => (/\.vt2p$/i.test(file.name) ? 'patch' : 'image'));
    state.sorting = false;
    const patches = files.filter((file, k) => kinds[k] === 'patch');
    const image = files.find((file, k) => kinds[k] === 'image');
    note(files.filter((file) => !patches.includes(file) && file !== image)
      .map((file) => (kinds[files.indexOf(file)] === 'other' ? PAGE_TEXT.neither : PAGE_TEXT.oneImage)(file.name)));
    if (image) chooseImage(image);
    if (patches.length > 0) choosePatches(patches);
    update();
  };

  $('patch').addEventListener('change', (event) => {
    note([]);
    choosePatches(Array.from(event.target.files));
  });
  $('image').addEventListener('change', (event) => {
    note([]);
    chooseImage(event.target.files[0]);
  });
  $('check').addEventListener('click', () => check(false));
  $('apply').addEventListener('click', apply);
  $('cancel').addEventListener('click', () => core.cancel());
  dropAnywhere(dropped);
  update();
  storedCopy.removeLeft();
  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('sw.js').then(() => navigator.serviceWorker.ready)
      .then((registration) => { serviceWorker = registration.active; }, () => {});
  }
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
    worker = new Worker(new URL('vt2patch-worker.js', import.meta.url), { type: 'module' });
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
// browser can; the browser lets that go whenever the page is hidden, so it is asked for again each
// time the page is seen again.
function guardCopy() {
  const warn = (event) => {
    event.preventDefault();
    event.returnValue = '';
  };
  let lock = null, on = true;
  const ask = () => {
    if (!navigator.wakeLock || document.visibilityState !== 'visible') return;
    navigator.wakeLock.request('screen').then((l) => {
      if (on) lock = l;
      else l.release().catch(() => {});
    }, () => {});
  };
  window.addEventListener('beforeunload', warn);
  document.addEventListener('visibilitychange', ask);
  ask();
  return {
    release: () => {
      on = false;
      window.removeEventListener('beforeunload', warn);
      document.removeEventListener('visibilitychange', ask);
      if (lock) lock.release().catch(() => {});
    },
  };
}

// Whether the save dialogue gave the image's own file: the same name, size and time of change.
async function isImageItself(handle, image) {
  try {
    const file = await handle.getFile();
    return file.name === image.name && file.size === image.size && file.lastModified === image.lastModified;
  } catch (error) {
    return false;
  }
}

async function isEmpty(handle) {
  try {
    return (await handle.getFile()).size === 0;
  } catch (error) {
    return false;
  }
}

// A run that wrote no copy leaves no file behind: the empty file that the save picker made for a new
// name is removed (a file that was there before keeps its bytes: the streaming writer only replaces
// it when the copy is complete).
async function removeUnwritten(handle) {
  try {
    if (typeof handle.remove === 'function' && (await isEmpty(handle))) await handle.remove();
  } catch (error) {
    // Nothing was made, or the browser cannot remove it.
  }
}

// The chosen files' sizes beside their control, which names them (dropped files are set into the
// control).
function showChosen(zone, input, files) {
  if (Array.from(input.files).some((file, k) => file !== files[k]) || input.files.length !== files.length) {
    if (typeof DataTransfer === 'function') {
      try {
        const data = new DataTransfer();
        for (const file of files) data.items.add(file);
        input.files = data.files;
      } catch (error) {
        // A browser that cannot set a control's files.
      }
    }
  }
  let line = zone.querySelector('.chosen');
  if (!line) {
    line = document.createElement('span');
    line.className = 'chosen';
    zone.append(line);
  }
  line.textContent = files.map((file) => `${file.name}, ${sizeText(file.size)}`).join('; ');
}

// Files dropped anywhere on the page are taken (sorted by what they are, or by where they were
// dropped); the browser never opens one in place of the page.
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
    if (event.dataTransfer) take(Array.from(event.dataTransfer.files), event.target);
  });
}
