import { defineConfig } from "vitest/config";

export default defineConfig({
  // The window serves the files from its own URI scheme, so every path must be relative.
  base: "./",
  // ../ui-shared has no packages of its own: its imports resolve to this app's, and the dev
  // server may serve its files.
  resolve: { dedupe: ["dompurify", "katex"] },
  server: { fs: { allow: [".", "../ui-shared"] } },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    sourcemap: false,
    emptyOutDir: true,
    // The window's content policy admits no inline script or style, and no data: URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
