// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { keepFocusReturning } from './focusReturn';

// The focus falls to the body when its element is disabled or removed; it
// must come back to something that can be pressed.

let stop: () => void;
let windowFocused: boolean;

beforeEach(() => {
  windowFocused = true;
  vi.spyOn(document, 'hasFocus').mockImplementation(() => windowFocused);
  document.body.innerHTML = `
    <main>
      <nav><button id="tab">Dashboard</button></nav>
      <button id="sync">Sync Starling</button>
      <section class="review-list">
        ${[1, 2, 3].map((n) => `<article class="transaction" id="card${n}"><button id="c${n}a">Software</button><button>Travel</button></article>`).join('')}
      </section>
    </main>`;
  stop = keepFocusReturning();
});

afterEach(() => {
  stop();
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

const byId = (id: string): HTMLElement => document.getElementById(id)!;
const mutationsDelivered = (): Promise<void> => new Promise((done) => setTimeout(done, 0));
const focusedId = (): string => (document.activeElement as HTMLElement | null)?.id || document.activeElement?.tagName || '';

/** Takes the focus from its element the way an engine does when it is removed or disabled. */
function dropFocus(): void {
  (document.activeElement as HTMLElement | null)?.blur();
}

describe('the focus after its element went away', () => {
  it.each([
    ['the middle card', 'card2', 'c3a'],
    ['the last card', 'card3', 'c2a'],
    ['the first card', 'card1', 'c2a'],
  ])('moves from %s to the first control of the card in its place', async (_name, cardId, expected) => {
    byId(cardId).querySelector('button')!.focus();
    dropFocus();
    byId(cardId).remove();
    await mutationsDelivered();
    expect(focusedId()).toBe(expected);
  });

  it('moves to the screen\'s first control when the whole list is gone', async () => {
    byId('c2a').focus();
    dropFocus();
    document.querySelector('.review-list')!.remove();
    await mutationsDelivered();
    expect(focusedId()).toBe('tab');
  });

  it('waits while its button is disabled and comes back when the button is enabled', async () => {
    byId('sync').focus();
    dropFocus();
    byId('sync').setAttribute('disabled', '');
    await mutationsDelivered();
    expect(focusedId()).toBe('BODY');
    byId('sync').removeAttribute('disabled');
    await mutationsDelivered();
    expect(focusedId()).toBe('sync');
  });
});

describe('the focus when the window comes back', () => {
  it.each([
    ['to the element that had it', () => byId('c2a').focus(), 'c2a'],
    ['to the first control when none had it', () => undefined, 'tab'],
  ])('goes %s', async (_name, arrange, expected) => {
    arrange();
    windowFocused = false;
    dropFocus();
    window.dispatchEvent(new FocusEvent('blur'));
    windowFocused = true;
    window.dispatchEvent(new FocusEvent('focus'));
    expect(focusedId()).toBe(expected);
  });

  it('leaves a focused element where it is', () => {
    byId('c3a').focus();
    window.dispatchEvent(new FocusEvent('focus'));
    expect(focusedId()).toBe('c3a');
  });
});

describe('what the focus keeper leaves alone', () => {
  it('does not move the focus while the window does not have it', async () => {
    byId('c2a').focus();
    dropFocus();
    windowFocused = false;
    byId('card2').remove();
    await mutationsDelivered();
    expect(focusedId()).toBe('BODY');
  });

  it('does not pull the focus back after the pointer chose the page background', async () => {
    byId('sync').focus();
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    dropFocus();
    byId('card1').remove();
    await mutationsDelivered();
    expect(focusedId()).toBe('BODY');
  });

  it('stops once removed', async () => {
    stop();
    byId('c2a').focus();
    dropFocus();
    byId('card2').remove();
    await mutationsDelivered();
    expect(focusedId()).toBe('BODY');
    stop = () => undefined;
  });
});
