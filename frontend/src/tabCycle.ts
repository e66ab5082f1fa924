import { tabStops } from './focusReturn';

// In the desktop shell the page is the window's only content: Tab past the
// last control (or Shift+Tab before the first) would hand the focus to the
// window, which has nothing else to give it to. The page then loses the focus,
// which the client reads as the person leaving, and locks. So in the shell the
// focus goes round to the other end of the page instead, as in any native
// window. In a browser the next stop is the browser's own controls, and
// leaving the page for them is left as it is.

/** Keeps Tab and Shift+Tab going round the page's controls; returns the removal. */
export function keepTabInsidePage(doc: Document = document): () => void {
  const onKeyDown = (event: KeyboardEvent): void => {
    if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey || event.defaultPrevented) return;
    const stops = tabStops(doc.body);
    if (stops.length === 0) return;
    const [first, last] = [stops[0], stops[stops.length - 1]];
    const active = doc.activeElement;
    const atEnd = event.shiftKey ? active === first : active === last;
    const nowhere = !active || active === doc.body;
    if (!atEnd && !nowhere) return;
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  };
  doc.addEventListener('keydown', onKeyDown);
  return () => doc.removeEventListener('keydown', onKeyDown);
}
