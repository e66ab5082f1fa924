import { useClientState, type ClientStore } from './clientState';
import { detectPlatform, enableNotifications } from './pushEnrolment';

/** Shows what the client knows about this device and enrols it for push. */
export function DeviceView({ store }: { store: ClientStore }) {
  const { deviceId, pairingCode } = useClientState(store);
  return (
    <section class="grid">
      <div class="card">
        <h3>This device</h3>
        <div class="kv">
          <span>Platform</span>
          <strong>{detectPlatform()}</strong>
        </div>
        <div class="kv">
          <span>Device ID</span>
          <code>{`${deviceId.slice(0, 12)}…`}</code>
        </div>
        <div class="kv">
          <span>Finance lock</span>
          <strong>Passkey enforced</strong>
        </div>
      </div>
      <div class="card">
        <h3>Notifications</h3>
        <label>
          Pairing code
          <input
            type="password"
            value={pairingCode}
            onInput={(event) => store.set({ pairingCode: event.currentTarget.value })}
          />
        </label>
        {/* Never disabled: a second press runs a second enrolment beside the first. */}
        <button type="button" onClick={() => void enableNotifications(store)}>
          Enable notifications
        </button>
      </div>
    </section>
  );
}
