import { isNativeShell } from './serverAccess';

// Browsers get the push worker; inside the desktop shell there is none, and
// not even a "load" listener is added. A failed registration is reported once
// and otherwise ignored: the client works on without a worker.
export function registerServiceWorker(): void {
  if (isNativeShell() || !('serviceWorker' in navigator)) return;
  window.addEventListener('load', () => {
    navigator.serviceWorker.register('/sw.js').catch((error: unknown) => {
      console.error('Service worker registration failed:', error);
    });
  });
}
