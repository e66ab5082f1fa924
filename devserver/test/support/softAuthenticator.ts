import crypto from 'node:crypto';
import { Encoder } from 'cbor-x';

// A software passkey authenticator: a real P-256 key, real authenticator data, a real
// "none" attestation object and real ES256 assertion signatures. Each ceremony can be
// bent in one way to play a faulty or hostile client.

export interface CeremonyTweaks {
  origin?: string;
  rpId?: string;
  challenge?: string;
  type?: string;
  userPresent?: boolean;
  // False plays a security key without a PIN: present (touched) but not verified.
  userVerified?: boolean;
  corruptSignature?: boolean;
  counter?: number;
  // What the client data says about the frame the ceremony ran in.
  crossOrigin?: unknown;
}

// Plain CBOR as authenticators write it: maps and byte strings without tags.
const cbor = new Encoder({ useRecords: false, tagUint8Array: false, useTag259ForMaps: false } as ConstructorParameters<typeof Encoder>[0]);

const FLAG_UP = 0x01;
const FLAG_UV = 0x04;
const FLAG_AT = 0x40;

function b64url(bytes: Uint8Array | Buffer): string {
  return Buffer.from(bytes).toString('base64url');
}

function sha256(data: Uint8Array | string): Buffer {
  return crypto.createHash('sha256').update(data).digest();
}

interface RegistrationOptions {
  challenge: string;
  rp: { id?: string };
  user: { id: string };
}

interface AuthenticationOptions {
  challenge: string;
  rpId?: string;
  allowCredentials?: { id: string }[];
}

export class SoftAuthenticator {
  readonly credentialId = crypto.randomBytes(32);
  private readonly keys = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  private counter = 0;
  private userHandle = Buffer.alloc(0);

  constructor(readonly origin: string) {}

  get id(): string {
    return b64url(this.credentialId);
  }

  private coseKey(): Uint8Array {
    const jwk = this.keys.publicKey.export({ format: 'jwk' });
    const key = new Map<number, number | Uint8Array>([
      [1, 2], // kty: EC2
      [3, -7], // alg: ES256
      [-1, 1], // crv: P-256
      [-2, new Uint8Array(Buffer.from(jwk.x as string, 'base64url'))],
      [-3, new Uint8Array(Buffer.from(jwk.y as string, 'base64url'))],
    ]);
    return cbor.encode(key);
  }

  private authData(rpId: string, flags: number, counter: number, attested?: Uint8Array): Buffer {
    const count = Buffer.alloc(4);
    count.writeUInt32BE(counter);
    return Buffer.concat([sha256(rpId), Buffer.from([flags]), count, ...(attested ? [attested] : [])]);
  }

  private clientData(type: string, challenge: string, origin: string, crossOrigin: unknown = false): Buffer {
    return Buffer.from(JSON.stringify({ type, challenge, origin, crossOrigin }));
  }

  register(options: RegistrationOptions, tweaks: CeremonyTweaks = {}): Record<string, unknown> {
    const rpId = tweaks.rpId ?? options.rp.id ?? new URL(this.origin).hostname;
    this.userHandle = Buffer.from(options.user.id, 'base64url');
    const idLength = Buffer.alloc(2);
    idLength.writeUInt16BE(this.credentialId.length);
    const attested = Buffer.concat([Buffer.alloc(16), idLength, this.credentialId, Buffer.from(this.coseKey())]);
    const flags = (tweaks.userPresent === false ? 0 : FLAG_UP) | (tweaks.userVerified === false ? 0 : FLAG_UV) | FLAG_AT;
    const authData = this.authData(rpId, flags, tweaks.counter ?? 0, attested);
    const attestationObject = cbor.encode(
      new Map<string, string | Map<string, string> | Uint8Array>([
        ['fmt', 'none'],
        ['attStmt', new Map<string, string>()],
        ['authData', new Uint8Array(authData)],
      ]),
    );
    const clientDataJSON = this.clientData(tweaks.type ?? 'webauthn.create', tweaks.challenge ?? options.challenge, tweaks.origin ?? this.origin, tweaks.crossOrigin);
    return {
      id: this.id,
      rawId: this.id,
      type: 'public-key',
      response: {
        clientDataJSON: b64url(clientDataJSON),
        attestationObject: b64url(attestationObject),
        transports: ['internal'],
      },
      clientExtensionResults: {},
      authenticatorAttachment: 'platform',
    };
  }

  authenticate(options: AuthenticationOptions, tweaks: CeremonyTweaks = {}): Record<string, unknown> {
    const rpId = tweaks.rpId ?? options.rpId ?? new URL(this.origin).hostname;
    this.counter = tweaks.counter ?? this.counter + 1;
    const flags = (tweaks.userPresent === false ? 0 : FLAG_UP) | (tweaks.userVerified === false ? 0 : FLAG_UV);
    const authData = this.authData(rpId, flags, this.counter);
    const clientDataJSON = this.clientData(tweaks.type ?? 'webauthn.get', tweaks.challenge ?? options.challenge, tweaks.origin ?? this.origin, tweaks.crossOrigin);
    const signature = crypto.sign('sha256', Buffer.concat([authData, sha256(clientDataJSON)]), this.keys.privateKey);
    if (tweaks.corruptSignature) signature[signature.length - 1] = (signature[signature.length - 1] ?? 0) ^ 0xff;
    return {
      id: this.id,
      rawId: this.id,
      type: 'public-key',
      response: {
        authenticatorData: b64url(authData),
        clientDataJSON: b64url(clientDataJSON),
        signature: b64url(signature),
        userHandle: b64url(this.userHandle),
      },
      clientExtensionResults: {},
    };
  }
}
