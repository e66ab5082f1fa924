import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeAll } from 'vitest';
import { tempDir } from './harness.js';

// The stand-in server's command line as a real process, for the tests that
// need one: started on a free port, stopped and cleaned up after each test.

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const cli = path.join(root, 'dist', 'cli.js');

export interface Running {
  child: ChildProcess;
  lines: string[];
  origin: string;
  exited: Promise<number | null>;
}

export const children: ChildProcess[] = [];
const dirs: string[] = [];

export function dir(prefix: string): string {
  const d = tempDir(prefix);
  dirs.push(d);
  return d;
}

export async function start(args: string[]): Promise<Running> {
  const child = spawn(process.execPath, [cli, ...args], { cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  const lines: string[] = [];
  const exited = new Promise<number | null>((resolve) => child.once('exit', (code) => resolve(code)));
  const origin = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no listening line:\n${lines.join('\n')}`)), 15000);
    child.stderr?.on('data', (d: Buffer) => lines.push(`stderr: ${d.toString()}`));
    createInterface({ input: child.stdout as NodeJS.ReadableStream }).on('line', (line) => {
      lines.push(line);
      const m = /^listening on (https?:\/\/localhost:\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1] as string);
      }
    });
    void exited.then((code) => reject(new Error(`exited ${code}:\n${lines.join('\n')}`)));
  });
  // The pairing code line follows the listening line at once.
  await waitFor(() => lines.some((l) => l.startsWith('pairing code: ')));
  return { child, lines, origin, exited };
}

export async function waitFor(check: () => boolean, ms = 5000): Promise<void> {
  const until = Date.now() + ms;
  while (!check()) {
    if (Date.now() > until) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 20));
  }
}

export async function stop(run: Running): Promise<number | null> {
  run.child.kill('SIGTERM');
  return run.exited;
}

beforeAll(() => {
  // The suite script builds first; a direct vitest run builds here.
  if (!fs.existsSync(cli)) execFileSync(process.execPath, [path.join(root, 'node_modules', 'typescript', 'bin', 'tsc'), '-p', 'tsconfig.json'], { cwd: root });
}, 120000);

afterEach(() => {
  for (const child of children.splice(0)) if (child.exitCode === null) child.kill('SIGKILL');
  for (const d of dirs.splice(0)) fs.rmSync(d, { recursive: true, force: true });
});
