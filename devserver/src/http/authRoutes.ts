import type { FastifyInstance, FastifyRequest } from 'fastify';
import { AppError } from '../errors.js';
import { closeSession, openSession, sessionIsOpen } from '../domain/access.js';
import {
  type Ceremony,
  CeremoniesFullError,
  findCredential,
  hasCredentials,
  listCredentials,
  recordCredentialUse,
  saveCredential,
  webauthnUserId,
} from '../domain/passkeys.js';
import {
  authenticationOptions,
  coseKeyOf,
  registrationOptions,
  UserNotVerifiedError,
  verifyAuthentication,
  verifyRegistration,
  type VerifiedRegistration,
} from '../domain/webauthn.js';
import type { ServerContext } from './context.js';
import { clearSessionCookie, sessionToken, setSessionCookie } from './sessionCookie.js';

const CEREMONY_TIMEOUT_MS = 120_000;

// The origin a ceremony belongs to: the request's Origin (the CORS hook has already
// refused unknown ones), or the server's own origin for a client that sends none.
function ceremonyOrigin(ctx: ServerContext, request: FastifyRequest): string {
  return request.headers.origin ?? ctx.origins.ownOrigin();
}

// Ceremonies are counted per client address (the connection's, never a header's).
function openCeremony(ctx: ServerContext, request: FastifyRequest, ceremony: Omit<Ceremony, 'expiresAt'>): string {
  try {
    return ctx.ceremonies.open(request.ip, ceremony);
  } catch (error) {
    if (error instanceof CeremoniesFullError) throw new AppError('CEREMONIES_BUSY');
    throw error;
  }
}

function reason(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

const registerOptionsSchema = {
  body: {
    type: 'object',
    required: ['pairing_code', 'device_name'],
    properties: { pairing_code: { type: 'string', maxLength: 256 }, device_name: { type: 'string', maxLength: 256 } },
  },
} as const;

const verifySchema = (extra: Record<string, unknown>) =>
  ({
    body: {
      type: 'object',
      required: ['ceremony_id', 'credential'],
      properties: { ceremony_id: { type: 'string', maxLength: 128 }, credential: { type: 'object' }, ...extra },
    },
  }) as const;

export function registerAuthRoutes(app: FastifyInstance, ctx: ServerContext): void {
  app.get('/api/health', async () => ({ status: 'ok', time: ctx.now().toISOString() }));

  app.get('/api/auth/status', async (request) => ({
    passkeyConfigured: hasCredentials(ctx.db),
    unlocked: sessionIsOpen(ctx.db, sessionToken(request), ctx.now()),
  }));

  app.post<{ Body: { pairing_code: string; device_name: string } }>(
    '/api/auth/register/options',
    { schema: registerOptionsSchema },
    async (request) => {
      const deviceName = request.body.device_name.trim();
      if (deviceName === '') throw new AppError('DEVICE_NAME_REQUIRED');
      if (deviceName.length > 80) throw new AppError('DEVICE_NAME_TOO_LONG');
      ctx.pairingCode.admit(request.ip, request.body.pairing_code);
      const origin = ceremonyOrigin(ctx, request);
      const rpId = ctx.origins.rpIdFor(origin);
      const options = registrationOptions({
        rpName: 'Tavro Finance',
        rpId,
        userName: 'tavro-finance',
        userDisplayName: `Tavro Finance (${deviceName})`,
        userId: webauthnUserId(ctx.db),
        timeoutMs: CEREMONY_TIMEOUT_MS,
      });
      const ceremonyId = openCeremony(ctx, request, { kind: 'registration', challenge: options.challenge as string, origin, rpId, deviceName });
      return { options, ceremonyId };
    },
  );

  app.post<{ Body: { ceremony_id: string; credential: Record<string, unknown>; device_name?: string } }>(
    '/api/auth/register/verify',
    { schema: verifySchema({ device_name: { type: 'string', maxLength: 256 } }) },
    async (request, reply) => {
      const ceremony = ctx.ceremonies.take(request.body.ceremony_id, 'registration');
      if (!ceremony) throw new AppError('CEREMONY_UNKNOWN');
      let credential: VerifiedRegistration;
      try {
        credential = await verifyRegistration(request.body.credential, ceremony);
      } catch (error) {
        if (error instanceof UserNotVerifiedError) throw new AppError('USER_NOT_VERIFIED');
        throw new AppError('REGISTRATION_FAILED', `The passkey registration could not be verified: ${reason(error)}`);
      }
      if (findCredential(ctx.db, credential.id)) throw new AppError('PASSKEY_ALREADY_REGISTERED');
      const now = ctx.now();
      saveCredential(
        ctx.db,
        {
          id: credential.id,
          publicKey: new Uint8Array(credential.publicKey),
          counter: credential.counter,
          transports: credential.transports,
          deviceName: ceremony.deviceName ?? 'Unnamed device',
        },
        now,
      );
      // Enrolment unlocks at once; the client opens without a second ceremony.
      setSessionCookie(reply, openSession(ctx.db, credential.id, now, ctx.sessionTtlMs), ctx.secureCookies);
      return { verified: true };
    },
  );

  app.post('/api/auth/authenticate/options', async (request) => {
    const credentials = listCredentials(ctx.db);
    if (credentials.length === 0) throw new AppError('NO_PASSKEY_REGISTERED');
    const origin = ceremonyOrigin(ctx, request);
    const rpId = ctx.origins.rpIdFor(origin);
    const options = authenticationOptions({
      rpId,
      allowCredentials: credentials.map((c) => ({ id: c.id, transports: c.transports })),
      timeoutMs: CEREMONY_TIMEOUT_MS,
    });
    const ceremonyId = openCeremony(ctx, request, { kind: 'authentication', challenge: options.challenge as string, origin, rpId, deviceName: null });
    return { options, ceremonyId };
  });

  app.post<{ Body: { ceremony_id: string; credential: Record<string, unknown> } }>(
    '/api/auth/authenticate/verify',
    { schema: verifySchema({}) },
    async (request, reply) => {
      const ceremony = ctx.ceremonies.take(request.body.ceremony_id, 'authentication');
      if (!ceremony) throw new AppError('CEREMONY_UNKNOWN');
      const credentialId = request.body.credential.id;
      const stored = typeof credentialId === 'string' ? findCredential(ctx.db, credentialId) : undefined;
      if (!stored) throw new AppError('PASSKEY_UNKNOWN');
      let newCounter: number;
      try {
        newCounter = (await verifyAuthentication(request.body.credential, {
          ...ceremony,
          publicKey: coseKeyOf(stored.publicKey),
          counter: stored.counter,
          userHandle: Buffer.from(webauthnUserId(ctx.db)).toString('base64url'),
        })).counter;
      } catch (error) {
        if (error instanceof UserNotVerifiedError) throw new AppError('USER_NOT_VERIFIED');
        throw new AppError('AUTHENTICATION_FAILED', `Passkey verification failed: ${reason(error)}`);
      }
      const now = ctx.now();
      // Verification awaited; another assertion of this passkey may have moved the counter meanwhile.
      if (!recordCredentialUse(ctx.db, stored.id, newCounter, now)) {
        throw new AppError('AUTHENTICATION_FAILED', 'Passkey verification failed: the signature counter did not move forward (another sign-in used this passkey at the same time, or it was copied).');
      }
      setSessionCookie(reply, openSession(ctx.db, stored.id, now, ctx.sessionTtlMs), ctx.secureCookies);
      return { verified: true };
    },
  );

  // Locking is idempotent: without a session there is nothing to end.
  app.post('/api/auth/lock', async (request, reply) => {
    closeSession(ctx.db, sessionToken(request));
    clearSessionCookie(reply, ctx.secureCookies);
    return { locked: true };
  });
}
