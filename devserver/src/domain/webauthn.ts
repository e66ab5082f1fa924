import crypto from 'node:crypto';
import { decode as decodeCbor } from 'cbor-x';
import * as fido2lib from 'fido2-lib';

// The server's side of the two WebAuthn ceremonies: the options it hands out, in the
// JSON form the web client reads (byte fields as base64url), and the checks of what
// comes back, done by fido2-lib.

const CHALLENGE_BYTES = 32;
const ALGORITHMS = [-7, -257];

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
  publicKeyPem: string;
  counter: number;
  transports: string[];
  userVerified: boolean;
}

export interface VerifiedAuthentication {
  counter: number;
  userVerified: boolean;
}

function userVerified(result: Fido2Result): boolean {
  return (result.authnrData.get('flags') as Set<string>).has('UV');
}

function b64url(bytes: Uint8Array | ArrayBuffer): string {
  return Buffer.from(bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes).toString('base64url');
}

function newChallenge(): string {
  return crypto.randomBytes(CHALLENGE_BYTES).toString('base64url');
}

function arrayBufferOf(text: unknown, field: string): ArrayBuffer {
  if (typeof text !== 'string' || text === '') throw new Error(`the credential has no ${field}`);
  const bytes = Buffer.from(text, 'base64url');
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
}

function responseOf(credential: Record<string, unknown>): Record<string, unknown> {
  const response = credential.response;
  if (typeof response !== 'object' || response === null) throw new Error('the credential has no response');
  return response as Record<string, unknown>;
}

// The library's result classes and the helper that gives them their checks. Its typings
// leave these out, though it exports them.
interface Fido2Result {
  authnrData: Map<string, unknown>;
  clientData: Map<string, unknown>;
  audit: { journal: Set<string> };
  requiredExpectations: Set<string>;
  optionalExpectations: Set<string>;
  validateOrigin: () => Promise<boolean>;
  create: (request: unknown, expectations: Record<string, unknown>) => Promise<Fido2Result>;
}
const library = fido2lib as unknown as {
  attach: (result: object) => void;
  Fido2AttestationResult: { prototype: object };
  Fido2AssertionResult: { prototype: object };
};

// fido2-lib reads origins as web addresses and refuses every other scheme, the shell's
// page origin app://localhost among them (it has no web origin). So its result classes
// run every check but that one, and the client data's origin is compared here: it must
// be exactly the origin the ceremony was opened for. The library is handed a stand-in
// origin that its own parsing of the expectations accepts.
const ORIGIN_COMPARED_HERE = 'https://localhost';

// A ceremony run in a frame whose page belongs to another site says so in its client
// data. Such a page can lay its own controls over ours and steer the person into a real
// ceremony, so only a ceremony in our own top-level page counts. The library drops this
// member when it reads the client data, so it is read here from the raw text.
function refuseCrossOrigin(rawClientData: ArrayBuffer): void {
  const crossOrigin = (JSON.parse(Buffer.from(rawClientData).toString('utf8')) as { crossOrigin?: unknown }).crossOrigin;
  if (crossOrigin !== undefined && crossOrigin !== false) throw new Error('clientData crossOrigin says the ceremony ran in a frame of another site');
}

async function verified(
  kind: 'attestation' | 'assertion',
  request: unknown,
  expectations: Record<string, unknown>,
  origin: string,
): Promise<Fido2Result> {
  const result = Object.create(
    kind === 'attestation' ? library.Fido2AttestationResult.prototype : library.Fido2AssertionResult.prototype,
  ) as Fido2Result;
  library.attach(result);
  result.requiredExpectations = new Set(
    kind === 'attestation' ? ['origin', 'challenge', 'flags'] : ['origin', 'challenge', 'flags', 'prevCounter', 'publicKey', 'userHandle'],
  );
  result.optionalExpectations = new Set(kind === 'attestation' ? ['rpId'] : ['rpId', 'allowCredentials']);
  result.validateOrigin = async function (this: Fido2Result) {
    if (this.clientData.get('origin') !== origin) throw new Error('clientData origin did not match expected origin');
    refuseCrossOrigin(this.clientData.get('rawClientDataJson') as ArrayBuffer);
    this.audit.journal.add('origin');
    return true;
  };
  return result.create(request, { ...expectations, origin: ORIGIN_COMPARED_HERE });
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
    authenticatorSelection: { residentKey: 'preferred', userVerification: 'preferred', requireResidentKey: false },
    extensions: { credProps: true },
  };
}

export function authenticationOptions(request: AuthenticationRequest): Record<string, unknown> {
  return {
    challenge: newChallenge(),
    rpId: request.rpId,
    allowCredentials: request.allowCredentials.map((c) => ({ id: c.id, type: 'public-key', transports: c.transports })),
    timeout: request.timeoutMs,
    userVerification: 'preferred',
  };
}

// Checks a new passkey: client data type, challenge and origin, the relying party's hash,
// user presence and the "none" attestation. Throws with the library's reason.
export async function verifyRegistration(credential: Record<string, unknown>, expected: CeremonyExpectations): Promise<VerifiedRegistration> {
  const response = responseOf(credential);
  const result = await verified(
    'attestation',
    {
      rawId: arrayBufferOf(credential.rawId ?? credential.id, 'rawId'),
      response: {
        clientDataJSON: String(response.clientDataJSON ?? ''),
        attestationObject: String(response.attestationObject ?? ''),
      },
    },
    // User presence is required, verification is welcome but optional ("preferred").
    { challenge: expected.challenge, rpId: expected.rpId, flags: ['UP-or-UV', 'AT'] },
    expected.origin,
  );
  const transports = Array.isArray(response.transports) ? response.transports.filter((t): t is string => typeof t === 'string') : [];
  return {
    id: b64url(result.authnrData.get('credId') as ArrayBuffer),
    publicKeyPem: result.authnrData.get('credentialPublicKeyPem') as string,
    counter: result.authnrData.get('counter') as number,
    transports,
    userVerified: userVerified(result),
  };
}

// An ES256 signature is DER: SEQUENCE { INTEGER r, INTEGER s }, each integer positive,
// at most 32 bytes of value and in its shortest form. fido2-lib reads r and s without holding the framing against them,
// so a changed tag, length or padding byte would still verify; such a signature is not the
// one the authenticator made and is refused here.
function isStrictDerSignature(signature: Buffer): boolean {
  if (signature.length < 8 || signature[0] !== 0x30 || signature[1] !== signature.length - 2) return false;
  let at = 2;
  for (let integer = 0; integer < 2; integer += 1) {
    const length = signature[at + 1] ?? 0;
    const start = at + 2;
    if (signature[at] !== 0x02 || length === 0 || length > 33 || start + length > signature.length) return false;
    const first = signature[start] ?? 0;
    if (first & 0x80) return false;
    if (length > 1 && first === 0 && !((signature[start + 1] ?? 0) & 0x80)) return false;
    // P-256 integers fit 32 bytes; a 33rd is only the zero that keeps them positive.
    if (length === 33 && first !== 0) return false;
    at = start + length;
  }
  return at === signature.length;
}

// Checks an assertion against the stored key, counter and user handle.
export async function verifyAuthentication(
  credential: Record<string, unknown>,
  expected: CeremonyExpectations & { publicKeyPem: string; counter: number; userHandle: string },
): Promise<VerifiedAuthentication> {
  const response = responseOf(credential);
  const ellipticKey = crypto.createPublicKey(expected.publicKeyPem).asymmetricKeyType === 'ec';
  if (ellipticKey && !isStrictDerSignature(Buffer.from(String(response.signature ?? ''), 'base64url'))) {
    throw new Error('the signature is not in strict DER form');
  }
  const result = await verified(
    'assertion',
    {
      rawId: arrayBufferOf(credential.rawId ?? credential.id, 'rawId'),
      response: {
        clientDataJSON: String(response.clientDataJSON ?? ''),
        authenticatorData: arrayBufferOf(response.authenticatorData, 'authenticatorData'),
        signature: String(response.signature ?? ''),
        ...(typeof response.userHandle === 'string' && response.userHandle !== '' ? { userHandle: response.userHandle } : {}),
      },
    },
    {
      challenge: expected.challenge,
      rpId: expected.rpId,
      flags: ['UP-or-UV'],
      publicKey: expected.publicKeyPem,
      prevCounter: expected.counter,
      userHandle: expected.userHandle,
    },
    expected.origin,
  );
  return { counter: result.authnrData.get('counter') as number, userVerified: userVerified(result) };
}

// Passkeys stored before the server kept PEM hold the COSE key the authenticator sent;
// both forms are turned into the PEM that the verification takes.
export function publicKeyPemOf(stored: Uint8Array): string {
  const text = Buffer.from(stored).toString('utf8');
  if (text.startsWith('-----BEGIN PUBLIC KEY-----')) return text;
  const cose = decodeCbor(Buffer.from(stored)) as Map<number, unknown> | Record<string, unknown>;
  const get = (label: number): unknown => (cose instanceof Map ? cose.get(label) : (cose as Record<string, unknown>)[String(label)]);
  const part = (label: number): string => b64url(get(label) as Uint8Array);
  const jwk: crypto.JsonWebKey =
    get(1) === 2 ? { kty: 'EC', crv: 'P-256', x: part(-2), y: part(-3) } : { kty: 'RSA', n: part(-1), e: part(-2) };
  return crypto.createPublicKey({ key: jwk, format: 'jwk' }).export({ type: 'spki', format: 'pem' }).toString();
}
