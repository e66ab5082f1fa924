import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import Database from 'better-sqlite3';
import { describe, expect, it } from 'vitest';
import { parseCliArgs } from '../src/cliArgs.js';
import { children, cli, dir, root, type Running, start, stop, waitFor } from './support/cliProcess.js';
import { SoftAuthenticator } from './support/softAuthenticator.js';

function pairingCode(run: Running): string {
  return (run.lines.find((l) => l.startsWith('pairing code: ')) as string).slice('pairing code: '.length);
}

describe('command line', () => {
  it('starts on a free port, prints its address and pairing code, logs requests and stops on SIGTERM', async () => {
    const data = path.join(dir('cli'), 'books');
    const run = await start(['--port', '0', '--data-dir', data]);
    const code = pairingCode(run);
    expect(code).toMatch(/^[A-Z2-9]{4}-[A-Z2-9]{4}$/);
    const health = await fetch(`${run.origin}/api/health`);
    expect(health.status).toBe(200);
    await waitFor(() => run.lines.some((l) => /^GET \/api\/health 200 \d+ms$/.test(l)));
    expect(fs.readFileSync(path.join(data, 'pairing-code'), 'utf8').trim()).toBe(code);
    expect(fs.statSync(path.join(data, 'pairing-code')).mode & 0o077).toBe(0);
    expect(fs.existsSync(path.join(data, 'books.sqlite'))).toBe(true);
    expect(await stop(run)).toBe(0);

    // A second start keeps the books and the generated code; --reset seeds again.
    const seededAt = () => {
      const db = new Database(path.join(data, 'books.sqlite'), { readonly: true });
      try {
        return (db.prepare("SELECT value FROM meta WHERE key = 'seeded_at'").get() as { value: string }).value;
      } finally {
        db.close();
      }
    };
    const firstSeed = seededAt();
    const again = await start(['--port', '0', '--data-dir', data]);
    expect(pairingCode(again)).toBe(code);
    expect(await stop(again)).toBe(0);
    expect(seededAt()).toBe(firstSeed);
    await new Promise((r) => setTimeout(r, 5));
    const reset = await start(['--port', '0', '--data-dir', data, '--reset']);
    expect(pairingCode(reset)).toBe(code);
    expect(await stop(reset)).toBe(0);
    expect(seededAt()).not.toBe(firstSeed);
  }, 60000);

  it('uses a given pairing code without storing it, and honours the origins and VAT settings end to end', async () => {
    const data = dir('cli-given');
    const run = await start(['--port', '0', '--data-dir', data, '--pairing-code', 'given-code-1', '--origins', 'https://books.tavro.example/', '--vat-threshold-minor', '12345']);
    expect(pairingCode(run)).toBe('given-code-1');
    expect(fs.existsSync(path.join(data, 'pairing-code'))).toBe(false);

    const preflight = await fetch(`${run.origin}/api/auth/lock`, {
      method: 'OPTIONS',
      headers: { origin: 'https://books.tavro.example', 'access-control-request-method': 'POST' },
    });
    expect(preflight.status).toBe(204);
    expect(preflight.headers.get('access-control-allow-origin')).toBe('https://books.tavro.example');

    // Enrol over real HTTP, then read the dashboard with the cookie the server set.
    const authenticator = new SoftAuthenticator(run.origin);
    const optionsRes = await fetch(`${run.origin}/api/auth/register/options`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', origin: run.origin },
      body: JSON.stringify({ pairing_code: 'given-code-1', device_name: 'CLI test' }),
    });
    expect(optionsRes.status).toBe(200);
    const { options, ceremonyId } = (await optionsRes.json()) as { options: { challenge: string; rp: { id: string }; user: { id: string } }; ceremonyId: string };
    const verify = await fetch(`${run.origin}/api/auth/register/verify`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', origin: run.origin },
      body: JSON.stringify({ ceremony_id: ceremonyId, credential: authenticator.register(options), device_name: 'CLI test' }),
    });
    expect(verify.status).toBe(200);
    const cookie = (verify.headers.get('set-cookie') ?? '').split(';')[0] as string;
    const dash = await fetch(`${run.origin}/api/finance/dashboard`, { headers: { cookie } });
    expect(dash.status).toBe(200);
    const body = (await dash.json()) as { vat: { threshold_minor: number; status: string } };
    expect(body.vat.threshold_minor).toBe(12345);
    expect(body.vat.status).toBe('exceeded');
    const log = run.lines.join('\n');
    expect(log).not.toContain(cookie.split('=')[1]);
    expect(run.lines.filter((l) => l.includes('given-code-1'))).toEqual(['pairing code: given-code-1']);
    expect(await stop(run)).toBe(0);
  }, 60000);

  it('serves HTTPS with a certificate and key', async () => {
    const d = dir('cli-tls');
    const key = path.join(d, 'key.pem');
    const cert = path.join(d, 'cert.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=localhost'], { stdio: 'ignore' });
    const run = await start(['--port', '0', '--data-dir', path.join(d, 'data'), '--tls-cert', cert, '--tls-key', key]);
    expect(run.origin).toMatch(/^https:\/\/localhost:\d+$/);
    const status = await new Promise<number>((resolve, reject) => {
      https.get(`${run.origin}/api/health`, { ca: fs.readFileSync(cert) }, (res) => {
        res.resume();
        resolve(res.statusCode ?? 0);
      }).on('error', reject);
    });
    expect(status).toBe(200);
    expect(await stop(run)).toBe(0);
  }, 60000);

  it.each([
    [['--data-dir', 'x'], /--port is required/],
    [['--port', 'abc', '--data-dir', 'x'], /whole number/],
    [['--port', '70000', '--data-dir', 'x'], /whole number/],
    [['--port', '0'], /--data-dir is required/],
    [['--port', '0', '--data-dir', 'x', '--bogus'], /unknown option --bogus/],
    [['--port', '0', '--data-dir', 'x', '--tls-cert', 'c.pem'], /go together/],
    [['--port', '0', '--data-dir', 'x', '--origins', 'not an origin'], /--origins/],
    [['--port', '0', '--data-dir', 'x', '--pairing-code', ''], /must not be empty/],
    [['--port', '0', '--data-dir', 'x', '--vat-threshold-minor', '-5'], /whole number/],
    [['--port', '0', '--data-dir', 'x', '--test-break-contract', 'no-frame-headers,bogus'], /--test-break-contract takes admit-foreign-origin/],
    [['--port', '0', '--data-dir', 'x', '--test-break-contract', ''], /--test-break-contract takes/],
  ])('refuses the arguments %j with a clear message and status 2', async (args, message) => {
    expect(() => parseCliArgs(args)).toThrow(message);
    const child = spawn(process.execPath, [cli, ...args], { cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    let stderr = '';
    child.stderr?.on('data', (d: Buffer) => (stderr += d.toString()));
    const code = await new Promise<number | null>((resolve) => child.once('exit', resolve));
    expect(code).toBe(2);
    expect(stderr).toMatch(message);
  });

  it('reads every option in both --flag value and --flag=value forms', () => {
    const parsed = parseCliArgs([
      '--port=8787',
      '--data-dir',
      '/tmp/d',
      '--pairing-code=ab=cd',
      '--origins',
      'app://localhost, https://a.example:8443/',
      '--static=/srv/dist',
      '--reset',
      '--tls-cert',
      'c.pem',
      '--tls-key',
      'k.pem',
      '--vat-threshold-minor=100',
      '--max-upload-bytes',
      '2048',
      '--test-break-contract=no-frame-headers, refuse-shell-origin',
    ]);
    expect(parsed).toEqual({
      port: 8787,
      host: 'localhost',
      dataDir: '/tmp/d',
      pairingCode: 'ab=cd',
      origins: ['app://localhost', 'https://a.example:8443'],
      staticDir: '/srv/dist',
      reset: true,
      tlsCert: 'c.pem',
      tlsKey: 'k.pem',
      vatThresholdMinor: 100,
      maxUploadBytes: 2048,
      testContractBreaks: ['no-frame-headers', 'refuse-shell-origin'],
    });
  });
});
