// The process tree of one run, its memory, and whether it is gone, read from /proc.
import fs from 'node:fs';
import path from 'node:path';

export interface ProcessInfo {
  pid: number;
  ppid: number;
  state: string;
  // comm, plus the role a multi-process browser gives the process on its command line.
  name: string;
}

export interface ProcessMemory {
  pssKiB: number;
  privateAnonKiB: number;
  smaps: string;
}

interface Stat {
  ppid: number;
  state: string;
  comm: string;
}

function readText(path: string): string | undefined {
  try {
    return fs.readFileSync(path, 'utf8');
  } catch {
    // The process ended or is not ours to read: either way it is no longer of interest.
    return undefined;
  }
}

// "pid (comm) S ppid ...": comm may hold spaces and parentheses, so split at the last ")".
export function parseStat(text: string): Stat | undefined {
  const open = text.indexOf('(');
  const close = text.lastIndexOf(')');
  if (open < 0 || close < open) return undefined;
  const rest = text.slice(close + 2).split(' ');
  const state = rest[0];
  const ppid = Number(rest[1]);
  if (state === undefined || !Number.isInteger(ppid)) return undefined;
  return { comm: text.slice(open + 1, close), state, ppid };
}

function readStat(pid: number): Stat | undefined {
  const text = readText(`/proc/${pid}/stat`);
  return text === undefined ? undefined : parseStat(text);
}

function allPids(): number[] {
  return fs
    .readdirSync('/proc')
    .filter((entry) => /^[0-9]+$/.test(entry))
    .map(Number);
}

function carriesMarker(pid: number, marker: string): boolean {
  const environ = readText(`/proc/${pid}/environ`);
  return environ !== undefined && environ.split('\0').includes(marker);
}

// Chromium runs every process as "chromium" and says on the command line what each one
// is. It also rewrites its command line into one string joined by blanks.
export function roleOf(cmdline: string): string | undefined {
  const args = cmdline.replace(/\0+$/, '').split(/[\0 ]/);
  const type = args.find((arg) => arg.startsWith('--type='))?.slice('--type='.length);
  if (type === undefined) return undefined;
  const sub = args.find((arg) => arg.startsWith('--utility-sub-type='))?.slice('--utility-sub-type='.length);
  return sub === undefined ? type : `${type}: ${sub.split('.').pop() ?? sub}`;
}

// comm is cut at 15 characters ("WebKitNetworkPr"); the executable's name is not.
function programName(pid: number, comm: string): string {
  try {
    return path.basename(fs.readlinkSync(`/proc/${pid}/exe`)).replace(/ \(deleted\)$/, '');
  } catch {
    return comm;
  }
}

function describe(pid: number, stat: Stat): ProcessInfo {
  const role = roleOf(readText(`/proc/${pid}/cmdline`) ?? '');
  const name = programName(pid, stat.comm);
  return { pid, ppid: stat.ppid, state: stat.state, name: role === undefined ? name : `${name} (${role})` };
}

// Every live process of a run: the spawned one and its descendants, and every process
// whose environment carries the run's marker (helpers a browser re-parents elsewhere) with
// their descendants.
export function processTree(rootPid: number, marker: string): ProcessInfo[] {
  const stats = new Map<number, Stat>();
  for (const pid of allPids()) {
    const stat = readStat(pid);
    if (stat !== undefined && stat.state !== 'Z' && stat.state !== 'X') stats.set(pid, stat);
  }
  const children = new Map<number, number[]>();
  for (const [pid, stat] of stats) {
    const list = children.get(stat.ppid) ?? [];
    list.push(pid);
    children.set(stat.ppid, list);
  }
  const members = new Set<number>();
  const pending: number[] = [];
  if (stats.has(rootPid)) pending.push(rootPid);
  for (const pid of stats.keys()) if (pid !== rootPid && carriesMarker(pid, marker)) pending.push(pid);
  while (pending.length > 0) {
    const pid = pending.pop() as number;
    if (members.has(pid)) continue;
    members.add(pid);
    pending.push(...(children.get(pid) ?? []));
  }
  return [...members]
    .sort((a, b) => a - b)
    .flatMap((pid) => {
      const stat = stats.get(pid);
      return stat === undefined ? [] : [describe(pid, stat)];
    });
}

// Private anonymous memory: per mapping the smaller of its anonymous pages and its
// private pages, summed. Anonymous pages still shared with a parent after fork count
// in neither process; private pages of files are not anonymous.
export function privateAnonymousKiB(smaps: string): number {
  let total = 0;
  let anonymous = 0;
  let privatePages = 0;
  const flush = (): void => {
    total += Math.min(anonymous, privatePages);
    anonymous = 0;
    privatePages = 0;
  };
  for (const line of smaps.split('\n')) {
    if (/^[0-9a-f]+-[0-9a-f]+ /.test(line)) {
      flush();
      continue;
    }
    const field = /^(\w+):\s+(\d+) kB$/.exec(line);
    if (field === null) continue;
    const value = Number(field[2]);
    if (field[1] === 'Anonymous') anonymous = value;
    else if (field[1] === 'Private_Clean' || field[1] === 'Private_Dirty') privatePages += value;
  }
  flush();
  return total;
}

export function pssKiB(smapsRollup: string): number | undefined {
  const match = /^Pss:\s+(\d+) kB$/m.exec(smapsRollup);
  return match ? Number(match[1]) : undefined;
}

export function processMemory(pid: number): ProcessMemory | undefined {
  const rollup = readText(`/proc/${pid}/smaps_rollup`);
  const smaps = readText(`/proc/${pid}/smaps`);
  if (rollup === undefined || smaps === undefined) return undefined;
  const pss = pssKiB(rollup);
  if (pss === undefined) return undefined;
  return { pssKiB: pss, privateAnonKiB: privateAnonymousKiB(smaps), smaps };
}

// Gone means no longer running: vanished, or a zombie nobody reaps (PID 1 of a
// container may not reap re-parented children).
export function isGone(pid: number): boolean {
  const stat = readStat(pid);
  return stat === undefined || stat.state === 'Z' || stat.state === 'X';
}

export function killAll(pids: Iterable<number>): void {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
}
