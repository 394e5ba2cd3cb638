import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The audio worklets are modules of their own that the page loads by a fixed
// address ("/pcm-tap-worklet.js"), so they are built as entries at the root.
const WORKLETS = ["pcm-tap-worklet", "pcm-source-worklet"];
const source = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// `npm run dev` against a running core: PARLOVA_CORE=http://127.0.0.1:<port>,
// then open the dev server with the core's ?token=... query.
const core = process.env.PARLOVA_CORE;

export default defineConfig({
  plugins: [react()],
  // The core embeds dist/ and serves it from the root of its own origin.
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    sourcemap: false,
    rolldownOptions: {
      input: {
        index: source("index.html"),
        ...Object.fromEntries(WORKLETS.map((name) => [name, source(`src/recording/worklets/${name}.ts`)])),
      },
      output: {
        entryFileNames: (chunk) => (WORKLETS.includes(chunk.name) ? "[name].js" : "assets/[name]-[hash].js"),
      },
    },
  },
  // The core refuses requests from other origins and hosts, so the proxy presents the core's own.
  server: core
    ? {
        proxy: Object.fromEntries(
          ["/ipc", "/emit", "/events"].map((path) => [path, { target: core, changeOrigin: true, headers: { origin: core } }]),
        ),
      }
    : undefined,
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "jsdom",
    environmentOptions: {
      jsdom: { url: "http://127.0.0.1:4000/" },
    },
    restoreMocks: true,
    unstubGlobals: true,
  },
});
