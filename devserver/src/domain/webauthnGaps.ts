import { decode as decodeCbor } from 'cbor-x';

// Checks that @simplewebauthn/server leaves out and this server holds. Each one has a
// test (test/webauthnGaps.test.ts) that feeds the library alone the input it lets
// through; once the library refuses that input itself, the test fails and the check
// here can go.

function clientDataOf(clientDataJSON: unknown): Record<string, unknown> {
  if (typeof clientDataJSON !== 'string') throw new Error('the credential has no clientDataJSON');
  const parsed: unknown = JSON.parse(Buffer.from(clientDataJSON, 'base64url').toString('utf8'));
  if (typeof parsed !== 'object' || parsed === null) throw new Error('clientDataJSON is not an object');
  return parsed as Record<string, unknown>;
}

// A ceremony run in a frame whose page belongs to another site says so in its client
// data. Such a page can lay its own controls over ours and steer the person into a real
// ceremony, so only a ceremony in our own top-level page counts.
export function refuseCrossOriginCeremony(clientDataJSON: unknown): void {
  const { crossOrigin } = clientDataOf(clientDataJSON);
  if (crossOrigin !== undefined && crossOrigin !== false) throw new Error('clientData crossOrigin says the ceremony ran in a frame of another site');
}

// Every device signs in as the one finance user: an assertion that names another user
// handle was made for another account, whatever its signature says.
export function refuseOtherUserHandle(userHandle: unknown, expected: string): void {
  if (userHandle === undefined || userHandle === null || userHandle === '') return;
  if (userHandle !== expected) throw new Error('the user handle is not the one this server enrolled');
}

// An ES256 signature is DER: SEQUENCE { INTEGER r, INTEGER s }, each integer positive,
// at most 32 bytes of value and in its shortest form. The library reads r and s without
// holding the framing against them, so a changed tag, length or padding byte could still
// verify; such a signature is not the one the authenticator made.
export function isStrictDerSignature(signature: Buffer): boolean {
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

const COSE_KTY_EC2 = 2;

export function refuseLooseDerSignature(signature: unknown, coseKey: Uint8Array): void {
  const key = decodeCbor(Buffer.from(coseKey)) as Map<number, unknown> | Record<string, unknown>;
  const keyType = key instanceof Map ? key.get(1) : key['1'];
  if (keyType !== COSE_KTY_EC2) return;
  if (typeof signature !== 'string' || !isStrictDerSignature(Buffer.from(signature, 'base64url'))) {
    throw new Error('the signature is not in strict DER form');
  }
}
