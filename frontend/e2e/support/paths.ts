import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// Where things live, worked out from this file so tests run from any directory.
const here = dirname(fileURLToPath(import.meta.url));

export const frontendDir = resolve(here, '..', '..');
export const repoRoot = resolve(frontendDir, '..');
export const devserverDir = resolve(repoRoot, 'devserver');
export const devserverCli = resolve(devserverDir, 'dist', 'cli.js');
/** Screenshots and other artefacts of browser runs (ignored by git). */
export const resultsDir = resolve(frontendDir, 'test-results', 'e2e');
