// Placeholder until the server access layer lands.
export function isNativeShell(): boolean {
  return typeof window !== 'undefined' && '__NATIVE_SHELL__' in window;
}
