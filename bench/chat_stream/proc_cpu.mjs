// CPU time of processes and their threads from /proc, for the chat streaming benchmark: a sample
// holds utime+stime of the whole process and of each live thread (with its name), and two
// samples give each one's share of one core over the wall time between them.

import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';

export const TICKS_PER_SECOND =
  Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

function read(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null; // gone meanwhile
  }
}

// utime + stime in ticks, and the parent pid, from a stat line (the name may hold spaces and
// parentheses: fields are counted after the last ')').
function parseStat(text) {
  const rest = text.slice(text.lastIndexOf(')') + 2).split(' ');
  // rest[0] is field 3 (state): ppid is field 4, utime 14, stime 15.
  return { ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]) };
}

export function processTicks(pid) {
  const stat = read(`/proc/${pid}/stat`);
  return stat === null ? null : parseStat(stat).ticks;
}

// utime + stime of one thread, in ticks (TICKS_PER_SECOND); null once it is gone.
export function threadTicks(pid, tid) {
  const stat = read(`/proc/${pid}/task/${tid}/stat`);
  return stat === null ? null : parseStat(stat).ticks;
}

// One sample of a process: the whole (exited threads included) and each live thread.
export function sampleProcess(pid) {
  const whole = processTicks(pid);
  const threads = new Map();
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {
    // the process is gone
  }
  for (const tid of tids) {
    const stat = read(`/proc/${pid}/task/${tid}/stat`);
    const name = read(`/proc/${pid}/task/${tid}/comm`);
    if (stat === null || name === null) continue;
    threads.set(Number(tid), { name: name.trim(), ticks: parseStat(stat).ticks });
  }
  return { pid, at: performance.now(), whole, threads };
}

export function rssMb(pid) {
  const status = read(`/proc/${pid}/status`);
  const match = status?.match(/^VmRSS:\s+(\d+) kB/m);
  return match ? Number(match[1]) / 1024 : null;
}

const share = (ticks, seconds) => ticks / TICKS_PER_SECOND / seconds;

// Shares of one core between two samples: the whole process, its main thread (tid == pid), and
// the other threads grouped by name (threads started in between count from zero; the time of
// threads that ended in between is only in the whole and shows as `ended threads`).
export function processShares(before, after) {
  const seconds = (after.at - before.at) / 1000;
  const byName = new Map();
  let threadSum = 0;
  let main = 0;
  for (const [tid, thread] of after.threads) {
    const used = thread.ticks - (before.threads.get(tid)?.ticks ?? 0);
    threadSum += used;
    if (tid === after.pid) {
      main = used;
      continue;
    }
    const entry = byName.get(thread.name) ?? { name: thread.name, threads: 0, ticks: 0 };
    entry.threads += 1;
    entry.ticks += used;
    byName.set(thread.name, entry);
  }
  const whole = after.whole - before.whole;
  const others = [...byName.values()]
    .sort((a, b) => b.ticks - a.ticks)
    .map(({ name, threads, ticks }) => ({ name, threads, share: share(ticks, seconds) }));
  const ended = whole - threadSum;
  if (ended > 0) {
    others.push({ name: 'ended threads', threads: null, share: share(ended, seconds) });
  }
  return {
    seconds,
    whole: share(whole, seconds),
    main: { name: after.threads.get(after.pid)?.name ?? null, share: share(main, seconds) },
    threads: others,
  };
}

// Every process below `root` (its children, theirs, …), with its command line.
export function descendants(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = read(`/proc/${entry}/stat`);
    if (stat === null) continue;
    const { ppid } = parseStat(stat);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(entry));
  }
  const out = [];
  const walk = (pid) => {
    for (const child of children.get(pid) ?? []) {
      const cmdline = read(`/proc/${child}/cmdline`);
      if (cmdline !== null) out.push({ pid: child, argv: cmdline.split('\0').filter(Boolean) });
      walk(child);
    }
  };
  walk(root);
  return out;
}

// Chromium's processes among the descendants of `root`, each with its kind (`--type=`, or
// "browser" for the one without). Chromium rewrites its command lines into one string with
// spaces, so the whole text is searched.
export function chromiumProcesses(root) {
  return descendants(root)
    .filter(({ argv }) => argv.length > 0 && /chrom/i.test(argv[0]))
    .map(({ pid, argv }) => {
      const type = argv.join(' ').match(/--type=([\w-]+)/);
      const kind = type ? type[1] : 'browser';
      const extra = argv.join(' ').match(/--utility-sub-type=([\w.-]+)/);
      return { pid, kind: extra ? `${kind} ${extra[1].replace(/^.*\./, '')}` : kind };
    });
}

// The whole machine: busy share of all its cores together, from /proc/stat.
export function sampleMachine() {
  const fields = read('/proc/stat').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const idle = fields[3] + (fields[4] ?? 0);
  const total = fields.reduce((sum, value) => sum + value, 0);
  return { idle, total };
}

export function machineBusy(before, after) {
  const total = after.total - before.total;
  return total > 0 ? 1 - (after.idle - before.idle) / total : 0;
}

export function loadAverage() {
  return read('/proc/loadavg').split(' ').slice(0, 3).map(Number);
}
