import fs from 'node:fs';
import type { FastifyInstance } from 'fastify';
import { AppError } from '../errors.js';
import { sessionIsOpen } from '../domain/access.js';
import { classifyTransaction, findTransaction, listCategories, listReview } from '../domain/books.js';
import { dashboard } from '../domain/dashboard.js';
import { storeDocument } from '../domain/documents.js';
import { receiveUpload } from './upload.js';
import { balanceSheet, profitAndLoss, trialBalance } from '../domain/ledger.js';
import { syncBank } from '../domain/sync.js';
import type { ServerContext } from './context.js';
import { sessionToken } from './sessionCookie.js';

// Ids in paths are plain decimal integers; anything else names no transaction.
function transactionId(raw: string): number {
  if (!/^[1-9][0-9]{0,15}$/.test(raw)) throw new AppError('UNKNOWN_TRANSACTION');
  return Number(raw);
}

const classifySchema = {
  body: {
    type: 'object',
    required: ['category_id'],
    properties: {
      category_id: { type: 'integer' },
      remember_counterparty: { type: 'boolean' },
    },
  },
} as const;

export function registerFinanceRoutes(app: FastifyInstance, ctx: ServerContext): void {
  void app.register(async (finance) => {
    // Runs before the body is read, so a locked client cannot even upload.
    finance.addHook('onRequest', async (request) => {
      if (!sessionIsOpen(ctx.db, sessionToken(request), ctx.now())) throw new AppError('LOCKED');
    });

    finance.get('/dashboard', async () =>
      dashboard({ db: ctx.db, paths: ctx.paths, now: ctx.now(), vatThresholdMinor: ctx.vatThresholdMinor }),
    );

    finance.get('/categories', async () => ({
      categories: listCategories(ctx.db).map(({ id, label, direction }) => ({ id, label, direction })),
    }));

    finance.get('/transactions/review', async () => ({ transactions: listReview(ctx.db) }));

    finance.post<{ Params: { id: string }; Body: { category_id: number; remember_counterparty?: boolean } }>(
      '/transactions/:id/classify',
      { schema: classifySchema },
      async (request) => {
        const tx = classifyTransaction(
          ctx.db,
          {
            transactionId: transactionId(request.params.id),
            categoryId: request.body.category_id,
            rememberCounterparty: request.body.remember_counterparty === true,
          },
          ctx.now(),
        );
        return { id: tx.id, category_id: tx.category_id, remembered: request.body.remember_counterparty === true };
      },
    );

    finance.post('/starling/sync', async () => syncBank(ctx.db, ctx.now()));

    finance.get('/reports/profit-and-loss', async () => profitAndLoss(ctx.db));
    finance.get('/reports/trial-balance', async () => trialBalance(ctx.db));
    finance.get('/reports/balance-sheet', async () => balanceSheet(ctx.db));

    finance.post<{ Params: { id: string } }>('/documents/bank-transaction/:id', async (request, reply) => {
      const id = transactionId(request.params.id);
      if (!findTransaction(ctx.db, id)) throw new AppError('UNKNOWN_TRANSACTION');
      if (!String(request.headers['content-type'] ?? '').toLowerCase().startsWith('multipart/form-data')) {
        throw new AppError('UPLOAD_NOT_MULTIPART');
      }
      fs.mkdirSync(ctx.paths.documents, { recursive: true });
      const received = await receiveUpload(request.raw, ctx.paths.documents, ctx.maxUploadBytes);
      const doc = storeDocument(ctx.db, ctx.paths, id, received, ctx.now());
      return reply.code(201).send({ document: doc });
    });
  }, { prefix: '/api/finance' });
}
