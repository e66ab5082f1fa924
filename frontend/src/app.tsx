import { useEffect, useState } from 'preact/hooks';
import { ClientStore, initialClientState } from './clientState';
import { keepFocusReturning } from './focusReturn';
import { MainScreen } from './mainScreen';
import { PasskeyGate, storedDeviceName } from './passkeyGate';
import { getDeviceId } from './pushEnrolment';
import { isNativeShell } from './serverAccess';
import { keepTabInsidePage } from './tabCycle';

/**
 * The client's top-level component. It owns the one store for the life of
 * the page; the device id is read (and made on first use) before the gate
 * decides anything, so every browser gets one whether or not it enrols.
 */
export function App() {
  const [store] = useState(() => new ClientStore(initialClientState(storedDeviceName(), getDeviceId())));
  useEffect(() => keepFocusReturning(), []);
  useEffect(() => (isNativeShell() ? keepTabInsidePage() : undefined), []);
  return <PasskeyGate store={store} open={() => <MainScreen store={store} />} />;
}
