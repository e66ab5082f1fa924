import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  base64UrlToBuffer,
  bufferToBase64Url,
  CeremonyAbortService,
  isValidDomain,
  mapAuthenticationError,
  mapRegistrationError,
  PasskeyCeremonyError,
  startAuthentication,
  startRegistration,
  supportsPasskeys,
  toAuthenticatorAttachment,
  type AuthenticationOptionsJSON,
  type RegistrationOptionsJSON,
} from './passkeyCeremonies';

const bytes = (...values: number[]): Uint8Array<ArrayBuffer> => new Uint8Array(values);
const ascii = (text: string): Uint8Array<ArrayBuffer> => new TextEncoder().encode(text);
const view = (buffer: ArrayBuffer | ArrayBufferView | null | undefined): number[] =>
  buffer ? [...new Uint8Array(ArrayBuffer.isView(buffer) ? buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + buffer.byteLength) : buffer)] : [];

function platformError(name: string, message = `${name} from the platform`): DOMException {
  return new DOMException(message, name);
}

let create: ReturnType<typeof vi.fn>;
let get: ReturnType<typeof vi.fn>;

beforeEach(() => {
  create = vi.fn();
  get = vi.fn();
  vi.stubGlobal('navigator', { credentials: { create, get } });
  vi.stubGlobal('location', { hostname: 'finance.tavro.example' });
  CeremonyAbortService.controller = undefined;
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('base64url', () => {
  // RFC 4648 test vectors, in the URL-safe alphabet and without padding.
  it.each([
    ['', ''],
    ['f', 'Zg'],
    ['fo', 'Zm8'],
    ['foo', 'Zm9v'],
    ['foob', 'Zm9vYg'],
    ['fooba', 'Zm9vYmE'],
    ['foobar', 'Zm9vYmFy'],
  ])('encodes %j as %j and back', (text, encoded) => {
    expect(bufferToBase64Url(ascii(text))).toBe(encoded);
    expect(view(base64UrlToBuffer(encoded))).toEqual([...ascii(text)]);
  });

  it.each([
    ['bytes that need "+" and "/" in standard base64', bytes(0xfb, 0xef, 0xff), '--__'],
    ['a single high byte', bytes(0xff), '_w'],
    ['two bytes with a "-" in the middle', bytes(0xfb, 0xf0), '-_A'],
  ])('uses the URL-safe alphabet for %s', (_name, input, encoded) => {
    expect(bufferToBase64Url(input)).toBe(encoded);
    expect(view(base64UrlToBuffer(encoded))).toEqual([...input]);
  });

  it('encodes sixteen raw id bytes as 22 characters with no "="', () => {
    const id = bytes(...Array.from({ length: 16 }, (_, i) => i * 17));
    const encoded = bufferToBase64Url(id);
    expect(encoded).toHaveLength(22);
    expect(encoded).not.toContain('=');
    expect(view(base64UrlToBuffer(encoded))).toEqual([...id]);
  });

  it('round-trips every byte value, from a plain buffer and from a view into a larger one', () => {
    const all = bytes(...Array.from({ length: 256 }, (_, i) => i));
    expect(view(base64UrlToBuffer(bufferToBase64Url(all.buffer)))).toEqual([...all]);
    const window = new Uint8Array(all.buffer, 10, 5);
    expect(view(base64UrlToBuffer(bufferToBase64Url(window)))).toEqual([10, 11, 12, 13, 14]);
  });

  it.each([
    ['Zg', 'Zg=='],
    ['Zm8', 'Zm8='],
    ['-_A', '-_A='],
  ])('decodes %j and its padded form %j to the same bytes', (bare, padded) => {
    expect(view(base64UrlToBuffer(padded))).toEqual(view(base64UrlToBuffer(bare)));
  });

  it.each([
    ['five characters (length 1 mod 4)', 'Zm9vY'],
    ['a single character', 'A'],
    ['a character outside the alphabet', 'Zm9v!A'],
    ['standard padding in the middle', 'Zg==Zg'],
  ])('refuses %s with the platform decoding error', (_name, text) => {
    expect(() => base64UrlToBuffer(text)).toThrow(expect.objectContaining({ name: 'InvalidCharacterError' }));
  });

  it('returns a buffer that owns exactly the decoded bytes', () => {
    const buffer = base64UrlToBuffer('AAEC');
    expect(buffer).toBeInstanceOf(ArrayBuffer);
    expect(buffer.byteLength).toBe(3);
  });
});

describe('toAuthenticatorAttachment', () => {
  it.each([
    ['cross-platform', 'cross-platform'],
    ['platform', 'platform'],
    ['Platform', undefined],
    ['', undefined],
    [null, undefined],
    [undefined, undefined],
    [1, undefined],
  ])('maps %j to %j', (input, expected) => {
    expect(toAuthenticatorAttachment(input)).toBe(expected);
  });
});

describe('isValidDomain', () => {
  it.each([
    ['localhost', true],
    ['finance.tavro.example', true],
    ['FINANCE.Tavro.Example', true],
    ['a-b.example.co', true],
    ['xn--bcher-kva.example', true],
    ['example.xn--p1ai', true],
    ['xn--a--b.example', true],
    ['a1.b2.io', true],
    ['example', false],
    ['localhost.', false],
    ['example.com.', false],
    ['127.0.0.1', false],
    ['[::1]', false],
    ['my_host.example', false],
    ['-lead.example', false],
    ['trail-.example', false],
    ['dou--ble.example', false],
    ['example.c', false],
    ['example.c0m', false],
    ['', false],
    ['LOCALHOST', false],
  ])('%j is %s', (hostname, expected) => {
    expect(isValidDomain(hostname)).toBe(expected);
  });
});

describe('supportsPasskeys', () => {
  it.each([
    ['a constructor', function PublicKeyCredential() {}, true],
    ['an object', {}, false],
    ['undefined', undefined, false],
  ])('is true only when PublicKeyCredential is %s', (_name, value, expected) => {
    vi.stubGlobal('PublicKeyCredential', value);
    expect(supportsPasskeys()).toBe(expected);
  });
});

// --- registration ---------------------------------------------------------

const userId = bytes(1, 2, 3, 4);

function registrationOptions(extra: Partial<RegistrationOptionsJSON> = {}): RegistrationOptionsJSON {
  return {
    challenge: bufferToBase64Url(ascii('challenge-bytes')),
    rp: { id: 'finance.tavro.example', name: 'Tavro Finance' },
    user: { id: bufferToBase64Url(userId), name: 'device', displayName: 'Device' },
    pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
    timeout: 60000,
    attestation: 'none',
    ...extra,
  };
}

interface FakeAttestationResponse {
  attestationObject: ArrayBuffer;
  clientDataJSON: ArrayBuffer;
  getTransports?: () => string[];
  getPublicKeyAlgorithm?: () => number;
  getPublicKey?: () => ArrayBuffer | null;
  getAuthenticatorData?: () => ArrayBuffer;
}

const fullResponse = (): FakeAttestationResponse => ({
  attestationObject: bytes(0xa1, 0xa2).buffer,
  clientDataJSON: ascii('{"type":"webauthn.create"}').buffer as ArrayBuffer,
  getTransports: () => ['internal', 'hybrid'],
  getPublicKeyAlgorithm: () => -7,
  getPublicKey: () => bytes(0x30, 0x59).buffer,
  getAuthenticatorData: () => bytes(0xad).buffer,
});

function registrationCredential(response: FakeAttestationResponse, attachment: unknown = 'platform') {
  return {
    id: 'cred-id_1',
    rawId: bytes(9, 8, 7).buffer,
    type: 'public-key',
    authenticatorAttachment: attachment,
    response,
    getClientExtensionResults: () => ({ credProps: { rk: true } }),
  };
}

const boom = (what: string) => () => {
  throw new Error(`${what} is broken`);
};

describe('startRegistration', () => {
  it('decodes the byte fields, passes every other field and attaches a fresh signal', async () => {
    create.mockResolvedValue(registrationCredential(fullResponse()));
    const optionsJSON = registrationOptions({
      excludeCredentials: [{ id: bufferToBase64Url(bytes(5, 6)), type: 'public-key', transports: ['usb'] }],
      authenticatorSelection: { residentKey: 'required', userVerification: 'preferred' },
      extensions: { credProps: true },
    });
    await startRegistration({ optionsJSON });

    expect(create).toHaveBeenCalledTimes(1);
    const call = create.mock.calls[0][0] as CredentialCreationOptions;
    const publicKey = call.publicKey!;
    expect(view(publicKey.challenge as ArrayBuffer)).toEqual([...ascii('challenge-bytes')]);
    expect(view(publicKey.user.id as ArrayBuffer)).toEqual([...userId]);
    expect(publicKey.user.name).toBe('device');
    expect(publicKey.user.displayName).toBe('Device');
    expect(publicKey.rp).toEqual({ id: 'finance.tavro.example', name: 'Tavro Finance' });
    expect(publicKey.pubKeyCredParams).toEqual([{ type: 'public-key', alg: -7 }]);
    expect(publicKey.timeout).toBe(60000);
    expect(publicKey.attestation).toBe('none');
    expect(publicKey.authenticatorSelection).toEqual({ residentKey: 'required', userVerification: 'preferred' });
    expect(publicKey.extensions).toEqual({ credProps: true });
    expect(publicKey.excludeCredentials).toHaveLength(1);
    expect(view(publicKey.excludeCredentials![0].id as ArrayBuffer)).toEqual([5, 6]);
    expect(publicKey.excludeCredentials![0].type).toBe('public-key');
    expect(publicKey.excludeCredentials![0].transports).toEqual(['usb']);
    expect(call.signal).toBe(CeremonyAbortService.controller!.signal);
    expect(call.signal!.aborted).toBe(false);
    // The caller's options are not changed in place.
    expect(typeof optionsJSON.challenge).toBe('string');
  });

  it.each([
    ['absent', undefined, false, undefined],
    ['empty', [], true, 0],
  ])('keeps an %s exclusion list as it is', async (_name, list, present, length) => {
    create.mockResolvedValue(registrationCredential(fullResponse()));
    const optionsJSON = registrationOptions();
    if (list) optionsJSON.excludeCredentials = list;
    await startRegistration({ optionsJSON });
    const publicKey = (create.mock.calls[0][0] as CredentialCreationOptions).publicKey!;
    expect('excludeCredentials' in publicKey).toBe(present);
    expect(publicKey.excludeCredentials?.length).toBe(length);
  });

  it('builds the credential JSON from a response that offers every accessor', async () => {
    create.mockResolvedValue(registrationCredential(fullResponse(), 'cross-platform'));
    const json = await startRegistration({ optionsJSON: registrationOptions() });
    expect(json).toEqual({
      id: 'cred-id_1',
      rawId: bufferToBase64Url(bytes(9, 8, 7)),
      response: {
        attestationObject: bufferToBase64Url(bytes(0xa1, 0xa2)),
        clientDataJSON: bufferToBase64Url(ascii('{"type":"webauthn.create"}')),
        transports: ['internal', 'hybrid'],
        publicKeyAlgorithm: -7,
        publicKey: bufferToBase64Url(bytes(0x30, 0x59)),
        authenticatorData: bufferToBase64Url(bytes(0xad)),
      },
      type: 'public-key',
      clientExtensionResults: { credProps: { rk: true } },
      authenticatorAttachment: 'cross-platform',
    });
  });

  type ResponseChange = (response: FakeAttestationResponse) => void;
  const presenceCases: [string, ResponseChange, string[], string | undefined][] = [
    ['no accessors at all', (r) => {
      delete r.getTransports; delete r.getPublicKeyAlgorithm; delete r.getPublicKey; delete r.getAuthenticatorData;
    }, [], undefined],
    ['getPublicKey answering null', (r) => { r.getPublicKey = () => null; },
      ['transports', 'publicKeyAlgorithm', 'authenticatorData'], undefined],
    ['a throwing getPublicKeyAlgorithm', (r) => { r.getPublicKeyAlgorithm = boom('algorithm'); },
      ['transports', 'publicKey', 'authenticatorData'], 'getPublicKeyAlgorithm()'],
    ['a throwing getPublicKey', (r) => { r.getPublicKey = boom('key'); },
      ['transports', 'publicKeyAlgorithm', 'authenticatorData'], 'getPublicKey()'],
    ['a throwing getAuthenticatorData', (r) => { r.getAuthenticatorData = boom('data'); },
      ['transports', 'publicKeyAlgorithm', 'publicKey'], 'getAuthenticatorData()'],
    ['an empty transport list', (r) => { r.getTransports = () => []; },
      ['transports', 'publicKeyAlgorithm', 'publicKey', 'authenticatorData'], undefined],
  ];

  it.each(presenceCases)('with %s writes only the fields it has', async (_name, change, optional, brokenAccessor) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const response = fullResponse();
    change(response);
    create.mockResolvedValue(registrationCredential(response));
    const json = await startRegistration({ optionsJSON: registrationOptions() });
    expect(Object.keys(json.response).sort()).toEqual(['attestationObject', 'clientDataJSON', ...optional].sort());
    for (const key of Object.keys(json.response)) expect(json.response[key as keyof typeof json.response]).not.toBeNull();
    if (brokenAccessor) {
      expect(warn).toHaveBeenCalledTimes(1);
      const [text, error] = warn.mock.calls[0];
      expect(text).toBe(
        `The browser extension that intercepted this WebAuthn API call incorrectly implemented ${brokenAccessor}. You should report this error to them.\n`,
      );
      expect(error).toBeInstanceOf(Error);
      expect((error as Error).message).toMatch(/is broken$/);
    } else {
      expect(warn).not.toHaveBeenCalled();
    }
  });

  it('warns once per broken accessor and still completes when all three throw', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const response = fullResponse();
    response.getPublicKeyAlgorithm = boom('a');
    response.getPublicKey = boom('b');
    response.getAuthenticatorData = boom('c');
    create.mockResolvedValue(registrationCredential(response));
    const json = await startRegistration({ optionsJSON: registrationOptions() });
    expect(Object.keys(json.response).sort()).toEqual(['attestationObject', 'clientDataJSON', 'transports']);
    expect(warn.mock.calls.map(([text]) => String(text).match(/implemented (\S+)\./)?.[1])).toEqual([
      'getPublicKeyAlgorithm()', 'getPublicKey()', 'getAuthenticatorData()',
    ]);
  });

  it('fails with the exception of a throwing getTransports', async () => {
    const response = fullResponse();
    response.getTransports = boom('transports');
    create.mockResolvedValue(registrationCredential(response));
    await expect(startRegistration({ optionsJSON: registrationOptions() })).rejects.toThrow('transports is broken');
  });

  it('fails with the exception of a throwing getClientExtensionResults', async () => {
    const credential = registrationCredential(fullResponse());
    credential.getClientExtensionResults = boom('extensions');
    create.mockResolvedValue(credential);
    await expect(startRegistration({ optionsJSON: registrationOptions() })).rejects.toThrow('extensions is broken');
  });

  it.each([
    ['platform', 'platform'],
    ['cross-platform', 'cross-platform'],
    ['some-new-kind', undefined],
    [null, undefined],
  ])('reports attachment %j as %j', async (attachment, expected) => {
    create.mockResolvedValue(registrationCredential(fullResponse(), attachment));
    const json = await startRegistration({ optionsJSON: registrationOptions() });
    expect('authenticatorAttachment' in json).toBe(expected !== undefined);
    expect(json.authenticatorAttachment).toBe(expected);
  });

  it('fails with "Registration was not completed" when the platform yields no credential', async () => {
    create.mockResolvedValue(null);
    await expect(startRegistration({ optionsJSON: registrationOptions() })).rejects.toThrow(
      new Error('Registration was not completed'),
    );
  });

  it('fails with the decoding error before the platform is asked, leaving the last ceremony alone', async () => {
    const earlier = new AbortController();
    CeremonyAbortService.controller = earlier;
    const optionsJSON = registrationOptions({ challenge: 'not*base64' });
    await expect(startRegistration({ optionsJSON })).rejects.toThrow(expect.objectContaining({ name: 'InvalidCharacterError' }));
    expect(create).not.toHaveBeenCalled();
    expect(earlier.signal.aborted).toBe(false);
  });

  it('maps a platform failure to a ceremony error carrying the platform error', async () => {
    const cause = platformError('InvalidStateError');
    create.mockRejectedValue(cause);
    const failure = await startRegistration({ optionsJSON: registrationOptions() }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(PasskeyCeremonyError);
    expect(failure).toMatchObject({
      code: 'ERROR_AUTHENTICATOR_PREVIOUSLY_REGISTERED',
      message: 'The authenticator was previously registered',
      name: 'InvalidStateError',
    });
    expect((failure as PasskeyCeremonyError).cause).toBe(cause);
  });

  it('passes an unmapped platform failure through unchanged', async () => {
    const cause = platformError('OperationError');
    create.mockRejectedValue(cause);
    await expect(startRegistration({ optionsJSON: registrationOptions() })).rejects.toBe(cause);
  });
});

// --- authentication -------------------------------------------------------

function authenticationOptions(extra: Partial<AuthenticationOptionsJSON> = {}): AuthenticationOptionsJSON {
  return {
    challenge: bufferToBase64Url(ascii('auth-challenge')),
    rpId: 'finance.tavro.example',
    timeout: 60000,
    userVerification: 'required',
    ...extra,
  };
}

function assertionCredential(userHandle: ArrayBuffer | null, attachment: unknown = 'platform') {
  return {
    id: 'cred-id_1',
    rawId: bytes(9, 8, 7).buffer,
    type: 'public-key',
    authenticatorAttachment: attachment,
    response: {
      authenticatorData: bytes(1, 1).buffer,
      clientDataJSON: ascii('{"type":"webauthn.get"}').buffer as ArrayBuffer,
      signature: bytes(0x30, 0x45, 0x02).buffer,
      userHandle,
    },
    getClientExtensionResults: () => ({}),
  };
}

describe('startAuthentication', () => {
  it.each([
    ['absent', undefined],
    ['empty', []],
  ])('does not pass an %s allow list to the platform', async (_name, list) => {
    get.mockResolvedValue(assertionCredential(null));
    await startAuthentication({ optionsJSON: authenticationOptions(list ? { allowCredentials: list } : {}) });
    const call = get.mock.calls[0][0] as CredentialRequestOptions;
    expect('allowCredentials' in call.publicKey!).toBe(false);
    expect(view(call.publicKey!.challenge as ArrayBuffer)).toEqual([...ascii('auth-challenge')]);
    expect(call.publicKey!.rpId).toBe('finance.tavro.example');
    expect(call.publicKey!.userVerification).toBe('required');
    expect(call.publicKey!.timeout).toBe(60000);
    expect(call.signal).toBe(CeremonyAbortService.controller!.signal);
  });

  it('converts each allowed credential', async () => {
    get.mockResolvedValue(assertionCredential(null));
    const allowCredentials = [
      { id: bufferToBase64Url(bytes(1)), type: 'public-key' as const, transports: ['internal' as const] },
      { id: bufferToBase64Url(bytes(2, 3)), type: 'public-key' as const },
    ];
    await startAuthentication({ optionsJSON: authenticationOptions({ allowCredentials }) });
    const allowed = (get.mock.calls[0][0] as CredentialRequestOptions).publicKey!.allowCredentials!;
    expect(allowed.map((d) => view(d.id as ArrayBuffer))).toEqual([[1], [2, 3]]);
    expect(allowed.map((d) => d.transports)).toEqual([['internal'], undefined]);
  });

  it.each([
    ['no user handle', null, false, undefined],
    ['an empty user handle', new ArrayBuffer(0), true, ''],
    ['a user handle', bytes(0xfb, 0xff).buffer, true, '-_8'],
  ])('with %s writes userHandle accordingly', async (_name, handle, present, expected) => {
    get.mockResolvedValue(assertionCredential(handle));
    const json = await startAuthentication({ optionsJSON: authenticationOptions() });
    expect('userHandle' in json.response).toBe(present);
    expect(json.response.userHandle).toBe(expected);
  });

  it('builds the credential JSON', async () => {
    get.mockResolvedValue(assertionCredential(bytes(7).buffer, 'cross-platform'));
    expect(await startAuthentication({ optionsJSON: authenticationOptions() })).toEqual({
      id: 'cred-id_1',
      rawId: bufferToBase64Url(bytes(9, 8, 7)),
      response: {
        authenticatorData: bufferToBase64Url(bytes(1, 1)),
        clientDataJSON: bufferToBase64Url(ascii('{"type":"webauthn.get"}')),
        signature: bufferToBase64Url(bytes(0x30, 0x45, 0x02)),
        userHandle: bufferToBase64Url(bytes(7)),
      },
      type: 'public-key',
      clientExtensionResults: {},
      authenticatorAttachment: 'cross-platform',
    });
  });

  it.each([['hybrid'], [null]])('leaves out attachment %j', async (attachment) => {
    get.mockResolvedValue(assertionCredential(null, attachment));
    const json = await startAuthentication({ optionsJSON: authenticationOptions() });
    expect('authenticatorAttachment' in json).toBe(false);
  });

  it('fails with "Authentication was not completed" when the platform yields no credential', async () => {
    get.mockResolvedValue(null);
    await expect(startAuthentication({ optionsJSON: authenticationOptions() })).rejects.toThrow(
      new Error('Authentication was not completed'),
    );
  });

  it('maps a dismissed prompt to the platform message', async () => {
    get.mockRejectedValue(platformError('NotAllowedError', 'The operation either timed out or was not allowed.'));
    await expect(startAuthentication({ optionsJSON: authenticationOptions() })).rejects.toMatchObject({
      code: 'ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY',
      message: 'The operation either timed out or was not allowed.',
      name: 'NotAllowedError',
    });
  });
});

// --- error mapping --------------------------------------------------------

function creationCall(extra: Partial<PublicKeyCredentialCreationOptions> = {}, userIdLength = 4): CredentialCreationOptions {
  return {
    publicKey: {
      challenge: new Uint8Array(8),
      rp: { id: 'finance.tavro.example', name: 'Tavro Finance' },
      user: { id: new Uint8Array(userIdLength).buffer, name: 'd', displayName: 'D' },
      pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
      ...extra,
    },
  };
}

interface MappingRow {
  name: string;
  error: string;
  hostname?: string;
  call: CredentialCreationOptions;
  code?: string;
  message?: string;
}

const PLATFORM_MESSAGE = 'platform says no';

const registrationRows: MappingRow[] = [
  { name: 'abort', error: 'AbortError', call: creationCall(),
    code: 'ERROR_CEREMONY_ABORTED', message: 'Registration ceremony was sent an abort signal' },
  { name: 'constraint with resident key required', error: 'ConstraintError',
    call: creationCall({ authenticatorSelection: { requireResidentKey: true, userVerification: 'required' } }),
    code: 'ERROR_AUTHENTICATOR_MISSING_DISCOVERABLE_CREDENTIAL_SUPPORT',
    message: 'Discoverable credentials were required but no available authenticator supported it' },
  { name: 'constraint with user verification required', error: 'ConstraintError',
    call: creationCall({ authenticatorSelection: { requireResidentKey: false, userVerification: 'required' } }),
    code: 'ERROR_AUTHENTICATOR_MISSING_USER_VERIFICATION_SUPPORT',
    message: 'User verification was required but no available authenticator supported it' },
  { name: 'constraint with neither', error: 'ConstraintError',
    call: creationCall({ authenticatorSelection: { residentKey: 'required', userVerification: 'preferred' } }) },
  { name: 'constraint with no selection', error: 'ConstraintError', call: creationCall() },
  { name: 'invalid state', error: 'InvalidStateError', call: creationCall(),
    code: 'ERROR_AUTHENTICATOR_PREVIOUSLY_REGISTERED', message: 'The authenticator was previously registered' },
  { name: 'not allowed', error: 'NotAllowedError', call: creationCall(),
    code: 'ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY', message: PLATFORM_MESSAGE },
  { name: 'not supported, no public-key entry', error: 'NotSupportedError',
    call: creationCall({ pubKeyCredParams: [{ type: 'password' as PublicKeyCredentialType, alg: -7 }] }),
    code: 'ERROR_MALFORMED_PUBKEYCREDPARAMS', message: 'No entry in pubKeyCredParams was of type "public-key"' },
  { name: 'not supported, empty parameter list', error: 'NotSupportedError', call: creationCall({ pubKeyCredParams: [] }),
    code: 'ERROR_MALFORMED_PUBKEYCREDPARAMS', message: 'No entry in pubKeyCredParams was of type "public-key"' },
  { name: 'not supported, other case', error: 'NotSupportedError', call: creationCall(),
    code: 'ERROR_AUTHENTICATOR_NO_SUPPORTED_PUBKEYCREDPARAMS_ALG',
    message: 'No available authenticator supported any of the specified pubKeyCredParams algorithms' },
  { name: 'security on an IP address', error: 'SecurityError', hostname: '192.168.1.20', call: creationCall(),
    code: 'ERROR_INVALID_DOMAIN', message: '192.168.1.20 is an invalid domain' },
  { name: 'security on a host with an underscore', error: 'SecurityError', hostname: 'fin_ance.example', call: creationCall(),
    code: 'ERROR_INVALID_DOMAIN', message: 'fin_ance.example is an invalid domain' },
  { name: 'security with another rp id', error: 'SecurityError', hostname: 'other.example', call: creationCall(),
    code: 'ERROR_INVALID_RP_ID', message: 'The RP ID "finance.tavro.example" is invalid for this domain' },
  { name: 'security inside the shell (localhost)', error: 'SecurityError', hostname: 'localhost', call: creationCall(),
    code: 'ERROR_INVALID_RP_ID', message: 'The RP ID "finance.tavro.example" is invalid for this domain' },
  { name: 'security with the matching rp id', error: 'SecurityError', hostname: 'finance.tavro.example', call: creationCall() },
  { name: 'type error with an empty user id', error: 'TypeError', call: creationCall({}, 0),
    code: 'ERROR_INVALID_USER_ID_LENGTH', message: 'User ID was not between 1 and 64 characters' },
  { name: 'type error with a 65-byte user id', error: 'TypeError', call: creationCall({}, 65),
    code: 'ERROR_INVALID_USER_ID_LENGTH', message: 'User ID was not between 1 and 64 characters' },
  { name: 'type error with a 64-byte user id', error: 'TypeError', call: creationCall({}, 64) },
  { name: 'type error with a 1-byte user id', error: 'TypeError', call: creationCall({}, 1) },
  { name: 'unknown', error: 'UnknownError', call: creationCall(), code: 'ERROR_AUTHENTICATOR_GENERAL_ERROR',
    message: 'The authenticator was unable to process the specified options, or could not create a new credential' },
  { name: 'any other error', error: 'OperationError', call: creationCall() },
];

describe('mapRegistrationError', () => {
  it.each(registrationRows)('$name', ({ error, hostname, call, code, message }) => {
    vi.stubGlobal('location', { hostname: hostname ?? 'finance.tavro.example' });
    const cause = platformError(error, PLATFORM_MESSAGE);
    const mapped = mapRegistrationError(cause, call);
    if (code === undefined) {
      expect(mapped).toBe(cause);
      return;
    }
    expect(mapped).toBeInstanceOf(PasskeyCeremonyError);
    expect(mapped).toBeInstanceOf(Error);
    expect(mapped).toMatchObject({ code, message, name: error });
    expect((mapped as PasskeyCeremonyError).cause).toBe(cause);
  });

  it('passes through a thrown value that is not an error object', () => {
    expect(mapRegistrationError('plain text', creationCall())).toBe('plain text');
  });
});

function requestCall(rpId: string | undefined = 'finance.tavro.example'): CredentialRequestOptions {
  return { publicKey: { challenge: new Uint8Array(8), rpId } };
}

interface AuthMappingRow {
  name: string;
  error: string;
  hostname?: string;
  call: CredentialRequestOptions;
  code?: string;
  message?: string;
}

const authenticationRows: AuthMappingRow[] = [
  { name: 'abort', error: 'AbortError', call: requestCall(),
    code: 'ERROR_CEREMONY_ABORTED', message: 'Authentication ceremony was sent an abort signal' },
  { name: 'not allowed', error: 'NotAllowedError', call: requestCall(),
    code: 'ERROR_PASSTHROUGH_SEE_CAUSE_PROPERTY', message: PLATFORM_MESSAGE },
  { name: 'security on an IP address', error: 'SecurityError', hostname: '10.0.0.7', call: requestCall(),
    code: 'ERROR_INVALID_DOMAIN', message: '10.0.0.7 is an invalid domain' },
  { name: 'security on a host with a trailing dot', error: 'SecurityError', hostname: 'finance.example.', call: requestCall(),
    code: 'ERROR_INVALID_DOMAIN', message: 'finance.example. is an invalid domain' },
  { name: 'security with another rp id', error: 'SecurityError', hostname: 'localhost', call: requestCall(),
    code: 'ERROR_INVALID_RP_ID', message: 'The RP ID "finance.tavro.example" is invalid for this domain' },
  { name: 'security with the matching rp id', error: 'SecurityError', hostname: 'localhost', call: requestCall('localhost') },
  { name: 'unknown', error: 'UnknownError', call: requestCall(), code: 'ERROR_AUTHENTICATOR_GENERAL_ERROR',
    message: 'The authenticator was unable to process the specified options, or could not create a new assertion signature' },
  { name: 'constraint passes through', error: 'ConstraintError', call: requestCall() },
  { name: 'invalid state passes through', error: 'InvalidStateError', call: requestCall() },
  { name: 'not supported passes through', error: 'NotSupportedError', call: requestCall() },
  { name: 'type error passes through', error: 'TypeError', call: requestCall() },
];

describe('mapAuthenticationError', () => {
  it.each(authenticationRows)('$name', ({ error, hostname, call, code, message }) => {
    vi.stubGlobal('location', { hostname: hostname ?? 'finance.tavro.example' });
    const cause = platformError(error, PLATFORM_MESSAGE);
    const mapped = mapAuthenticationError(cause, call);
    if (code === undefined) {
      expect(mapped).toBe(cause);
      return;
    }
    expect(mapped).toBeInstanceOf(PasskeyCeremonyError);
    expect(mapped).toMatchObject({ code, message, name: error });
    expect((mapped as PasskeyCeremonyError).cause).toBe(cause);
  });
});

// --- one live ceremony ----------------------------------------------------

/** Behaves like the platform: waits until its signal aborts, then fails with the signal's reason. */
function waitUntilAborted(call: CredentialCreationOptions | CredentialRequestOptions): Promise<never> {
  return new Promise((_resolve, reject) => {
    call.signal!.addEventListener('abort', () => reject(call.signal!.reason));
  });
}

describe('CeremonyAbortService', () => {
  it('ends a waiting registration with ERROR_CEREMONY_ABORTED when an authentication starts', async () => {
    create.mockImplementation(waitUntilAborted);
    get.mockResolvedValue(assertionCredential(null));
    const first = startRegistration({ optionsJSON: registrationOptions() }).catch((e: unknown) => e);
    const second = startAuthentication({ optionsJSON: authenticationOptions() });

    const failure = await first;
    expect(failure).toBeInstanceOf(PasskeyCeremonyError);
    expect(failure).toMatchObject({
      code: 'ERROR_CEREMONY_ABORTED',
      message: 'Registration ceremony was sent an abort signal',
      name: 'AbortError',
    });
    const reason = (failure as PasskeyCeremonyError).cause;
    expect(reason.message).toBe('Cancelling existing WebAuthn API call for new one');
    expect(reason.name).toBe('AbortError');
    await expect(second).resolves.toMatchObject({ id: 'cred-id_1' });
  });

  it('ends a waiting authentication with its own message when another starts', async () => {
    get.mockImplementationOnce(waitUntilAborted).mockResolvedValueOnce(assertionCredential(null));
    const first = startAuthentication({ optionsJSON: authenticationOptions() }).catch((e: unknown) => e);
    await startAuthentication({ optionsJSON: authenticationOptions() });
    expect(await first).toMatchObject({
      code: 'ERROR_CEREMONY_ABORTED',
      message: 'Authentication ceremony was sent an abort signal',
    });
  });

  it('keeps the controller of a finished ceremony until the next one replaces it', async () => {
    get.mockResolvedValue(assertionCredential(null));
    expect(CeremonyAbortService.controller).toBeUndefined();
    await startAuthentication({ optionsJSON: authenticationOptions() });
    const kept = CeremonyAbortService.controller!;
    expect(kept.signal.aborted).toBe(false);
    const signal = CeremonyAbortService.createNewAbortSignal();
    expect(kept.signal.aborted).toBe(true);
    expect(signal).not.toBe(kept.signal);
    expect(signal.aborted).toBe(false);
    expect(CeremonyAbortService.controller!.signal).toBe(signal);
  });
});
