import fs from 'node:fs';
import { openDatabase } from './domain/db.js';
import { listEnrolledDevices, revokeCredential } from './domain/passkeys.js';
import { dataPaths } from './domain/storage.js';
import { CliError } from './cliArgs.js';

// The administrator's commands on enrolled devices: list them, revoke one. They work on
// the data directory directly, beside a running server (SQLite's write-ahead log lets
// both in); the server reads passkeys and sessions from the database on every call, so a
// revocation counts at once.

export const deviceUsage = `usage: node dist/cli.js devices --data-dir <dir>
         lists the enrolled devices: passkey id, name, when enrolled, when last used
       node dist/cli.js revoke-device --data-dir <dir> <passkey id>
         removes that device's passkey and ends its sessions; it must enrol again`;

export const DEVICE_COMMANDS = ['devices', 'revoke-device'] as const;

function parse(argv: string[]): { dataDir: string; rest: string[] } {
  let dataDir: string | undefined;
  const rest: string[] = [];
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i] as string;
    if (arg === '--help' || arg === '-h') throw new CliError(deviceUsage);
    if (arg === '--data-dir') {
      dataDir = argv[i + 1];
      i += 1;
    } else if (arg.startsWith('--data-dir=')) dataDir = arg.slice('--data-dir='.length);
    else if (arg.startsWith('-')) throw new CliError(`unknown option ${arg}\n${deviceUsage}`);
    else rest.push(arg);
  }
  if (!dataDir) throw new CliError(`--data-dir is required\n${deviceUsage}`);
  return { dataDir, rest };
}

// Answers the lines to print; throws CliError for a wrong command line or an unknown device.
export function runDeviceCommand(command: (typeof DEVICE_COMMANDS)[number], argv: string[]): string[] {
  const { dataDir, rest } = parse(argv);
  const database = dataPaths(dataDir).database;
  // Never creates books: a mistyped directory is an error, not a new empty server.
  if (!fs.existsSync(database)) throw new CliError(`no books in ${dataDir} (${database} does not exist)`);
  const db = openDatabase(database);
  try {
    if (command === 'devices') {
      if (rest.length > 0) throw new CliError(`devices takes no arguments\n${deviceUsage}`);
      const devices = listEnrolledDevices(db);
      if (devices.length === 0) return ['No devices are enrolled.'];
      return ['passkey id\tname\tenrolled\tlast used', ...devices.map((d) => `${d.id}\t${d.deviceName}\t${d.createdAt}\t${d.lastUsedAt ?? 'never'}`)];
    }
    if (rest.length !== 1) throw new CliError(`revoke-device takes one passkey id (see "devices")\n${deviceUsage}`);
    const id = rest[0] as string;
    const revoked = revokeCredential(db, id);
    if (!revoked) throw new CliError(`no enrolled device has the passkey id "${id}" (see "devices")`);
    return [`Revoked "${revoked.deviceName}" (${revoked.id}): its passkey is removed and its sessions ended; it must enrol again.`];
  } finally {
    db.close();
  }
}
