import type { Locator, Page } from 'playwright-core';

// Page model of the passkey gate and the edge of the main screen.

export interface GateScreens {
  loading: Locator;
  setup: Locator;
  locked: Locator;
  /** The main screen, shown while the gate is open. */
  open: Locator;
  deviceName: Locator;
  pairingCode: Locator;
  createButton: Locator;
  unlockButton: Locator;
  /** The notice under the setup form. */
  setupMessage: Locator;
  /** The notice under the unlock button. */
  lockMessage: Locator;
}

export function gateScreens(page: Page): GateScreens {
  const setup = page.locator('main.security-gate:not(.pure-black)');
  const locked = page.locator('main.security-gate.pure-black');
  return {
    loading: page.locator('.hard-black'),
    setup,
    locked,
    open: page.locator('main.shell'),
    deviceName: setup.getByRole('textbox', { name: 'Device name' }),
    pairingCode: setup.getByLabel('Pairing code'),
    createButton: setup.getByRole('button', { name: /Create required passkey|Creating passkey…/ }),
    unlockButton: locked.getByRole('button', { name: /Unlock with passkey|Verifying…/ }),
    setupMessage: setup.locator('p.message'),
    lockMessage: locked.locator('p.lock-message'),
  };
}

export type GateScreenName = 'loading' | 'setup' | 'locked' | 'open';

/** Waits until exactly the named screen is shown. */
export async function waitForScreen(page: Page, name: GateScreenName, timeoutMs = 15_000): Promise<void> {
  const screens = gateScreens(page);
  await screens[name].first().waitFor({ state: 'visible', timeout: timeoutMs });
  if (name === 'open') await page.locator('.security-gate, .hard-black').first().waitFor({ state: 'detached', timeout: timeoutMs });
}

export interface EnrolOptions {
  pairingCode: string;
  deviceName?: string;
}

/**
 * Enrols this browser from the setup screen and waits for the main screen.
 * The page needs a virtual authenticator (addVirtualAuthenticator) first.
 */
export async function enrolAndOpen(page: Page, { pairingCode, deviceName = 'E2E browser' }: EnrolOptions): Promise<void> {
  const screens = gateScreens(page);
  await waitForScreen(page, 'setup');
  await screens.deviceName.fill(deviceName);
  await screens.pairingCode.fill(pairingCode);
  await screens.createButton.click();
  await waitForScreen(page, 'open');
}

/** Unlocks from the locked screen with the page's virtual authenticator and waits for the main screen. */
export async function unlock(page: Page): Promise<void> {
  await waitForScreen(page, 'locked');
  await gateScreens(page).unlockButton.click();
  await waitForScreen(page, 'open');
}

/** Whether the browser storage holds this device's enrolment flag. */
export function storedGateKeys(page: Page): Promise<{ enrolled: string | null; deviceName: string | null; deviceId: string | null }> {
  return page.evaluate(() => ({
    enrolled: localStorage.getItem('tavro-finance-passkey-enrolled'),
    deviceName: localStorage.getItem('tavro-finance-device-name'),
    deviceId: localStorage.getItem('tavro-finance-device-id'),
  }));
}
