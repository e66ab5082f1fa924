// Whether the person stayed with the window while a gate attempt finished.
//
// An unlock or an enrolment ends with the server's check, after the passkey
// prompt has answered. A person who leaves the window in that moment must not
// have the books open behind them, and since the window no longer has the
// focus, no lock would follow. So every lock trigger is counted, in any gate
// state, and an attempt opens only when none acted since its prompt answered
// and the page is still visible and focused. The prompt itself takes the
// focus (the shell's PIN dialog, a browser's passkey sheet), so counting
// starts only once it has answered; and since the window manager gives the
// focus back only once the prompt has closed, which on a busy machine can
// come after the server's answer, the focus gets a moment to return.

let departures = 0;

/** Called by every acting lock trigger, whatever the gate state. */
export function noteDeparture(): void {
  departures += 1;
}

/** A mark to compare with later: taken when the passkey prompt has answered. */
export function attendanceMark(): number {
  return departures;
}

/** How long the focus may take to come back to the window from the prompt that had it. */
export const FOCUS_RETURN_MS = 2000;

/**
 * True when no lock trigger acted since the mark and the page is visible and
 * has the focus. When only the focus is missing it waits up to
 * FOCUS_RETURN_MS for the window to get it back, and answers false as soon
 * as a lock trigger acts meanwhile.
 */
export function attendedAfter(mark: number, win: Window = window, doc: Document = document): Promise<boolean> {
  const stayed = (): boolean => departures === mark && doc.visibilityState === 'visible';
  if (!stayed()) return Promise.resolve(false);
  if (doc.hasFocus()) return Promise.resolve(true);
  return new Promise((resolve) => {
    const windowEvents = ['focus', 'blur', 'pagehide'];
    const finish = (answer: boolean): void => {
      clearTimeout(timer);
      for (const name of windowEvents) win.removeEventListener(name, recheck, true);
      doc.removeEventListener('visibilitychange', recheck, true);
      resolve(answer);
    };
    // After the other listeners of the same event, so that a lock trigger has counted.
    const recheck = (): void =>
      queueMicrotask(() => {
        if (!stayed()) finish(false);
        else if (doc.hasFocus()) finish(true);
      });
    const timer = setTimeout(() => finish(stayed() && doc.hasFocus()), FOCUS_RETURN_MS);
    for (const name of windowEvents) win.addEventListener(name, recheck, true);
    doc.addEventListener('visibilitychange', recheck, true);
  });
}
