import type { FastifyInstance } from 'fastify';

// No answer of this server may be shown inside another page's frame: a framing page
// could lay its own controls over the client's and steer a person into a real passkey
// ceremony. Set on every answer, errors included, so no page is ever left out.
export function registerNoFraming(app: FastifyInstance): void {
  app.addHook('onSend', async (_request, reply, payload) => {
    reply.header('Content-Security-Policy', "frame-ancestors 'none'");
    reply.header('X-Frame-Options', 'DENY');
    return payload;
  });
}
