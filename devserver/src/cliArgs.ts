import { CONTRACT_BREAKS, type ContractBreak, isContractBreak } from './http/contractBreaks.js';
import { normaliseOrigin } from './http/origins.js';

export interface CliOptions {
  port: number;
  host: string;
  dataDir: string;
  pairingCode?: string;
  origins?: string[];
  staticDir?: string;
  reset: boolean;
  tlsCert?: string;
  tlsKey?: string;
  vatThresholdMinor?: number;
  maxUploadBytes?: number;
  testContractBreaks?: ContractBreak[];
}

export const usage = `usage: node dist/cli.js --port <n|0> --data-dir <dir> [options]
  --port <n>                 port to listen on (0 picks a free one)
  --data-dir <dir>           where the books, documents, backups, pairing code and push keys live;
                             created and seeded with demo books on first start, kept afterwards
  --pairing-code <code>      code new devices must type (default: generated once, kept in the data dir)
  --origins <a,b,...>        accepted browser origins besides the server's own (default: app://localhost)
  --static <dir>             web client build to serve at / (default: ../frontend/dist)
  --reset                    throw the books away and seed the demo books again
  --tls-cert <file>          serve HTTPS with this certificate (needs --tls-key)
  --tls-key <file>           private key for --tls-cert
  --vat-threshold-minor <n>  VAT registration threshold in pence (default 9000000)
  --max-upload-bytes <n>     largest document upload (default 10485760)
  --host <address>           address to bind (default: localhost)
  --test-break-contract <a,b,...>
                             tests only: get these points wrong on purpose, to show that
                             scripts/check-server catches them (${CONTRACT_BREAKS.join(', ')})

       node dist/cli.js devices --data-dir <dir>                 list the enrolled devices
       node dist/cli.js revoke-device --data-dir <dir> <id>      revoke one`;

export class CliError extends Error {}

function nonNegativeInteger(flag: string, value: string, max = Number.MAX_SAFE_INTEGER): number {
  if (!/^[0-9]+$/.test(value) || Number(value) > max) throw new CliError(`${flag} needs a whole number, got "${value}"`);
  return Number(value);
}

export function parseCliArgs(argv: string[]): CliOptions {
  const out: Partial<CliOptions> & { reset: boolean } = { reset: false };
  const takesValue = new Set([
    '--port',
    '--data-dir',
    '--pairing-code',
    '--origins',
    '--static',
    '--tls-cert',
    '--tls-key',
    '--vat-threshold-minor',
    '--max-upload-bytes',
    '--host',
    '--test-break-contract',
  ]);
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i] as string;
    const eq = arg.indexOf('=');
    const flag = arg.startsWith('--') && eq !== -1 ? arg.slice(0, eq) : arg;
    if (flag === '--reset') {
      out.reset = true;
      continue;
    }
    if (flag === '--help' || flag === '-h') throw new CliError(usage);
    if (!takesValue.has(flag)) throw new CliError(`unknown option ${arg}\n${usage}`);
    let value: string;
    if (eq !== -1 && arg.startsWith('--')) value = arg.slice(eq + 1);
    else {
      const next = argv[i + 1];
      if (next === undefined) throw new CliError(`${flag} needs a value`);
      value = next;
      i += 1;
    }
    switch (flag) {
      case '--port':
        out.port = nonNegativeInteger(flag, value, 65535);
        break;
      case '--data-dir':
        if (value === '') throw new CliError('--data-dir needs a directory');
        out.dataDir = value;
        break;
      case '--pairing-code':
        if (value === '') throw new CliError('--pairing-code must not be empty');
        out.pairingCode = value;
        break;
      case '--origins':
        try {
          out.origins = value
            .split(',')
            .map((o) => o.trim())
            .filter((o) => o !== '')
            .map(normaliseOrigin);
        } catch {
          throw new CliError(`--origins needs origins such as https://host:port or app://localhost, got "${value}"`);
        }
        break;
      case '--static':
        out.staticDir = value;
        break;
      case '--tls-cert':
        out.tlsCert = value;
        break;
      case '--tls-key':
        out.tlsKey = value;
        break;
      case '--vat-threshold-minor':
        out.vatThresholdMinor = nonNegativeInteger(flag, value);
        if (out.vatThresholdMinor === 0) throw new CliError('--vat-threshold-minor must be above 0');
        break;
      case '--max-upload-bytes':
        out.maxUploadBytes = nonNegativeInteger(flag, value);
        if (out.maxUploadBytes === 0) throw new CliError('--max-upload-bytes must be above 0');
        break;
      case '--host':
        out.host = value;
        break;
      case '--test-break-contract': {
        const names = value.split(',').map((n) => n.trim()).filter((n) => n !== '');
        const unknown = names.filter((n) => !isContractBreak(n));
        if (names.length === 0 || unknown.length > 0) {
          throw new CliError(`--test-break-contract takes ${CONTRACT_BREAKS.join(', ')}; got "${value}"`);
        }
        out.testContractBreaks = names as ContractBreak[];
        break;
      }
      default:
        break;
    }
  }
  if (out.port === undefined) throw new CliError(`--port is required\n${usage}`);
  if (out.dataDir === undefined) throw new CliError(`--data-dir is required\n${usage}`);
  if ((out.tlsCert === undefined) !== (out.tlsKey === undefined)) throw new CliError('--tls-cert and --tls-key go together');
  return { ...out, port: out.port, dataDir: out.dataDir, host: out.host ?? 'localhost' };
}
