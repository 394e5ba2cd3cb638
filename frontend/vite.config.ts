import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The audio worklets are modules of their own that the page loads by a fixed
// address ("/pcm-tap-worklet.js"), so they are built as entries at the root.
const WORKLETS = ["pcm-tap-worklet", "pcm-source-worklet"];
const source = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// The page's typefaces (their Latin faces; the Latin Extended ones serve a few letters only)
// are asked for beside the entry script instead of once the first layout finds them, so the
// first frame is drawn in them rather than in a fallback face and drawn again when they come.
function preloadFonts(): Plugin {
  return {
    name: "parlova-preload-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler: (_html, ctx) =>
        Object.keys(ctx.bundle ?? {})
          .filter((file) => /^assets\/[a-z-]+-latin-\d+-normal-[\w-]+\.woff2$/.test(file))
          .sort()
          .map((file) => ({
            tag: "link",
            attrs: { rel: "preload", href: `/${file}`, as: "font", type: "font/woff2", crossorigin: "" },
            injectTo: "head" as const,
          })),
    },
  };
}

// `npm run dev` against a running core: PARLOVA_CORE=http://127.0.0.1:<port>,
// then open the dev server with the core's ?token=... query.
const core = process.env.PARLOVA_CORE;

export default defineConfig({
  plugins: [react(), preloadFonts()],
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
