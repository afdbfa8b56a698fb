// What the page says: its own lines (where the console program has none), sizes and names, and
// the console's text shown as a console shows it.

// The patched image's name: the image's with "-patched" before its extension.
export function patchedName(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? `${name.slice(0, dot)}-patched${name.slice(dot)}` : `${name}-patched`;
}

// The name offered for a patch made from two images: the modified image's, with .vt2p for its extension.
export function patchName(name) {
  const dot = name.lastIndexOf('.');
  return `${dot > 0 ? name.slice(0, dot) : name}.vt2p`;
}

// A size as the page shows it: bytes under 1 KiB, KiB under 1 MiB, MiB under 10 GiB, else GiB.
export function sizeText(bytes) {
  if (bytes < 1024) return bytes === 1 ? '1 byte' : `${bytes} bytes`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KiB`;
  if (bytes < 10 * 1073741824) return `${(bytes / 1048576).toFixed(bytes < 100 * 1048576 ? 1 : 0)} MiB`;
  return `${(bytes / 1073741824).toFixed(1)} GiB`;
}

// The page's own lines, where the console program has none.
export const PAGE_TEXT = {
  saved: (file, original) => `\nDone: the patched ISO is saved as ${file}. The original file ${original} is not changed.\n`,
  replaced: (file) =>
    `\nDone: the patched ISO is saved as ${file}, over the original file itself: ${file} is now the patched image.\n`,
  offered: (file, original) =>
    `\nDone: the patched ISO is offered as the download ${file}. The original file ${original} is not changed.\n`,
  unchanged: (original) =>
    `\nDone: the patch is already applied to ${original}, so nothing was written, and the file is not changed.\n`,
  unchangedByAll: (original) =>
    `\nDone: the patches are already applied to ${original}, so nothing was written, and the file is not changed.\n`,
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
  // After the patch's information: a patch's notes are written for the console program, which
  // changes the image in place.
  newFile: 'On this page the image is not changed in place, whatever the patch\'s notes say: the patched ISO is ' +
    'written as a new file.\n',
  newFileOfAll: 'On this page the image is not changed in place, whatever the patches\' notes say: the patched ISO, ' +
    'with every patch applied, is written as one new file.\n',
  stored: (size, used) =>
    `The browser's storage holds this copy (${sizeText(size)}; the page uses ${sizeText(used)} there) until you ` +
    'remove it, start another run or leave the page (a copy that a closed browser left is removed at the page\'s ' +
    'next visit). Remove it, or leave the page, only once the download is complete.',
  neither: (name) => `${name} is neither a patch nor a disc image.`,
  oneImage: (name) => `${name} is left out: the page takes one ISO at a time.`,
  dropDuringRun: 'The files dropped were not taken while a run goes on: drop them again once it has ended.',
};

// The patch maker's own lines; its refusals and its summary are vt2tool diff's, from the core.
export const MAKE_TEXT = {
  needs: (what) =>
    `The patch needs ${what.length > 1 ? `${what.slice(0, -1).join(', ')} and ${what.at(-1)}` : what[0]}.`,
  chosenTarget: 'you choose its name and folder',
  downloadTarget: 'it is offered as a download, named after the modified image with .vt2p for its extension',
  making: 'Making the patch: both images are read, file by file…',
  offered: (summary) => `${summary}. The patch is offered as a download.`,
  notChosen: 'No file was chosen for the patch. No patch written.',
  overImage: (image) =>
    `The file chosen for the patch is the image ${image} itself: the page does not write over it. No patch written; ` +
    'choose another name.',
  writeFailed: (file, message) => `The patch could not be written to ${file} (${message}). No patch written.`,
  failed: (message) => `The patch could not be made (${message}). No patch written.`,
  dropOnField: 'Drop each image on its own field: the original on the first, the modified on the second.',
};

// The console's text as a console shows it, one element a line, appended: a carriage return goes
// back to the start of the line and what follows overwrites it (the item progress). Text after a
// finished "Patching i/N" that is not more of it (a stop's message) begins a line of its own. The
// box follows the end while it is scrolled to the end.
const PROGRESS_LINE = /^Patching +\d+\/ *\d+$/;
export function consoleScreen(element, box) {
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
