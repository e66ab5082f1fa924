import { Component } from 'preact';
import { useEffect, useId, useRef } from 'preact/hooks';
import type { ClientState, ClientStore, JsonObject } from './clientState';
import { financeApi } from './serverAccess';
import {
  holdReceipt,
  isShownOnCard,
  keepUntilChosen,
  parkChosenInput,
  refreshAndSettle,
  releaseChosenInput,
  uploadReceipt,
} from './receiptUpload';
import { formatMoney } from './money';
import { localDateTime, objectOf, sameJson, textOr } from './viewSupport';

type Refresh = () => Promise<void>;
type Identifier = string | number;

function idOf(value: unknown): Identifier {
  return typeof value === 'number' ? value : String(value);
}

/** Categories that fit a transaction's direction, in the server's order. */
export function categoriesFor(direction: unknown, categories: JsonObject[]): JsonObject[] {
  return categories.filter((category) => category.direction === direction || category.direction === 'both');
}

/**
 * Signed amount in the transaction's own currency. A malformed currency code
 * is written out after the plain figure rather than breaking the whole list.
 */
export function signedAmount(transaction: JsonObject): string {
  const sign = transaction.direction === 'incoming' ? '+' : '-';
  const currency = transaction.currency;
  if (currency === undefined || currency === null || currency === '') {
    return sign + formatMoney(transaction.amount_minor);
  }
  try {
    return sign + formatMoney(transaction.amount_minor, String(currency));
  } catch {
    const minor = typeof transaction.amount_minor === 'number' ? transaction.amount_minor : 0;
    return `${sign}${(minor / 100).toFixed(2)} ${String(currency)}`;
  }
}

/**
 * Files the transaction under a category, optionally remembering the
 * counterparty, then reloads. Failures show nothing and leave the list as it is.
 */
export async function classifyTransaction(
  refresh: Refresh,
  transaction: JsonObject,
  categoryId: unknown,
  remember = false,
): Promise<void> {
  try {
    await financeApi.classify(idOf(transaction.id), idOf(categoryId), remember);
  } catch {
    return;
  }
  await refresh().catch(() => undefined);
}

/**
 * Sends the chosen file as evidence for the transaction, then reloads. When
 * the chooser answers after its card was taken down (the client locked while
 * the person chose), the file is held for that transaction instead and settled
 * after the next refresh; see receiptUpload.ts.
 */
export async function attachDocument(
  store: ClientStore,
  refresh: Refresh,
  transaction: JsonObject,
  change: Event,
): Promise<void> {
  const input = change.currentTarget as HTMLInputElement | null;
  const onCard = input !== null && isShownOnCard(input);
  releaseChosenInput();
  const file = input?.files?.[0];
  if (!file) return;
  const transactionId = idOf(transaction.id);
  const hold = (): void => {
    const transactionLabel = `${textOr(transaction.counterparty, 'Unknown counterparty')} (${signedAmount(transaction)})`;
    holdReceipt(store, { transactionId, transactionLabel, file });
  };
  if (!onCard || store.get().gateState !== 'open') {
    hold();
    // Locked: the refresh after the next unlock settles it. Open again
    // already: that refresh may have run, so settle against a fresh one.
    if (store.get().gateState === 'open') await refreshAndSettle(store, refresh);
    return;
  }
  try {
    await uploadReceipt(store, refresh, transactionId, file);
  } catch {
    // A failed upload from a card shows nothing and leaves the list as it is;
    // one that a lock cut short is held for the next unlock instead.
    if (store.get().gateState !== 'open') hold();
  }
}

interface CardProps {
  store: ClientStore;
  refresh: Refresh;
  transaction: JsonObject;
  categories: JsonObject[];
}

function TransactionCardBody({ store, refresh, transaction, categories }: CardProps) {
  const suggestion = transaction.suggestion ? objectOf(transaction.suggestion) : null;
  const when = localDateTime(transaction.transaction_time);
  const incoming = transaction.direction === 'incoming';
  // Named by its counterparty, so that a screen reader tells whose category buttons these are.
  const nameId = useId();
  // A card taken down by a lock while its chooser is open hands the input over.
  const fileInput = useRef<HTMLInputElement>(null);
  useEffect(() => () => parkChosenInput(fileInput.current), []);
  return (
    <article class="transaction card" aria-labelledby={nameId}>
      <div class="transaction-head">
        <div>
          <strong id={nameId}>{textOr(transaction.counterparty, 'Unknown counterparty')}</strong>
          <small>{`${textOr(transaction.reference, 'No reference')} · ${when}`}</small>
        </div>
        <strong class={incoming ? 'positive' : 'negative'}>{signedAmount(transaction)}</strong>
      </div>
      {suggestion && <p class="suggestion">{`Suggested: ${textOr(suggestion.label, '')}`}</p>}
      <div class="category-grid">
        {categoriesFor(transaction.direction, categories).map((category) => (
          <button
            key={idOf(category.id)}
            type="button"
            class="category-button"
            onClick={() => void classifyTransaction(refresh, transaction, category.id)}
          >
            {textOr(category.label, '')}
          </button>
        ))}
      </div>
      <details>
        <summary>Remember / evidence</summary>
        <div class="details-actions">
          {suggestion && (
            <button
              type="button"
              class="compact"
              onClick={() => void classifyTransaction(refresh, transaction, suggestion.category_id, true)}
            >
              Use suggestion + remember counterparty
            </button>
          )}
          <label class="file-label">
            Attach receipt/document
            <input
              ref={fileInput}
              type="file"
              onClick={(event) => keepUntilChosen(event.currentTarget)}
              onChange={(event) => void attachDocument(store, refresh, transaction, event)}
            />
          </label>
        </div>
      </details>
    </article>
  );
}

/**
 * A refresh brings freshly parsed copies of every transaction; a card whose
 * transaction and categories are unchanged is left alone, so removing one
 * transaction costs little more than removing its card.
 */
class TransactionCard extends Component<CardProps> {
  override shouldComponentUpdate(next: CardProps): boolean {
    const current = this.props;
    return (
      next.store !== current.store ||
      next.refresh !== current.refresh ||
      next.categories !== current.categories ||
      !sameJson(next.transaction, current.transaction)
    );
  }

  override render() {
    return <TransactionCardBody {...this.props} />;
  }
}

/** Keeps the previous list object while the categories' content is unchanged. */
function useStableCategories(categories: JsonObject[]): JsonObject[] {
  const kept = useRef(categories);
  if (kept.current !== categories && !sameJson(kept.current, categories)) kept.current = categories;
  return kept.current;
}

interface ReviewProps {
  store: ClientStore;
  state: ClientState;
  refresh: Refresh;
}

/** Transactions still to be categorised, one card each, keyed by transaction id. */
export function ReviewView({ store, state, refresh }: ReviewProps) {
  const categories = useStableCategories(state.categoryList);
  if (state.reviewItems.length === 0) {
    return (
      <section class="review-list">
        <div class="card">
          <h3>Books up to date</h3>
          <p class="muted">Nothing currently needs categorising.</p>
        </div>
      </section>
    );
  }
  return (
    <section class="review-list">
      {state.reviewItems.map((transaction) => (
        <TransactionCard
          key={idOf(transaction.id)}
          store={store}
          refresh={refresh}
          transaction={transaction}
          categories={categories}
        />
      ))}
    </section>
  );
}
