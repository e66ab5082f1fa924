// Inside the desktop shell a file input opens the shell's own chooser, a
// modal dialog of the client's window. The window's page then loses the
// focus, yet the person has not left: the books stay open behind the
// chooser for a bounded time. Only the shell's own script world, which the
// page's scripts cannot reach and which speaks only to the app's own
// document, sends these notices; a browser never does, so there every blur
// locks as before and a file chosen across the lock is held for the unlock.

export const SHELL_CHOOSER_EVENT = 'tavro-shell:file-chooser';

/** The longest the client stays open behind the chooser, whatever a notice says. */
export const LONGEST_CHOOSER_HOLD_MS = 120_000;

type ChooserState = 'open' | 'closed' | 'left';

interface ChooserNotice {
  state: ChooserState;
  ms: number;
}

/** The notice carried by the event, or null for anything that is not one. */
export function readChooserNotice(detail: unknown): ChooserNotice | null {
  if (typeof detail !== 'string') return null;
  let notice: unknown;
  try {
    notice = JSON.parse(detail);
  } catch {
    return null;
  }
  if (typeof notice !== 'object' || notice === null) return null;
  const { state, ms } = notice as Record<string, unknown>;
  if (state !== 'open' && state !== 'closed' && state !== 'left') return null;
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return null;
  return { state, ms: Math.min(ms, LONGEST_CHOOSER_HOLD_MS) };
}

export interface ShellChooserWatch {
  /** Whether the window's blur is the shell's chooser, still within its time. */
  holds(): boolean;
  stop(): void;
}

/**
 * Follows the shell's notices. `onLeft` runs when the hold ends without the
 * person coming back: they left the window and its chooser, or the time ran out
 * while the page still had no focus. Any script of the page could send a notice
 * too, so none can extend the hold: its one deadline is set by the first
 * "open", and the hold ends only when the window has the focus back (or at
 * that deadline, or on "left").
 */
export function watchShellChooser(onLeft: () => void, doc: Document = document): ShellChooserWatch {
  const win = doc.defaultView ?? window;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const endHold = (): boolean => {
    if (timer === undefined) return false;
    clearTimeout(timer);
    timer = undefined;
    return true;
  };
  const onNotice = (event: Event): void => {
    const notice = readChooserNotice((event as CustomEvent<unknown>).detail);
    if (!notice) return;
    if (notice.state === 'open') {
      if (timer !== undefined) return;
      timer = setTimeout(() => {
        timer = undefined;
        if (!doc.hasFocus()) onLeft();
      }, notice.ms);
    } else if (notice.state === 'left') {
      if (endHold()) onLeft();
    } else if (doc.hasFocus()) {
      endHold();
    }
  };
  const onFocus = (): void => void endHold();
  doc.addEventListener(SHELL_CHOOSER_EVENT, onNotice);
  win.addEventListener('focus', onFocus);
  return {
    holds: () => timer !== undefined,
    stop: () => {
      endHold();
      doc.removeEventListener(SHELL_CHOOSER_EVENT, onNotice);
      win.removeEventListener('focus', onFocus);
    },
  };
}
