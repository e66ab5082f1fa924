// The stand-in finance server, run in this process so that the arrival of each request is
// stamped on the same monotonic clock as the launches.
import fs from 'node:fs';
import type { Server } from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

export interface RequestRecord {
  ns: bigint;
  method: string;
  path: string;
  origin: string | undefined;
  userAgent: string | undefined;
  status: number | undefined;
}

export interface BenchServer {
  origin: string;
  requests: RequestRecord[];
  stop(): Promise<void>;
  // For the way out when there is no time to stop: the data directory goes.
  removeData(): void;
}

// The part of the stand-in server's build() that the benchmark uses.
interface DevserverModule {
  build(options: { dataDir: string; staticDir?: string }): Promise<{
    app: {
      server: Server;
      listen(options: { port: number; host: string }): Promise<string>;
      close(): Promise<void>;
    };
  }>;
}

export async function startServer(options: {
  devserverDir: string;
  staticDir: string;
  port: number;
}): Promise<BenchServer> {
  const entry = path.join(options.devserverDir, 'dist', 'app.js');
  if (!fs.existsSync(entry)) throw new Error(`the stand-in server is not built (${entry} is missing)`);
  if (!fs.existsSync(path.join(options.staticDir, 'index.html')))
    throw new Error(`the web client is not built (${options.staticDir}/index.html is missing)`);
  const module = (await import(pathToFileURL(entry).href)) as DevserverModule;

  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-bench-server-'));
  const server = await module.build({ dataDir, staticDir: options.staticDir });
  const requests: RequestRecord[] = [];
  // A listener on the raw server sees every request as it arrives, before any hook of
  // the app can refuse it.
  server.app.server.prependListener('request', (request, response) => {
    const record: RequestRecord = {
      ns: process.hrtime.bigint(),
      method: request.method ?? '',
      path: (request.url ?? '').split('?')[0] ?? '',
      origin: request.headers.origin,
      userAgent: request.headers['user-agent'],
      status: undefined,
    };
    requests.push(record);
    response.on('finish', () => {
      record.status = response.statusCode;
    });
  });
  try {
    await server.app.listen({ port: options.port, host: 'localhost' });
  } catch (error) {
    await server.app.close().catch(() => undefined);
    fs.rmSync(dataDir, { recursive: true, force: true });
    if ((error as NodeJS.ErrnoException).code === 'EADDRINUSE')
      throw new Error(
        `port ${options.port} is in use; stop what uses it or choose another with TAVRO_BENCH_PORT ` +
          '(the bench shell is built for that port)',
      );
    throw error;
  }
  return {
    origin: `http://localhost:${options.port}`,
    requests,
    async stop() {
      await server.app.close();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
    removeData() {
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
