// An independent client (python3-fido2) registers and signs in with a PIN on
// the tests' software security key, over the key's socket, with both PIN
// protocols; the stand-in server's WebAuthn checks (@simplewebauthn/server
// and its own beside it), which require user verification, must accept what
// comes out as it is and refuse it once one byte changes. The server must be
// built.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { verifyAuthentication, verifyRegistration } from '../../../../devserver/dist/domain/webauthn.js';

const here = dirname(fileURLToPath(import.meta.url));
const { decode, Encoder } = createRequire(join(here, '../../../../devserver/package.json'))('cbor-x');
// Plain CBOR as authenticators write it: maps with their shortest length, byte
// strings without tags.
const cbor = { decode, encode: (value) => new Encoder({ useRecords: false, variableMapSize: true, tagUint8Array: false }).encode(value) };
const softkey = join(here, '..', 'tavro-softkey');
const python = '/usr/bin/python3';
const origin = 'app://localhost';
const rpId = 'localhost';
const pin = '4321';

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const directory = mkdtempSync(join(tmpdir(), 'softkey-interop-'));
const control = join(directory, 'control.sock');

// Two keys: one with a packed self-attestation driven with PIN protocol 2,
// one answering "none" driven with protocol 1. Neither has a PIN yet:
// python3-fido2 sets it.
const keys = spawn(python, [softkey, 'serve', '--control', control,
  '--key', `name=two,socket=${join(directory, 'two.sock')}`,
  '--key', `name=one,socket=${join(directory, 'one.sock')},attestation=none`], { stdio: ['ignore', 'pipe', 'inherit'] });
const stopped = new Promise((resolve) => keys.on('exit', resolve));
await new Promise((resolve, reject) => {
  keys.stdout.on('data', (chunk) => { if (String(chunk).includes('ready')) resolve(); });
  keys.on('exit', (code) => reject(new Error(`the keys stopped with ${code}`)));
});

function ctl(...command) {
  const reply = execFileSync(python, [softkey, 'ctl', control, ...command], { encoding: 'utf8' });
  return JSON.parse(reply.replace(/^ok ?/, '') || 'null');
}

function produce(key, protocol) {
  const userHandle = b64url(randomBytes(16));
  const registrationChallenge = b64url(randomBytes(32));
  const authenticationChallenge = b64url(randomBytes(32));
  const output = execFileSync(python, [join(here, 'produce.py'), '--socket', join(directory, `${key}.sock`),
    '--origin', origin, '--rp-id', rpId, `--user-id=${userHandle}`, '--pin', pin, '--protocol', String(protocol),
    // Joined with "=": a base64url value may begin with "-", which would read as an option.
    `--registration-challenge=${registrationChallenge}`, `--authentication-challenge=${authenticationChallenge}`],
  { encoding: 'utf8' });
  return { ...JSON.parse(output), userHandle, registrationChallenge, authenticationChallenge, events: ctl('events', key) };
}

// Everything is produced before the first test; the keys are stopped then.
let runs;
try {
  runs = [['two', 2, 'packed'], ['one', 1, 'none']].map(([key, protocol, format]) => ({ protocol, format, produced: produce(key, protocol) }));
} finally {
  keys.kill('SIGTERM');
  await stopped;
  rmSync(directory, { recursive: true, force: true });
}

async function refused(run) {
  try {
    await run();
    return false;
  } catch {
    return true;
  }
}

function flipped(bytes, index) {
  const copy = Buffer.from(bytes);
  copy[index] ^= 0x01;
  return copy;
}

for (const { protocol, format, produced } of runs) {
  const registrationExpected = { challenge: produced.registrationChallenge, origin, rpId };
  const registered = await verifyRegistration(produced.registration, registrationExpected);
  const authenticationExpected = { challenge: produced.authenticationChallenge, origin, rpId,
    publicKey: registered.publicKey, counter: registered.counter, userHandle: produced.userHandle };
  const withAuthentication = (response) => ({ ...produced.authentication,
    response: { ...produced.authentication.response, ...response } });
  const attestation = cbor.decode(Buffer.from(produced.registration.response.attestationObject, 'base64url'));
  const withAttestation = (changed) => ({ ...produced.registration, response: { ...produced.registration.response,
    attestationObject: b64url(cbor.encode({ ...attestation, ...changed })) } });

  test(`PIN protocol ${protocol}: the PIN was set and used for a token of each ceremony, bound to the rp id`, () => {
    const seen = produced.events;
    assert.ok(seen.some((e) => e.event === 'pin-set'));
    const tokens = seen.filter((e) => e.event === 'token');
    assert.deepEqual(tokens.map((e) => [e.permissions, e.rpId]), [[1, rpId], [2, rpId]]);
    assert.equal(seen.filter((e) => e.event === 'reply' && e.status !== 'SUCCESS').length, 0);
  });

  test(`PIN protocol ${protocol}: the registration (${format}) and the assertion are accepted, verified by PIN`, async () => {
    assert.equal(attestation.fmt, format);
    assert.equal(registered.userVerified, true);
    assert.equal(registered.id, produced.registration.id);
    assert.equal(registered.counter, 0);
    const result = await verifyAuthentication(produced.authentication, authenticationExpected);
    assert.equal(result.userVerified, true);
    assert.equal(result.counter, 1);
    assert.equal(produced.authentication.id, produced.registration.id);
    assert.equal(produced.authentication.response.userHandle, produced.userHandle);
  });

  test(`PIN protocol ${protocol}: every changed byte of the assertion's signature or authenticator data is refused`, async () => {
    const signature = Buffer.from(produced.authentication.response.signature, 'base64url');
    const data = Buffer.from(produced.authentication.response.authenticatorData, 'base64url');
    assert.equal(data.length, 37);
    for (let index = 0; index < signature.length; index += 1) {
      const changed = withAuthentication({ signature: b64url(flipped(signature, index)) });
      assert.ok(await refused(() => verifyAuthentication(changed, authenticationExpected)), `signature byte ${index}`);
    }
    for (let index = 0; index < data.length; index += 1) {
      const changed = withAuthentication({ authenticatorData: b64url(flipped(data, index)) });
      assert.ok(await refused(() => verifyAuthentication(changed, authenticationExpected)), `authenticator data byte ${index}`);
    }
  });

  test(`PIN protocol ${protocol}: the registration re-encoded unchanged is accepted, so the refusals below are the changes'`, async () => {
    const same = withAttestation({});
    assert.notEqual(same.response.attestationObject, undefined);
    const again = await verifyRegistration(same, registrationExpected);
    assert.equal(again.id, registered.id);
    assert.equal(again.userVerified, true);
    assert.ok(Buffer.from(again.publicKey).equals(Buffer.from(registered.publicKey)));
  });

  test(`PIN protocol ${protocol}: the registration is refused when its authenticator data changes`, async () => {
    // A packed self-attestation signs all of the authenticator data, so there
    // every byte counts; unsigned ("none"), the rp id hash is what is checked.
    const data = Buffer.from(attestation.authData);
    const checked = format === 'packed' ? data.length : 32;
    for (let index = 0; index < checked; index += 1) {
      const changed = withAttestation({ authData: flipped(data, index) });
      assert.ok(await refused(() => verifyRegistration(changed, registrationExpected)), `authenticator data byte ${index}`);
    }
    if (format === 'packed') {
      // Every byte of the values of r and s. The DER framing around them (tags,
      // lengths, the zero that keeps an integer positive) is not held against an
      // attestation by the library; the server checks it for assertions only.
      const signature = Buffer.from(attestation.attStmt.sig);
      const values = [];
      for (let at = 2; at < signature.length; at += 2 + signature[at + 1]) {
        const padded = signature[at + 1] === 33 ? 1 : 0;
        for (let index = at + 2 + padded; index < at + 2 + signature[at + 1]; index += 1) values.push(index);
      }
      assert.ok(values.length >= 60);
      for (const index of values) {
        const changed = withAttestation({ attStmt: { ...attestation.attStmt, sig: flipped(signature, index) } });
        assert.ok(await refused(() => verifyRegistration(changed, registrationExpected)), `attestation signature byte ${index}`);
      }
    }
  });
}
