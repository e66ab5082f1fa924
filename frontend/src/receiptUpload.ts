import type { ClientStore, HeldReceipt } from './clientState';
import { financeApi } from './serverAccess';
import { errorMessage, errorTextForm } from './viewSupport';

// Sending a receipt for a transaction, and keeping one that was chosen across
// a lock.
//
// A browser's file chooser takes the focus from the window, so the gate locks
// while the person chooses and the card is gone when the chooser answers. The
// desktop shell's own chooser keeps the client open, but only for a bounded
// time and only while the person stays with the window (shellFileChooser.ts),
// so there too a choice can come after a lock. Such a file is held with the
// transaction it was chosen for, the locked screen says so, and the refresh
// after the next unlock settles it: one upload when the transaction still
// needs review, none (and a notice saying why) when it was settled elsewhere
// meanwhile.

type Refresh = () => Promise<void>;

// The input whose chooser is open. Locking takes its card down while the
// chooser is still open. A detached input was seen to lose the chosen file
// now and then in the desktop engine, so the card hands its input over to a
// hidden holder in the document instead (parkChosenInput) and the input stays
// connected, and referenced, until the chooser answers. Only one chooser is
// open at a time, so one slot is enough; a cancelled chooser's input stays
// until the next chooser opens, which costs one element.
let inputAwaitingChoice: HTMLInputElement | null = null;
let holder: HTMLElement | null = null;

/** Remembers the input whose chooser is opening; called when it is pressed. */
export function keepUntilChosen(input: HTMLInputElement): void {
  releaseChosenInput();
  inputAwaitingChoice = input;
}

/** Called as a card goes: moves its input into the holder when its chooser is open. */
export function parkChosenInput(input: HTMLInputElement | null): void {
  if (!input || input !== inputAwaitingChoice) return;
  if (!holder) {
    holder = document.createElement('div');
    holder.hidden = true;
    document.body.append(holder);
  }
  holder.append(input);
}

/** Whether the input still belongs to a card on the screen (not parked, not detached). */
export function isShownOnCard(input: HTMLInputElement): boolean {
  return input.isConnected && !holder?.contains(input);
}

/** The chooser answered: a parked input leaves the document. */
export function releaseChosenInput(): void {
  if (inputAwaitingChoice && holder?.contains(inputAwaitingChoice)) inputAwaitingChoice.remove();
  inputAwaitingChoice = null;
}

/** Sends the file as the transaction's evidence; a success says "Attached <name>" and reloads. */
export async function uploadReceipt(
  store: ClientStore,
  refresh: Refresh,
  transactionId: string | number,
  file: File,
): Promise<void> {
  await financeApi.uploadDocument(transactionId, file);
  store.set({ message: `Attached ${file.name}` });
  await refresh().catch(() => undefined);
}

export function holdReceipt(store: ClientStore, receipt: HeldReceipt): void {
  store.set({ heldReceipts: [...store.get().heldReceipts, receipt] });
}

/**
 * The locked screen's line for a held receipt. It names only the file the
 * person has just chosen: the transaction's counterparty and amount are books
 * data, which the locked screen never shows.
 */
export function heldReceiptText(receipt: HeldReceipt): string {
  return `${receipt.file.name} will be attached once you unlock.`;
}

/** Takes every held receipt out of the store at once, so each is settled exactly once. */
function takeHeldReceipts(store: ClientStore): HeldReceipt[] {
  const held = store.get().heldReceipts;
  if (held.length > 0) store.set({ heldReceipts: [] });
  return held;
}

/** Puts receipts back at the front of the held ones, for the refresh after the next unlock. */
function keepHeld(store: ClientStore, receipts: HeldReceipt[]): void {
  store.set({ heldReceipts: [...receipts, ...store.get().heldReceipts] });
}

const isOpen = (store: ClientStore): boolean => store.get().gateState === 'open';

/**
 * Settles the held receipts against the review list that a refresh has just
 * brought. A transaction that left the list was settled elsewhere: nothing is
 * sent for it. A held receipt was promised on the locked screen, so a failed
 * upload is reported, unlike a failed upload from a card. Receipts are settled
 * only while the client is open: one that a lock overtakes (before its turn,
 * or while it is sent and so refused) stays held for the next unlock.
 */
export async function settleHeldReceipts(store: ClientStore, refresh: Refresh): Promise<void> {
  const held = takeHeldReceipts(store);
  while (held.length > 0) {
    if (!isOpen(store)) return keepHeld(store, held);
    const receipt = held.shift()!;
    const { file, transactionId, transactionLabel } = receipt;
    const listed = store.get().reviewItems.some((transaction) => String(transaction.id) === String(transactionId));
    if (!listed) {
      store.set({
        message: `${file.name} was not attached: ${transactionLabel} was settled elsewhere and no longer needs review.`,
        messageNamesBooks: true,
      });
      continue;
    }
    try {
      await uploadReceipt(store, refresh, transactionId, file);
    } catch (failure) {
      if (!isOpen(store)) return keepHeld(store, [receipt, ...held]);
      store.set({ message: `${file.name} was not attached: ${errorMessage(failure)}` });
    }
  }
}

/**
 * The refresh that should have settled the held receipts failed, so whether
 * their transactions still need review is unknown: nothing is sent, and the
 * notice says so after the refresh's own error. A refresh that a lock cut
 * short failed for the lock's sake: the receipts stay held and nothing is said.
 */
function dropHeldReceipts(store: ClientStore, refreshFailure: unknown): void {
  if (!isOpen(store)) return;
  const held = takeHeldReceipts(store);
  const text = errorTextForm(refreshFailure);
  if (held.length === 0) {
    store.set({ message: text });
    return;
  }
  const names = held.map((receipt) => receipt.file.name).join(', ');
  const verb = held.length === 1 ? 'was' : 'were';
  store.set({ message: `${text}. ${names} ${verb} not attached: the review list could not be loaded. Choose the file again.` });
}

/**
 * Refreshes, then settles whatever receipts are held. This is the refresh of
 * every entry into the open screen (a failure shows the error's text form), and
 * also runs when a receipt arrives for a card that is no longer shown.
 */
export function refreshAndSettle(store: ClientStore, refresh: Refresh): Promise<void> {
  return refresh().then(
    () => settleHeldReceipts(store, refresh),
    (failure: unknown) => dropHeldReceipts(store, failure),
  );
}
