import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

// The built page is embedded into the desktop program and served from its own
// origin under a strict content security policy: relative asset paths, no
// inline scripts, and no data: URLs (fonts must stay separate files).
export default defineConfig({
  base: "./",
  plugins: [preact()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
