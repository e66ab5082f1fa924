/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_FINANCE_ORIGIN?: string;
}
