// Placeholder top-level component until the passkey gate lands.
export function App() {
  return <main class="shell"><h1>Tavro Finance</h1></main>;
}
