import type { JsonObject } from './clientState';
import { FINANCE_ORIGIN } from './financeOrigin';

// Every request to the finance server goes through this module. Inside the
// desktop shell the page origin is app://localhost, so requests go to the
// configured finance server origin; in a browser the server served the page
// and requests stay on the page's own origin. Nothing here keeps state,
// retries or times out.

export type { JsonObject };

export function isNativeShell(): boolean {
  return typeof window !== 'undefined' && window !== null && '__NATIVE_SHELL__' in window;
}

export function serverBase(): string {
  if (!isNativeShell()) return '';
  return FINANCE_ORIGIN.endsWith('/') ? FINANCE_ORIGIN.slice(0, -1) : FINANCE_ORIGIN;
}

export function apiUrl(path: string): string {
  return serverBase() + path;
}

/** Resolves with the response whatever its status; rejects only when no response arrives. */
export function rawFetch(path: string, init?: RequestInit): Promise<Response> {
  const url = apiUrl(path);
  return init === undefined ? fetch(url) : fetch(url, init);
}

async function readJsonBody(response: Response): Promise<JsonObject> {
  try {
    const parsed: unknown = JSON.parse(await response.text());
    return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)
      ? (parsed as JsonObject)
      : {};
  } catch {
    // Empty bodies, HTML error pages and cut-off text all count as no JSON.
    return {};
  }
}

function oneLine(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}

function describeDetailItem(item: unknown): string {
  if (typeof item === 'string') return oneLine(item);
  if (typeof item === 'number' || typeof item === 'boolean') return String(item);
  if (typeof item === 'object' && item !== null) {
    const record = item as Record<string, unknown>;
    // Validation errors usually come as { loc: [...], msg: "..." }.
    const text = typeof record.msg === 'string' ? record.msg
      : typeof record.message === 'string' ? record.message
        : undefined;
    if (text !== undefined) {
      const where = Array.isArray(record.loc) ? record.loc.map(String).join('.') : '';
      return oneLine(where ? `${where}: ${text}` : text);
    }
    return oneLine(JSON.stringify(item));
  }
  return '';
}

/**
 * The user's one line for a refusal's `detail`. Text is shown exactly as the
 * server wrote it; anything else (a list of validation errors, an object)
 * is flattened to one readable line. Empty means "use the fallback".
 */
export function detailText(detail: unknown): string {
  if (typeof detail === 'string') return detail;
  if (Array.isArray(detail)) {
    return detail.map(describeDetailItem).filter((part) => part !== '').join('; ');
  }
  if (detail === null || detail === undefined) return '';
  return describeDetailItem(detail);
}

function isSuccess(status: number): boolean {
  return status >= 200 && status <= 299;
}

export async function requestJson(path: string, init: RequestInit = {}): Promise<JsonObject> {
  const response = await rawFetch(path, { credentials: 'include', cache: 'no-store', ...init });
  const body = await readJsonBody(response);
  if (!isSuccess(response.status)) {
    throw new Error(detailText(body.detail) || `Request failed (${response.status})`);
  }
  return body;
}

export async function passkeyJson(response: Response): Promise<JsonObject> {
  const body = await readJsonBody(response);
  if (!isSuccess(response.status)) {
    throw new Error(detailText(body.detail) || 'Passkey request failed.');
  }
  return body;
}

function postJson(path: string, body: unknown): Promise<JsonObject> {
  return requestJson(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

export type TransactionId = string | number;
export type CategoryId = string | number;

// Transaction ids go into paths as the server gave them.
export const financeApi = {
  dashboard: (): Promise<JsonObject> => requestJson('/api/finance/dashboard'),
  categories: (): Promise<JsonObject> => requestJson('/api/finance/categories'),
  review: (): Promise<JsonObject> => requestJson('/api/finance/transactions/review'),
  classify: (
    transactionId: TransactionId,
    categoryId: CategoryId,
    rememberCounterparty: boolean,
  ): Promise<JsonObject> =>
    postJson(`/api/finance/transactions/${transactionId}/classify`, {
      category_id: categoryId,
      remember_counterparty: rememberCounterparty,
    }),
  syncStarling: (): Promise<JsonObject> =>
    requestJson('/api/finance/starling/sync', { method: 'POST' }),
  pnl: (): Promise<JsonObject> => requestJson('/api/finance/reports/profit-and-loss'),
  trialBalance: (): Promise<JsonObject> => requestJson('/api/finance/reports/trial-balance'),
  balanceSheet: (): Promise<JsonObject> => requestJson('/api/finance/reports/balance-sheet'),
  uploadDocument: (transactionId: TransactionId, file: Blob): Promise<JsonObject> => {
    // No Content-Type header: the platform writes the multipart boundary.
    const form = new FormData();
    form.append('file', file);
    return requestJson(`/api/finance/documents/bank-transaction/${transactionId}`, {
      method: 'POST',
      body: form,
    });
  },
};

export type FinanceApi = typeof financeApi;
