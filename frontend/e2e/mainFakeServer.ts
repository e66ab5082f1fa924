import type { Browser, BrowserContext, Page, Route } from 'playwright-core';
import { addVirtualAuthenticator } from './support/authenticator';
import { newPage } from './support/browser';
import { clientDist } from './support/build';
import { enrolAndOpen } from './support/gatePage';
import { startStaticServer, type StaticServer } from './support/staticServer';

// A finance server played by the test through request interception: the
// client is served from a plain static server on localhost, and every /api/
// request is answered here. Passkey ceremonies run for real against the
// page's virtual authenticator; only their verification is taken as given.
// Tests change single answers to reach failure paths and edge cases.

export type Json = Record<string, unknown>;

export interface Answer {
  status?: number;
  /** JSON body; ignored when text is given. */
  body?: unknown;
  /** Raw body text, for non-JSON answers. */
  text?: string;
}

/** 'hang' never answers: the request stays in flight until the page goes. */
export type Reply = Answer | 'hang';
export type Handler = (request: { method: string; path: string; body: Buffer | null }) => Reply | Promise<Reply>;

export interface Books {
  dashboard: Json;
  transactions: Json[];
  categories: Json[];
  pnl: Json;
  tb: Json;
  bs: Json;
}

export interface SeenRequest {
  method: string;
  path: string;
  body: Buffer | null;
}

const b64url = (bytes: Buffer) => bytes.toString('base64url');

export class FakeFinanceServer {
  readonly requests: SeenRequest[] = [];
  private readonly overrides = new Map<string, Handler>();

  constructor(public books: Books) {}

  /** Replaces the answer to "METHOD /path" until cleared. */
  on(route: string, handler: Handler | Reply): this {
    this.overrides.set(route, typeof handler === 'function' ? handler : () => handler);
    return this;
  }

  off(route: string): this {
    this.overrides.delete(route);
    return this;
  }

  /** Requests seen since a position in the log, as "METHOD /path". */
  since(mark: number): string[] {
    return this.requests.slice(mark).map((r) => `${r.method} ${r.path}`);
  }

  mark(): number {
    return this.requests.length;
  }

  private defaultReply(method: string, path: string): Reply {
    const challenge = () => b64url(Buffer.from(crypto.getRandomValues(new Uint8Array(32))));
    switch (`${method} ${path}`) {
      case 'GET /api/health':
        return { body: { status: 'ok' } };
      case 'GET /api/auth/status':
        return { body: { passkeyConfigured: this.requests.some((r) => r.path === '/api/auth/register/verify') } };
      case 'POST /api/auth/register/options':
        return {
          body: {
            ceremonyId: 'reg-1',
            options: {
              challenge: challenge(),
              rp: { name: 'Tavro Finance', id: 'localhost' },
              user: { id: b64url(Buffer.from('finance-user')), name: 'finance', displayName: 'Finance' },
              pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
              authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
              timeout: 60000,
              attestation: 'none',
            },
          },
        };
      case 'POST /api/auth/authenticate/options':
        return {
          body: {
            ceremonyId: 'auth-1',
            options: { challenge: challenge(), rpId: 'localhost', allowCredentials: [], userVerification: 'required', timeout: 60000 },
          },
        };
      case 'POST /api/auth/register/verify':
      case 'POST /api/auth/authenticate/verify':
        return { body: { verified: true } };
      case 'POST /api/auth/lock':
        return { body: { locked: true } };
      case 'GET /api/finance/dashboard':
        return { body: this.books.dashboard };
      case 'GET /api/finance/transactions/review':
        return { body: { transactions: this.books.transactions } };
      case 'GET /api/finance/categories':
        return { body: { categories: this.books.categories } };
      case 'GET /api/finance/reports/profit-and-loss':
        return { body: this.books.pnl };
      case 'GET /api/finance/reports/trial-balance':
        return { body: this.books.tb };
      case 'GET /api/finance/reports/balance-sheet':
        return { body: this.books.bs };
      default: {
        const classify = /^\/api\/finance\/transactions\/([^/]+)\/classify$/.exec(path);
        if (method === 'POST' && classify) {
          this.books.transactions = this.books.transactions.filter((t) => String(t.id) !== classify[1]);
          return { body: { ok: true } };
        }
        if (method === 'POST' && path.startsWith('/api/finance/documents/bank-transaction/')) {
          return { status: 201, body: { stored: true } };
        }
        return { status: 404, body: { detail: `Not found: ${method} ${path}` } };
      }
    }
  }

  async handle(route: Route): Promise<void> {
    const request = route.request();
    const method = request.method();
    const path = new URL(request.url()).pathname;
    const seen = { method, path, body: request.postDataBuffer() };
    this.requests.push(seen);
    const override = this.overrides.get(`${method} ${path}`);
    const reply = override ? await override(seen) : this.defaultReply(method, path);
    if (reply === 'hang') return;
    const text = reply.text ?? (reply.body === undefined ? '' : JSON.stringify(reply.body));
    await route.fulfill({ status: reply.status ?? 200, contentType: reply.text === undefined ? 'application/json' : 'text/html', body: text });
  }
}

export interface FakeClient {
  context: BrowserContext;
  page: Page;
  fake: FakeFinanceServer;
  close(): Promise<void>;
}

let files: Promise<StaticServer> | undefined;

/** One static server for the built client per test file. */
export function clientFiles(): Promise<StaticServer> {
  files ??= startStaticServer(clientDist());
  return files;
}

export async function stopClientFiles(): Promise<void> {
  if (files) await (await files).stop();
  files = undefined;
}

/**
 * Serves the client, answers its requests from the given books and enrols
 * this browser. With open false the page is left at the setup screen.
 */
export async function openFakeClient(
  browser: Browser,
  books: Books,
  { width = 1280, height = 900, open = true, prepare }: { width?: number; height?: number; open?: boolean; prepare?: (fake: FakeFinanceServer) => void } = {},
): Promise<FakeClient> {
  const server = await clientFiles();
  const fake = new FakeFinanceServer(books);
  prepare?.(fake);
  const { context, page } = await newPage(browser, { viewport: { width, height }, baseURL: server.origin });
  await addVirtualAuthenticator(page);
  await page.route('**/api/**', (route) => fake.handle(route));
  await page.goto('/');
  if (open) await enrolAndOpen(page, { pairingCode: 'test-pairing' });
  return { context, page, fake, close: () => context.close() };
}

/** Small, readable books for views and layouts. */
export function sampleBooks(): Books {
  return {
    dashboard: {
      bank: { current_balance_minor: 1234567, last_synced_at: '2025-05-06T07:08:09Z' },
      review: { needs_review: 3, missing_documents: 2 },
      pnl: { income_total_minor: 4820000, profit_minor: 2375050 },
      vat: {
        status: 'watch',
        rolling_12m_taxable_turnover_minor: 4820000,
        threshold_minor: 9000000,
        threshold_percent: 53.6,
        remaining_minor: 4180000,
        next_30d_expected_taxable_turnover_minor: 650000,
      },
      storage: { database_bytes: 5242880, wal_bytes: 1048576, documents_bytes: 15728640, backups_bytes: 10485760 },
      company: { legal_name: 'TAVRO GROUP LTD', company_number: '15827064', sic_code: '62012', first_accounts_end: '2027-08-31' },
      company_governance: {
        officers: [{ id: 1, role: 'director', legal_name: 'Alex Example' }],
        persons_with_significant_control: [{ id: 1, legal_name: 'Alex Example' }],
      },
      scheduled_governance_changes: [{ change_key: 'sec-2026', status: 'scheduled', effective_on: '2026-01-01' }],
      compliance_deadlines: [
        { deadline_type: 'confirmation_statement', due_date: '2026-06-14' },
        { deadline_type: 'annual_accounts', due_date: '2027-05-31' },
        { deadline_type: 'corporation_tax_payment', due_date: '2027-06-01' },
      ],
    },
    transactions: [
      { id: 11, counterparty: 'GitHub', reference: 'Copilot subscription', transaction_time: '2025-05-01T09:00:00Z', direction: 'outgoing', amount_minor: 1900, currency: 'GBP', suggestion: { label: 'Software', category_id: 2 } },
      { id: 12, counterparty: 'Client One Ltd', reference: 'INV-1001', transaction_time: '2025-05-02T12:30:00Z', direction: 'incoming', amount_minor: 480000, currency: 'GBP', suggestion: null },
      { id: 13, counterparty: null, reference: null, transaction_time: '2025-05-03T18:45:00Z', direction: 'outgoing', amount_minor: 250, suggestion: null },
    ],
    categories: [
      { id: 1, label: 'Sales', direction: 'incoming' },
      { id: 2, label: 'Software', direction: 'outgoing' },
      { id: 3, label: 'Travel', direction: 'outgoing' },
      { id: 4, label: 'Bank charges', direction: 'both' },
      { id: 5, label: 'Director loan', direction: 'both' },
      { id: 6, label: 'Interest', direction: 'incoming' },
    ],
    pnl: { income_total_minor: 4820000, expense_total_minor: 2444950, profit_minor: 2375050 },
    tb: {
      rows: [
        { code: '1200', name: 'Bank current account', balance_minor: 1234567 },
        { code: '4000', name: 'Sales', balance_minor: -4820000 },
        { code: '7500', name: 'Software', balance_minor: 2444950 },
      ],
    },
    bs: { asset_total_minor: 1234567, liability_total_minor: 150000, equity_total_minor: 1084567, current_profit_minor: 2375050 },
  };
}
