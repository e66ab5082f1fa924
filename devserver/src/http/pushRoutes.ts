import type { FastifyInstance } from 'fastify';
import { checkSubscription, saveSubscription } from '../domain/push.js';
import type { ServerContext } from './context.js';

export function registerPushRoutes(app: FastifyInstance, ctx: ServerContext): void {
  app.get('/api/push/public-key', async () => ({ publicKey: ctx.vapid.publicKey }));

  // The pairing code is the only proof this call carries: inside the shell it is a
  // cross-origin request without cookies.
  app.post<{ Body: Record<string, unknown> }>(
    '/api/push/subscribe',
    { schema: { body: { type: 'object' } } },
    async (request, reply) => {
      const body = request.body;
      ctx.pairingCode.admit(request.ip, body.pairing_code);
      const subscription = checkSubscription(body);
      saveSubscription(ctx.db, subscription, ctx.now());
      return reply.code(201).send({ subscribed: true, device_id: subscription.device_id });
    },
  );
}
