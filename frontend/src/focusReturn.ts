// Keeps the keyboard focus on something that can be pressed.
//
// The focus falls to the document body when the focused element is disabled
// (a button while its work runs) or taken away (the card of a transaction
// just classified), and a window that comes back after a dialog or another
// program may bring no focused element with it. A keyboard-only person is
// then left with nothing for Enter and, in some engines, nowhere for Tab to
// start from. So the element that last had the focus is remembered, and when
// the focus is found on the body it goes back there, or to the control that
// took its place, or to the screen's first control.

const CONTROLS = 'button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), summary, a[href], [tabindex]:not([tabindex="-1"])';
/** Items of a list whose entries can go away one by one (the review cards). */
const LIST_ITEM = 'article.transaction';

interface Remembered {
  element: Element;
  /** The element's list item and its position, to find the item that took its place. */
  item: { list: Element; index: number } | null;
}

let remembered: Remembered | null = null;

function remember(element: Element): void {
  const item = element.closest(LIST_ITEM);
  const list = item?.parentElement;
  remembered = {
    element,
    item: item && list ? { list, index: [...list.children].indexOf(item) } : null,
  };
}

const focusable = (element: Element | null | undefined): element is HTMLElement =>
  element instanceof HTMLElement && element.isConnected && element.matches(CONTROLS) && !element.closest('[hidden], [inert]');

/** The controls that Tab visits, in document order. */
export function tabStops(within: ParentNode): HTMLElement[] {
  return [...within.querySelectorAll(CONTROLS)].filter(
    (element): element is HTMLElement => focusable(element) && (element as HTMLElement).tabIndex >= 0 && rendered(element),
  );
}

// A control inside a closed details block, or otherwise not drawn, is no stop.
const rendered = (element: Element): boolean =>
  typeof element.checkVisibility === 'function' ? element.checkVisibility() : true;

function firstControl(within: Element | null | undefined): HTMLElement | null {
  if (!within) return null;
  return [...within.querySelectorAll(CONTROLS)].find(focusable) ?? null;
}

/** The control to give the focus to now, or null while the remembered one is only disabled for a moment. */
function target(doc: Document): HTMLElement | null {
  const last = remembered?.element;
  if (focusable(last)) return last;
  if (last?.isConnected) {
    // Disabled while its work runs: it takes the focus back when enabled again.
    return null;
  }
  const item = remembered?.item;
  if (item?.list.isConnected) {
    const items = [...item.list.children];
    const next = items[Math.min(item.index, items.length - 1)];
    const control = firstControl(next);
    if (control) return control;
  }
  return firstControl(doc.querySelector('main')) ?? firstControl(doc.body);
}

function focusIsLost(doc: Document): boolean {
  const active = doc.activeElement;
  return active === null || active === doc.body || active === doc.documentElement;
}

/**
 * Puts the focus back when the window has it but no element does. Without a
 * remembered element (nothing focused yet, or the pointer chose the body) it
 * goes to the first control only when asked to, as the window comes back.
 */
export function returnFocus(doc: Document = document, orFirstControl = false): void {
  if (!doc.hasFocus() || !focusIsLost(doc)) return;
  if (!remembered && !orFirstControl) return;
  target(doc)?.focus();
}

/**
 * Watches the page for the focus falling to the body: after every change of
 * the document (a control disabled or enabled, a card gone) and whenever the
 * window gets the focus back. A press of the pointer is the person's own
 * choice of where the focus goes, so it forgets the remembered element.
 * Returns the removal.
 */
export function keepFocusReturning(win: Window = window, doc: Document = document): () => void {
  const onFocusIn = (event: FocusEvent): void => {
    if (event.target instanceof Element && event.target !== doc.body) remember(event.target);
  };
  const onPointerDown = (): void => {
    remembered = null;
  };
  const onWindowFocus = (): void => returnFocus(doc, true);
  const observer = new MutationObserver(() => returnFocus(doc));
  doc.addEventListener('focusin', onFocusIn, true);
  doc.addEventListener('pointerdown', onPointerDown, true);
  win.addEventListener('focus', onWindowFocus);
  observer.observe(doc.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
  return () => {
    doc.removeEventListener('focusin', onFocusIn, true);
    doc.removeEventListener('pointerdown', onPointerDown, true);
    win.removeEventListener('focus', onWindowFocus);
    observer.disconnect();
    remembered = null;
  };
}
