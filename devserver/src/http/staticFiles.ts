import fs from 'node:fs';
import path from 'node:path';
import type { FastifyInstance } from 'fastify';
import fastifyStatic from '@fastify/static';
import { AppError } from '../errors.js';

// Hashed bundles never change under their name; everything else is checked each time,
// so a new build of the client (and its service worker) is picked up at once.
function cacheHeaders(res: { setHeader(name: string, value: string): unknown }, file: string): void {
  const rel = file.split(path.sep).join('/');
  if (rel.includes('/assets/')) res.setHeader('Cache-Control', 'public, max-age=31536000, immutable');
  else res.setHeader('Cache-Control', 'no-cache');
}

// Serves the web client's build output at "/"; unknown paths outside /api/ get the page
// document, so the client can start from any address.
export async function registerStaticFiles(app: FastifyInstance, staticDir: string): Promise<void> {
  const root = path.resolve(staticDir);
  await app.register(fastifyStatic, {
    root,
    wildcard: true,
    index: ['index.html'],
    cacheControl: false,
    etag: true,
    lastModified: true,
    dotfiles: 'deny',
    setHeaders: cacheHeaders,
  });

  app.setNotFoundHandler(async (request, reply) => {
    const url = request.raw.url ?? '/';
    const pathOnly = url.split('?')[0] ?? '/';
    if (pathOnly === '/api' || pathOnly.startsWith('/api/')) throw new AppError('NOT_FOUND', `No such endpoint: ${request.method} ${pathOnly}`);
    if (request.method !== 'GET' && request.method !== 'HEAD') throw new AppError('NOT_FOUND');
    if (!fs.existsSync(path.join(root, 'index.html'))) throw new AppError('CLIENT_NOT_BUILT', `The web client has not been built: ${root} holds no index.html.`);
    reply.header('Cache-Control', 'no-cache');
    return reply.type('text/html; charset=utf-8').sendFile('index.html');
  });
}
