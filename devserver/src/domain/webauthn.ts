import crypto from 'node:crypto';
import {
  type AuthenticationResponseJSON,
  type RegistrationResponseJSON,
  verifyAuthenticationResponse,
  verifyRegistrationResponse,
} from '@simplewebauthn/server';
import { Encoder } from 'cbor-x';
import { refuseCrossOriginCeremony, refuseLooseDerSignature, refuseOtherUserHandle } from './webauthnGaps.js';

// The server's side of the two WebAuthn ceremonies: the options it hands out, in the
// JSON form the web client reads (byte fields as base64url), and the checks of what
// comes back, done by @simplewebauthn/server. The library compares the client data's
// origin as an exact string, so app://localhost is checked like any other origin. The
// few checks it leaves out are in webauthnGaps.ts.

const CHALLENGE_BYTES = 32;
const ES256 = -7;
const RS256 = -257;
const ALGORITHMS = [ES256, RS256];

export interface RegistrationRequest {
  rpName: string;
  rpId: string;
  userId: Uint8Array;
  userName: string;
  userDisplayName: string;
  timeoutMs: number;
}

export interface AuthenticationRequest {
  rpId: string;
  allowCredentials: { id: string; transports: string[] }[];
  timeoutMs: number;
}

export interface CeremonyExpectations {
  challenge: string;
  origin: string;
  rpId: string;
}

export interface VerifiedRegistration {
  id: string;
  // The credential's COSE public key, as the authenticator sent it.
  publicKey: Uint8Array;
  counter: number;
  transports: string[];
  userVerified: boolean;
}

export interface VerifiedAuthentication {
  counter: number;
  userVerified: boolean;
}

// Thrown when the authenticator did not verify the person (no PIN, fingerprint or face):
// the books open only to a verified person, never to a touch alone.
export class UserNotVerifiedError extends Error {}

function b64url(bytes: Uint8Array | ArrayBuffer): string {
  return Buffer.from(bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes).toString('base64url');
}

function newChallenge(): string {
  return crypto.randomBytes(CHALLENGE_BYTES).toString('base64url');
}

function responseOf(credential: Record<string, unknown>): Record<string, unknown> {
  const response = credential.response;
  if (typeof response !== 'object' || response === null) throw new Error('the credential has no response');
  return response as Record<string, unknown>;
}

// The library says so in words only; its other refusals stay ordinary failures.
function withUserVerificationNamed(error: unknown): never {
  if (error instanceof Error && /user verification (was )?required/i.test(error.message)) throw new UserNotVerifiedError(error.message);
  throw error;
}

export function registrationOptions(request: RegistrationRequest): Record<string, unknown> {
  return {
    challenge: newChallenge(),
    rp: { name: request.rpName, id: request.rpId },
    user: { id: b64url(request.userId), name: request.userName, displayName: request.userDisplayName },
    pubKeyCredParams: ALGORITHMS.map((alg) => ({ alg, type: 'public-key' })),
    timeout: request.timeoutMs,
    attestation: 'none',
    // No exclude list: a browser whose storage was cleared must be able to enrol again
    // with the same authenticator.
    excludeCredentials: [],
    authenticatorSelection: { residentKey: 'preferred', userVerification: 'required', requireResidentKey: false },
    extensions: { credProps: true },
  };
}

export function authenticationOptions(request: AuthenticationRequest): Record<string, unknown> {
  return {
    challenge: newChallenge(),
    rpId: request.rpId,
    allowCredentials: request.allowCredentials.map((c) => ({ id: c.id, type: 'public-key', transports: c.transports })),
    timeout: request.timeoutMs,
    userVerification: 'required',
  };
}

// Checks a new passkey: client data type, challenge and origin, the relying party's
// hash, user presence and verification, the key's algorithm and the attestation
// statement. Throws with the library's reason.
export async function verifyRegistration(credential: Record<string, unknown>, expected: CeremonyExpectations): Promise<VerifiedRegistration> {
  const response = responseOf(credential);
  refuseCrossOriginCeremony(response.clientDataJSON);
  const result = await verifyRegistrationResponse({
    response: credential as unknown as RegistrationResponseJSON,
    expectedChallenge: expected.challenge,
    expectedOrigin: expected.origin,
    expectedRPID: expected.rpId,
    requireUserVerification: true,
    supportedAlgorithmIDs: ALGORITHMS,
  }).catch(withUserVerificationNamed);
  if (!result.verified) throw new Error('the attestation statement did not verify');
  const info = result.registrationInfo;
  const transports = Array.isArray(response.transports) ? response.transports.filter((t): t is string => typeof t === 'string') : [];
  return {
    id: info.credential.id,
    publicKey: new Uint8Array(info.credential.publicKey),
    counter: info.credential.counter,
    transports,
    userVerified: info.userVerified,
  };
}

// Checks an assertion against the stored key, counter and user handle.
export async function verifyAuthentication(
  credential: Record<string, unknown>,
  expected: CeremonyExpectations & { publicKey: Uint8Array; counter: number; userHandle: string },
): Promise<VerifiedAuthentication> {
  const response = responseOf(credential);
  refuseCrossOriginCeremony(response.clientDataJSON);
  refuseOtherUserHandle(response.userHandle, expected.userHandle);
  refuseLooseDerSignature(response.signature, expected.publicKey);
  const result = await verifyAuthenticationResponse({
    response: credential as unknown as AuthenticationResponseJSON,
    expectedChallenge: expected.challenge,
    expectedOrigin: expected.origin,
    expectedRPID: expected.rpId,
    credential: { id: String(credential.id ?? ''), publicKey: new Uint8Array(expected.publicKey), counter: expected.counter },
    requireUserVerification: true,
  }).catch(withUserVerificationNamed);
  if (!result.verified) throw new Error('the signature did not verify');
  return { counter: result.authenticationInfo.newCounter, userVerified: result.authenticationInfo.userVerified };
}

// Plain CBOR as authenticators write it: maps and byte strings without tags.
const cbor = new Encoder({ useRecords: false, tagUint8Array: false, useTag259ForMaps: false } as ConstructorParameters<typeof Encoder>[0]);

function isPem(stored: Uint8Array): boolean {
  return Buffer.from(stored.subarray(0, 26)).toString('latin1') === '-----BEGIN PUBLIC KEY-----';
}

// Passkeys are kept as the COSE key the authenticator sent. Those enrolled while the
// server stored PEM are turned back into COSE here: P-256 keys are ES256 and RSA keys
// RS256, the only two algorithms the server has ever offered.
export function coseKeyOf(stored: Uint8Array): Uint8Array {
  if (!isPem(stored)) return stored;
  const jwk = crypto.createPublicKey(Buffer.from(stored).toString('utf8')).export({ format: 'jwk' });
  const bytes = (text: string | undefined) => new Uint8Array(Buffer.from(text ?? '', 'base64url'));
  const key =
    jwk.kty === 'EC'
      ? new Map<number, number | Uint8Array>([[1, 2], [3, ES256], [-1, 1], [-2, bytes(jwk.x)], [-3, bytes(jwk.y)]])
      : new Map<number, number | Uint8Array>([[1, 3], [3, RS256], [-1, bytes(jwk.n)], [-2, bytes(jwk.e)]]);
  return new Uint8Array(cbor.encode(key));
}
