import type { FastifyInstance, FastifyReply, FastifyRequest } from 'fastify';
import { AppError } from '../errors.js';
import type { OriginPolicy } from './origins.js';

// Answered to anyone: the client asks these before it knows whether it may do more.
const publicRoutes = new Set(['/api/health', '/api/auth/status']);

// Methods that only read. Every other method may change something and is never
// admitted from a foreign page, whatever it is aimed at.
const readOnlyMethods = new Set(['GET', 'HEAD']);

// The route the router chose, as it was declared ("/api/health", "/*"), or undefined
// when nothing matched. The raw URL is no guide: the router also takes percent-encoded
// letters and absolute-form targets, so only what it routed to can be trusted.
function routedPath(request: FastifyRequest): string | undefined {
  return request.routeOptions.url;
}

function allowCredentialed(reply: FastifyReply, origin: string): void {
  reply.header('Access-Control-Allow-Origin', origin);
  reply.header('Access-Control-Allow-Credentials', 'true');
}

// Credentialed cross-origin access only for accepted origins, preflights included. A
// request that carries an unknown Origin is refused before any route runs unless it
// only reads a page or a public route, so a foreign page can neither read answers nor
// change anything with the user's cookie.
export function registerCors(app: FastifyInstance, origins: OriginPolicy): void {
  app.addHook('onRequest', async (request, reply) => {
    const origin = request.headers.origin;
    reply.header('Vary', 'Origin');
    if (origin === undefined) return;
    const isPreflight = request.method === 'OPTIONS' && request.headers['access-control-request-method'] !== undefined;

    if (origins.isAccepted(origin)) {
      allowCredentialed(reply, origin);
      if (isPreflight) {
        reply
          .header('Access-Control-Allow-Methods', 'GET, POST, OPTIONS')
          .header('Access-Control-Allow-Headers', 'Content-Type')
          .header('Access-Control-Max-Age', '600')
          .code(204)
          .send();
        // An async hook that answers hands back the reply, or the request
        // goes on to routing while the answer's onSend hooks still run.
        return reply;
      }
      return;
    }

    if (!readOnlyMethods.has(request.method)) throw new AppError('ORIGIN_NOT_ALLOWED');
    const route = routedPath(request);
    if (route !== undefined && publicRoutes.has(route)) {
      // The health check sends no cookies, so any page may read it.
      if (route === '/api/health') reply.header('Access-Control-Allow-Origin', '*');
      return;
    }
    if (route !== undefined && route.startsWith('/api/')) throw new AppError('ORIGIN_NOT_ALLOWED');
  });
}
