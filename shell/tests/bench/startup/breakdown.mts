// Where the shell's start-up time and memory go above the floor's: the start-up marks both
// programs write (TAVRO_TIMING_MARKS=1) set side by side as phases, and the memory of each
// process of the tree split by mapping.
import { median } from './report.mjs';
import type { ProgramKey } from './programs.mjs';

// Milliseconds since exec of the first mark of each name in a program's output.
export function parseMarks(output: string, execNs: bigint): Record<string, number> {
  const marks: Record<string, number> = {};
  for (const match of output.matchAll(/^timing-mark ([\w-]+) (\d+)(?: \d+)?$/gm)) {
    const name = match[1] as string;
    if (name in marks) continue;
    marks[name] = Number(BigInt(match[2] as string) - execNs) / 1e6;
  }
  return marks;
}

export interface MappingMemory {
  pssKiB: number;
  anonKiB: number;
}

// What a mapping is, for the breakdown: the file's name (a library, the executable, a
// font), or the kernel's name of an anonymous mapping ([heap], [stack], [anon:...]).
function mappingKind(header: string): string {
  const fields = header.trim().split(/\s+/);
  const name = fields.slice(5).join(' ');
  if (name === '') return '[anonymous]';
  if (name.startsWith('[')) return name.startsWith('[stack:') ? '[stack]' : name;
  const base = name.replace(/ \(deleted\)$/, '').split('/').pop() ?? name;
  return base.startsWith('memfd:') ? 'memfd' : base;
}

// PSS and private anonymous memory (as privateAnonymousKiB counts it) per kind of mapping.
export function memoryByMapping(smaps: string): Record<string, MappingMemory> {
  const out: Record<string, MappingMemory> = {};
  let kind: string | undefined;
  let pss = 0;
  let anonymous = 0;
  let privatePages = 0;
  const flush = (): void => {
    if (kind !== undefined) {
      const entry = (out[kind] ??= { pssKiB: 0, anonKiB: 0 });
      entry.pssKiB += pss;
      entry.anonKiB += Math.min(anonymous, privatePages);
    }
    pss = 0;
    anonymous = 0;
    privatePages = 0;
  };
  for (const line of smaps.split('\n')) {
    if (/^[0-9a-f]+-[0-9a-f]+ /.test(line)) {
      flush();
      kind = mappingKind(line);
      continue;
    }
    const field = /^(\w+):\s+(\d+) kB$/.exec(line);
    if (field === null) continue;
    const value = Number(field[2]);
    if (field[1] === 'Pss') pss = value;
    else if (field[1] === 'Anonymous') anonymous = value;
    else if (field[1] === 'Private_Clean' || field[1] === 'Private_Dirty') privatePages += value;
  }
  flush();
  return out;
}

export interface BreakdownRun {
  program: ProgramKey;
  round: number;
  failure?: string;
  marks?: Record<string, number>;
  healthMs?: number;
  mapMs?: number;
  processes: Array<{ name: string; pssKiB: number | null; privateAnonKiB: number | null; mappings?: Record<string, MappingMemory> }>;
}

// The points of a start-up, in the order they normally come.
export const POINTS: Array<{ key: string; title: string }> = [
  { key: 'main', title: 'main() entered (libraries loaded)' },
  { key: 'context', title: 'context built' },
  { key: 'gtk', title: 'GTK initialised' },
  { key: 'activate', title: 'application activated' },
  { key: 'view', title: 'web view created' },
  { key: 'layers', title: "the shell's page layers attached" },
  { key: 'load', title: 'page load asked for' },
  { key: 'shown', title: 'window shown' },
  { key: 'map', title: 'window mapped (window manager)' },
  { key: 'scheme-request', title: 'first app:// request (web process up)' },
  { key: 'committed', title: 'page committed' },
  { key: 'first-draw', title: 'web view first drawn' },
  { key: 'finished', title: 'page load finished' },
  { key: 'health', title: 'first /api/health at the server' },
];

function pointMs(run: BreakdownRun, key: string): number | undefined {
  if (key === 'map') return run.mapMs;
  if (key === 'health') return run.healthMs;
  return run.marks?.[key];
}

const f1 = (value: number | undefined, width: number): string => (value === undefined ? '-' : value.toFixed(1)).padStart(width);

// Median time since exec of each point per program, the phase before it (from the last
// point both programs have), and the shell's difference, as the median of the rounds'.
export function phaseLines(runs: BreakdownRun[], a: ProgramKey = 'floor', b: ProgramKey = 'shell'): string[] {
  const counted = runs.filter((run) => run.round > 0 && run.failure === undefined);
  const byRound = (program: ProgramKey): Map<number, BreakdownRun> =>
    new Map(counted.filter((run) => run.program === program).map((run) => [run.round, run]));
  const first = byRound(a);
  const second = byRound(b);
  const lines = [
    `  ${'point (median ms since exec)'.padEnd(40)}${a.padStart(8)}${'phase'.padStart(8)}${b.padStart(8)}${'phase'.padStart(8)}${`${b}-${a}`.padStart(11)}${'its phase'.padStart(11)}`,
  ];
  let lastA: number | undefined = 0;
  let lastB: number | undefined = 0;
  let lastDiff: number | undefined = 0;
  for (const point of POINTS) {
    const valuesA = [...first.values()].flatMap((run) => pointMs(run, point.key) ?? []);
    const valuesB = [...second.values()].flatMap((run) => pointMs(run, point.key) ?? []);
    if (valuesA.length === 0 && valuesB.length === 0) continue;
    const medianA = median(valuesA);
    const medianB = median(valuesB);
    const diffs = [...second.entries()].flatMap(([round, run]) => {
      const other = first.get(round);
      const x = pointMs(run, point.key);
      const y = other === undefined ? undefined : pointMs(other, point.key);
      return x === undefined || y === undefined ? [] : [x - y];
    });
    const diff = median(diffs);
    const phase = (value: number | undefined, last: number | undefined): number | undefined =>
      value === undefined || last === undefined ? undefined : value - last;
    lines.push(
      `  ${point.title.padEnd(40)}${f1(medianA, 8)}${f1(phase(medianA, lastA), 8)}${f1(medianB, 8)}${f1(phase(medianB, lastB), 8)}` +
        `${f1(diff, 11)}${f1(phase(diff, lastDiff), 11)}`,
    );
    // Points in the order they come; the map and the scheme request may overtake each other.
    if (medianA !== undefined) lastA = medianA;
    if (medianB !== undefined) lastB = medianB;
    if (diff !== undefined) lastDiff = diff;
  }
  return lines;
}

// The executable's own process, whatever it is called.
function roleName(name: string, executableNames: string[]): string {
  return executableNames.includes(name) ? 'UI process' : name;
}

type PerRole = Map<string, { pss: number[]; anon: number[]; mappings: Map<string, { pss: number[]; anon: number[] }> }>;

function collect(runs: BreakdownRun[], executableNames: string[]): PerRole {
  const roles: PerRole = new Map();
  for (const run of runs) {
    // Several processes of one role in a run (none here) add up.
    const inRun = new Map<string, { pss: number; anon: number; mappings: Map<string, MappingMemory> }>();
    for (const p of run.processes) {
      const role = roleName(p.name, executableNames);
      const entry = inRun.get(role) ?? { pss: 0, anon: 0, mappings: new Map<string, MappingMemory>() };
      entry.pss += p.pssKiB ?? 0;
      entry.anon += p.privateAnonKiB ?? 0;
      for (const [kind, memory] of Object.entries(p.mappings ?? {})) {
        const m = entry.mappings.get(kind) ?? { pssKiB: 0, anonKiB: 0 };
        m.pssKiB += memory.pssKiB;
        m.anonKiB += memory.anonKiB;
        entry.mappings.set(kind, m);
      }
      inRun.set(role, entry);
    }
    for (const [role, entry] of inRun) {
      const r = roles.get(role) ?? { pss: [] as number[], anon: [] as number[], mappings: new Map<string, { pss: number[]; anon: number[] }>() };
      r.pss.push(entry.pss);
      r.anon.push(entry.anon);
      for (const [kind, memory] of entry.mappings) {
        const m = r.mappings.get(kind) ?? { pss: [] as number[], anon: [] as number[] };
        m.pss.push(memory.pssKiB);
        m.anon.push(memory.anonKiB);
        r.mappings.set(kind, m);
      }
      roles.set(role, r);
    }
  }
  return roles;
}

const mib = (kib: number | undefined, width: number): string => (kib === undefined ? '-' : (kib / 1024).toFixed(1)).padStart(width);
const signed = (kib: number, width: number): string => `${kib >= 0 ? '+' : ''}${(kib / 1024).toFixed(2)}`.padStart(width);

// Per process of the tree, median PSS and private anonymous memory of both programs and
// the difference; under each, the kinds of mapping that differ most.
export function memoryLines(runs: BreakdownRun[], executableNames: string[], a: ProgramKey = 'floor', b: ProgramKey = 'shell', top = 6): string[] {
  const counted = runs.filter((run) => run.round > 0 && run.failure === undefined);
  const rolesA = collect(counted.filter((run) => run.program === a), executableNames);
  const rolesB = collect(counted.filter((run) => run.program === b), executableNames);
  const lines = [
    `  ${'process / mapping (median MiB)'.padEnd(40)}${`${a} PSS`.padStart(10)}${`${b} PSS`.padStart(10)}${'diff'.padStart(8)}` +
      `${`${a} anon`.padStart(11)}${`${b} anon`.padStart(11)}${'diff'.padStart(8)}`,
  ];
  const roles = [...new Set([...rolesB.keys(), ...rolesA.keys()])];
  for (const role of roles) {
    const x = rolesA.get(role);
    const y = rolesB.get(role);
    const pssA = median(x?.pss ?? []) ?? 0;
    const pssB = median(y?.pss ?? []) ?? 0;
    const anonA = median(x?.anon ?? []) ?? 0;
    const anonB = median(y?.anon ?? []) ?? 0;
    lines.push(
      `  ${role.slice(0, 40).padEnd(40)}${mib(pssA, 10)}${mib(pssB, 10)}${signed(pssB - pssA, 8)}` +
        `${mib(anonA, 11)}${mib(anonB, 11)}${signed(anonB - anonA, 8)}`,
    );
    const kinds = [...new Set([...(x?.mappings.keys() ?? []), ...(y?.mappings.keys() ?? [])])].map((kind) => {
      const mx = x?.mappings.get(kind);
      const my = y?.mappings.get(kind);
      const m = (values: number[] | undefined): number => median(values ?? []) ?? 0;
      return { kind, pssA: m(mx?.pss), pssB: m(my?.pss), anonA: m(mx?.anon), anonB: m(my?.anon) };
    });
    const weight = (k: (typeof kinds)[number]): number => Math.max(Math.abs(k.pssB - k.pssA), Math.abs(k.anonB - k.anonA));
    for (const k of kinds.sort((p, q) => weight(q) - weight(p)).slice(0, top)) {
      if (weight(k) < 64) break;
      lines.push(
        `    ${k.kind.slice(0, 38).padEnd(38)}${mib(k.pssA, 10)}${mib(k.pssB, 10)}${signed(k.pssB - k.pssA, 8)}` +
          `${mib(k.anonA, 11)}${mib(k.anonB, 11)}${signed(k.anonB - k.anonA, 8)}`,
      );
    }
  }
  return lines;
}
