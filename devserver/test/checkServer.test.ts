import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { dir, root, start } from './support/cliProcess.js';
import { tempDir } from './support/harness.js';
import { enrolOverHttp } from './support/overHttp.js';

// scripts/check-server against this server as a real process: over HTTP and over
// HTTPS with a certificate authority made here, every point holds; with each
// test-only break, exactly that point fails and says what to change.

const checkServer = path.resolve(root, '..', 'scripts', 'check-server');

const POINTS = [
  'HTTPS',
  'health from app://localhost',
  'app://localhost admitted with credentials',
  'session cookie attributes',
  'foreign origins refused',
  'user verification required',
  'frame headers on pages',
  'push public key',
];

interface Checked {
  status: number;
  passed: string[];
  failed: string[];
  apart: string[];
  advice: string[];
  output: string;
}

const PAIRING = 'check-pair-1';

function run(origin: string, env: Record<string, string> = {}, args = ['--pairing-code', PAIRING]): Promise<Checked> {
  return new Promise((resolve) => {
    execFile(checkServer, [...args, origin], { env: { ...process.env, ...env } }, (error, stdout) => {
      const lines = stdout.split('\n');
      const pointsOf = (prefix: string) =>
        lines.filter((l) => l.startsWith(prefix)).map((l) => l.slice(prefix.length).split(': ')[0] as string);
      resolve({
        status: error ? Number(error.code) : 0,
        passed: pointsOf('passed  '),
        failed: pointsOf('FAILED  '),
        apart: pointsOf('apart   '),
        advice: lines.filter((l) => l.startsWith('        change: ')),
        output: stdout,
      });
    });
  });
}

interface Authority {
  ca: string;
  cert: string;
  key: string;
}

// A certificate authority and a localhost certificate it signed, made once per run.
let authority: Authority | undefined;
function localAuthority(): Authority {
  authority ??= makeAuthority(tempDir('check-authority'));
  return authority;
}

afterAll(() => {
  if (authority) fs.rmSync(path.dirname(authority.ca), { recursive: true, force: true });
});

function makeAuthority(d: string): Authority {
  const file = (name: string) => path.join(d, name);
  const openssl = (...args: string[]) => execFileSync('openssl', args, { stdio: 'ignore' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '1', '-subj', '/CN=Tavro test authority');
  openssl('req', ...ec, '-keyout', file('key.pem'), '-out', file('req.csr'), '-subj', '/CN=localhost');
  fs.writeFileSync(file('ext.cnf'), 'subjectAltName=DNS:localhost\n');
  openssl('x509', '-req', '-in', file('req.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-CAcreateserial',
    '-out', file('cert.pem'), '-days', '1', '-extfile', file('ext.cnf'));
  return { ca: file('ca.pem'), cert: file('cert.pem'), key: file('key.pem') };
}

function webClient(d: string): string {
  const staticDir = path.join(d, 'web');
  fs.mkdirSync(staticDir);
  fs.writeFileSync(path.join(staticDir, 'index.html'), '<!doctype html><title>Tavro Finance</title>');
  return staticDir;
}

async function server(extra: string[] = [], tls = false): Promise<{ origin: string; env: Record<string, string> }> {
  const d = dir('check');
  const args = ['--port', '0', '--data-dir', path.join(d, 'data'), '--static', webClient(d), '--pairing-code', PAIRING, ...extra];
  if (!tls) return { origin: (await start(args)).origin, env: {} };
  const { ca, cert, key } = localAuthority();
  const running = await start([...args, '--tls-cert', cert, '--tls-key', key]);
  return { origin: running.origin, env: { SSL_CERT_FILE: ca } };
}

describe('scripts/check-server', () => {
  it.each([['HTTP', false], ['HTTPS with a local certificate authority', true]])(
    'passes every point against the stand-in server over %s',
    async (_name, tls) => {
      const { origin, env } = await server([], tls);
      const checked = await run(origin, env);
      expect(checked.failed, checked.output).toEqual([]);
      expect(checked.passed).toEqual(POINTS);
      expect(checked.output).toContain(`All ${POINTS.length} points hold.`);
      expect(checked.status).toBe(0);
    },
  );

  it.each([
    ['admit-foreign-origin', ['foreign origins refused'], /never echo the Origin header back/],
    ['cookie-without-samesite-none', ['session cookie attributes'], /HttpOnly; Secure; SameSite=None/],
    ['no-frame-headers', ['frame headers on pages'], /frame-ancestors 'none' and X-Frame-Options: DENY/],
    // The options are asked for from app://localhost too, so they cannot be read either.
    ['refuse-shell-origin', ['app://localhost admitted with credentials', 'user verification required'], /admit app:\/\/localhost/],
    ['user-verification-preferred', ['user verification required'], /userVerification "required" in both ceremonies/],
    ['no-push-key', ['push public key'], /GET \/api\/push\/public-key/],
  ])('with the server broken by %s, exactly the points it breaks fail, with their advice', async (broken, failing, advice) => {
    const { origin, env } = await server(['--test-break-contract', broken], true);
    const checked = await run(origin, env);
    expect(checked.failed, checked.output).toEqual(failing);
    expect(checked.passed).toEqual(POINTS.filter((p) => !failing.includes(p)));
    expect(checked.advice).toHaveLength(failing.length);
    expect(checked.advice.join('\n')).toMatch(advice);
    expect(checked.output).toContain(`${failing.length} of ${POINTS.length} points failed`);
    expect(checked.status).toBe(1);
  });

  it('reads the registration options only with the pairing code: without it, before any enrolment, that point fails and says so', async () => {
    const { origin, env } = await server(['--test-break-contract', 'user-verification-preferred']);
    const checked = await run(origin, env, []);
    expect(checked.failed, checked.output).toEqual(['user verification required']);
    expect(checked.advice.join('\n')).toMatch(/--pairing-code <code>/);
    const wrongCode = await run(origin, env, ['--pairing-code', 'not-the-code']);
    expect(wrongCode.failed).toEqual(['user verification required']);
    expect(wrongCode.output).toMatch(/registration options answered 403 "The pairing code is not valid\."/);
  });

  it('reads the authentication options once a device is enrolled, without the pairing code', async () => {
    for (const [breaks, failing] of [[[], []], [['--test-break-contract', 'user-verification-preferred'], ['user verification required']]] as const) {
      const { origin, env } = await server([...breaks]);
      await enrolOverHttp(origin, PAIRING, 'Front desk');
      const checked = await run(origin, env, []);
      expect(checked.failed, checked.output).toEqual(failing);
      expect(checked.output).toMatch(/user verification required: (saw )?authentication options ask "(required|preferred)"/);
    }
  });

  // A server for the desktop client alone serves no pages and no push key.
  it('passes a desktop-only server with --desktop-only, reporting the browser points apart', async () => {
    const { origin, env } = await server(['--test-break-contract', 'no-frame-headers,no-push-key'], true);
    const browsersToo = await run(origin, env);
    expect(browsersToo.failed, browsersToo.output).toEqual(['frame headers on pages', 'push public key']);
    expect(browsersToo.status).toBe(1);

    const desktop = await run(origin, env, ['--desktop-only', '--pairing-code', PAIRING]);
    expect(desktop.failed, desktop.output).toEqual([]);
    expect(desktop.apart).toEqual(['frame headers on pages', 'push public key']);
    expect(desktop.passed).toEqual(POINTS.filter((p) => !desktop.apart.includes(p)));
    expect(desktop.output).toContain(`All ${POINTS.length - 2} points hold (2 browser points reported apart: --desktop-only).`);
    expect(desktop.status).toBe(0);
    // The browser points are still checked, so a server that breaks a desktop point still fails.
    const broken = await server(['--test-break-contract', 'no-frame-headers,no-push-key,user-verification-preferred'], true);
    const failing = await run(broken.origin, broken.env, ['--desktop-only', '--pairing-code', PAIRING]);
    expect(failing.failed).toEqual(['user verification required']);
    expect(failing.status).toBe(1);
  });

  it('says the certificate is not trusted when the system does not know its authority', async () => {
    const { origin } = await server([], true);
    const checked = await run(origin, { SSL_CERT_FILE: path.join(dir('empty-ca'), 'none.pem') });
    expect(checked.status).toBe(1);
    expect(checked.output).toMatch(/the certificate is not trusted/);
    expect(checked.passed).toEqual(['HTTPS']);
  });

  it('says nothing listens when the server is down, and refuses what is not an origin', async () => {
    const stopped = await run('http://localhost:9');
    expect(stopped.status).toBe(1);
    expect(stopped.output).toMatch(/connection refused: nothing listens there/);
    for (const bad of ['finance.example.com', 'https://finance.example.com/app', 'ftp://finance.example.com']) {
      const checked = await run(bad);
      expect(checked.status, bad).toBe(2);
      expect(checked.passed).toEqual([]);
    }
  });
});
