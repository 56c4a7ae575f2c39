import { defineConfig } from 'vitest/config';

/** Reference connector sources are text modules, as in build.mjs. */
const connectorText = {
  name: 'connector-text',
  transform(code: string, id: string) {
    return id.endsWith('.cvc') ? { code: `export default ${JSON.stringify(code)};`, map: null } : null;
  },
};

export default defineConfig({
  test: {
    projects: [
      {
        plugins: [connectorText],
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
          // No unit test measures time; the margin is for a loaded machine running the suites side by side.
          testTimeout: 60_000,
          // expect.poll waits for an outcome, never times it: room for a busy machine.
          expect: { poll: { timeout: 30_000 } },
        },
      },
      {
        plugins: [connectorText],
        test: {
          name: 'browser',
          include: ['tests/browser/**/*.test.ts'],
          environment: 'node',
          // Room for a busy or two-core machine: no browser test measures time.
          testTimeout: 180_000,
          hookTimeout: 180_000,
          expect: { poll: { timeout: 30_000 } },
          fileParallelism: false,
        },
      },
    ],
  },
});
