import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { clientDist, ensureDevserverBuilt } from './build';
import { devserverDir } from './paths';
import { parseRequestLine, type LoggedRequest } from './requestLog';

export interface ServerOptions {
  /** Fixed pairing code; the default is a fresh random one. */
  pairingCode?: string;
  /** Port to listen on; 0 (the default) picks a free one. */
  port?: number;
  /** Data directory to reuse (kept on stop); the default is a fresh temporary one (removed on stop). */
  dataDir?: string;
  /** Accepted origins besides the server's own. */
  origins?: string[];
  /** Directory served at "/"; the default is the browser build of the client. */
  staticDir?: string;
  reset?: boolean;
  extraArgs?: string[];
}

export interface RunningServer {
  /** For example "http://localhost:41234". */
  origin: string;
  port: number;
  pairingCode: string;
  dataDir: string;
  /** Every line the server wrote to stdout so far. */
  output: string[];
  /** The request log lines so far, parsed. */
  requests(): LoggedRequest[];
  /** A position in the request log, for requestsSince. */
  mark(): number;
  requestsSince(mark: number): LoggedRequest[];
  /** Resolves when a request matching the predicate has been logged (after mark, if given). */
  waitForRequest(predicate: (r: LoggedRequest) => boolean, options?: { since?: number; timeoutMs?: number }): Promise<LoggedRequest>;
  stop(): Promise<void>;
}

const running = new Set<ChildProcess>();
process.once('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

/** A port that was free a moment ago (for builds that must know the origin before the server starts). */
export function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, 'localhost', () => {
      const address = probe.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      probe.close(() => resolvePort(port));
    });
  });
}

function randomPairingCode(): string {
  return `pair-${Math.random().toString(36).slice(2, 10)}`;
}

export async function startServer(options: ServerOptions = {}): Promise<RunningServer> {
  const cli = ensureDevserverBuilt();
  const ownDataDir = options.dataDir === undefined;
  const dataDir = options.dataDir ?? mkdtempSync(join(tmpdir(), 'tavro-devserver-'));
  const pairingCode = options.pairingCode ?? randomPairingCode();
  const args = [
    cli,
    '--port', String(options.port ?? 0),
    '--data-dir', dataDir,
    '--pairing-code', pairingCode,
    '--static', options.staticDir ?? clientDist(),
  ];
  if (options.origins?.length) args.push('--origins', options.origins.join(','));
  if (options.reset) args.push('--reset');
  args.push(...(options.extraArgs ?? []));

  const child = spawn(process.execPath, args, { cwd: devserverDir, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  const output: string[] = [];
  const stderr: string[] = [];
  const requests: LoggedRequest[] = [];
  const waiters = new Set<() => void>();
  createInterface({ input: child.stderr! }).on('line', (line) => stderr.push(line));
  const exited = new Promise<void>((resolveExit) => child.once('exit', () => {
    running.delete(child);
    resolveExit();
  }));

  const origin = await new Promise<string>((resolveOrigin, reject) => {
    const timer = setTimeout(() => reject(new Error(`stand-in server did not start in 20 s:\n${[...output, ...stderr].join('\n')}`)), 20_000);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`stand-in server exited with ${code} before listening:\n${[...output, ...stderr].join('\n')}`));
    });
    createInterface({ input: child.stdout! }).on('line', (line) => {
      output.push(line);
      const listening = /listening on (https?:\/\/\S+)/.exec(line);
      if (listening) {
        clearTimeout(timer);
        resolveOrigin(listening[1].replace(/\/$/, ''));
        return;
      }
      const request = parseRequestLine(line);
      if (request) {
        requests.push(request);
        for (const wake of waiters) wake();
      }
    });
  }).catch(async (error: unknown) => {
    child.kill('SIGKILL');
    await exited;
    if (ownDataDir) rmSync(dataDir, { recursive: true, force: true });
    throw error;
  });

  const port = Number(new URL(origin).port);
  let stopped = false;
  return {
    origin,
    port,
    pairingCode,
    dataDir,
    output,
    requests: () => [...requests],
    mark: () => requests.length,
    requestsSince: (mark) => requests.slice(mark),
    waitForRequest(predicate, { since = 0, timeoutMs = 10_000 } = {}) {
      return new Promise((resolveRequest, reject) => {
        const check = (): boolean => {
          const found = requests.slice(since).find(predicate);
          if (!found) return false;
          waiters.delete(wake);
          clearTimeout(timer);
          resolveRequest(found);
          return true;
        };
        const wake = (): void => void check();
        const timer = setTimeout(() => {
          waiters.delete(wake);
          reject(new Error(`no matching request logged in ${timeoutMs} ms; log so far:\n${requests.map((r) => r.line).join('\n')}`));
        }, timeoutMs);
        waiters.add(wake);
        check();
      });
    },
    async stop() {
      if (stopped) return;
      stopped = true;
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const killer = setTimeout(() => child.kill('SIGKILL'), 5_000);
        await exited;
        clearTimeout(killer);
      }
      if (ownDataDir) rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** Waits a short while and returns the requests logged since mark; for "exactly N" checks. */
export async function settledRequestsSince(server: RunningServer, mark: number, quietMs = 600): Promise<LoggedRequest[]> {
  await new Promise((resolveWait) => setTimeout(resolveWait, quietMs));
  return server.requestsSince(mark);
}
