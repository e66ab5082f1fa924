import crypto from 'node:crypto';
import { verifyAuthenticationResponse, verifyRegistrationResponse, type AuthenticationResponseJSON, type RegistrationResponseJSON } from '@simplewebauthn/server';
import { describe, expect, it } from 'vitest';
import { verifyAuthentication, verifyRegistration } from '../src/domain/webauthn.js';
import { isStrictDerSignature } from '../src/domain/webauthnGaps.js';
import { SoftAuthenticator, type CeremonyTweaks } from './support/softAuthenticator.js';

// Each check of webauthnGaps.ts against the library alone: the library accepts what the
// check refuses. When one of the "library alone" tests fails, the library has started
// refusing that input itself, and the check can go.

const origin = 'app://localhost';
const rpId = 'localhost';
const userHandle = crypto.randomBytes(16).toString('base64url');

async function enrolled(tweaks: CeremonyTweaks = {}) {
  const authenticator = new SoftAuthenticator(origin);
  const challenge = crypto.randomBytes(32).toString('base64url');
  const registration = authenticator.register({ challenge, rp: { id: rpId }, user: { id: userHandle } }, tweaks);
  return { authenticator, challenge, registration };
}

function libraryRegistration(registration: Record<string, unknown>, challenge: string) {
  return verifyRegistrationResponse({
    response: registration as unknown as RegistrationResponseJSON,
    expectedChallenge: challenge,
    expectedOrigin: origin,
    expectedRPID: rpId,
    requireUserVerification: true,
  });
}

async function asserted(tweaks: CeremonyTweaks = {}, change: (response: Record<string, string>) => void = () => undefined) {
  const { authenticator, challenge, registration } = await enrolled();
  const registered = await verifyRegistration(registration, { challenge, origin, rpId });
  const authenticationChallenge = crypto.randomBytes(32).toString('base64url');
  const assertion = authenticator.authenticate({ challenge: authenticationChallenge, rpId }, tweaks);
  change(assertion.response as Record<string, string>);
  const library = () =>
    verifyAuthenticationResponse({
      response: assertion as unknown as AuthenticationResponseJSON,
      expectedChallenge: authenticationChallenge,
      expectedOrigin: origin,
      expectedRPID: rpId,
      credential: { id: registered.id, publicKey: new Uint8Array(registered.publicKey), counter: 0 },
      requireUserVerification: true,
    });
  const ours = () =>
    verifyAuthentication(assertion, { challenge: authenticationChallenge, origin, rpId, publicKey: registered.publicKey, counter: 0, userHandle });
  return { library, ours };
}

describe('a ceremony that ran in a frame of another site (crossOrigin)', () => {
  it('registration: the library alone accepts it; the server refuses it', async () => {
    const { registration, challenge } = await enrolled({ crossOrigin: true });
    expect((await libraryRegistration(registration, challenge)).verified).toBe(true);
    await expect(verifyRegistration(registration, { challenge, origin, rpId })).rejects.toThrow(/crossOrigin/);
  });

  it('assertion: the library alone accepts it; the server refuses it', async () => {
    const { library, ours } = await asserted({ crossOrigin: true });
    expect((await library()).verified).toBe(true);
    await expect(ours()).rejects.toThrow(/crossOrigin/);
  });

  it('the control: crossOrigin false passes both', async () => {
    const { library, ours } = await asserted({ crossOrigin: false });
    expect((await library()).verified).toBe(true);
    expect((await ours()).userVerified).toBe(true);
  });
});

describe('an assertion naming another user handle', () => {
  it('the library alone accepts it; the server refuses it', async () => {
    const other = crypto.randomBytes(16).toString('base64url');
    const { library, ours } = await asserted({}, (response) => void (response.userHandle = other));
    expect((await library()).verified).toBe(true);
    await expect(ours()).rejects.toThrow(/user handle/);
  });

  it('an assertion without a user handle is not refused for it', async () => {
    const { ours } = await asserted({}, (response) => void delete response.userHandle);
    expect((await ours()).counter).toBe(1);
  });
});

// The same r and s in two encodings that are not strict DER.
const looseEncodings: [string, (der: Buffer) => Buffer][] = [
  // The SEQUENCE's length in the long form, 0x81 <length>.
  ['a long-form length', (der) => Buffer.concat([Buffer.from([0x30, 0x81, der[1] as number]), der.subarray(2)])],
  // A byte after the SEQUENCE.
  ['a byte after it', (der) => Buffer.concat([der, Buffer.from([0])])],
];

describe('an ES256 signature that is not strict DER', () => {
  it.each(looseEncodings)('with %s: the library alone accepts it; the server refuses it', async (_name, loosen) => {
    const { library, ours } = await asserted({}, (response) => {
      response.signature = loosen(Buffer.from(response.signature as string, 'base64url')).toString('base64url');
    });
    expect((await library()).verified).toBe(true);
    await expect(ours()).rejects.toThrow(/strict DER/);
  });

  it('the strict form test holds each rule of the encoding', () => {
    const r = Buffer.alloc(32, 0x11);
    const high = Buffer.alloc(32, 0x91);
    const integer = (value: Buffer) => Buffer.concat([Buffer.from([0x02, value.length]), value]);
    const sequence = (...parts: Buffer[]) => {
      const body = Buffer.concat(parts);
      return Buffer.concat([Buffer.from([0x30, body.length]), body]);
    };
    expect(isStrictDerSignature(sequence(integer(r), integer(Buffer.concat([Buffer.from([0]), high]))))).toBe(true);
    expect(isStrictDerSignature(sequence(integer(r), integer(high)))).toBe(false); // negative
    expect(isStrictDerSignature(sequence(integer(r), integer(Buffer.concat([Buffer.from([0]), r]))))).toBe(false); // padded
    expect(isStrictDerSignature(sequence(integer(r)))).toBe(false); // one integer
    expect(isStrictDerSignature(sequence(integer(r), Buffer.from([0x03, 1, 1])))).toBe(false); // not an INTEGER
  });
});
