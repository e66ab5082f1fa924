import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['test/**/*.test.ts'],
    environment: 'node',
    // Each file opens its own temporary data directory; the CLI test needs a build.
    testTimeout: 20000,
    pool: 'forks',
    poolOptions: { forks: { maxForks: 2 } },
  },
});
