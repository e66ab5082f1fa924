import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { devserverCli, devserverDir, frontendDir } from './paths';

const viteBin = resolve(frontendDir, 'node_modules', 'vite', 'bin', 'vite.js');

/**
 * Builds the web client into outDir. Extra env (VITE_FINANCE_ORIGIN) goes to
 * the build, which is how the shell's build sets the server origin too.
 */
export function buildClient(outDir: string, env: Record<string, string> = {}): string {
  execFileSync(process.execPath, [viteBin, 'build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'warn'], {
    cwd: frontendDir,
    env: { ...process.env, ...env },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  if (!existsSync(join(outDir, 'index.html'))) throw new Error(`client build wrote no index.html to ${outDir}`);
  return outDir;
}

let ownBuild: string | undefined;

/**
 * The browser build of the client that the stand-in server serves. The test
 * suite script builds it once and names it in TAVRO_E2E_DIST; a test file run
 * on its own builds a private copy, so a build in the shared frontend/dist can
 * never change under a running test.
 */
export function clientDist(): string {
  const given = process.env.TAVRO_E2E_DIST;
  if (given) {
    if (!existsSync(join(given, 'index.html'))) throw new Error(`TAVRO_E2E_DIST=${given} holds no index.html`);
    return given;
  }
  ownBuild ??= buildClient(join(mkdtempSync(join(tmpdir(), 'tavro-client-')), 'dist'));
  return ownBuild;
}

/** Builds the stand-in server when its CLI is missing. */
export function ensureDevserverBuilt(): string {
  if (!existsSync(devserverCli)) {
    if (!existsSync(join(devserverDir, 'package.json'))) {
      throw new Error(`the stand-in server is missing: ${devserverDir}/package.json`);
    }
    execFileSync('npm', ['run', '--silent', 'build'], { cwd: devserverDir, stdio: ['ignore', 'inherit', 'inherit'] });
  }
  return devserverCli;
}
