// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { keepTabInsidePage } from './tabCycle';

// Tab at either end of the page goes round to the other end instead of
// leaving the page (in the desktop shell, leaving it locks the client).

let stop: () => void;

beforeEach(() => {
  document.body.innerHTML = `
    <main>
      <button id="first">Dashboard</button>
      <button id="off" disabled>Busy</button>
      <input id="field">
      <div hidden><button id="hidden">Hidden</button></div>
      <button id="last">Sync Starling</button>
      <button id="skipped" tabindex="-1">Not a stop</button>
    </main>`;
  stop = keepTabInsidePage();
});

afterEach(() => {
  stop();
  document.body.innerHTML = '';
});

/** Presses Tab on the focused element (or the body); tells whether the page took the key. */
function press(init: KeyboardEventInit): boolean {
  const event = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true, ...init });
  (document.activeElement ?? document.body).dispatchEvent(event);
  return event.defaultPrevented;
}

const focusedId = (): string => (document.activeElement as HTMLElement).id || 'body';

describe('Tab at the ends of the page', () => {
  it.each([
    ['Tab on the last control', 'last', {}, 'first'],
    ['Shift+Tab on the first control', 'first', { shiftKey: true }, 'last'],
    ['Tab with nothing focused', null, {}, 'first'],
    ['Shift+Tab with nothing focused', null, { shiftKey: true }, 'last'],
  ] as const)('%s goes round to the other end', (_name, from, init, to) => {
    if (from) document.getElementById(from)!.focus();
    expect(press(init)).toBe(true);
    expect(focusedId()).toBe(to);
  });

  it.each([
    ['Tab inside the page', 'field', {}],
    ['Shift+Tab inside the page', 'field', { shiftKey: true }],
    ['Ctrl+Tab on the last control', 'last', { ctrlKey: true }],
    ['Alt+Tab on the last control', 'last', { altKey: true }],
  ] as const)('%s is left to the engine', (_name, from, init) => {
    document.getElementById(from)!.focus();
    expect(press(init)).toBe(false);
    expect(focusedId()).toBe(from);
  });

  it('stops once removed', () => {
    stop();
    document.getElementById('last')!.focus();
    expect(press({})).toBe(false);
    stop = () => undefined;
  });
});
