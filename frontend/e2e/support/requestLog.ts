// The stand-in server prints one line per request with method, path and
// status; these helpers read them back.

export interface LoggedRequest {
  method: string;
  /** The path as logged, query included. */
  path: string;
  /** The path without its query. */
  pathname: string;
  status: number;
  line: string;
}

const REQUEST_LINE = /\b(GET|POST|PUT|PATCH|DELETE|HEAD|OPTIONS)\s+(\/\S*)\s+(?:\D*?)(\d{3})\b/;

export function parseRequestLine(line: string): LoggedRequest | undefined {
  const match = REQUEST_LINE.exec(line);
  if (!match) return undefined;
  const [, method, path, status] = match;
  return { method, path, pathname: path.split('?')[0], status: Number(status), line };
}

export const isFinanceRequest = (request: LoggedRequest): boolean =>
  request.pathname.startsWith('/api/finance/') || request.pathname === '/api/finance';

export const isLockRequest = (request: LoggedRequest): boolean =>
  request.method === 'POST' && request.pathname === '/api/auth/lock';

const VERIFY_PATHS = new Set(['/api/auth/register/verify', '/api/auth/authenticate/verify']);

export const isVerifiedUnlock = (request: LoggedRequest): boolean =>
  request.method === 'POST' && VERIFY_PATHS.has(request.pathname) && request.status >= 200 && request.status <= 299;

/**
 * Walks the log in order and returns every finance request that arrived while
 * the client had no verified enrolment or unlock (at start, or after a lock).
 * Callers let the page go quiet before locking, so no request is in flight
 * across a lock.
 */
export function financeRequestsWhileLocked(requests: readonly LoggedRequest[]): LoggedRequest[] {
  let unlocked = false;
  const offending: LoggedRequest[] = [];
  for (const request of requests) {
    if (isVerifiedUnlock(request)) unlocked = true;
    else if (isLockRequest(request)) unlocked = false;
    else if (isFinanceRequest(request) && !unlocked) offending.push(request);
  }
  return offending;
}
