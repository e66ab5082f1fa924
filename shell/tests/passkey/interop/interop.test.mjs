// The shell's authenticator against the stand-in server's WebAuthn checks
// (@simplewebauthn/server and the server's own checks beside it): what the
// shell produces must be accepted as it is, user verification included, and
// refused as soon as one byte of it changes. The server must be built.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { verifyAuthentication, verifyRegistration } from '../../../../devserver/dist/domain/webauthn.js';

const tool = process.env.PASSKEY_INTEROP_TOOL;
if (!tool) throw new Error('PASSKEY_INTEROP_TOOL must name the built passkey_interop_tool');

const origin = 'app://localhost';
const rpID = 'localhost';

function b64url(bytes) {
  return Buffer.from(bytes).toString('base64url');
}

const userHandle = b64url(randomBytes(16));

function produce(extra = []) {
  const registrationChallenge = b64url(randomBytes(32));
  const authenticationChallenge = b64url(randomBytes(32));
  const output = execFileSync(tool, [
    '--origin', origin, '--host', 'localhost', '--rp-id', rpID,
    '--user-id', userHandle,
    '--registration-challenge', registrationChallenge,
    '--authentication-challenge', authenticationChallenge,
    ...extra,
  ], { encoding: 'utf8' });
  return { ...JSON.parse(output), registrationChallenge, authenticationChallenge };
}

async function register(registration, challenge) {
  return verifyRegistration(registration, { challenge, origin, rpId: rpID });
}

async function authenticate(authentication, challenge, credential) {
  return verifyAuthentication(authentication, { challenge, origin, rpId: rpID, ...credential, userHandle });
}

// True when the checks refuse: they throw.
async function refused(run) {
  try {
    await run();
    return false;
  } catch {
    return true;
  }
}

function flipByte(base64url, index) {
  const bytes = Buffer.from(base64url, 'base64url');
  bytes[index] ^= 0x01;
  return b64url(bytes);
}

const produced = produce();
const registered = await register(produced.registration, produced.registrationChallenge);
const credential = { publicKey: registered.publicKey, counter: registered.counter };

test('the registration is accepted with user presence and verification', () => {
  assert.equal(registered.userVerified, true);
  assert.equal(registered.id, produced.registration.id);
  assert.equal(registered.counter, 0);
  // A COSE EC2 key (a CBOR map, kty 2 first).
  assert.equal(Buffer.from(registered.publicKey).subarray(0, 3).toString('hex'), 'a50102');
});

test('the assertion is accepted and moves the counter on', async () => {
  const result = await authenticate(produced.authentication, produced.authenticationChallenge, credential);
  assert.equal(result.userVerified, true);
  assert.equal(result.counter, 1);
  assert.equal(produced.authentication.id, produced.registration.id);
});

test('the assertion is refused for another origin, user handle or a counter already seen', async () => {
  const run = (expectations) => verifyAuthentication(produced.authentication,
    { challenge: produced.authenticationChallenge, origin, rpId: rpID, ...credential, userHandle, ...expectations });
  assert.ok(await refused(() => run({ origin: 'https://localhost' })));
  assert.ok(await refused(() => run({ userHandle: b64url(randomBytes(16)) })));
  assert.ok(await refused(() => run({ counter: 1 })));
});

test('the assertion is refused for another challenge', async () => {
  assert.ok(await refused(() => authenticate(produced.authentication, b64url(randomBytes(32)), credential)));
});

// The signature is DER: SEQUENCE { INTEGER r, INTEGER s }. Every byte of it
// counts, the framing too: a changed tag, length or padding byte is another
// encoding, not the signature the authenticator made.
test('every single changed byte of the signature is refused', async () => {
  const signature = produced.authentication.response.signature;
  const bytes = Buffer.from(signature, 'base64url');
  assert.equal(bytes[0], 0x30);
  assert.equal(bytes[1], bytes.length - 2);
  for (let index = 0; index < bytes.length; index += 1) {
    const response = { ...produced.authentication.response, signature: flipByte(signature, index) };
    assert.ok(await refused(() => authenticate({ ...produced.authentication, response }, produced.authenticationChallenge, credential)),
      `signature byte ${index}`);
  }
});

test('every single changed byte of the authenticator data is refused', async () => {
  const data = produced.authentication.response.authenticatorData;
  const length = Buffer.from(data, 'base64url').length;
  assert.equal(length, 37);
  for (let index = 0; index < length; index += 1) {
    const response = { ...produced.authentication.response, authenticatorData: flipByte(data, index) };
    assert.ok(await refused(() => authenticate({ ...produced.authentication, response }, produced.authenticationChallenge, credential)),
      `authenticator data byte ${index}`);
  }
});

test('every single changed byte of the client data is refused', async () => {
  const clientData = produced.authentication.response.clientDataJSON;
  const length = Buffer.from(clientData, 'base64url').length;
  for (let index = 0; index < length; index += 1) {
    const response = { ...produced.authentication.response, clientDataJSON: flipByte(clientData, index) };
    assert.ok(await refused(() => authenticate({ ...produced.authentication, response }, produced.authenticationChallenge, credential)),
      `client data byte ${index}`);
  }
});

// Here only the signature can catch the change: the changed challenge is
// the one the server expects, so every other check passes.
test('client data with another challenge that the server expects is refused by the signature', async () => {
  const text = Buffer.from(produced.authentication.response.clientDataJSON, 'base64url').toString('utf8');
  const parsed = JSON.parse(text);
  const other = b64url(randomBytes(32));
  const forged = b64url(Buffer.from(text.replace(parsed.challenge, other), 'utf8'));
  const response = { ...produced.authentication.response, clientDataJSON: forged };
  assert.ok(await refused(() => authenticate({ ...produced.authentication, response }, other, credential)));
  // The same check with the genuine client data passes, so the refusal above is the signature's.
  const genuine = await authenticate(produced.authentication, produced.authenticationChallenge, credential);
  assert.equal(genuine.counter, 1);
});

// A registration with "none" attestation carries no signature, so what the
// server checks is the client data's type, challenge and origin and the
// relying party hash: a changed byte in any of them is refused.
test('a registration whose client data or relying party hash changed is refused', async () => {
  const clientData = produced.registration.response.clientDataJSON;
  const text = Buffer.from(clientData, 'base64url').toString('utf8');
  const parsed = JSON.parse(text);
  for (const member of ['type', 'challenge', 'origin']) {
    const start = text.indexOf(`"${member}":"`) + member.length + 4;
    for (let index = start; index < start + parsed[member].length; index += 1) {
      const response = { ...produced.registration.response, clientDataJSON: flipByte(clientData, index) };
      assert.ok(await refused(() => register({ ...produced.registration, response }, produced.registrationChallenge)),
        `registration client data ${member} byte ${index}`);
    }
  }
  // The attestation object is CBOR; the authenticator data sits at its end.
  const attestation = Buffer.from(produced.registration.response.attestationObject, 'base64url');
  const authData = Buffer.from(produced.registration.response.authenticatorData, 'base64url');
  const start = attestation.length - authData.length;
  assert.ok(attestation.subarray(start).equals(authData));
  for (let index = 0; index < 32; index += 1) {
    const response = { ...produced.registration.response, attestationObject: flipByte(produced.registration.response.attestationObject, start + index) };
    assert.ok(await refused(() => register({ ...produced.registration, response }, produced.registrationChallenge)),
      `registration relying party hash byte ${index}`);
  }
});

// The same passkey made and used in a TPM: a swtpm on a UNIX socket of its own.
async function withSoftwareTpm(run) {
  const directory = mkdtempSync(join(tmpdir(), 'tavro-interop-swtpm-'));
  const socket = join(directory, 'tpm.sock');
  const swtpm = spawn('swtpm', ['socket', '--tpm2', '--server', `type=unixio,path=${socket}`,
    '--ctrl', `type=unixio,path=${socket}.ctrl`, '--tpmstate', `dir=${directory}`, '--flags', 'not-need-init,startup-clear'],
  { stdio: 'ignore' });
  try {
    // Its sockets appear once it listens.
    const started = Date.now();
    while (!(existsSync(socket) && existsSync(`${socket}.ctrl`))) {
      if (Date.now() - started > 10000 || swtpm.exitCode !== null) throw new Error('swtpm did not start');
      await new Promise((resolve) => setImmediate(resolve));
    }
    return await run(`swtpm:path=${socket}`);
  } finally {
    swtpm.kill();
    rmSync(directory, { recursive: true, force: true });
  }
}

test('a passkey kept in the TPM registers and signs in with the server\'s own checks', async () => {
  await withSoftwareTpm(async (tcti) => {
    const made = produce(['--tpm-tcti', tcti]);
    const inChip = await register(made.registration, made.registrationChallenge);
    assert.equal(inChip.userVerified, true);
    const chipCredential = { publicKey: inChip.publicKey, counter: inChip.counter };
    const result = await authenticate(made.authentication, made.authenticationChallenge, chipCredential);
    assert.equal(result.userVerified, true);
    assert.equal(result.counter, 1);
    const signature = flipByte(made.authentication.response.signature, 10);
    const changed = { ...made.authentication, response: { ...made.authentication.response, signature } };
    assert.ok(await refused(() => authenticate(changed, made.authenticationChallenge, chipCredential)));
  });
});
