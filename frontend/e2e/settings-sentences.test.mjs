// Every sentence of the settings stays inside the dialog, a long home folder's path too, in
// every section and both languages at a small window; and the cloud's connection test, which
// can only fail without a device token, leaves the saying to the note about the token.
import assert from "node:assert/strict";
import { chmod, mkdir, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { watchPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { trackCalls } from "./support/settled.mjs";
import { useSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** A home folder whose name has no place to break a line. */
let home = "";

const LANGUAGES = /** @type {const} */ ([
  { locale: "en", settings: "Settings", coach: "Zazaduzud", test: "Test", provider: "AI service" },
  { locale: "es", settings: "Ajustes", coach: "Zazaduzud", test: "Probar", provider: "Servicio de IA" },
]);
const SIZES = [
  { width: 1024, height: 700 },
  { width: 1280, height: 800 },
];

useSession(async (session) => {
  home = join(await session.scratch(), `parlova-home-${"unbreakable".repeat(14)}`);
  await mkdir(home, { recursive: true });
  core = await session.startCore({
    // No device token anywhere: the notices name the file where one goes, under this home.
    env: { HOME: home, XDG_CONFIG_HOME: home, XDG_DATA_HOME: home, XDG_CACHE_HOME: join(home, ".cache"), PARLOVA_API_BASE: "http://127.0.0.1:9" },
  });
  // A wiki whose name and instructions have no place to break either.
  await invokeFromTest(core, "rag_create_project", {
    input: { name: `Wiki-${"Northwind".repeat(8)}`, color: "#38bdf8", prompt: `Cite ${home}/pricing.md always.` },
  });
  browser = await session.launchBrowser();
});

/**
 * Each text in `dialog` whose box or whose lines reach past the dialog's left or right edge.
 * @param {import("playwright-core").Locator} dialog
 */
function textOutside(dialog) {
  return dialog.evaluate((frame) => {
    const edge = frame.getBoundingClientRect();
    /** @type {string[]} */
    const faults = [];
    const walker = document.createTreeWalker(frame, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      const text = node.textContent?.trim() ?? "";
      if (!el || text === "" || !el.checkVisibility({ checkVisibilityCSS: true })) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const boxes = [el.getBoundingClientRect(), ...range.getClientRects()].filter((r) => r.width > 0);
      const right = Math.max(...boxes.map((r) => r.right));
      const left = Math.min(...boxes.map((r) => r.left));
      if (right > edge.right + 1 || left < edge.left - 1) {
        faults.push(`"${text.slice(0, 50)}" (${el.tagName.toLowerCase()}.${el.className}) spans ${Math.round(left)}–${Math.round(right)} px, the dialog ${Math.round(edge.left)}–${Math.round(edge.right)} px`);
      }
    }
    return faults;
  });
}

/** @param {import("playwright-core").Page} page @param {string} name */
const settingsOf = (page, name) => page.getByRole("dialog", { name });

for (const L of LANGUAGES) {
  for (const size of SIZES) {
    test(`every sentence of every settings section stays inside the dialog, in ${L.locale} at ${size.width}×${size.height}`, async () => {
      const page = await browser.context.newPage();
      await page.setViewportSize(size);
      await page.addInitScript((locale) => localStorage.setItem("parlova.locale", locale), L.locale);
      const problems = watchPage(page, core.origin);
      const calls = trackCalls(page);
      await page.goto(core.url);
      await page.getByRole("button", { name: L.settings, exact: true }).click();
      const dialog = settingsOf(page, L.settings);
      await dialog.waitFor();

      /** @type {string[]} */
      const faults = [];
      const sections = await dialog.locator(".settings-nav-item").all();
      assert.equal(sections.length, 9);
      for (const item of sections) {
        const name = (await item.textContent())?.trim() ?? "";
        await item.click();
        const region = dialog.getByRole("region", { name });
        await region.waitFor();
        // What folds away is part of the section too.
        for (const summary of await region.locator("details:not([open]) > summary").all()) await summary.click();
        await calls.settled();
        faults.push(...(await textOutside(dialog)).map((f) => `${name}: ${f}`));
        if (size.width === 1024) await screenshot(page, `settings-sentences-${L.locale}-${name.toLowerCase()}`);
      }

      // The cloud's test, where it is offered: without a token its failure names the file.
      await dialog.getByRole("button", { name: L.coach, exact: true }).click();
      const coach = dialog.getByRole("region", { name: L.coach });
      await coach.getByLabel(L.provider, { exact: true }).selectOption("parlova-cloud");
      const run = coach.getByRole("button", { name: L.test, exact: true });
      if (await run.isEnabled()) {
        await run.click();
        await coach.locator(".set-test-result, [data-testid=cloud-token-notice]").first().waitFor({ timeout: 30_000 });
        await calls.settled();
        faults.push(...(await textOutside(dialog)).map((f) => `after the cloud's test: ${f}`));
      }

      // A test that can fail: the chat service at a port where nothing listens.
      await coach.getByLabel(L.provider, { exact: true }).selectOption("ollama");
      await run.focus();
      await page.keyboard.press("Enter");
      await coach.locator(".set-test-result").waitFor({ timeout: 30_000 });
      faults.push(...(await textOutside(dialog)).map((f) => `after the test: ${f}`));
      await screenshot(page, `settings-sentences-${L.locale}-test-${size.width}x${size.height}`);
      await coach.getByLabel(L.provider, { exact: true }).selectOption("parlova-cloud");

      assert.deepEqual(faults, []);
      await assertAccessible(page, `settings at ${size.width}×${size.height} in ${L.locale}`);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  test(`without a device token the cloud's connection test is not offered, and the note says why once, in ${L.locale}`, async () => {
    const tokenFile = join(home, "Parlova", "device_token");
    await mkdir(join(home, "Parlova"), { recursive: true });
    await writeFile(tokenFile, "a-device-token\n");
    await chmod(tokenFile, 0o600);
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1024, height: 700 });
    await page.addInitScript((locale) => localStorage.setItem("parlova.locale", locale), L.locale);
    const problems = watchPage(page, core.origin);
    try {
      await page.goto(core.url);
      await page.getByRole("button", { name: L.settings, exact: true }).click();
      const dialog = settingsOf(page, L.settings);
      await dialog.getByRole("button", { name: L.coach, exact: true }).click();
      const coach = dialog.getByRole("region", { name: L.coach });
      await coach.getByLabel(L.provider, { exact: true }).selectOption("parlova-cloud");
      const run = coach.getByRole("button", { name: L.test, exact: true });
      // A token is held: the test is offered and nothing is said about the token.
      await assert.doesNotReject(run.waitFor());
      assert.equal(await run.isEnabled(), true);
      assert.equal(await coach.getByTestId("cloud-token-notice").count(), 0);

      // Taken away since: the test finds out, and the note beneath says it, once.
      await rm(tokenFile);
      await run.focus();
      await page.keyboard.press("Enter");
      const notice = coach.getByTestId("cloud-token-notice");
      await notice.waitFor({ timeout: 30_000 });
      const sentence = (await notice.textContent())?.trim() ?? "";
      assert.ok(sentence.includes(home), sentence);
      await page.waitForFunction((button) => button?.hasAttribute("disabled"), await run.elementHandle());
      assert.equal(await coach.locator(".set-test-result").count(), 0, "the result does not say it again");
      const text = (await coach.innerText()).split(home).length - 1;
      assert.equal(text, 1, "the token's file is named once");
      // The button says why it cannot be pressed: the note is its description.
      const describedBy = await run.getAttribute("aria-describedby");
      assert.ok(describedBy);
      assert.equal(await notice.getAttribute("id"), describedBy);
      assert.equal(await textOutside(dialog).then((f) => f.length), 0);
      await screenshot(page, `settings-cloud-test-without-token-${L.locale}`);
      await assertAccessible(page, `the cloud test without a token in ${L.locale}`);
      assert.deepEqual(problems, []);
    } finally {
      await rm(tokenFile, { force: true });
      await page.close();
    }
  });
}
