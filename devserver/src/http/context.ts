import type { Db } from '../domain/db.js';
import type { CeremonyStore } from '../domain/passkeys.js';
import type { PairingCodeCheck } from '../domain/pairingAttempts.js';
import type { DataPaths } from '../domain/storage.js';
import type { VapidKeys } from '../domain/push.js';
import type { OriginPolicy } from './origins.js';

// What every route needs, made once by build() and passed down explicitly.
export interface ServerContext {
  db: Db;
  paths: DataPaths;
  now: () => Date;
  pairingCode: PairingCodeCheck;
  origins: OriginPolicy;
  ceremonies: CeremonyStore;
  sessionTtlMs: number;
  secureCookies: boolean;
  vatThresholdMinor: number;
  maxUploadBytes: number;
  vapid: VapidKeys;
}
