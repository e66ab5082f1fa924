// Whether the person stayed with the window while a gate attempt finished.
//
// An unlock or an enrolment ends with the server's check, after the passkey
// prompt has answered. A person who leaves the window in that moment must not
// have the books open behind them, and since the window no longer has the
// focus, no lock would follow. So every lock trigger is counted, in any gate
// state, and an attempt opens only when none acted since its prompt answered
// and the page is still visible and focused. The prompt itself takes the
// focus (the shell's PIN dialog, a browser's passkey sheet), so counting
// starts only once it has answered.

let departures = 0;

/** Called by every acting lock trigger, whatever the gate state. */
export function noteDeparture(): void {
  departures += 1;
}

/** A mark to compare with later: taken when the passkey prompt has answered. */
export function attendanceMark(): number {
  return departures;
}

/** True when no lock trigger acted since the mark and the page is visible and has the focus. */
export function attendedSince(mark: number, doc: Document = document): boolean {
  return departures === mark && doc.visibilityState === 'visible' && doc.hasFocus();
}
