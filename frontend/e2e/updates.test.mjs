import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { watchPage } from "./support/browser.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** Where the core looks for a device token: its settings folder. */
const TOKEN_FILE = () => join(core.home, "Parlova", "device_token");
/** Requests that reached the update server. @type {string[]} */
const served = [];

useSession(async (session) => {
  // The maker's update endpoint, played by the test: it would offer 9.9.0 to anyone who asks.
  const updateServer = await session.serve((req, res) => {
    served.push(`${req.method} ${req.url}`);
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify({ version: "9.9.0", url: "https://example.invalid/p.tar.gz", signature: "x" }));
  });
  ({ core, browser } = await session.open({ env: { PARLOVA_API_BASE: `${updateServer.base}/` } }));
});

const ENGLISH = { settings: "Settings", about: "About", updates: "Updates", check: "Check for updates" };
const SPANISH = { settings: "Ajustes", about: "Acerca de", updates: "Actualizaciones", check: "Buscar actualizaciones" };

/**
 * Opens the main window and the About section, in English unless told otherwise.
 * @param {{ locale?: "en" | "es" }} [options]
 */
async function openAbout({ locale = "en" } = {}) {
  const L = locale === "es" ? SPANISH : ENGLISH;
  const page = await browser.context.newPage();
  // Spanish, the longer language, at the smallest window the screens must fit.
  await page.setViewportSize(locale === "es" ? { width: 1024, height: 700 } : { width: 1280, height: 800 });
  const problems = watchPage(page, core.origin);
  await page.addInitScript((chosen) => localStorage.setItem("parlova.locale", chosen), locale);
  await page.goto(core.url);
  await page.getByText("— v1.8.3 —").waitFor();
  await page.getByRole("button", { name: L.settings }).click();
  const dialog = page.getByRole("dialog", { name: L.settings });
  await dialog.getByRole("button", { name: L.about }).click();
  const panel = dialog.getByRole("region", { name: L.updates });
  await panel.getByRole("button", { name: L.check }).waitFor();
  return { page, dialog, panel, problems };
}

/**
 * Sends "updates:progress" through the core's event bus, as its install does.
 * @param {object} progress
 */
async function emitProgress(progress) {
  const response = await fetch(`${core.origin}/emit/updates%3Aprogress`, {
    method: "POST",
    headers: { "X-Parlova-Token": core.token, "Content-Type": "application/json" },
    body: JSON.stringify(progress),
  });
  assert.equal(response.status, 200);
}

test("About shows the version and the status; a check without a device token says it needs one, and where it goes", async () => {
  const { page, dialog, panel, problems } = await openAbout();
  const about = dialog.getByRole("region", { name: "About" });
  await about.getByText("v1.8.3", { exact: true }).first().waitFor();
  await panel.getByText("Check for and install signed Parlova versions.").waitFor();
  await panel.getByText("Select “Check for updates” to check.").waitFor();
  // A browser tab has no file manager to open the recordings folder in: no button for it.
  assert.equal(await about.getByRole("button", { name: "Open", exact: true }).count(), 0);

  // This computer holds no device token, so the core refuses to ask the server; trying again
  // would not help, and the panel says what would.
  await panel.getByRole("button", { name: "Check for updates" }).click();
  const alert = panel.getByRole("alert");
  await alert.waitFor();
  assert.equal(await alert.textContent(), `Checking for updates needs a device token on this computer: put it in ${TOKEN_FILE()}.`);
  assert.equal(await panel.getByText(/could not check|try again/i).count(), 0);
  assert.equal(await panel.getByRole("button", { name: "Check for updates" }).isEnabled(), true);
  assert.deepEqual(served, []);

  // The controller outlives the dialog: reopening shows the same outcome.
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Settings" }).click();
  await panel.getByRole("alert").waitFor();
  assert.deepEqual(problems, []);
  await page.close();
});

test("in Spanish, a check without a device token says so in Spanish", async () => {
  const { page, panel, problems } = await openAbout({ locale: "es" });
  await panel.getByRole("button", { name: "Buscar actualizaciones" }).click();
  const alert = panel.getByRole("alert");
  await alert.waitFor();
  assert.equal(await alert.textContent(), `Buscar actualizaciones necesita un token de dispositivo en este ordenador: ponlo en ${TOKEN_FILE()}.`);
  // The whole sentence shows inside the panel at the smallest window.
  const [box, inside] = [await alert.boundingBox(), await panel.boundingBox()];
  assert.ok(box && inside && box.x >= inside.x && box.x + box.width <= inside.x + inside.width + 1, "the sentence runs out of the panel");
  assert.deepEqual(served, []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a release is described as text, its install follows the progress events and blocks recording", async () => {
  const { page, dialog, panel, problems } = await openAbout();
  // The core cannot find a release without a token, so this window hears of one directly.
  await page.route("**/ipc/updates_check", (route) =>
    route.fulfill({
      contentType: "application/json",
      body: JSON.stringify({
        available: true,
        version: "2.0.0",
        notes: `<b>Faster</b> start\n<img src=x onerror=alert(1)>\n${"x".repeat(300)}`,
        publishedAt: "2025-01-15T09:30:00Z",
      }),
    }),
  );
  /** @type {(route: import("playwright-core").Route) => void} */
  let holdInstall = () => {};
  const installAsked = new Promise((resolve) => {
    holdInstall = resolve;
  });
  await page.route("**/ipc/updates_install", (route) => holdInstall(route));

  await panel.getByRole("button", { name: "Check for updates" }).click();
  await panel.getByText("New version: v2.0.0").waitFor();
  await panel.getByText("Published on Jan 15, 2025").waitFor();
  const notes = panel.getByRole("region", { name: "Release notes" });
  assert.match(await notes.innerText(), /^<b>Faster<\/b> start\n<img src=x onerror=alert\(1\)>\nx{300}$/);
  assert.equal(await notes.locator("b, img").count(), 0);
  await screenshot(page, "updates-available");

  // Progress that no install of this window asked for changes nothing.
  await emitProgress({ phase: "downloading", downloaded: 5 });
  const install = panel.getByRole("button", { name: "Install update" });
  assert.equal(await install.isEnabled(), true);

  await install.click();
  const route = /** @type {import("playwright-core").Route} */ (await installAsked);
  const status = panel.getByRole("status");
  await status.getByText("Downloading update").waitFor();
  // No size known yet: a bar without a value.
  const bar = status.getByRole("progressbar", { name: "Downloading update" });
  assert.equal(await bar.getAttribute("value"), null);
  assert.equal(await panel.getByRole("button", { name: "Check for updates" }).isEnabled(), false);

  await emitProgress({ phase: "downloading", downloaded: 1048575, total: 2097152 });
  await status.getByText("1024 KB of 2.0 MB").waitFor();
  assert.equal(await bar.getAttribute("value"), "1048575");
  await screenshot(page, "updates-downloading");

  await emitProgress({ phase: "verifying", downloaded: 2097152 });
  await status.getByText("Verifying signature").waitFor();
  assert.equal(await status.getByRole("progressbar").count(), 0);

  // While it installs, the palette will not start a recording.
  await page.keyboard.press("Control+K");
  const palette = page.getByRole("dialog", { name: "Command palette" });
  await palette.getByText("An update is in progress. You can record once it finishes.").waitFor();
  assert.equal(await palette.getByRole("option", { name: /Start recording/ }).getAttribute("aria-disabled"), "true");
  await page.keyboard.press("Escape");
  await palette.waitFor({ state: "detached" });
  assert.equal(await dialog.count(), 1);

  await route.fulfill({
    status: 400,
    contentType: "application/json",
    body: JSON.stringify("Could not download or verify the update. No file was installed."),
  });
  await panel.getByRole("alert").getByText("The update operation could not be completed. Try again.").waitFor();
  assert.equal(await panel.getByRole("button", { name: "Check for updates" }).isEnabled(), true);
  assert.deepEqual(problems, []);
  await page.close();
});
