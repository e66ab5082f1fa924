import { isNativeShell } from './serverAccess';

// When a request to the finance server gets no answer at all, the browser
// engine rejects it with one bare error ("Load failed") whatever the cause.
// Inside the desktop shell the shell can find out which cause it was: it asks
// the server itself and answers with an event.

export const REACH_TEXTS = {
  unreachable: 'The finance server cannot be reached.',
  refused: "The finance server refused this client's origin.",
  certificate: "The finance server's certificate is not trusted.",
} as const;

const REACH_EVENT = 'tavro-finance-reach';
// The question goes to the shell's relay, which only the top-level app page
// has; it takes the question by cancelling the event.
const ASK_EVENT = 'tavro-finance-reach:ask';
// The shell's own request gives up after 15 s; a little longer here.
const ANSWER_WAIT_MS = 20_000;

function askShell(): Promise<string | undefined> {
  return new Promise((resolve) => {
    const onAnswer = (event: Event): void => {
      clearTimeout(timer);
      resolve((event as CustomEvent<unknown>).detail as string);
    };
    const stop = (): void => {
      window.removeEventListener(REACH_EVENT, onAnswer);
      resolve(undefined);
    };
    const timer = setTimeout(stop, ANSWER_WAIT_MS);
    window.addEventListener(REACH_EVENT, onAnswer, { once: true });
    const taken = !document.dispatchEvent(new CustomEvent(ASK_EVENT, { cancelable: true }));
    // Nobody will answer: a shell without the relay.
    if (!taken) {
      clearTimeout(timer);
      stop();
    }
  });
}

/** Which of the reasons above made a request get no answer; undefined when nobody can tell. */
export async function reachFailureText(): Promise<string | undefined> {
  // In a browser the page came from the server itself, and nothing more is known.
  if (!isNativeShell()) return undefined;
  const answer = await askShell();
  if (answer === 'answered') return REACH_TEXTS.refused;
  if (answer === 'certificate') return REACH_TEXTS.certificate;
  if (answer === 'unreachable') return REACH_TEXTS.unreachable;
  return undefined;
}
