// The patched copies that the page keeps for download in the origin-private file system.
//
// That file system belongs to the whole origin, which may serve other tools beside this page, so the
// page touches nothing there but its own folder (HOME). Each copy lies in a folder of its own in
// HOME, named after a Web Lock that the tab holding the copy keeps until it removes it or is gone. A
// folder whose lock nobody holds is an earlier visit's (or a killed copy's, with its side file), and
// any tab removes it; another tab's is never touched.

export const HOME = 'vt2patch-copies';
const LOCK = 'vt2patch-copy:';

const hasStorage = () => !!navigator.storage && typeof navigator.storage.getDirectory === 'function';
const homeFolder = async (create) => (await navigator.storage.getDirectory()).getDirectoryHandle(HOME, { create });

// The worker's way to a copy's file.
export async function openCopyFile(copy) {
  const folder = await (await homeFolder(true)).getDirectoryHandle(copy.folder, { create: true });
  return folder.getFileHandle(copy.name, { create: true });
}

// The page's side: a copy made (`make`: its folder's name and lock, once the storage has room),
// its file for the download, its removal, and what an earlier visit left removed at load.
export function storedCopies() {
  let home = null;  // HOME, once it is there: a page going away has no time to look it up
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
    try {
      home = await homeFolder(false);
    } catch (error) {
      return;  // never made: nothing was left
    }
    const names = [];
    for await (const key of home.keys()) names.push(key);
    for (const key of names) {
      const remove = () => home.removeEntry(key, { recursive: true }).catch(() => {});
      if (navigator.locks) await navigator.locks.request(LOCK + key, { ifAvailable: true }, (lock) => lock && remove());
      else await remove();
    }
  };
  const make = async (name, size) => {
    if (!hasStorage()) throw new Error('this browser can neither save a new file nor keep one for download');
    home = await homeFolder(true);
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
    if (home) await home.removeEntry(copy.folder, { recursive: true }).catch(() => {});
    copy.release();
  };
  // The page is going away: the removal is started at once, on the handle fetched before (a download
  // the browser has begun still ends; the lock goes with the page). Gives the entry for the service
  // worker to remove should a writer still hold it (a copy cut off midway).
  const leave = (copy) => {
    if (!home) return null;
    home.removeEntry(copy.folder, { recursive: true }).catch(() => {});
    return { folder: home, name: copy.folder };
  };
  const file = async (copy) => (await (await home.getDirectoryHandle(copy.folder)).getFileHandle(copy.name)).getFile();
  return { make, remove, leave, removeLeft, room, file };
}
