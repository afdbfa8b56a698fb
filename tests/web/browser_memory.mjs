// The memory of a chromium run on one profile, for the page's tests and its bench: its processes are
// those whose command line names the profile folder and every process below them, leaving out the
// calling script and those that started it (a driver may name the profile too). Sizes in KiB: rss
// counts shared pages in every process that maps them, pss splits them between those processes.
import { readdirSync, readFileSync } from 'node:fs';

export function browserMemory(profile) {
  const parent = new Map(), roots = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      parent.set(name, /^PPid:\s+(\d+)/m.exec(readFileSync(`/proc/${name}/status`, 'utf8'))[1]);
      if (readFileSync(`/proc/${name}/cmdline`, 'utf8').includes(profile)) roots.push(name);
    } catch {
      // The process ended while it was read.
    }
  }
  const ours = new Set();
  for (let pid = String(process.pid); pid && pid !== '0' && !ours.has(pid); pid = parent.get(pid)) ours.add(pid);
  const inBrowser = new Set(roots.filter((pid) => !ours.has(pid)));
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (!inBrowser.has(pid) && inBrowser.has(ppid)) {
        inBrowser.add(pid);
        grew = true;
      }
    }
  }
  const memory = { rss: 0, pss: 0, kinds: [] };
  for (const pid of inBrowser) {
    try {
      const rss = Number((/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8')) || [0, 0])[1]);
      const pss = Number((/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8')) || [0, 0])[1]);
      const kind = /--type=([\w-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' '));
      memory.rss += rss;
      memory.pss += pss;
      memory.kinds.push(`${kind ? kind[1] : 'browser'}:${(rss / 1024).toFixed(0)}`);
    } catch {
      // The process ended while it was read.
    }
  }
  return memory;
}
