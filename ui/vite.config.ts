import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The page runs under a policy that allows only same-origin scripts and fonts: no inline
    // polyfill, and no asset turned into a data URI (the logo opts in with `?inline`).
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test-setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    // The whole-page tests share the machine with the native build and its tests, which can make a
    // test of a few seconds take ten times as long: these bounds only catch a test that hangs.
    testTimeout: 90_000,
    hookTimeout: 90_000,
    reporters: ["default", "./scripts/count-reporter.ts"],
  },
});
