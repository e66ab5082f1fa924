import type { FastifyInstance, FastifyReply, FastifyRequest } from 'fastify';
import { AppError } from '../errors.js';
import type { OriginPolicy } from './origins.js';

// Answered to anyone: the client asks these before it knows whether it may do more.
const publicPaths = new Set(['/api/health', '/api/auth/status']);

function pathOf(request: FastifyRequest): string {
  const url = request.raw.url ?? '/';
  const q = url.indexOf('?');
  return q === -1 ? url : url.slice(0, q);
}

function allowCredentialed(reply: FastifyReply, origin: string): void {
  reply.header('Access-Control-Allow-Origin', origin);
  reply.header('Access-Control-Allow-Credentials', 'true');
}

// Credentialed cross-origin access only for accepted origins, preflights included. A
// request that carries an unknown Origin is refused before any route runs, so a foreign
// page can neither read answers nor change anything with the user's cookie.
export function registerCors(app: FastifyInstance, origins: OriginPolicy): void {
  app.addHook('onRequest', async (request, reply) => {
    const origin = request.headers.origin;
    const path = pathOf(request);
    reply.header('Vary', 'Origin');
    if (origin === undefined) return;
    const accepted = origins.isAccepted(origin);
    const isPublic = publicPaths.has(path);
    const isPreflight = request.method === 'OPTIONS' && request.headers['access-control-request-method'] !== undefined;

    if (accepted) {
      allowCredentialed(reply, origin);
      if (isPreflight) {
        reply
          .header('Access-Control-Allow-Methods', 'GET, POST, OPTIONS')
          .header('Access-Control-Allow-Headers', 'Content-Type')
          .header('Access-Control-Max-Age', '600')
          .code(204)
          .send();
      }
      return;
    }
    if (isPublic && !isPreflight) {
      // The health check sends no cookies, so any page may read it.
      if (path === '/api/health') reply.header('Access-Control-Allow-Origin', '*');
      return;
    }
    if (path.startsWith('/api/') || isPreflight) throw new AppError('ORIGIN_NOT_ALLOWED');
  });
}
