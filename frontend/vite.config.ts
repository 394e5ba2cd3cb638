import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { transformWithOxc, type Plugin } from "vite";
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

// The interface texts of one language as a module of its own ("virtual:parlova-texts/es"),
// gathered from the text groups, which keep both languages side by side. The page loads
// only the language it shows; the other comes when the user switches. A key missing from a
// language keeps its English text, so a text never shows as its bare key.
const TEXTS_PREFIX = "virtual:parlova-texts/";
const GROUPS_DIR = source("src/i18n/groups/");
function localeTexts(): Plugin {
  type Group = Record<string, Record<string, string>>;
  const readGroup = async (file: string): Promise<Group> => {
    const { code } = await transformWithOxc(readFileSync(file, "utf8"), file, { lang: "ts" });
    const module = (await import(`data:text/javascript;base64,${Buffer.from(code).toString("base64")}`)) as {
      default: Group;
    };
    return module.default;
  };
  return {
    name: "parlova-locale-texts",
    resolveId: (id) => (id.startsWith(TEXTS_PREFIX) ? `\0${id}` : undefined),
    async load(id) {
      if (!id.startsWith(`\0${TEXTS_PREFIX}`)) return undefined;
      const locale = id.slice(TEXTS_PREFIX.length + 1);
      const files = readdirSync(GROUPS_DIR)
        .filter((name) => name.endsWith(".ts") && !name.endsWith(".test.ts"))
        .sort()
        .map((name) => GROUPS_DIR + name);
      const texts: Record<string, string> = {};
      for (const file of files) {
        this.addWatchFile(file);
        const group = await readGroup(file);
        const own = group[locale];
        if (!own) throw new Error(`${file} has no "${locale}" texts`);
        Object.assign(texts, locale === "en" ? own : { ...group.en, ...own });
      }
      return `export default ${JSON.stringify(texts)};`;
    },
    generateBundle(_options, bundle) {
      for (const locale of ["en", "es"]) {
        if (!bundle[`assets/texts-${locale}.js`]) this.error(`no assets/texts-${locale}.js, which the page preloads`);
      }
    },
  };
}

// `npm run dev` against a running core: PARLOVA_CORE=http://127.0.0.1:<port>,
// then open the dev server with the core's ?token=... query.
const core = process.env.PARLOVA_CORE;

export default defineConfig({
  plugins: [react(), preloadFonts(), localeTexts()],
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
        // The widget window's page (the core serves it for "/?window=widget").
        widget: source("widget.html"),
        ...Object.fromEntries(WORKLETS.map((name) => [name, source(`src/recording/worklets/${name}.ts`)])),
      },
      output: {
        // What both windows' pages load at start (React, the bridge client) is one chunk;
        // the rest of each page's start stays in its own entry, so the main page still
        // comes in a few requests and the widget's page without the main page's screens.
        codeSplitting: { groups: [{ name: "shared", tags: ["$initial"], minShareCount: 2 }] },
        entryFileNames: (chunk) => (WORKLETS.includes(chunk.name) ? "[name].js" : "assets/[name]-[hash].js"),
        // A language's texts under a fixed name, which the page asks for before its entry
        // script runs (public/theme-init.js).
        chunkFileNames: (chunk) =>
          chunk.facadeModuleId?.startsWith(`\0${TEXTS_PREFIX}`) ? "assets/texts-[name].js" : "assets/[name]-[hash].js",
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
    // Both languages loaded before any test, so switching in a test is immediate, as it is
    // in the page once a language has been shown.
    setupFiles: ["src/i18n/loadBothLanguages.ts"],
    restoreMocks: true,
    unstubGlobals: true,
  },
});
