// The two WebAuthn ceremonies between the finance server's JSON options and
// navigator.credentials. Byte fields travel as base64url text on the server
// side and as buffers on the platform side; platform failures become errors
// with a code and a readable message.

export interface CredentialDescriptorJSON {
  id: string;
  type: PublicKeyCredentialType;
  transports?: AuthenticatorTransport[];
  [field: string]: unknown;
}

export interface RegistrationOptionsJSON {
  challenge: string;
  rp: { id?: string; name: string; [field: string]: unknown };
  user: { id: string; name: string; displayName: string; [field: string]: unknown };
  pubKeyCredParams: { type: string; alg: number; [field: string]: unknown }[];
  excludeCredentials?: CredentialDescriptorJSON[];
  authenticatorSelection?: AuthenticatorSelectionCriteria;
  [field: string]: unknown;
}

export interface AuthenticationOptionsJSON {
  challenge: string;
  rpId?: string;
  allowCredentials?: CredentialDescriptorJSON[];
  [field: string]: unknown;
}

export type AttachmentJSON = 'cross-platform' | 'platform';

export interface RegistrationCredentialJSON {
  id: string;
  rawId: string;
  response: {
    attestationObject: string;
    clientDataJSON: string;
    transports?: string[];
    publicKeyAlgorithm?: number;
    publicKey?: string;
    authenticatorData?: string;
  };
  type: string;
  clientExtensionResults: Record<string, unknown>;
  authenticatorAttachment?: AttachmentJSON;
}

export interface AuthenticationCredentialJSON {
  id: string;
  rawId: string;
  response: {
    authenticatorData: string;
    clientDataJSON: string;
    signature: string;
    userHandle?: string;
  };
  type: string;
  clientExtensionResults: Record<string, unknown>;
  authenticatorAttachment?: AttachmentJSON;
}

export type PasskeyErrorCode =
  | 'ERROR_CEREMONY_ABORTED'
  | 'ERROR_AUTHENTICATOR_MISSING_DISCOVERABLE_CREDENTIAL_SUPPORT'
  | 'ERROR_AUTHENTICATOR_MISSING_USER_VERIFICATION_SUPPORT'
  | 'ERROR_AUTHENTICATOR_PREVIOUSLY_REGISTERED'
  | 'ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY'
  | 'ERROR_MALFORMED_PUBKEYCREDPARAMS'
  | 'ERROR_AUTHENTICATOR_NO_SUPPORTED_PUBKEYCREDPARAMS_ALG'
  | 'ERROR_INVALID_DOMAIN'
  | 'ERROR_INVALID_RP_ID'
  | 'ERROR_INVALID_USER_ID_LENGTH'
  | 'ERROR_AUTHENTICATOR_GENERAL_ERROR';

export class PasskeyCeremonyError extends Error {
  readonly code: PasskeyErrorCode;
  override readonly cause: Error;

  constructor(code: PasskeyErrorCode, message: string, cause: Error) {
    super(message, { cause });
    this.code = code;
    this.cause = cause;
    // The name of the platform error, so callers can still tell them apart.
    this.name = cause.name;
  }
}

export interface AbortService {
  /** The controller of the latest ceremony; kept after it ends until the next one starts. */
  controller: AbortController | undefined;
  createNewAbortSignal(): AbortSignal;
}

/** The one abort service of the client: at most one ceremony is live at a time. */
export const CeremonyAbortService: AbortService = {
  controller: undefined,
  createNewAbortSignal(): AbortSignal {
    if (this.controller) {
      const reason = new Error('Cancelling existing WebAuthn API call for new one');
      reason.name = 'AbortError';
      this.controller.abort(reason);
    }
    const controller = new AbortController();
    this.controller = controller;
    return controller.signal;
  },
};

export function supportsPasskeys(): boolean {
  return typeof (globalThis as { PublicKeyCredential?: unknown }).PublicKeyCredential === 'function';
}

export function bufferToBase64Url(buffer: ArrayBuffer | ArrayBufferView): string {
  const bytes = ArrayBuffer.isView(buffer)
    ? new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength)
    : new Uint8Array(buffer);
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=/g, '');
}

/** Accepts text with or without "=" padding; throws the platform's error on anything else. */
export function base64UrlToBuffer(text: string): ArrayBuffer {
  const base64 = text.replace(/-/g, '+').replace(/_/g, '/');
  const padded = base64 + '='.repeat((4 - (base64.length % 4)) % 4);
  const binary = atob(padded);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes.buffer;
}

export function toCredentialDescriptor(descriptor: CredentialDescriptorJSON): PublicKeyCredentialDescriptor {
  return { ...descriptor, id: base64UrlToBuffer(descriptor.id) } as PublicKeyCredentialDescriptor;
}

export function toAuthenticatorAttachment(value: unknown): AttachmentJSON | undefined {
  return value === 'cross-platform' || value === 'platform' ? value : undefined;
}

const DOMAIN_PATTERN = /^((xn--[a-z0-9-]+|[a-z0-9]+(-[a-z0-9]+)*)\.)+([a-z]{2,}|xn--[a-z0-9-]+)$/i;

export function isValidDomain(hostname: string): boolean {
  return hostname === 'localhost' || DOMAIN_PATTERN.test(hostname);
}

export function warnBrokenAccessor(accessor: string, error: unknown): void {
  console.warn(
    `The browser extension that intercepted this WebAuthn API call incorrectly implemented ${accessor}. You should report this error to them.\n`,
    error,
  );
}

interface PlatformError {
  name: string;
  message: string;
}

function asPlatformError(error: unknown): (Error & PlatformError) | undefined {
  if (typeof error !== 'object' || error === null) return undefined;
  const { name, message } = error as Partial<PlatformError>;
  return typeof name === 'string' && typeof message === 'string' ? (error as Error & PlatformError) : undefined;
}

function pageHostname(): string {
  return globalThis.location?.hostname ?? '';
}

function byteLength(value: unknown): number {
  if (ArrayBuffer.isView(value)) return value.byteLength;
  if (typeof value === 'object' && value !== null && typeof (value as ArrayBuffer).byteLength === 'number') {
    return (value as ArrayBuffer).byteLength;
  }
  return 0;
}

export function mapRegistrationError(error: unknown, call: CredentialCreationOptions): unknown {
  const platformError = asPlatformError(error);
  if (!platformError) return error;
  const options = call.publicKey;
  const fail = (code: PasskeyErrorCode, message: string): PasskeyCeremonyError =>
    new PasskeyCeremonyError(code, message, platformError);

  switch (platformError.name) {
    case 'AbortError':
      return fail('ERROR_CEREMONY_ABORTED', 'Registration ceremony was sent an abort signal');
    case 'ConstraintError':
      if (options?.authenticatorSelection?.requireResidentKey === true) {
        return fail(
          'ERROR_AUTHENTICATOR_MISSING_DISCOVERABLE_CREDENTIAL_SUPPORT',
          'Discoverable credentials were required but no available authenticator supported it',
        );
      }
      if (options?.authenticatorSelection?.userVerification === 'required') {
        return fail(
          'ERROR_AUTHENTICATOR_MISSING_USER_VERIFICATION_SUPPORT',
          'User verification was required but no available authenticator supported it',
        );
      }
      return error;
    case 'InvalidStateError':
      return fail('ERROR_AUTHENTICATOR_PREVIOUSLY_REGISTERED', 'The authenticator was previously registered');
    case 'NotAllowedError':
      return fail('ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY', platformError.message);
    case 'NotSupportedError': {
      const params = options?.pubKeyCredParams ?? [];
      if (!params.some((param) => param.type === 'public-key')) {
        return fail('ERROR_MALFORMED_PUBKEYCREDPARAMS', 'No entry in pubKeyCredParams was of type "public-key"');
      }
      return fail(
        'ERROR_AUTHENTICATOR_NO_SUPPORTED_PUBKEYCREDPARAMS_ALG',
        'No available authenticator supported any of the specified pubKeyCredParams algorithms',
      );
    }
    case 'SecurityError': {
      const hostname = pageHostname();
      if (!isValidDomain(hostname)) return fail('ERROR_INVALID_DOMAIN', `${hostname} is an invalid domain`);
      const rpId = options?.rp?.id;
      if (rpId !== hostname) return fail('ERROR_INVALID_RP_ID', `The RP ID "${rpId}" is invalid for this domain`);
      return error;
    }
    case 'TypeError': {
      const length = byteLength(options?.user?.id);
      if (length < 1 || length > 64) {
        return fail('ERROR_INVALID_USER_ID_LENGTH', 'User ID was not between 1 and 64 characters');
      }
      return error;
    }
    case 'UnknownError':
      return fail(
        'ERROR_AUTHENTICATOR_GENERAL_ERROR',
        'The authenticator was unable to process the specified options, or could not create a new credential',
      );
    default:
      return error;
  }
}

export function mapAuthenticationError(error: unknown, call: CredentialRequestOptions): unknown {
  const platformError = asPlatformError(error);
  if (!platformError) return error;
  const options = call.publicKey;
  const fail = (code: PasskeyErrorCode, message: string): PasskeyCeremonyError =>
    new PasskeyCeremonyError(code, message, platformError);

  switch (platformError.name) {
    case 'AbortError':
      return fail('ERROR_CEREMONY_ABORTED', 'Authentication ceremony was sent an abort signal');
    case 'NotAllowedError':
      return fail('ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY', platformError.message);
    case 'SecurityError': {
      const hostname = pageHostname();
      if (!isValidDomain(hostname)) return fail('ERROR_INVALID_DOMAIN', `${hostname} is an invalid domain`);
      const rpId = options?.rpId;
      if (rpId !== hostname) return fail('ERROR_INVALID_RP_ID', `The RP ID "${rpId}" is invalid for this domain`);
      return error;
    }
    case 'UnknownError':
      return fail(
        'ERROR_AUTHENTICATOR_GENERAL_ERROR',
        'The authenticator was unable to process the specified options, or could not create a new assertion signature',
      );
    default:
      return error;
  }
}

type AccessorName = 'getPublicKeyAlgorithm()' | 'getPublicKey()' | 'getAuthenticatorData()';

/** Calls an optional accessor; a throwing one costs a warning, not the ceremony. */
function callAccessor<T>(name: AccessorName, accessor: (() => T) | undefined, owner: object): T | undefined {
  if (typeof accessor !== 'function') return undefined;
  try {
    return accessor.call(owner);
  } catch (error) {
    warnBrokenAccessor(name, error);
    return undefined;
  }
}

export async function startRegistration(
  { optionsJSON }: { optionsJSON: RegistrationOptionsJSON },
): Promise<RegistrationCredentialJSON> {
  const publicKey = {
    ...optionsJSON,
    challenge: base64UrlToBuffer(optionsJSON.challenge),
    user: { ...optionsJSON.user, id: base64UrlToBuffer(optionsJSON.user.id) },
  } as PublicKeyCredentialCreationOptions;
  // An absent exclusion list stays absent; an empty one stays empty.
  if (optionsJSON.excludeCredentials !== undefined) {
    publicKey.excludeCredentials = optionsJSON.excludeCredentials.map(toCredentialDescriptor);
  }
  const call: CredentialCreationOptions = { publicKey, signal: CeremonyAbortService.createNewAbortSignal() };

  let credential: Credential | null;
  try {
    credential = await navigator.credentials.create(call);
  } catch (error) {
    throw mapRegistrationError(error, call);
  }
  if (!credential) throw new Error('Registration was not completed');

  const passkey = credential as PublicKeyCredential;
  const response = passkey.response as AuthenticatorAttestationResponse;
  const result: RegistrationCredentialJSON['response'] = {
    attestationObject: bufferToBase64Url(response.attestationObject),
    clientDataJSON: bufferToBase64Url(response.clientDataJSON),
  };
  // A throwing getTransports ends the ceremony; the other accessors only warn.
  if (typeof response.getTransports === 'function') result.transports = response.getTransports();
  const algorithm = callAccessor('getPublicKeyAlgorithm()', response.getPublicKeyAlgorithm, response);
  if (algorithm !== undefined) result.publicKeyAlgorithm = algorithm;
  const key = callAccessor('getPublicKey()', response.getPublicKey, response);
  if (key !== undefined && key !== null) result.publicKey = bufferToBase64Url(key);
  const authenticatorData = callAccessor('getAuthenticatorData()', response.getAuthenticatorData, response);
  if (authenticatorData !== undefined) result.authenticatorData = bufferToBase64Url(authenticatorData);

  const json: RegistrationCredentialJSON = {
    id: passkey.id,
    rawId: bufferToBase64Url(passkey.rawId),
    response: result,
    type: passkey.type,
    clientExtensionResults: passkey.getClientExtensionResults() as Record<string, unknown>,
  };
  const attachment = toAuthenticatorAttachment(passkey.authenticatorAttachment);
  if (attachment) json.authenticatorAttachment = attachment;
  return json;
}

export async function startAuthentication(
  { optionsJSON }: { optionsJSON: AuthenticationOptionsJSON },
): Promise<AuthenticationCredentialJSON> {
  const allowCredentials = optionsJSON.allowCredentials?.length
    ? optionsJSON.allowCredentials.map(toCredentialDescriptor)
    : undefined;
  const publicKey = { ...optionsJSON, challenge: base64UrlToBuffer(optionsJSON.challenge) } as PublicKeyCredentialRequestOptions;
  // An empty list would limit the platform to no passkey at all; leave it out.
  delete publicKey.allowCredentials;
  if (allowCredentials) publicKey.allowCredentials = allowCredentials;
  const call: CredentialRequestOptions = { publicKey, signal: CeremonyAbortService.createNewAbortSignal() };

  let credential: Credential | null;
  try {
    credential = await navigator.credentials.get(call);
  } catch (error) {
    throw mapAuthenticationError(error, call);
  }
  if (!credential) throw new Error('Authentication was not completed');

  const passkey = credential as PublicKeyCredential;
  const response = passkey.response as AuthenticatorAssertionResponse;
  const result: AuthenticationCredentialJSON['response'] = {
    authenticatorData: bufferToBase64Url(response.authenticatorData),
    clientDataJSON: bufferToBase64Url(response.clientDataJSON),
    signature: bufferToBase64Url(response.signature),
  };
  if (response.userHandle !== null && response.userHandle !== undefined) {
    result.userHandle = bufferToBase64Url(response.userHandle);
  }

  const json: AuthenticationCredentialJSON = {
    id: passkey.id,
    rawId: bufferToBase64Url(passkey.rawId),
    response: result,
    type: passkey.type,
    clientExtensionResults: passkey.getClientExtensionResults() as Record<string, unknown>,
  };
  const attachment = toAuthenticatorAttachment(passkey.authenticatorAttachment);
  if (attachment) json.authenticatorAttachment = attachment;
  return json;
}
