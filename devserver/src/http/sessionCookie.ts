import type { FastifyReply, FastifyRequest } from 'fastify';

export const SESSION_COOKIE = 'tavro_finance_session';

// Over HTTPS the cookie is SameSite=None and Secure, so the shell's app://localhost page
// can send it with credentialed cross-origin requests.
//
// Over plain HTTP (the demo and the tests on http://localhost) a SameSite=None cookie
// without Secure is rejected by Chromium, so the cookie is SameSite=Lax instead. Both
// places that use it count as same-site: a browser page is served by this server itself,
// and WebKitGTK (libsoup) decides same-site by host name, so app://localhost and
// http://localhost:<port> share the site "localhost".
export function setSessionCookie(reply: FastifyReply, token: string, secure: boolean): void {
  reply.setCookie(SESSION_COOKIE, token, {
    path: '/',
    httpOnly: true,
    secure,
    sameSite: secure ? 'none' : 'lax',
  });
}

export function clearSessionCookie(reply: FastifyReply, secure: boolean): void {
  reply.clearCookie(SESSION_COOKIE, { path: '/', httpOnly: true, secure, sameSite: secure ? 'none' : 'lax' });
}

export function sessionToken(request: FastifyRequest): string | undefined {
  const value = request.cookies[SESSION_COOKIE];
  return value === undefined || value === '' ? undefined : value;
}
