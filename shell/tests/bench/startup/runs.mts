// One run of one program: launch, wait for its window and first API call, sample its
// memory, close it the way a window manager does, time the window's and the tree's end,
// and look for processes it left behind.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { memoryByMapping, parseMarks, type MappingMemory } from './breakdown.mjs';
import { isGone, killAll, processMemory, processTree, type ProcessInfo } from './processes.mjs';
import { createProfile, type Program, type ProgramKey } from './programs.mjs';
import type { Figures } from './report.mjs';
import type { MapEvent, Session } from './session.mjs';
import type { BenchServer, RequestRecord } from './server.mjs';

const execFileAsync = promisify(execFile);

const START_TIMEOUT_MS = 60_000;
const MEMORY_DELAY_MS = 2_000;
const CLOSE_TIMEOUT_MS = 15_000;
// How long after the tree is gone the window may still be reported on the screen.
const WINDOW_GONE_GRACE_MS = 2_000;

// What a program without a session bus starts through dbus-launch: a bus of its own and
// the accessibility bus. They are not the program's own processes (the tree is gone
// without them) but they carry its environment, so they show up as left behind.
const SESSION_SERVICES = new Set(['dbus-launch', 'dbus-daemon', 'at-spi-bus-launcher', 'at-spi2-registryd']);

export function isSessionService(name: string): boolean {
  return SESSION_SERVICES.has(name);
}
const NS_PER_MS = 1_000_000n;

export interface MeasuredProcess {
  pid: number;
  name: string;
  pssKiB: number | null;
  privateAnonKiB: number | null;
  // By kind of mapping, for the programs whose memory is broken down.
  mappings?: Record<string, MappingMemory>;
}

export interface RunResult {
  program: ProgramKey;
  // 0 for the warm-up run.
  round: number;
  figures: Figures;
  failure?: string;
  exitStatus?: string;
  healthRequest?: { method: string; origin: string | null; userAgent: string | null };
  processes: MeasuredProcess[];
  // Processes of the run still there when it was looked for them after the close.
  leftBehind?: { afterMs: number; names: string[] };
  requests: string[];
  screenshot?: string;
  // Start-up marks the program wrote (TAVRO_TIMING_MARKS=1), in ms since exec.
  marks?: Record<string, number>;
}

export class BenchError extends Error {}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function msBetween(from: bigint, to: bigint): number {
  return Number(to - from) / Number(NS_PER_MS);
}

function requestLine(record: RequestRecord, execNs: bigint): string {
  return (
    `+${msBetween(execNs, record.ns).toFixed(1).padStart(8)} ms ${record.method} ${record.path} ` +
    `${record.status ?? '...'}${record.origin ? ` origin ${record.origin}` : ''}`
  );
}

// Everything that must end when the benchmark ends early (Ctrl+C, an error).
export const pendingCleanups = new Set<() => void>();

export class Runner {
  private runCounter = 0;

  constructor(
    // Where a screenshot of each run goes at the memory sample, if anywhere.
    private readonly screenshots: string | undefined,
    private readonly session: Session,
    private readonly server: BenchServer,
    private readonly tempDir: string,
  ) {}

  // leftoverCheckMs: how long after the close to look for processes left behind.
  async run(program: Program, round: number, leftoverCheckMs: number): Promise<RunResult> {
    this.runCounter += 1;
    const marker = `TAVRO_BENCH_RUN=${process.pid}-${this.runCounter}`;
    const profile = createProfile(this.tempDir, marker);
    const logPath = path.join(profile.dir, 'program.log');
    const logFd = fs.openSync(logPath, 'a');
    const result: RunResult = { program: program.key, round, figures: {}, processes: [], requests: [] };
    const firstRequest = this.server.requests.length;
    const mapsSeen = this.session.watcher.maps.length;
    let closingNs: bigint | undefined;
    let exitStatus: string | undefined;
    let known = new Set<number>();

    const execNs = process.hrtime.bigint();
    const child: ChildProcess = spawn(program.executable, program.args(`${this.server.origin}/`, profile), {
      env: { ...this.session.env, ...program.env, ...profile.env },
      stdio: ['ignore', logFd, logFd],
    });
    const killTree = (): void => killAll([...known, ...processTree(child.pid ?? -1, marker).map((p) => p.pid)]);
    pendingCleanups.add(killTree);
    const exited = new Promise<void>((resolve) => {
      child.once('exit', (code, signal) => {
        exitStatus = code !== null ? `status ${code}` : `signal ${signal}`;
        resolve();
      });
      child.once('error', (error) => {
        exitStatus = `could not start: ${error.message}`;
        resolve();
      });
    });
    try {
      const started = await this.awaitStart(child, marker, execNs, firstRequest, mapsSeen, () => exitStatus);
      result.figures.healthMs = msBetween(execNs, started.health.ns);
      result.figures.mapMs = msBetween(execNs, started.map.ns);
      result.healthRequest = {
        method: started.health.method,
        origin: started.health.origin ?? null,
        userAgent: started.health.userAgent ?? null,
      };

      const sampleAt = started.health.ns + BigInt(MEMORY_DELAY_MS) * NS_PER_MS;
      const wait = msBetween(process.hrtime.bigint(), sampleAt);
      if (wait > 0) await sleep(wait);
      const tree = processTree(child.pid ?? -1, marker);
      known = new Set(tree.filter((p) => !isSessionService(p.name)).map((p) => p.pid));
      this.measureMemory(tree, result, program.marks === true);
      if (exitStatus !== undefined) throw new BenchError(`it ended (${exitStatus}) before it was closed`);
      if (this.screenshots !== undefined) result.screenshot = await this.screenshot(this.screenshots, program, round);

      const own = processTree(child.pid ?? -1, marker).filter((p) => !isSessionService(p.name));
      for (const p of own) known.add(p.pid);
      const gonePending = this.session.watcher.gone.length;
      closingNs = await this.session.watcher.close(started.map.window);
      const goneNs = await this.awaitGone(known, child.pid ?? -1, marker);
      if (goneNs === undefined) {
        const left = [...known].filter((pid) => !isGone(pid));
        throw new BenchError(`the process tree was not gone ${CLOSE_TIMEOUT_MS / 1000} s after the close (pids ${left.join(' ')})`);
      }
      result.figures.closeMs = msBetween(closingNs, goneNs);
      const windowGone = await this.awaitWindowGone(started.map.window, gonePending, closingNs);
      if (windowGone === undefined) throw new BenchError('its window was never reported unmapped or destroyed');
      result.figures.windowGoneMs = msBetween(closingNs, windowGone);
      const lock = this.server.requests.slice(firstRequest).find((r) => r.path === '/api/auth/lock' && r.ns >= (closingNs ?? 0n));
      if (lock !== undefined) result.figures.lockMs = msBetween(closingNs, lock.ns);
    } catch (error) {
      result.failure = error instanceof Error ? error.message : String(error);
      const log = fs.readFileSync(logPath, 'utf8').trim();
      if (log !== '') result.failure += `\n  its output ends:\n    ${log.split('\n').slice(-15).join('\n    ')}`;
      killTree();
    } finally {
      await Promise.race([exited, sleep(3000)]);
      result.exitStatus = exitStatus ?? 'still running';
      if (exitStatus === undefined) killTree();
      if (closingNs !== undefined) result.leftBehind = await this.leftBehind(marker, closingNs, leftoverCheckMs);
      pendingCleanups.delete(killTree);
      fs.closeSync(logFd);
      if (program.marks === true) result.marks = parseMarks(fs.readFileSync(logPath, 'utf8'), execNs);
      fs.rmSync(profile.dir, { recursive: true, force: true });
      result.requests = this.server.requests.slice(firstRequest).map((record) => requestLine(record, execNs));
    }
    return result;
  }

  private async awaitStart(
    child: ChildProcess,
    marker: string,
    execNs: bigint,
    firstRequest: number,
    mapsSeen: number,
    exitStatus: () => string | undefined,
  ): Promise<{ health: RequestRecord; map: MapEvent }> {
    const requests = this.server.requests;
    const maps = this.session.watcher.maps;
    let health: RequestRecord | undefined;
    let map: MapEvent | undefined;
    while (health === undefined || map === undefined) {
      health ??= requests.slice(firstRequest).find((record) => record.path === '/api/health');
      for (; map === undefined && mapsSeen < maps.length; mapsSeen += 1) {
        // Only windows of this run's processes count. The tree is read only when the
        // window is not the spawned process's own: a scan of /proc takes milliseconds,
        // which would delay the stamp of a request arriving meanwhile.
        const event = maps[mapsSeen] as MapEvent;
        if (event.pid === child.pid || processTree(child.pid ?? -1, marker).some((p) => p.pid === event.pid)) map = event;
      }
      if (health !== undefined && map !== undefined) break;
      const status = exitStatus();
      if (status !== undefined) throw new BenchError(`it ended (${status}) before ${health ? 'its window was mapped' : 'it asked for /api/health'}`);
      if (msBetween(execNs, process.hrtime.bigint()) > START_TIMEOUT_MS) {
        const missing = [health ? undefined : 'no /api/health request', map ? undefined : 'no window mapped'];
        throw new BenchError(`${missing.filter(Boolean).join(' and ')} within ${START_TIMEOUT_MS / 1000} s`);
      }
      await sleep(5);
    }
    return { health, map };
  }

  private measureMemory(tree: ProcessInfo[], result: RunResult, byMapping: boolean): void {
    let pss = 0;
    let anon = 0;
    for (const p of tree) {
      const memory = processMemory(p.pid);
      result.processes.push({
        pid: p.pid,
        name: p.name,
        pssKiB: memory?.pssKiB ?? null,
        privateAnonKiB: memory?.privateAnonKiB ?? null,
        ...(byMapping && memory?.smaps !== undefined ? { mappings: memoryByMapping(memory.smaps) } : {}),
      });
      pss += memory?.pssKiB ?? 0;
      anon += memory?.privateAnonKiB ?? 0;
    }
    result.figures.pssMiB = pss / 1024;
    result.figures.privateAnonMiB = anon / 1024;
  }

  // The processes of the run alive the given time after the close; killed once listed, so
  // that the next run finds no bus of this one to reuse.
  private async leftBehind(marker: string, closingNs: bigint, afterMs: number): Promise<{ afterMs: number; names: string[] }> {
    const wait = afterMs - msBetween(closingNs, process.hrtime.bigint());
    if (wait > 0) await sleep(wait);
    const left = processTree(-1, marker);
    killAll(left.map((p) => p.pid));
    return { afterMs, names: left.map((p) => p.name) };
  }

  // The first unmap or destroy of the window reported after the close.
  private async awaitWindowGone(window: string, from: number, closingNs: bigint): Promise<bigint | undefined> {
    const deadline = process.hrtime.bigint() + BigInt(WINDOW_GONE_GRACE_MS) * NS_PER_MS;
    for (;;) {
      const event = this.session.watcher.gone.slice(from).find((e) => e.window === window && e.ns >= closingNs);
      if (event !== undefined) return event.ns;
      if (process.hrtime.bigint() > deadline) return undefined;
      await sleep(5);
    }
  }

  // Polls every millisecond until each process of the tree has ended; the time the last
  // one was seen gone, or nothing after the time-out.
  private async awaitGone(pids: Set<number>, rootPid: number, marker: string): Promise<bigint | undefined> {
    const deadline = process.hrtime.bigint() + BigInt(CLOSE_TIMEOUT_MS) * NS_PER_MS;
    let remaining = [...pids];
    for (;;) {
      remaining = remaining.filter((pid) => !isGone(pid));
      if (remaining.length === 0) {
        const goneNs = process.hrtime.bigint();
        // A helper started while closing belongs to the tree too.
        const late = processTree(rootPid, marker)
          .filter((p) => !isSessionService(p.name))
          .map((p) => p.pid);
        if (late.length === 0) return goneNs;
        for (const pid of late) pids.add(pid);
        remaining = late;
      }
      if (process.hrtime.bigint() > deadline) return undefined;
      await sleep(1);
    }
  }

  private async screenshot(dir: string, program: Program, round: number): Promise<string> {
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `${round === 0 ? 'warmup' : `round${round}`}-${program.key}.png`);
    await execFileAsync('import', ['-display', this.session.display, '-window', 'root', file]);
    return file;
  }
}
