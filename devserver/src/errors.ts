// Every refusal the server makes, with its status and the text the client shows.
const errorTable = {
  BAD_JSON: { status: 400, detail: 'The request body is not valid JSON.' },
  BAD_REQUEST: { status: 400, detail: 'The request is not valid.' },
  UNSUPPORTED_MEDIA_TYPE: { status: 415, detail: 'Send the request body as JSON.' },
  BODY_TOO_LARGE: { status: 413, detail: 'The request body is too large.' },
  ORIGIN_NOT_ALLOWED: { status: 403, detail: 'This origin may not use the finance server.' },
  NOT_FOUND: { status: 404, detail: 'Not found.' },
  CLIENT_NOT_BUILT: { status: 404, detail: 'The web client has not been built.' },
  INTERNAL: { status: 500, detail: 'The finance server failed to handle the request.' },

  LOCKED: { status: 401, detail: 'Tavro Finance is locked. Unlock with your passkey.' },
  PAIRING_CODE_INVALID: { status: 403, detail: 'The pairing code is not valid.' },
  PAIRING_TOO_MANY_ATTEMPTS: { status: 429, detail: 'Too many wrong pairing codes. Try again later.' },
  DEVICE_NAME_REQUIRED: { status: 400, detail: 'Give this device a name.' },
  DEVICE_NAME_TOO_LONG: { status: 400, detail: 'The device name is too long (80 characters at most).' },
  CEREMONIES_BUSY: { status: 503, detail: 'The finance server has too many passkey requests waiting. Try again in a few minutes.' },
  CEREMONY_UNKNOWN: { status: 400, detail: 'This passkey request has expired or was already used. Try again.' },
  NO_PASSKEY_REGISTERED: { status: 409, detail: 'No passkey is registered yet. Enrol this device first.' },
  PASSKEY_UNKNOWN: { status: 400, detail: 'This passkey is not registered with the finance server.' },
  PASSKEY_ALREADY_REGISTERED: { status: 409, detail: 'This passkey is already registered.' },
  REGISTRATION_FAILED: { status: 400, detail: 'The passkey registration could not be verified.' },
  AUTHENTICATION_FAILED: { status: 401, detail: 'Passkey verification failed.' },
  USER_NOT_VERIFIED: {
    status: 401,
    detail: 'The passkey did not verify you (with a PIN, fingerprint or face), and Tavro Finance needs that. Set a PIN on your security key, or use another passkey.',
  },

  UNKNOWN_TRANSACTION: { status: 404, detail: 'No such bank transaction.' },
  UNKNOWN_CATEGORY: { status: 422, detail: 'No such category.' },
  CATEGORY_DIRECTION: { status: 422, detail: 'This category does not fit the transaction.' },
  NO_COUNTERPARTY: { status: 422, detail: 'This transaction has no counterparty to remember.' },

  UPLOAD_NOT_MULTIPART: { status: 415, detail: 'Upload the document as a multipart form with one part named "file".' },
  UPLOAD_MISSING_FILE: { status: 400, detail: 'The upload has no part named "file".' },
  UPLOAD_EMPTY: { status: 400, detail: 'The uploaded file is empty.' },
  UPLOAD_TOO_LARGE: { status: 413, detail: 'The file is too large.' },
  UPLOAD_BAD_FILE_NAME: { status: 400, detail: 'The file name must be a plain file name.' },

  PUSH_BAD_SUBSCRIPTION: { status: 400, detail: 'The push subscription is not valid.' },
  PUSH_BAD_DEVICE: { status: 400, detail: 'A device id, device name and platform are required.' },
} as const satisfies Record<string, { status: number; detail: string }>;

export type ErrorCode = keyof typeof errorTable;

export class AppError extends Error {
  readonly code: ErrorCode;
  readonly status: number;
  readonly detail: string;

  // A detail given here replaces the table's text for this one refusal.
  constructor(code: ErrorCode, detail?: string) {
    const entry = errorTable[code];
    super(detail ?? entry.detail);
    this.name = 'AppError';
    this.code = code;
    this.status = entry.status;
    this.detail = detail ?? entry.detail;
  }
}
