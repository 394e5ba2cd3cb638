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

test("the page served by the core shows its frame, from the core's origin only", async () => {
  const page = await browser.context.newPage();
  const problems = watchPage(page, core.origin);

  const response = await page.goto(core.url);
  // Without the policy the checks below would prove nothing.
  assert.match(response?.headers()["content-security-policy"] ?? "", /script-src 'self'/);
  await page.getByText("— v1.8.3 —").waitFor();
  assert.equal(await page.locator("html").getAttribute("data-theme"), "light");

  // The bundled faces are in use, not a fallback.
  await page.evaluate(() => document.fonts.ready);
  assert.ok(await page.evaluate(() => document.fonts.check("14px Manrope")));

  // The token leaves the address but stays with the tab, so a reload still works.
  assert.equal(page.url(), `${core.origin}/`);
  await page.reload();
  await page.getByText("— v1.8.3 —").waitFor();

  assert.deepEqual(problems, []);
  await screenshot(page, "frame-light");
  await page.close();
});

test("the theme follows the button and every window's theme:change", async () => {
  const page = await browser.context.newPage();
  await page.goto(core.url);
  const html = page.locator("html");
  await page.getByText("— v1.8.3 —").waitFor();

  await page.getByRole("button", { name: "Toggle theme" }).click();
  await page.locator('html[data-theme="dark"]').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("parlova-theme")), "dark");

  // Another window switching back reaches this one through the core.
  await fetch(`${core.origin}/emit/theme%3Achange`, {
    method: "POST",
    headers: { "X-Parlova-Token": core.token, "Content-Type": "application/json" },
    body: JSON.stringify("light"),
  });
  await page.locator('html[data-theme="light"]').waitFor();
  assert.equal(await html.getAttribute("data-theme"), "light");

  // The stored theme is painted before the page's scripts run.
  await page.evaluate(() => localStorage.setItem("parlova-theme", "dark"));
  await page.reload();
  assert.equal(await html.getAttribute("data-theme"), "dark");
  await page.evaluate(() => localStorage.setItem("parlova-theme", "Dark"));
  await page.reload();
  assert.equal(await html.getAttribute("data-theme"), "light");
  await page.close();
});

test("the palette opens with Ctrl+K, leaves Ctrl+Shift+K alone and works from the keyboard", async () => {
  await invokeFromTest(core, "save_config", { config: { appearance: { locale: "en" } } });
  const page = await browser.context.newPage();
  await page.goto(core.url);
  await page.getByText("— v1.8.3 —").waitFor();
  const palette = page.getByRole("dialog", { name: "Command palette" });

  await page.keyboard.press("Control+Shift+K");
  assert.equal(await palette.count(), 0);

  // Also from inside a text field.
  await page.getByRole("searchbox", { name: "Filter recordings" }).focus();
  await page.keyboard.press("Control+K");
  await palette.waitFor();
  await page.keyboard.type("tema");
  const options = palette.getByRole("option");
  assert.deepEqual(await options.allTextContents(), ["Switch to dark theme"]);
  await page.keyboard.press("Enter");
  await palette.waitFor({ state: "detached" });
  await page.locator('html[data-theme="dark"]').waitFor();

  await page.keyboard.press("Control+K");
  await palette.waitFor();
  await page.keyboard.type("open");
  await palette.getByText("No results").waitFor();
  await screenshot(page, "palette-no-results-dark");
  await page.keyboard.press("Control+K");
  await palette.waitFor({ state: "detached" });

  await page.keyboard.press("Control+K");
  await page.keyboard.press("Escape");
  await palette.waitFor({ state: "detached" });
  await page.close();
});
