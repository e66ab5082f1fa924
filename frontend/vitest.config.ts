import { defineConfig } from 'vitest/config';

// Unit tests only; browser end-to-end tests have their own config.
export default defineConfig({
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'tests/**/*.test.ts'],
    environment: 'node',
  },
});
