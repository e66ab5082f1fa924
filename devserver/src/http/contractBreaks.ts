import type { FastifyInstance } from 'fastify';
import { OriginPolicy, SHELL_ORIGIN } from './origins.js';

// Test-only settings. Each one makes this server get one thing wrong that the
// desktop client relies on, the way a misconfigured finance server would, so
// that the server check (scripts/check-server) can be shown to catch exactly
// that point. Never use them for anything else.
export const CONTRACT_BREAKS = [
  // Every Origin is admitted with credentials, as a server that echoes the header does.
  'admit-foreign-origin',
  // The session cookie goes out SameSite=Lax even over HTTPS.
  'cookie-without-samesite-none',
  // Pages go out without Content-Security-Policy frame-ancestors and X-Frame-Options.
  'no-frame-headers',
  // app://localhost is not among the admitted origins.
  'refuse-shell-origin',
  // Both ceremonies' options ask for userVerification "preferred" (the answers are
  // still checked for verification: only the options are wrong).
  'user-verification-preferred',
  // No push key: GET /api/push/public-key answers 404, as on a server that serves only
  // the desktop client.
  'no-push-key',
] as const;

export type ContractBreak = (typeof CONTRACT_BREAKS)[number];

export function isContractBreak(value: string): value is ContractBreak {
  return (CONTRACT_BREAKS as readonly string[]).includes(value);
}

class AdmitEveryOrigin extends OriginPolicy {
  override isAccepted(): boolean {
    return true;
  }
}

// The admitted origins besides the server's own, after the breaks.
export function extraOriginsWith(breaks: readonly ContractBreak[], extra: readonly string[]): readonly string[] {
  return breaks.includes('refuse-shell-origin') ? extra.filter((o) => o !== SHELL_ORIGIN) : extra;
}

export function originPolicyWith(
  breaks: readonly ContractBreak[],
  ...args: ConstructorParameters<typeof OriginPolicy>
): OriginPolicy {
  return breaks.includes('admit-foreign-origin') ? new AdmitEveryOrigin(...args) : new OriginPolicy(...args);
}

// Runs after every other hook has written its headers, so it sees the answer as sent.
export function registerContractBreaks(app: FastifyInstance, breaks: readonly ContractBreak[]): void {
  if (breaks.includes('cookie-without-samesite-none')) {
    app.addHook('onSend', async (_request, reply, payload) => {
      const cookies = reply.getHeader('set-cookie');
      if (cookies === undefined) return payload;
      const list = Array.isArray(cookies) ? cookies.map(String) : [String(cookies)];
      // Fastify adds to Set-Cookie rather than replacing it.
      reply.removeHeader('set-cookie');
      reply.header('set-cookie', list.map((c) => c.replace(/;\s*SameSite=None/i, '; SameSite=Lax')));
      return payload;
    });
  }
  if (breaks.includes('user-verification-preferred')) {
    app.addHook('onSend', async (request, _reply, payload) => {
      if (!request.routeOptions.url?.endsWith('/options') || typeof payload !== 'string') return payload;
      const answer = JSON.parse(payload) as { options?: { userVerification?: string; authenticatorSelection?: { userVerification?: string } } };
      if (answer.options?.authenticatorSelection) answer.options.authenticatorSelection.userVerification = 'preferred';
      else if (answer.options) answer.options.userVerification = 'preferred';
      return JSON.stringify(answer);
    });
  }
  if (breaks.includes('no-push-key')) {
    app.addHook('onRequest', async (request, reply) => {
      if (request.routeOptions.url === '/api/push/public-key') await reply.code(404).send({ code: 'NOT_FOUND', detail: 'Not found.' });
    });
  }
  if (breaks.includes('no-frame-headers')) {
    app.addHook('onSend', async (_request, reply, payload) => {
      reply.removeHeader('content-security-policy');
      reply.removeHeader('x-frame-options');
      return payload;
    });
  }
}
