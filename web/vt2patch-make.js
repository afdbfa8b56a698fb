// The page's patch maker, for authors: the original and the modified image picked (or dropped on
// their fields), the patch's texts filled in, and the patch that vt2tool diff writes for them made in
// the worker (vt2patch-worker.js) and saved as a new file: the save dialogue where the browser has
// one, else a download. The button waits until both images, an author and a revision are given.
import { MAKE_TEXT, PAGE_TEXT, patchName } from './vt2patch-texts.js';

// The revision as vt2tool takes it: a whole number of 32 bits, or null.
export function revisionOf(text) {
  const value = /^[+-]?\d+$/.test(text.trim()) ? Number(text.trim()) : NaN;
  return Number.isSafeInteger(value) && value >= -2147483648 && value <= 2147483647 ? value : null;
}

// A textarea's lines, each one changelog or credits line as typed; lines of blanks alone are left out.
export function textLines(text) {
  return text.split(/\r\n|\r|\n/).filter((line) => line.trim() !== '');
}

// `core`: the page's worker (its run); `page`: the page's helpers for picked and chosen files.
export function startMaker(core, page) {
  const $ = (id) => document.getElementById(id);
  const state = { original: null, modified: null, busy: false, url: null };
  const direct = typeof window.showSaveFilePicker === 'function';
  const fields = ['make-original', 'make-modified', 'make-author', 'make-revision', 'make-changelog', 'make-credits'];
  const pick = { 'make-original': 'original', 'make-modified': 'modified' };
  $('make-target-note').textContent = direct ? MAKE_TEXT.chosenTarget : MAKE_TEXT.downloadTarget;

  const missing = () => [
    [!state.original, 'the original image'],
    [!state.modified, 'the modified image'],
    [$('make-author').value.trim() === '', 'an author'],
    [revisionOf($('make-revision').value) === null, 'a revision (a whole number)'],
  ].filter(([lacks]) => lacks).map(([, what]) => what);
  const update = () => {
    const needs = missing();
    $('make-button').disabled = state.busy || needs.length > 0;
    for (const id of fields) $(id).disabled = state.busy;
    $('make-needs').textContent = state.busy || needs.length === 0 ? '' : MAKE_TEXT.needs(needs);
  };
  const say = (text) => {
    $('make-result').textContent = text.trim();
  };
  // The outcome in view and under the focus, which the disabled button gave up.
  const end = (text) => {
    say(text);
    state.busy = false;
    update();
    $('make-result').focus({ preventScroll: true });
    $('make-result').scrollIntoView({ block: 'nearest' });
  };
  const choose = (id, file) => {
    if (!file || state.busy) return;
    state[pick[id]] = file;
    page.showChosen($(id).closest('.drop'), $(id), [file]);
    update();
  };
  // A picked image that the browser no longer reads: said, and its control emptied to be picked again.
  const unreadable = async () => {
    for (const id of Object.keys(pick)) {
      if (await page.readable(state[pick[id]])) continue;
      const name = state[pick[id]].name;
      state[pick[id]] = null;
      $(id).value = '';
      return PAGE_TEXT.unreadable(name);
    }
    return null;
  };

  // The file for the patch, asked for on the click (null: a download). Never one of the images.
  const chooseTarget = async (name) => {
    if (!direct) return null;
    const handle = await window.showSaveFilePicker({ suggestedName: name });
    for (const image of [state.original, state.modified])
      if (await page.isImageItself(handle, image)) return { itself: image.name };
    return { handle };
  };

  const make = async () => {
    const texts = { author: $('make-author').value, revision: revisionOf($('make-revision').value),
      changelog: textLines($('make-changelog').value), credits: textLines($('make-credits').value) };
    const name = patchName(state.modified.name);
    state.busy = true;
    update();
    $('make-result').focus({ preventScroll: true });
    let gone = await unreadable();
    if (gone) return end(gone);
    let target;
    try {
      target = await chooseTarget(name);
    } catch (error) {
      const aborted = error && error.name === 'AbortError';
      return end(aborted ? MAKE_TEXT.notChosen : MAKE_TEXT.failed(page.describeError(error)));
    }
    if (target && target.itself) return end(MAKE_TEXT.overImage(target.itself));
    say(MAKE_TEXT.making);
    if (state.url) URL.revokeObjectURL(state.url);
    state.url = null;
    const result = await core.run({ action: 'make', original: state.original, modified: state.modified, texts, name,
      target });
    if (result.outcome !== 'made' && target) await page.removeUnwritten(target.handle);
    gone = ['unreadable', 'failed'].includes(result.outcome) ? await unreadable() : null;
    if (gone) return end(gone);
    const said = (result.text || '').trim();
    if (result.outcome === 'made' && result.blob) {
      state.url = URL.createObjectURL(result.blob);
      const link = document.createElement('a');
      link.href = state.url;
      link.download = name;
      link.click();
      return end(MAKE_TEXT.offered(said));
    }
    if (result.outcome === 'made') return end(said);
    if (result.outcome === 'writeFailed') return end(MAKE_TEXT.writeFailed(target.handle.name, result.message));
    if (result.outcome === 'failed' && !said) return end(MAKE_TEXT.failed(result.message));
    return end(said);
  };

  for (const id of Object.keys(pick)) $(id).addEventListener('change', (event) => choose(id, event.target.files[0]));
  for (const id of ['make-author', 'make-revision']) $(id).addEventListener('input', update);
  $('make-button').addEventListener('click', make);
  update();
  return {
    // Whether a drop on `target` is the maker's: anywhere in its section of the page.
    takes: (target) => !!(target && target.closest && target.closest('#make')),
    // An image dropped on one of the fields is that field's pick.
    dropped: (files, target) => {
      const zone = target.closest('.drop');
      const input = zone && zone.querySelector('input[type=file]');
      if (state.busy) return say(PAGE_TEXT.dropDuringRun);
      if (!input || !pick[input.id]) return say(MAKE_TEXT.dropOnField);
      return choose(input.id, files[0]);
    },
  };
}
