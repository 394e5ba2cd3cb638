// Debian's Chromium, driven by playwright-core; never a browser Playwright downloads.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { watchLayout } from "./layout.mjs";

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-quic",
];

/** @param {string} file */
const fakeMicrophone = (file) => [
  "--use-fake-ui-for-media-stream",
  "--use-fake-device-for-media-stream",
  `--use-file-for-fake-audio-capture=${file}`,
];

/**
 * A browser with a profile of its own, removed on close.
 * @param {{ args?: string[], firstRun?: boolean, micFile?: string }} [options] extra command-line switches;
 *   firstRun keeps the first-run setup, which other tests find already done; micFile is a WAV
 *   file the page hears as its microphone, granted without asking
 */
export async function launchBrowser(options = {}) {
  const profile = await mkdtemp(join(tmpdir(), "parlova-e2e-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...CHROMIUM_ARGS, ...(options.micFile ? fakeMicrophone(options.micFile) : []), ...(options.args ?? [])],
  });
  await watchLayout(context);
  await context.addInitScript(recordToasts);
  if (!options.firstRun) await skipFirstRunSetup(context);
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Runs in every page: keeps the text of every toast shown, since a toast lasts three
 * seconds and a busy test machine can take longer than that to look for it.
 */
function recordToasts() {
  const seen = /** @type {string[]} */ ([]);
  Object.defineProperty(window, "__parlovaToasts", { value: seen });
  const note = (/** @type {Node} */ node) => {
    if (!(node instanceof Element)) return;
    const messages = node.matches(".toast-message") ? [node] : node.querySelectorAll(".toast-message");
    for (const m of messages) seen.push(m.textContent ?? "");
  };
  new MutationObserver((records) => {
    for (const r of records) r.addedNodes.forEach(note);
  }).observe(document, { childList: true, subtree: true });
}

/**
 * Waits until a toast with exactly this text has been shown on the page, even if it is gone again.
 * @param {import("playwright-core").Page} page
 * @param {string} text
 */
export async function toastShown(page, text) {
  await page.waitForFunction(
    (wanted) => /** @type {string[]} */ (/** @type {any} */ (window).__parlovaToasts ?? []).includes(wanted),
    text,
  );
}

/**
 * Records what a page does that it must not: requests leaving the core's
 * origin, Content-Security-Policy violations, and controls that do not fit
 * their bar or panel on any screen the page shows (see layout.mjs).
 * @param {import("playwright-core").Page} page
 * @param {string} origin
 */
export function watchPage(page, origin) {
  /** @type {string[]} */
  const problems = [];
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith("data:")) problems.push(`request to ${url}`);
  });
  page.on("console", (message) => {
    if (/Content Security Policy/i.test(message.text())) problems.push(`CSP: ${message.text()}`);
    if (message.text().startsWith("[layout] ")) problems.push(message.text());
  });
  page.on("pageerror", (error) => problems.push(`uncaught: ${error.message}`));
  // PARLOVA_E2E_CONSOLE=1 shows what the pages write to their console, to follow a failure.
  if (process.env.PARLOVA_E2E_CONSOLE === "1") page.on("console", (m) => console.error(`[page ${m.type()}] ${m.text()}`));
  return problems;
}

/**
 * Opens the main window's page from the core in a new tab of desktop size and waits until
 * the frame has drawn; returns the page and the list of problems seen on it.
 * @param {{ context: import("playwright-core").BrowserContext }} browser
 * @param {{ origin: string, url: string }} core
 * @param {{ keepSummaryOffers?: boolean }} [options]
 */
export async function openMainPage(browser, core, options = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const problems = watchPage(page, core.origin);
  // Choosing a recording, or stopping one, offers a meeting summary; tests about other things
  // decline the offer whenever it stands in the way.
  if (!options.keepSummaryOffers) {
    await page.addLocatorHandler(page.locator(".summary-dialog"), async (dialog) => {
      await dialog.locator(".summary-head button").click();
    });
  }
  await page.goto(core.url);
  await page.getByText("— v1.8.3 —").waitFor();
  return { page, problems };
}

/**
 * Every test starts on a fresh home, where the page would open the first-run setup: the
 * settings the page reads say it was done, unless they say otherwise. Nothing is written
 * to the core until the page saves its settings. The answer is amended inside the page:
 * routing requests through the test would slow every audio block of a recording.
 * @param {import("playwright-core").BrowserContext} context
 */
async function skipFirstRunSetup(context) {
  await context.addInitScript(() => {
    const fetchFromCore = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const response = await fetchFromCore(input, init);
      const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
      if (!response.ok || !/\/ipc\/get_config$/.test(url)) return response;
      const config = await response
        .clone()
        .json()
        .catch(() => null);
      if (typeof config !== "object" || config === null || "onboarding" in config) return response;
      const done = { ...config, onboarding: { completedAt: "2020-01-01T00:00:00.000Z", skipped: true } };
      return new Response(JSON.stringify(done), { status: response.status, headers: response.headers });
    };
  });
}
