// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ClientStore, initialClientState } from './clientState';
import { DeviceView } from './deviceView';

const DEVICE_ID = '3f2a9c1e-7b4d-4e8a-9c21-5d6e7f809a1b';

let root: HTMLElement;

beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(
    'Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36',
  );
});

afterEach(() => {
  render(null, root);
  root.remove();
  vi.restoreAllMocks();
});

function show(store: ClientStore): void {
  act(() => render(<DeviceView store={store} />, root));
}

function rows(card: Element): [string, string, string][] {
  return [...card.querySelectorAll(':scope > .kv')].map((row) => {
    const [label, value] = [...row.children];
    return [label.tagName.toLowerCase() + ':' + label.textContent, value.tagName.toLowerCase(), value.textContent ?? ''];
  });
}

describe('DeviceView', () => {
  it('shows this device and the notifications card', () => {
    const store = new ClientStore(initialClientState('Desk', DEVICE_ID));
    show(store);

    const section = root.firstElementChild!;
    expect(section.tagName).toBe('SECTION');
    expect(section.className).toBe('grid');
    const cards = [...section.children];
    expect(cards.map((card) => `${card.tagName} ${card.className}`)).toEqual(['DIV card', 'DIV card']);

    const [deviceCard, pushCard] = cards;
    expect(deviceCard.querySelector('h3')?.textContent).toBe('This device');
    expect(rows(deviceCard)).toEqual([
      ['span:Platform', 'strong', 'chromeos'],
      ['span:Device ID', 'code', '3f2a9c1e-7b4…'],
      ['span:Finance lock', 'strong', 'Passkey enforced'],
    ]);

    expect(pushCard.querySelector('h3')?.textContent).toBe('Notifications');
    const label = pushCard.querySelector('label')!;
    expect(label.textContent).toBe('Pairing code');
    const input = label.querySelector('input')!;
    expect(input.type).toBe('password');
    const button = pushCard.querySelector('button')!;
    expect(button.textContent).toBe('Enable notifications');
  });

  it('shares the pairing code with the client state both ways', () => {
    const store = new ClientStore(initialClientState('Desk', DEVICE_ID));
    store.set({ pairingCode: 'from-setup' });
    show(store);
    const input = root.querySelector('input')!;
    expect(input.value).toBe('from-setup');

    act(() => {
      input.value = 'typed here';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(store.get().pairingCode).toBe('typed here');

    act(() => store.set({ pairingCode: '' }));
    expect(input.value).toBe('');
  });

  it('keeps the button enabled while busy, and its action reports missing fields', () => {
    const store = new ClientStore(initialClientState('   ', DEVICE_ID));
    store.set({ busy: true, pairingCode: 'code' });
    show(store);
    const button = root.querySelector('button')!;
    expect(button.disabled).toBe(false);
    act(() => button.click());
    expect(store.get().message).toBe('Device name and pairing code required.');
  });
});
