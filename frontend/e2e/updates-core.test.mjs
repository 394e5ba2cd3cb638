import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { watchPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { overflowFaults } from "./support/layout.mjs";
import { useSession, withSession } from "./support/session.mjs";

// The update screens through the real core, with a device token set: what the check finds,
// the install and its progress. The program as built holds no release key, so it shows the
// news and says at once that it cannot verify it; a test build of the core with a key of its
// own (tests/tools/update_test_core.cpp) downloads, verifies and installs a signed package
// from its own played update service.

const DEVICE_TOKEN = "device-token-updates";

/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => {
  browser = await session.launchBrowser();
});

/**
 * Opens the main window's About section.
 * @param {import("./support/core.mjs").Core} core
 */
async function openAbout(core) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const problems = watchPage(page, core.origin);
  await page.goto(core.url);
  await page.getByText("— v1.8.3 —").waitFor();
  await page.getByRole("button", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByRole("button", { name: "About" }).click();
  const panel = dialog.getByRole("region", { name: "Updates" });
  await panel.getByRole("button", { name: "Check for updates" }).waitFor();
  return { page, panel, problems };
}

test("a build without the release key shows what is new and says at once that it cannot install it", () =>
  withSession(async (session) => {
    /** @type {string[]} */
    const served = [];
    const server = await session.serve((req, res) => {
      served.push(`${req.method} ${req.url} ${req.headers.authorization ?? ""}`);
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ version: "9.9.0", notes: "Faster start.", url: "https://example.invalid/p.tar.gz", signature: "x" }));
    });
    const core = await session.startCore({ env: { PARLOVA_API_BASE: `${server.base}/`, PARLOVA_DEVICE_TOKEN: DEVICE_TOKEN } });
    const { page, panel, problems } = await openAbout(core);
    await panel.getByRole("button", { name: "Check for updates" }).click();
    await panel.getByText("New version: v9.9.0").waitFor();
    await panel.getByText("Faster start.").waitFor();
    await panel.getByText("This build of Parlova cannot verify updates").waitFor();
    assert.equal(await panel.getByRole("button", { name: "Install update" }).isDisabled(), true);
    // The check went out with the token; no download was asked for.
    const updates = served.filter((line) => line.includes("/v1/updates/"));
    assert.deepEqual(updates, [`GET /v1/updates/linux/x86_64/1.8.3 Bearer ${DEVICE_TOKEN}`]);
    assert.equal(served.filter((line) => !line.startsWith("GET /v1/")).length, 0);
    await screenshot(page, "updates-cannot-verify");
    assert.deepEqual(await overflowFaults(page), []);
    assert.deepEqual(problems, []);
    await page.close();

    // The same in Spanish at 1024×700, found with the keyboard alone.
    const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
    await invokeFromTest(core, "save_config", { config: { ...config, appearance: { ...(config.appearance ?? {}), locale: "es" } } });
    const es = await browser.context.newPage();
    await es.setViewportSize({ width: 1024, height: 700 });
    const esProblems = watchPage(es, core.origin);
    await es.goto(core.url);
    await es.getByRole("button", { name: "Ajustes" }).click();
    const dialog = es.getByRole("dialog", { name: "Ajustes" });
    await dialog.getByRole("button", { name: "Acerca de" }).click();
    const esPanel = dialog.getByRole("region", { name: "Actualizaciones" });
    const check = esPanel.getByRole("button", { name: "Buscar actualizaciones" });
    await check.focus();
    await es.keyboard.press("Enter");
    await esPanel.getByText("Esta compilación de Parlova no puede verificar actualizaciones").waitFor();
    assert.equal(await esPanel.getByRole("button", { name: "Instalar actualización" }).isDisabled(), true);
    await esPanel.scrollIntoViewIfNeeded();
    assert.deepEqual(await overflowFaults(es), []);
    await screenshot(es, "updates-cannot-verify-es-1024x700");
    assert.deepEqual(esProblems, []);
    await es.close();
  }));

test("a signed release is found, downloaded with its progress shown, verified and installed", () =>
  withSession(async (session) => {
    const core = await session.startCore({ program: join("tests", "update_test_core"), env: { PARLOVA_DEVICE_TOKEN: DEVICE_TOKEN } });
    const { page, panel, problems } = await openAbout(core);
    await panel.getByRole("button", { name: "Check for updates" }).click();
    await panel.getByText("New version: v9.9.0").waitFor();
    await panel.getByText("Published on Mar 1, 2026").waitFor();
    await panel.getByRole("region", { name: "Release notes" }).getByText("Faster start.").waitFor();
    assert.equal(await panel.getByText(/cannot verify/).count(), 0);

    // Every phase and progress line the panel shows is noted, however briefly it shows.
    await page.evaluate(() => {
      const phases = /** @type {string[]} */ ([]);
      const bars = /** @type {Array<{ value: string | null, max: string | null, text: string }>} */ ([]);
      /** @type {any} */ (window).__seen = { phases, bars };
      new MutationObserver(() => {
        const block = document.querySelector(".upd-progress");
        if (!block) return;
        const phase = block.querySelector("p")?.textContent ?? "";
        if (phases[phases.length - 1] !== phase) phases.push(phase);
        const bar = block.querySelector("progress");
        if (bar) bars.push({ value: bar.getAttribute("value"), max: bar.getAttribute("max"), text: block.querySelector(".set-hint")?.textContent ?? "" });
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await panel.getByRole("button", { name: "Install update" }).click();

    const installed = join(core.home, "installed-parlova", "parlova");
    for (let i = 0; i < 300 && (await readFile(installed, "utf8").catch(() => "")) !== "new program"; i += 1) {
      await page.waitForTimeout(50);
    }
    assert.equal(await readFile(installed, "utf8"), "new program");
    // Taken before the core ends, which the page then notices.
    const beforeTheEnd = [...problems];
    // The core ends a moment after "installing" went out.
    for (let i = 0; i < 100; i += 1) {
      const { phases } = await page.evaluate(() => /** @type {any} */ (window).__seen);
      if (phases.includes("Installing update")) break;
      await page.waitForTimeout(50);
    }
    const seen = await page.evaluate(() => /** @type {any} */ (window).__seen);
    assert.deepEqual(seen.phases.slice(0, 3), ["Downloading update", "Verifying signature", "Installing update"]);
    // The package arrived in pieces with a known length: a bar with a value and the sizes.
    const measured = seen.bars.filter((/** @type {any} */ b) => Number(b.value) > 0 && Number(b.max) > 0);
    assert.ok(measured.length > 0, JSON.stringify(seen.bars));
    assert.match(measured[0].text, / KB of /);
    assert.deepEqual(beforeTheEnd, []);
    await page.close();
  }));
