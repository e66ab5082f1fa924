// Start-up and memory benchmark: the shell against the WebKitGTK floor program, MiniBrowser
// and Chromium's app mode, each loading the same web client from the stand-in server over
// loopback (the floor loads its own page and asks for /api/health at once). Two sets: with
// a session bus, as on a desktop, and without one.
//
//   node bench.mjs --root <repo> --shell <tavro-finance> --floor <floor> --xwatch <watcher> --json <file>
//
// Environment: TAVRO_BENCH_ROUNDS (default 7), TAVRO_BENCH_PORT (default 8797, the port
// the shell was built for), TAVRO_BENCH_VERBOSE=1 (process trees and request logs per
// run), TAVRO_BENCH_SCREENSHOTS=<dir> (a screenshot of every run 2 s after load),
// TAVRO_BENCH_PROGRAMS=floor,shell (only these; default floor,shell,minibrowser,chromium).
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { memoryLines, phaseLines } from './breakdown.mjs';
import { hasRenderNode, programs, sharedCaches, type Program } from './programs.mjs';
import { figureTables, METRICS, ratioTables, summaryJson, type RoundFigures } from './report.mjs';
import { BenchError, pendingCleanups, Runner, sleep, type RunResult } from './runs.mjs';
import { SCREEN, startSession } from './session.mjs';
import { startServer, type BenchServer } from './server.mjs';

const execFileAsync = promisify(execFile);

const IDLE_BETWEEN_RUNS_MS = 1_000;
// Processes left behind are looked for this long after the close in the warm-up run and
// the last round, and after the idle time in the other rounds.
const LEFTOVER_CHECK_MS = 10_000;

interface BenchSet {
  name: string;
  bus: boolean;
}

const SETS: BenchSet[] = [
  { name: 'with a session bus', bus: true },
  { name: 'without a session bus', bus: false },
];

interface Options {
  root: string;
  shell: string;
  floor: string;
  xwatch: string;
  json: string;
  rounds: number;
  port: number;
  verbose: boolean;
  screenshots: string | undefined;
  // TAVRO_BENCH_PROGRAMS: the programs to run (default all four).
  only: string[] | undefined;
}

function positiveInteger(name: string, fallback: number): number {
  const text = process.env[name];
  if (text === undefined || text === '') return fallback;
  const value = Number(text);
  if (!Number.isInteger(value) || value < 1) throw new BenchError(`${name} must be a positive whole number, got "${text}"`);
  return value;
}

function parseOptions(argv: string[]): Options {
  const named = new Map<string, string>();
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (name === undefined || !name.startsWith('--') || value === undefined)
      throw new BenchError(
        'usage: bench.mjs --root <repo> --shell <executable> --floor <executable> --xwatch <executable> --json <file>',
      );
    named.set(name.slice(2), value);
  }
  const need = (name: string): string => {
    const value = named.get(name);
    if (value === undefined) throw new BenchError(`missing --${name}`);
    return path.resolve(value);
  };
  const screenshots = process.env.TAVRO_BENCH_SCREENSHOTS;
  return {
    root: need('root'),
    shell: need('shell'),
    floor: need('floor'),
    xwatch: need('xwatch'),
    json: need('json'),
    rounds: positiveInteger('TAVRO_BENCH_ROUNDS', 7),
    port: positiveInteger('TAVRO_BENCH_PORT', 8797),
    verbose: process.env.TAVRO_BENCH_VERBOSE === '1',
    screenshots: screenshots ? path.resolve(screenshots) : undefined,
    only: process.env.TAVRO_BENCH_PROGRAMS ? process.env.TAVRO_BENCH_PROGRAMS.split(',').map((name) => name.trim()) : undefined,
  };
}

async function commandOutput(command: string, args: string[]): Promise<string> {
  try {
    const { stdout } = await execFileAsync(command, args);
    return stdout.trim();
  } catch {
    return 'unknown';
  }
}

async function machineHeader(options: Options, list: Program[], origin: string, gpu: boolean): Promise<string[]> {
  const cpu = /^model name\s*:\s*(.*)$/m.exec(fs.readFileSync('/proc/cpuinfo', 'utf8'))?.[1] ?? 'unknown CPU';
  const memGiB = (os.totalmem() / 2 ** 30).toFixed(1);
  const webkit = await commandOutput('dpkg-query', ['-W', '-f', '${Version}', 'libwebkit2gtk-4.1-0']);
  const chromium = await commandOutput('dpkg-query', ['-W', '-f', '${Version}', 'chromium']);
  const openbox = (await commandOutput('openbox', ['--version'])).split('\n')[0] ?? 'openbox';
  const url = `${origin}/`;
  const lines = [
    'Tavro Finance start-up benchmark',
    `machine     ${cpu}, ${os.cpus().length} cores, ${memGiB} GiB, Linux ${os.release()}`,
    `WebKitGTK   ${webkit}    Chromium ${chromium}`,
    `display     Xvfb ${SCREEN}, ${openbox}, per set: ${SETS.map((set) => set.name).join('; ')}`,
    `GPU         ${gpu ? 'a render node: engine defaults for every WebKit program' : 'no render node: the shell and the floor (FLOOR_NO_GPU=1) draw without one'}`,
    `server      the stand-in finance server, in this process, at ${origin}`,
    'programs',
  ];
  const fake = { dir: '<fresh>', chromiumDir: '<fresh>', env: {} };
  for (const program of list) {
    const inRepo = path.relative(options.root, program.executable);
    const words = [inRepo.startsWith('..') ? program.executable : inRepo, ...program.args(url, fake)];
    // Long command lines wrap, so the header stays within 100 columns.
    const env = Object.entries(program.env ?? {}).map(([name, value]) => `${name}=${value}`);
    words.unshift(...env);
    let line = `  ${program.label.padEnd(12)}`;
    for (const word of words) {
      if (line.trim() !== program.label && line.length + word.length + 1 > 100) {
        lines.push(line);
        line = ' '.repeat(16);
      }
      line += line.endsWith(' ') ? word : ` ${word}`;
    }
    lines.push(line);
  }
  lines.push(
    'profile     fresh per run: XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME,',
    '            and a fresh Chromium --user-data-dir; deleted after the run',
    'shared      machine-wide caches, the same for every run and program (linked into each',
    '            fresh cache directory):',
  );
  for (const cache of sharedCaches()) lines.push(`              ${cache.name.padEnd(24)}${cache.path}`);
  lines.push(`              ${'fontconfig (system)'.padEnd(24)}/var/cache/fontconfig`);
  lines.push(
    `rounds      per set, 1 warm-up run of each program (not counted), then ${options.rounds} ` +
      `round${options.rounds === 1 ? '' : 's'},`,
    '            the order rotating each round; 1 s idle between runs',
    `left        processes of a run still there ${LEFTOVER_CHECK_MS / 1000} s after the close (warm-up and last round)`,
    '            or after the idle time (other rounds) are listed, then killed; dbus-launch, dbus-daemon',
    "            and at-spi processes a run starts do not count towards its tree's end",
  );
  return lines;
}

function leftLine(result: RunResult): string {
  const left = result.leftBehind;
  if (left === undefined) return 'left -';
  return `left after ${(left.afterMs / 1000).toFixed(0)} s: ${left.names.length === 0 ? 'none' : left.names.join(', ')}`;
}

function runLine(result: RunResult, label: string): string {
  const f = result.figures;
  const num = (value: number | undefined, width: number): string => (value === undefined ? '-' : value.toFixed(1)).padStart(width);
  const round = result.round === 0 ? 'warm-up' : `round ${result.round}`;
  const base =
    `${round.padEnd(9)}${label.padEnd(12)}health${num(f.healthMs, 7)} ms  map${num(f.mapMs, 7)} ms  ` +
    `PSS${num(f.pssMiB, 6)} MiB  anon${num(f.privateAnonMiB, 6)} MiB\n` +
    `${' '.repeat(21)}window gone${num(f.windowGoneMs, 6)} ms  tree gone${num(f.closeMs, 6)} ms  ` +
    `lock${num(f.lockMs, 6)} ms  ${leftLine(result)}`;
  return result.failure === undefined ? base : `${base}\n  FAILED: ${result.failure}`;
}

function order(list: Program[], round: number): Program[] {
  return list.map((_, i) => list[(i + round - 1) % list.length] as Program);
}

function printVerbose(result: RunResult): void {
  console.log(`    health request: ${result.healthRequest?.method ?? '-'} origin ${result.healthRequest?.origin ?? '(none)'}`);
  console.log(`    user agent: ${result.healthRequest?.userAgent ?? '-'}`);
  for (const p of result.processes) {
    const mib = (kib: number | null): string => (kib === null ? '-' : (kib / 1024).toFixed(1)).padStart(7);
    console.log(`    ${String(p.pid).padStart(7)} ${p.name.slice(0, 50).padEnd(50)} PSS${mib(p.pssKiB)} anon${mib(p.privateAnonKiB)}`);
  }
  for (const line of result.requests) console.log(`    ${line}`);
  console.log(`    exit: ${result.exitStatus ?? '-'}${result.screenshot ? `, screenshot ${result.screenshot}` : ''}`);
}

function processLines(results: RunResult[], list: Program[]): string[] {
  const lines = ['', 'Process trees of the last counted run (MiB at the memory sample)'];
  for (const program of list) {
    const last = [...results].reverse().find((r) => r.program === program.key && r.round > 0 && r.processes.length > 0);
    if (last === undefined) continue;
    lines.push(`  ${program.label}`);
    for (const p of last.processes) {
      const mib = (kib: number | null): string => (kib === null ? '-' : (kib / 1024).toFixed(1)).padStart(7);
      lines.push(`    ${p.name.slice(0, 56).padEnd(56)} PSS${mib(p.pssKiB)}  anon${mib(p.privateAnonKiB)}`);
    }
  }
  return lines;
}

function leftBehindLines(results: RunResult[], list: Program[]): string[] {
  const lines = ['', 'Processes left behind after the close'];
  for (const program of list) {
    const runs = results.filter((r) => r.program === program.key && r.leftBehind !== undefined);
    const late = runs.filter((r) => (r.leftBehind?.afterMs ?? 0) >= LEFTOVER_CHECK_MS);
    const withLeft = runs.filter((r) => (r.leftBehind?.names.length ?? 0) > 0);
    const names = [...new Set(withLeft.flatMap((r) => r.leftBehind?.names ?? []))];
    lines.push(
      `  ${program.label.padEnd(14)}${withLeft.length} of ${runs.length} runs left processes ` +
        `(${late.length} looked at after ${LEFTOVER_CHECK_MS / 1000} s)${names.length > 0 ? `: ${names.join(', ')}` : ''}`,
    );
  }
  return lines;
}

interface SetResult {
  set: BenchSet;
  rounds: RoundFigures[];
  results: RunResult[];
}

async function runSet(options: Options, set: BenchSet, list: Program[], server: BenchServer, tempDir: string): Promise<SetResult> {
  const dir = fs.mkdtempSync(path.join(tempDir, set.bus ? 'bus-' : 'nobus-'));
  const session = await startSession({ dir, xwatch: options.xwatch, bus: set.bus });
  pendingCleanups.add(session.stop);
  try {
    console.log('', `Set: ${set.name} (display ${session.display})`);
    const bench = new Runner(options.screenshots, session, server, dir);
    const results: RunResult[] = [];
    const report = (result: RunResult): void => {
      results.push(result);
      const label = list.find((p) => p.key === result.program)?.label ?? result.program;
      console.log(runLine(result, label));
      if (options.verbose) printVerbose(result);
    };

    // The shell warms up first: whether it sandboxes its web process decides whether the
    // floor does, so that both pay for the same engine set-up.
    const floor = list.find((p) => p.key === 'floor');
    for (const program of [...list].sort((p, q) => Number(q.key === 'shell') - Number(p.key === 'shell'))) {
      const result = await bench.run(program, 0, LEFTOVER_CHECK_MS);
      report(result);
      if (result.failure !== undefined)
        throw new BenchError(`${program.label} failed its warm-up run ${set.name}, so the benchmark cannot run`);
      if (program.key === 'shell' && floor !== undefined) {
        const sandboxed = result.marks?.sandboxed !== undefined;
        floor.env = { ...floor.env, FLOOR_SANDBOX: sandboxed ? '1' : '0' };
        console.log(`         the shell ${sandboxed ? 'sandboxes its web process, and so does' : 'does not sandbox its web process, nor does'} the floor (FLOOR_SANDBOX=${sandboxed ? 1 : 0})`);
      }
      await sleep(IDLE_BETWEEN_RUNS_MS);
    }
    const rounds: RoundFigures[] = [];
    for (let round = 1; round <= options.rounds; round += 1) {
      const figures: RoundFigures['figures'] = {};
      const leftoverCheck = round === options.rounds ? LEFTOVER_CHECK_MS : IDLE_BETWEEN_RUNS_MS;
      for (const program of order(list, round)) {
        const result = await bench.run(program, round, leftoverCheck);
        report(result);
        figures[program.key] = result.figures;
        await sleep(IDLE_BETWEEN_RUNS_MS);
      }
      rounds.push({ round, figures });
    }
    return { set, rounds, results };
  } finally {
    session.stop();
    pendingCleanups.delete(session.stop);
  }
}

function breakdownRuns(results: RunResult[]): Parameters<typeof phaseLines>[0] {
  return results.map((r) => ({ ...r, healthMs: r.figures.healthMs, mapMs: r.figures.mapMs }));
}

function executableNames(list: Program[]): string[] {
  return list.map((p) => path.basename(p.executable));
}

function setReport(outcome: SetResult, options: Options, list: Program[]): string[] {
  const labels = list.map(({ key, label }) => ({ key, label }));
  const lines = [
    '',
    `Results ${outcome.set.name}, over ${options.rounds} round${options.rounds === 1 ? '' : 's'}`,
    ...figureTables(outcome.rounds, labels),
    '',
    `Ratio to the floor ${outcome.set.name}, round by round`,
    ...ratioTables(outcome.rounds, labels),
    '',
    `Where the shell's start-up goes ${outcome.set.name} (marks of TAVRO_TIMING_MARKS=1; the phase ends at its point)`,
    ...phaseLines(breakdownRuns(outcome.results)),
    '',
    `Where the shell's memory goes ${outcome.set.name}, by process and by mapping (2 s after the first /api/health)`,
    ...memoryLines(breakdownRuns(outcome.results), executableNames(list)),
    ...leftBehindLines(outcome.results, list),
    ...processLines(outcome.results, list),
  ];
  const failed = outcome.results.filter((r) => r.failure !== undefined);
  if (failed.length > 0) {
    lines.push('', `${failed.length} run(s) FAILED; their missing figures are left out:`);
    for (const r of failed) lines.push(`  round ${r.round} ${r.program}: ${r.failure?.split('\n')[0] ?? ''}`);
  }
  return lines;
}

async function main(): Promise<number> {
  const options = parseOptions(process.argv.slice(2));
  for (const file of [options.shell, options.floor, options.xwatch]) {
    if (!fs.existsSync(file)) throw new BenchError(`${file} is missing; build it first (scripts/bench-startup does)`);
  }
  const gpu = hasRenderNode();
  const list = programs(options.shell, options.floor, gpu).filter(
    (program) => options.only === undefined || options.only.includes(program.key),
  );
  if (!list.some((program) => program.key === 'floor')) throw new BenchError('TAVRO_BENCH_PROGRAMS must name the floor: every ratio is to it');
  for (const program of list) {
    if (!fs.existsSync(program.executable)) throw new BenchError(`${program.label} is not installed at ${program.executable}`);
  }

  const tempDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-bench-'));
  pendingCleanups.add(() => fs.rmSync(tempDir, { recursive: true, force: true }));
  const server = await startServer({
    devserverDir: path.join(options.root, 'devserver'),
    staticDir: path.join(options.root, 'frontend', 'dist'),
    port: options.port,
  });
  pendingCleanups.add(server.removeData);
  try {
    for (const line of await machineHeader(options, list, server.origin, gpu)) console.log(line);
    const outcomes: SetResult[] = [];
    for (const set of SETS) outcomes.push(await runSet(options, set, list, server, tempDir));
    for (const outcome of outcomes) for (const line of setReport(outcome, options, list)) console.log(line);

    fs.mkdirSync(path.dirname(options.json), { recursive: true });
    const labels = list.map(({ key, label }) => ({ key, label }));
    const json = {
      machine: {
        cpu: /^model name\s*:\s*(.*)$/m.exec(fs.readFileSync('/proc/cpuinfo', 'utf8'))?.[1] ?? null,
        cores: os.cpus().length,
        kernel: os.release(),
        webkitgtk: await commandOutput('dpkg-query', ['-W', '-f', '${Version}', 'libwebkit2gtk-4.1-0']),
        chromium: await commandOutput('dpkg-query', ['-W', '-f', '${Version}', 'chromium']),
        gpuRenderNode: gpu,
      },
      rounds: options.rounds,
      sharedCaches: [...sharedCaches(), { name: 'fontconfig (system)', path: '/var/cache/fontconfig' }],
      metrics: METRICS,
      sets: outcomes.map(({ set, rounds, results }) => ({
        name: set.name,
        sessionBus: set.bus,
        summary: summaryJson(rounds, labels),
        runs: results,
      })),
    };
    fs.writeFileSync(options.json, `${JSON.stringify(json, null, 2)}\n`);
    console.log(`\nfigures as JSON: ${options.json}`);
    return outcomes.some(({ results }) => results.some((r) => r.failure !== undefined)) ? 1 : 0;
  } finally {
    await server.stop();
  }
}

function cleanUp(): void {
  for (const cleanup of [...pendingCleanups]) {
    try {
      cleanup();
    } catch {
      // Best effort on the way out.
    }
  }
  pendingCleanups.clear();
}

for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP'] as const) {
  process.on(signal, () => {
    console.error(`\nbench: stopped by ${signal}`);
    cleanUp();
    process.exit(130);
  });
}
process.on('exit', cleanUp);

main().then(
  (status) => {
    cleanUp();
    process.exitCode = status;
  },
  (error: unknown) => {
    cleanUp();
    console.error(`bench: ${error instanceof Error ? error.message : String(error)}`);
    process.exitCode = 1;
  },
);
