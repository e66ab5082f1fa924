import { defineConfig } from 'vitest/config';

// Tests of the scripts in this directory (run from frontend/:
// npx vitest run --config scripts/vitest.config.ts).
export default defineConfig({
  test: {
    include: ['scripts/**/*.test.ts'],
    environment: 'node',
  },
});
