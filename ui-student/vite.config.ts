import { defineConfig } from "vitest/config";

declare const process: { env: Record<string, string | undefined> };

// During development the API and media are forwarded to a running host.
const host = process.env.QUORVEX_HOST ?? "http://127.0.0.1:4001";

export default defineConfig({
  base: "/",
  // ../ui-shared has no packages of its own: its imports resolve to this app's, and the dev
  // server may serve its files.
  resolve: { dedupe: ["dompurify", "katex"] },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    sourcemap: false,
    emptyOutDir: true,
  },
  server: {
    fs: { allow: [".", "../ui-shared"] },
    proxy: {
      "/v2/live": { target: host.replace(/^http/, "ws"), ws: true },
      "/v2": host,
      "/cbt-assets": host,
    },
  },
  preview: {
    proxy: {
      "/v2/live": { target: host.replace(/^http/, "ws"), ws: true },
      "/v2": host,
      "/cbt-assets": host,
    },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
