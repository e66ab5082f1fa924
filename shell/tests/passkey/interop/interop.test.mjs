// The shell's authenticator against the WebAuthn verification library of
// the stand-in server: what the shell produces must be accepted as it is,
// and refused as soon as one byte of it changes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { verifyAuthenticationResponse, verifyRegistrationResponse } from '@simplewebauthn/server';

const tool = process.env.PASSKEY_INTEROP_TOOL;
if (!tool) throw new Error('PASSKEY_INTEROP_TOOL must name the built passkey_interop_tool');

const origin = 'app://localhost';
const rpID = 'localhost';

function b64url(bytes) {
  return Buffer.from(bytes).toString('base64url');
}

function produce() {
  const registrationChallenge = b64url(randomBytes(32));
  const authenticationChallenge = b64url(randomBytes(32));
  const output = execFileSync(tool, [
    '--origin', origin, '--host', 'localhost', '--rp-id', rpID,
    '--user-id', b64url(randomBytes(16)),
    '--registration-challenge', registrationChallenge,
    '--authentication-challenge', authenticationChallenge,
  ], { encoding: 'utf8' });
  return { ...JSON.parse(output), registrationChallenge, authenticationChallenge };
}

async function register(registration, expectedChallenge) {
  return verifyRegistrationResponse({
    response: registration,
    expectedChallenge,
    expectedOrigin: origin,
    expectedRPID: rpID,
    requireUserVerification: true,
  });
}

async function authenticate(authentication, expectedChallenge, credential) {
  return verifyAuthenticationResponse({
    response: authentication,
    expectedChallenge,
    expectedOrigin: origin,
    expectedRPID: rpID,
    credential,
    requireUserVerification: true,
  });
}

// True when the library refuses: it throws, or answers verified false.
async function refused(run) {
  try {
    const result = await run();
    return result.verified !== true;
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
const credential = {
  id: registered.registrationInfo.credential.id,
  publicKey: registered.registrationInfo.credential.publicKey,
  counter: registered.registrationInfo.credential.counter,
};

test('the registration is accepted with user presence and verification', () => {
  assert.equal(registered.verified, true);
  const info = registered.registrationInfo;
  assert.equal(info.fmt, 'none');
  assert.equal(info.userVerified, true);
  assert.equal(info.credentialDeviceType, 'singleDevice');
  assert.equal(info.credentialBackedUp, false);
  assert.equal(info.credential.id, produced.registration.id);
  assert.equal(info.credential.counter, 0);
  assert.equal(info.origin, origin);
  assert.equal(info.rpID, rpID);
});

test('the assertion is accepted and moves the counter on', async () => {
  const result = await authenticate(produced.authentication, produced.authenticationChallenge, credential);
  assert.equal(result.verified, true);
  assert.equal(result.authenticationInfo.userVerified, true);
  assert.equal(result.authenticationInfo.newCounter, 1);
  assert.equal(result.authenticationInfo.credentialID, produced.registration.id);
});

test('the assertion is refused for another challenge', async () => {
  assert.ok(await refused(() => authenticate(produced.authentication, b64url(randomBytes(32)), credential)));
});

// The signature is DER: SEQUENCE { INTEGER r, INTEGER s }. The library reads
// the two integers by their own lengths and does not hold the sequence's
// length against them, so a changed sequence length (byte 1) that leaves r
// and s as they were may pass; it is not another signature. Every other
// byte must be refused.
test('every single changed byte of the signature is refused', async () => {
  const signature = produced.authentication.response.signature;
  const bytes = Buffer.from(signature, 'base64url');
  assert.equal(bytes[0], 0x30);
  assert.equal(bytes[1], bytes.length - 2);
  for (let index = 0; index < bytes.length; index += 1) {
    if (index === 1) continue;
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
  assert.equal(genuine.verified, true);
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
