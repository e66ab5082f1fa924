import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { cli, dir, root, start } from './support/cliProcess.js';
import { enrolOverHttp, unlockOverHttp } from './support/overHttp.js';

// Revoking a device from the command line, beside the running server as an
// administrator would: list, revoke, and the revoked device can neither unlock
// again nor keep the session it had.

const PAIRING = 'devices-pair-1';

function command(...args: string[]): Promise<{ status: number; stdout: string; stderr: string }> {
  return new Promise((resolve) => {
    execFile(process.execPath, [cli, ...args], { cwd: root }, (error, stdout, stderr) =>
      resolve({ status: error ? Number(error.code) : 0, stdout, stderr }),
    );
  });
}

const enrol = (origin: string, name: string) => enrolOverHttp(origin, PAIRING, name);
const unlock = unlockOverHttp;

describe('devices and revoke-device', () => {
  it('lists the enrolled devices with their last use, revokes one, and its next unlock is refused', async () => {
    const data = path.join(dir('devices'), 'books');
    const run = await start(['--port', '0', '--data-dir', data, '--pairing-code', PAIRING]);
    expect((await command('devices', '--data-dir', data)).stdout).toBe('No devices are enrolled.\n');

    const desk = await enrol(run.origin, 'Front desk');
    const laptop = await enrol(run.origin, 'Finance laptop');
    expect((await unlock(run.origin, laptop.authenticator)).status).toBe(200);

    const listed = await command('devices', '--data-dir', data);
    expect(listed.status).toBe(0);
    const rows = listed.stdout.trim().split('\n').map((l) => l.split('\t'));
    expect(rows[0]).toEqual(['passkey id', 'name', 'enrolled', 'last used']);
    expect(rows.slice(1).map((r) => [r[0], r[1], r[3] === 'never' ? 'never' : 'a time'])).toEqual([
      [desk.authenticator.id, 'Front desk', 'never'],
      [laptop.authenticator.id, 'Finance laptop', 'a time'],
    ]);
    expect(Number.isNaN(Date.parse(rows[2]?.[3] as string))).toBe(false);

    const revoked = await command('revoke-device', '--data-dir', data, desk.authenticator.id);
    expect(revoked.status, revoked.stderr).toBe(0);
    expect(revoked.stdout).toMatch(/^Revoked "Front desk" \(/);

    // The running server sees it at once: no unlock, and the open session is gone.
    const refused = await unlock(run.origin, desk.authenticator);
    expect(refused.status).toBe(400);
    expect(((await refused.json()) as { detail: string }).detail).toBe('This passkey is not registered with the finance server.');
    expect((await fetch(`${run.origin}/api/finance/dashboard`, { headers: { cookie: desk.cookie } })).status).toBe(401);
    // The other device is untouched.
    expect((await fetch(`${run.origin}/api/finance/dashboard`, { headers: { cookie: laptop.cookie } })).status).toBe(200);
    expect((await unlock(run.origin, laptop.authenticator)).status).toBe(200);
    expect((await command('devices', '--data-dir', data)).stdout.trim().split('\n')).toHaveLength(2);
  }, 60000);

  it.each([
    ['an unknown passkey id', ['revoke-device', '--data-dir', 'DATA', 'no-such-id'], /no enrolled device has the passkey id "no-such-id"/],
    ['no passkey id', ['revoke-device', '--data-dir', 'DATA'], /takes one passkey id/],
    ['a directory without books', ['devices', '--data-dir', 'MISSING'], /no books in/],
    ['no data directory', ['devices'], /--data-dir is required/],
  ])('refuses %s with status 2 and changes nothing', async (_name, args, message) => {
    const data = path.join(dir('devices-bad'), 'books');
    const run = await start(['--port', '0', '--data-dir', data, '--pairing-code', PAIRING]);
    const device = await enrol(run.origin, 'Front desk');
    const missing = path.join(dir('devices-missing'), 'none');
    const result = await command(...args.map((a) => (a === 'DATA' ? data : a === 'MISSING' ? missing : a)));
    expect(result.status).toBe(2);
    expect(result.stderr).toMatch(message);
    expect((await unlock(run.origin, device.authenticator)).status).toBe(200);
    expect(fs.existsSync(missing)).toBe(false);
  }, 60000);
});
