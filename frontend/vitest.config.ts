import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    projects: [
      {
        // What build.mjs defines for the bundles.
        define: {
          __CORVANE_WORKER_URLS__: JSON.stringify({}),
          __CORVANE_IMAGE_URLS__: JSON.stringify({ bjseLogo: '/assets/bjse-logo-TEST.svg' }),
        },
        test: {
          name: 'unit',
          include: ['tests/unit/**/*.test.ts'],
          environment: 'happy-dom',
          setupFiles: ['tests/unit/setup.ts'],
        },
      },
      {
        test: {
          name: 'browser',
          include: ['tests/browser/**/*.test.ts'],
          environment: 'node',
          testTimeout: 60_000,
          hookTimeout: 60_000,
          fileParallelism: false,
        },
      },
    ],
  },
});
