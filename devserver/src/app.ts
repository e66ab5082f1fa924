import type { AddressInfo } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Fastify, { type FastifyInstance } from 'fastify';
import fastifyCookie from '@fastify/cookie';
import { resolvePairingCode } from './domain/access.js';
import { openBooks } from './domain/dataDir.js';
import { type CeremonyLimits, CeremonyStore, DEFAULT_CEREMONY_LIMITS } from './domain/passkeys.js';
import { DEFAULT_PAIRING_ATTEMPT_LIMITS, PairingCodeCheck, type PairingAttemptLimits } from './domain/pairingAttempts.js';
import { loadOrCreateVapidKeys } from './domain/push.js';
import { DEFAULT_VAT_THRESHOLD_MINOR } from './domain/vat.js';
import type { Db } from './domain/db.js';
import type { DataPaths } from './domain/storage.js';
import { registerAuthRoutes } from './http/authRoutes.js';
import type { ServerContext } from './http/context.js';
import { type ContractBreak, extraOriginsWith, originPolicyWith, registerContractBreaks } from './http/contractBreaks.js';
import { registerCors } from './http/cors.js';
import { registerErrorHandling } from './http/errorHandling.js';
import { registerFinanceRoutes } from './http/financeRoutes.js';
import { registerNoFraming } from './http/framing.js';
import { type OriginPolicy, SHELL_ORIGIN } from './http/origins.js';
import { registerPushRoutes } from './http/pushRoutes.js';
import { registerStaticFiles } from './http/staticFiles.js';

export interface BuildOptions {
  dataDir: string;
  // The code new devices must type; when absent one is generated and kept in the data dir.
  pairingCode?: string;
  // Accepted origins besides the server's own; app://localhost when not given.
  origins?: string[];
  // The server's own origin; when absent it is http(s)://localhost:<listening port>.
  publicOrigin?: string;
  staticDir?: string;
  reset?: boolean;
  tls?: { cert: string | Buffer; key: string | Buffer };
  vatThresholdMinor?: number;
  maxUploadBytes?: number;
  ceremonyTtlMs?: number;
  // Pending passkey ceremonies kept per client address and in total.
  ceremonyLimits?: Partial<CeremonyLimits>;
  pairingAttempts?: Partial<PairingAttemptLimits>;
  sessionTtlMs?: number;
  now?: () => Date;
  // One line per request (method, path, status, time) and server errors.
  log?: (line: string) => void;
  // Test-only: points of what the desktop client needs that this server then gets wrong.
  testContractBreaks?: readonly ContractBreak[];
}

export interface TavroServer {
  app: FastifyInstance;
  db: Db;
  paths: DataPaths;
  pairingCode: string;
  pairingCodeGenerated: boolean;
  origins: OriginPolicy;
  ceremonies: CeremonyStore;
}

const here = path.dirname(fileURLToPath(import.meta.url));
export const DEFAULT_STATIC_DIR = path.resolve(here, '..', '..', 'frontend', 'dist');

export async function build(options: BuildOptions): Promise<TavroServer> {
  const now = options.now ?? (() => new Date());
  const log = options.log ?? (() => undefined);
  const books = openBooks(options.dataDir, { reset: options.reset === true, now: now() });
  const pairing = resolvePairingCode(books.paths.pairingCode, options.pairingCode);
  const vapid = loadOrCreateVapidKeys(books.paths.vapidKeys);
  const maxUploadBytes = options.maxUploadBytes ?? 10 * 1024 * 1024;

  // Bodies are taken as sent: a number where text is expected is refused, not converted.
  const fastifyOptions = { logger: false, bodyLimit: 1024 * 1024, ajv: { customOptions: { coerceTypes: false } } };
  // The HTTPS instance differs from the plain one only in its server type; the routes
  // use neither.
  const app = (
    options.tls
      ? Fastify({ ...fastifyOptions, https: { cert: options.tls.cert, key: options.tls.key } })
      : Fastify(fastifyOptions)
  ) as unknown as FastifyInstance;

  const scheme = options.tls ? 'https' : 'http';
  const breaks = options.testContractBreaks ?? [];
  const origins = originPolicyWith(breaks, options.publicOrigin, extraOriginsWith(breaks, options.origins ?? [SHELL_ORIGIN]), () => {
    const address = app.server.address() as AddressInfo | null;
    return address ? `${scheme}://localhost:${address.port}` : undefined;
  });

  const ctx: ServerContext = {
    db: books.db,
    paths: books.paths,
    now,
    pairingCode: new PairingCodeCheck(pairing.code, { ...DEFAULT_PAIRING_ATTEMPT_LIMITS, ...options.pairingAttempts }, now),
    origins,
    ceremonies: new CeremonyStore(options.ceremonyTtlMs ?? 5 * 60 * 1000, now, { ...DEFAULT_CEREMONY_LIMITS, ...options.ceremonyLimits }),
    sessionTtlMs: options.sessionTtlMs ?? 12 * 60 * 60 * 1000,
    secureCookies: options.tls !== undefined,
    vatThresholdMinor: options.vatThresholdMinor ?? DEFAULT_VAT_THRESHOLD_MINOR,
    maxUploadBytes,
    vapid,
  };

  // Path only: query strings, headers and bodies may carry things that must not be logged.
  // Written as the answer goes out and before its bytes do (the log is written
  // synchronously), so whoever has an answer finds its line already there.
  app.addHook('onSend', async (request, reply, payload) => {
    const url = request.raw.url ?? '';
    log(`${request.method} ${url.split('?')[0]} ${reply.statusCode} ${Math.round(reply.elapsedTime)}ms`);
    return payload;
  });
  app.addHook('onClose', async () => {
    books.db.close();
  });

  registerErrorHandling(app, log);
  registerNoFraming(app);
  await app.register(fastifyCookie);
  registerCors(app, origins);
  registerAuthRoutes(app, ctx);
  registerPushRoutes(app, ctx);
  registerFinanceRoutes(app, ctx);
  await registerStaticFiles(app, options.staticDir ?? DEFAULT_STATIC_DIR);
  registerContractBreaks(app, breaks);

  return {
    app,
    db: books.db,
    paths: books.paths,
    pairingCode: pairing.code,
    pairingCodeGenerated: pairing.generated,
    origins,
    ceremonies: ctx.ceremonies,
  };
}
