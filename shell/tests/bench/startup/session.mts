// A private desktop session for the runs: Xvfb, openbox, a session bus (or none), a
// runtime directory, and the window watcher that reports maps and unmaps and sends closes.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const SCREEN = '1920x1200x24';

export interface MapEvent {
  pid: number;
  ns: bigint;
  window: string;
}

export interface WindowEvent {
  ns: bigint;
  window: string;
}

export interface Session {
  display: string;
  // None when the session runs without a session bus.
  busAddress: string | undefined;
  runtimeDir: string;
  // What every program of the session starts with: display, bus and runtime directory.
  env: NodeJS.ProcessEnv;
  watcher: WindowWatcher;
  // Stops every process of the session; safe to call more than once, and synchronous
  // so that it also works on the way out of the process.
  stop(): void;
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function logFd(dir: string, name: string): number {
  return fs.openSync(path.join(dir, name), 'a');
}

function tail(file: string): string {
  try {
    return fs.readFileSync(file, 'utf8').trim().split('\n').slice(-10).join('\n');
  } catch {
    return '';
  }
}

// The first line a child writes, which the session's programs use to say they are ready.
function firstLine(child: ChildProcess, what: string, timeoutMs: number, log: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const stdout = child.stdout;
    if (stdout === null) {
      reject(new Error(`${what}: no output pipe`));
      return;
    }
    const lines = readline.createInterface({ input: stdout });
    const fail = (reason: string): void => {
      clearTimeout(timer);
      lines.close();
      reject(new Error(`${what} ${reason}${tail(log) ? `:\n${tail(log)}` : ''}`));
    };
    const timer = setTimeout(() => fail(`did not start within ${timeoutMs / 1000} s`), timeoutMs);
    child.once('exit', (code) => fail(`ended (status ${code ?? 'signal'}) before it was ready`));
    lines.once('line', (line) => {
      clearTimeout(timer);
      child.removeAllListeners('exit');
      lines.close();
      resolve(line.trim());
    });
  });
}

export class WindowWatcher {
  readonly maps: MapEvent[] = [];
  // Client windows unmapped or destroyed, in order.
  readonly gone: WindowEvent[] = [];
  private readonly closing = new Map<string, (ns: bigint) => void>();
  private readonly errors: string[] = [];
  private onReady: (() => void) | undefined;
  private isReady = false;

  constructor(private readonly child: ChildProcess) {
    const stdout = child.stdout;
    if (stdout === null) throw new Error('window watcher: no output pipe');
    readline.createInterface({ input: stdout }).on('line', (line) => this.onLine(line));
  }

  // Resolves once the watcher listens on the display.
  ready(timeoutMs: number, log: string): Promise<void> {
    return new Promise((resolve, reject) => {
      if (this.isReady) {
        resolve();
        return;
      }
      const fail = (reason: string): void => {
        clearTimeout(timer);
        const said = [...this.errors, tail(log)].filter((text) => text !== '').join('\n');
        reject(new Error(`the window watcher ${reason}${said ? `:\n${said}` : ''}`));
      };
      const timer = setTimeout(() => fail(`did not start within ${timeoutMs / 1000} s`), timeoutMs);
      this.child.once('exit', () => fail('ended'));
      this.onReady = () => {
        clearTimeout(timer);
        this.child.removeAllListeners('exit');
        resolve();
      };
    });
  }

  private onLine(line: string): void {
    const [kind, first, second, third] = line.trim().split(' ');
    if (kind === 'ready') {
      this.isReady = true;
      this.onReady?.();
    } else if (kind === 'map' && first !== undefined && second !== undefined && third !== undefined) {
      this.maps.push({ pid: Number(first), ns: BigInt(second), window: third });
    } else if (kind === 'gone' && first !== undefined && second !== undefined) {
      this.gone.push({ ns: BigInt(first), window: second });
    } else if (kind === 'closing' && first !== undefined && second !== undefined) {
      this.closing.get(second)?.(BigInt(first));
      this.closing.delete(second);
    } else {
      this.errors.push(line);
    }
  }

  // Asks the window manager to close the window, as its close button does; resolves
  // with the time just before the request went out.
  close(window: string, timeoutMs = 5000): Promise<bigint> {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.closing.delete(window);
        reject(new Error(`window watcher did not send the close (${this.errors.join('; ') || 'no answer'})`));
      }, timeoutMs);
      this.closing.set(window, (ns) => {
        clearTimeout(timer);
        resolve(ns);
      });
      this.child.stdin?.write(`close ${window}\n`);
    });
  }
}

async function waitForWindowManager(display: string, wm: ChildProcess, log: string): Promise<void> {
  for (let attempt = 0; attempt < 200; attempt += 1) {
    if (wm.exitCode !== null) throw new Error(`openbox ended (status ${wm.exitCode}):\n${tail(log)}`);
    try {
      const { stdout } = await run('xprop', ['-display', display, '-root', '_NET_SUPPORTING_WM_CHECK']);
      if (stdout.includes('window id')) return;
    } catch {
      // Not there yet.
    }
    await sleep(50);
  }
  throw new Error(`openbox did not take over the display within 10 s:\n${tail(log)}`);
}

export async function startSession(options: { dir: string; xwatch: string; bus: boolean }): Promise<Session> {
  const children: ChildProcess[] = [];
  let stopped = false;
  const stop = (): void => {
    if (stopped) return;
    stopped = true;
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    }
  };
  const start = (command: string, args: string[], env: NodeJS.ProcessEnv, log: string): ChildProcess => {
    const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', logFd(options.dir, log)] });
    children.push(child);
    return child;
  };

  try {
    const runtimeDir = fs.mkdtempSync(path.join(options.dir, 'runtime-'));
    fs.chmodSync(runtimeDir, 0o700);

    const xvfbLog = path.join(options.dir, 'xvfb.log');
    const xvfb = start('Xvfb', ['-displayfd', '1', '-screen', '0', SCREEN, '-nolisten', 'tcp', '-noreset'], process.env, 'xvfb.log');
    const display = `:${await firstLine(xvfb, 'Xvfb', 20000, xvfbLog)}`;

    // One session bus for every program, as on a user's desktop; or none, as in a bare
    // X session, where a program that asks for one gets it from dbus-launch.
    const baseEnv: NodeJS.ProcessEnv = { ...process.env, DISPLAY: display, XDG_RUNTIME_DIR: runtimeDir };
    delete baseEnv.DBUS_SESSION_BUS_ADDRESS;
    delete baseEnv.AT_SPI_BUS_ADDRESS;
    delete baseEnv.WAYLAND_DISPLAY;
    let busAddress: string | undefined;
    if (options.bus) {
      const busLog = path.join(options.dir, 'dbus.log');
      const bus = start('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], baseEnv, 'dbus.log');
      busAddress = await firstLine(bus, 'the session bus', 20000, busLog);
    }
    const env = busAddress === undefined ? baseEnv : { ...baseEnv, DBUS_SESSION_BUS_ADDRESS: busAddress };

    const wmLog = path.join(options.dir, 'openbox.log');
    const wm = start('openbox', [], env, 'openbox.log');
    await waitForWindowManager(display, wm, wmLog);

    const watcherLog = path.join(options.dir, 'xwatch.log');
    const watcher = new WindowWatcher(start(options.xwatch, [], env, 'xwatch.log'));
    await watcher.ready(10000, watcherLog);

    return { display, busAddress, runtimeDir, env, watcher, stop };
  } catch (error) {
    stop();
    throw error;
  }
}
