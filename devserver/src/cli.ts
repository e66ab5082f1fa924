#!/usr/bin/env node
import fs from 'node:fs';
import type { AddressInfo } from 'node:net';
import { build } from './app.js';
import { CliError, parseCliArgs, type CliOptions } from './cliArgs.js';
import { DEVICE_COMMANDS, runDeviceCommand } from './deviceCommands.js';

async function main(options: CliOptions): Promise<void> {
  const tls =
    options.tlsCert !== undefined && options.tlsKey !== undefined
      ? { cert: fs.readFileSync(options.tlsCert), key: fs.readFileSync(options.tlsKey) }
      : undefined;
  const server = await build({
    dataDir: options.dataDir,
    pairingCode: options.pairingCode,
    origins: options.origins,
    staticDir: options.staticDir,
    reset: options.reset,
    tls,
    vatThresholdMinor: options.vatThresholdMinor,
    maxUploadBytes: options.maxUploadBytes,
    testContractBreaks: options.testContractBreaks,
    log: (line) => process.stdout.write(`${line}\n`),
  });

  let stopping = false;
  const stop = (signal: string): void => {
    if (stopping) return;
    stopping = true;
    process.stdout.write(`stopping (${signal})\n`);
    server.app.close().then(
      () => process.exit(0),
      () => process.exit(1),
    );
  };
  process.on('SIGINT', () => stop('SIGINT'));
  process.on('SIGTERM', () => stop('SIGTERM'));

  await server.app.listen({ port: options.port, host: options.host });
  const { port } = server.app.server.address() as AddressInfo;
  const scheme = tls ? 'https' : 'http';
  process.stdout.write(`listening on ${scheme}://localhost:${port}\n`);
  process.stdout.write(`pairing code: ${server.pairingCode}\n`);
  if (server.pairingCodeGenerated) {
    process.stdout.write(`(the pairing code is kept in ${server.paths.pairingCode}; --pairing-code overrides it)\n`);
  }
  process.stdout.write(`accepted origins: ${server.origins.accepted().join(', ')}\n`);
  if (options.testContractBreaks) {
    process.stdout.write(`TEST ONLY: broken on purpose: ${options.testContractBreaks.join(', ')}\n`);
  }
}

const argv = process.argv.slice(2);
const command = DEVICE_COMMANDS.find((c) => c === argv[0]);
if (command) {
  try {
    for (const line of runDeviceCommand(command, argv.slice(1))) process.stdout.write(`${line}\n`);
    process.exit(0);
  } catch (error) {
    process.stderr.write(`${error instanceof Error ? error.message : String(error)}\n`);
    process.exit(error instanceof CliError ? 2 : 1);
  }
}

let options: CliOptions;
try {
  options = parseCliArgs(argv);
} catch (error) {
  process.stderr.write(`${error instanceof Error ? error.message : String(error)}\n`);
  process.exit(error instanceof CliError ? 2 : 1);
}

main(options).catch((error: unknown) => {
  process.stderr.write(`devserver: ${error instanceof Error ? error.message : String(error)}\n`);
  process.exit(1);
});
