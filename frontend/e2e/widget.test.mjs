import assert from "node:assert/strict";
import { test } from "node:test";
import { watchPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => ({ core, browser } = await session.open()));

/**
 * Collects the names of the events the core sends to the main window.
 * @param {AbortSignal} signal
 */
async function watchEvents(signal) {
  const response = await fetch(`${core.origin}/events?token=${core.token}&window=main`, { signal });
  /** @type {string[]} */
  const names = [];
  const reader = /** @type {ReadableStream<Uint8Array>} */ (response.body).getReader();
  const decoder = new TextDecoder();
  void (async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        for (const match of decoder.decode(value).matchAll(/^event: (.+)$/gm)) names.push(/** @type {string} */ (match[1]));
      }
    } catch {
      // aborted
    }
  })();
  return names;
}

/** @param {() => boolean} check */
async function until(check) {
  for (let i = 0; i < 100 && !check(); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(check());
}

test("the widget shows the mirrored state and ideas, and asks the main window to record", async () => {
  await invokeFromTest(core, "broadcast_recording_state", {
    state: { isRecording: true, isPaused: false, duration: 3.5, audio: "both" },
  });

  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 300, height: 380 });
  const problems = watchPage(page, core.origin);
  await page.goto(`${core.origin}/?token=${core.token}&window=widget#/widget`);
  const time = page.getByTestId("widget-time");
  const status = page.getByTestId("widget-status");

  // Published before the widget opened: read from the core at start.
  await time.filter({ hasText: "00:03" }).waitFor();
  assert.equal(await status.textContent(), "recording · mic + system");
  assert.equal(page.url(), `${core.origin}/#/widget`);
  // Its own light page: none of the main page's start, and only the shown language's texts,
  // fetched once.
  const scripts = await page.evaluate(() =>
    performance.getEntriesByType("resource").map((entry) => new URL(entry.name).pathname).filter((p) => p.endsWith(".js")),
  );
  assert.deepEqual(scripts.filter((path) => /\/assets\/(index|texts)-/.test(path)), ["/assets/texts-en.js"]);
  assert.ok(scripts.some((path) => path.startsWith("/assets/widget-")), scripts.join(" "));

  // Published while it is open: followed through the event stream.
  await page.locator('[data-testid="widget"][data-listening="true"]').waitFor();
  await invokeFromTest(core, "broadcast_recording_state", {
    state: { isRecording: true, isPaused: true, duration: 4503.9 },
  });
  await time.filter({ hasText: "75:03" }).waitFor();
  assert.equal(await status.textContent(), "paused");
  // Only the microphone captured: the system is not named.
  await invokeFromTest(core, "broadcast_recording_state", {
    state: { isRecording: true, isPaused: false, duration: 4504, audio: "microphone" },
  });
  await status.filter({ hasText: "recording · mic" }).waitFor();
  assert.equal(await status.textContent(), "recording · mic");

  await invokeFromTest(core, "broadcast_coach_suggestions", {
    suggestions: [
      { id: "s1", text: "- Ask about the budget\n- Confirm the date\n- Name an owner\n- Close", createdAt: 1200, status: "streaming" },
      { id: "s2", text: "   ", createdAt: 800, status: "complete" },
    ],
  });
  const card = page.locator(".widget-card");
  await card.waitFor();
  assert.equal(await card.count(), 1);
  assert.deepEqual(await card.locator("li").allTextContents(), ["› Ask about the budget", "› Confirm the date", "› Name an owner"]);
  await screenshot(page, "widget-ideas");

  // The record button only asks; the main window decides.
  const stop = new AbortController();
  const events = await watchEvents(stop.signal);
  await page.getByRole("button", { name: "Stop" }).click();
  await until(() => events.includes("global-record-toggle"));
  stop.abort();

  await invokeFromTest(core, "broadcast_recording_state", {
    state: { isRecording: false, isPaused: true, duration: 12 },
  });
  await time.filter({ hasText: "00:12" }).waitFor();
  assert.equal(await status.textContent(), "ready");
  await page.getByRole("button", { name: "Record" }).waitFor();
  await invokeFromTest(core, "broadcast_coach_suggestions", { suggestions: [] });
  await card.waitFor({ state: "detached" });

  assert.deepEqual(problems, []);
  await page.close();
});

test("the widget follows the theme chosen in another window", async () => {
  const page = await browser.context.newPage();
  await page.goto(`${core.origin}/?token=${core.token}&window=widget#/widget`);
  await page.locator('[data-testid="widget"][data-listening="true"]').waitFor();
  await invokeFromTest(core, "plugin:event|emit", { event: "theme:change", payload: "dark" });
  await page.locator('html[data-theme="dark"]').waitFor();
  await screenshot(page, "widget-dark");
  await page.close();
});
