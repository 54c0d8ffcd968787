import { defineConfig } from "vitest/config";

// Browser tests: headless Debian chromium driven by playwright-core against
// the built page in dist/ (run `npm run build` first).
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 60_000,
    maxWorkers: 3,
    minWorkers: 1,
  },
});
