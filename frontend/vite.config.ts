import { defineConfig } from 'vite';

// The shell embeds the build output as it is, so names stay under /assets/
// with a content hash and nothing is inlined into the page document.
export default defineConfig({
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2020',
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
});
