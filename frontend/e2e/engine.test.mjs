// The local engine's screens in Chromium against the real core, with the fake
// engine as the release the core downloads and the catalogue page served from
// this machine.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { openMainPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { fakeEnginePath, freePort } from "./support/fakeEngine.mjs";
import { walkDialog } from "./support/dialogs.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { useSession } from "./support/session.mjs";

const ARCHIVE = `ollama-linux-${process.arch === "arm64" ? "arm64" : "amd64"}.tgz`;

/**
 * One model as the catalogue page lists it.
 * @param {string} name
 * @param {string} summary
 * @param {string[]} sizes
 * @param {string} pulls
 * @param {string[]} [capabilities]
 */
function card(name, summary, sizes, pulls, capabilities = []) {
  return `<li x-test-model><a href="/library/${name}"><div x-test-model-title title="${name}"><h2>${name}</h2></div>
    <p class="max-w-lg break-words text-neutral-800 text-md">${summary}</p>
    ${capabilities.map((c) => `<span x-test-capability class="pill">${c}</span>`).join("")}
    ${sizes.map((s) => `<span x-test-size class="pill">${s}</span>`).join("")}
    <span x-test-pull-count>${pulls}</span></a></li>`;
}

const LIBRARY = `<!doctype html><ul>
  ${card("qwen2.5", "Qwen2.5 models &amp; more", ["0.5b", "3b", "7b", "72b"], "9.1M", ["tools"])}
  ${card("llama3.2", "Meta's small models", ["1b", "3b"], "30M", ["tools"])}
  ${card("qwen2.5-coder", "Code-specific models", ["1.5b", "7b"], "5M", ["tools"])}
  ${card("llama3.1", "405B flagship family", ["405b"], "100M", ["tools"])}
  </ul>`;

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => {
  const dir = await session.scratch();
  mkdirSync(join(dir, "stage", "bin"), { recursive: true });
  mkdirSync(join(dir, "stage", "lib", "ollama"), { recursive: true });
  copyFileSync(fakeEnginePath(), join(dir, "stage", "bin", "ollama"));
  execFileSync("tar", ["-czf", join(dir, ARCHIVE), "-C", join(dir, "stage"), "bin", "lib"]);
  const archive = readFileSync(join(dir, ARCHIVE));
  const digest = createHash("sha256").update(archive).digest("hex");

  const server = await session.serve((req, res) => {
    if (req.url === `/rel/${ARCHIVE}`) {
      res.writeHead(200, { "Content-Length": archive.length });
      res.end(archive);
    } else if (req.url === "/rel/sha256sum.txt") {
      res.end(`${digest}  ./${ARCHIVE}\n`);
    } else if (req.url === "/library") {
      res.end(LIBRARY);
    } else {
      res.writeHead(404).end();
    }
  });
  const base = server.base;

  core = await session.startCore({
    env: {
      PARLOVA_ENGINE_DOWNLOAD_BASE: `${base}/rel`,
      PARLOVA_ENGINE_LIBRARY_BASE: base,
      PARLOVA_OLLAMA_PORT: String(await freePort()),
      // The engine the core starts inherits this: slow pull lines, so progress is seen moving.
      FAKE_OLLAMA_DELAY_MS: "250",
    },
  });
  // The engine the core started is stopped before the core, once the browser has closed.
  session.atEnd(() => invokeFromTest(core, "engine_stop").catch(() => {}));
  browser = await session.launchBrowser();
});

test("install, download with progress, choose, benchmark and browse the catalogue", async () => {
  const { page, problems } = await openMainPage(browser, core);
  await page.getByRole("button", { name: "Settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByRole("button", { name: "Zazaduzud" }).click();
  const panel = dialog.locator(".engine-panel");

  // The panel belongs to the built-in engine: it shows under the AI-service selector once
  // that service is chosen.
  const service = dialog.getByLabel("AI service");
  await service.waitFor();
  assert.equal(await panel.count(), 0);
  await service.selectOption("local");
  await panel.getByText("Not installed · needs an initial download").waitFor();
  assert.ok(
    await service.evaluate((select, engine) => {
      const row = select.closest(".set-row") ?? select.parentElement;
      return row?.nextElementSibling === engine;
    }, await panel.elementHandle()),
    "the engine panel follows the AI-service selector",
  );
  await panel.getByRole("button", { name: "Install engine" }).click();
  await panel.getByText("Installed · no models").waitFor({ timeout: 30_000 });

  // The first model: the bar moves while the engine streams its progress. The page
  // notes every value the bar shows, however slowly this test looks.
  await page.evaluate(() => {
    /** @type {string[]} */
    const seen = [];
    /** @type {any} */ (window).__progressSeen = seen;
    new MutationObserver(() => {
      const bar = document.querySelector(".engine-panel [role=progressbar]");
      const value = bar?.getAttribute("aria-valuenow");
      if (value !== null && value !== undefined && seen.at(-1) !== value) seen.push(value);
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  await panel.getByRole("button", { name: "Download qwen2.5:3b-instruct-q4_K_M" }).click();
  await panel.getByText("Downloaded models · 1").waitFor({ timeout: 60_000 });
  const seen = new Set(await page.evaluate(() => /** @type {string[]} */ (/** @type {any} */ (window).__progressSeen)));
  assert.ok(seen.size >= 2, `progress values seen: ${[...seen]}`);
  await panel.getByText("• running").waitFor();

  // Choosing the downloaded model writes it into the local service's settings.
  const status = await invokeFromTest(core, "engine_status");
  assert.deepEqual(status.models, ["qwen2.5:3b-instruct-q4_K_M"]);
  await panel.locator(".engine-model-pick").click();
  let config;
  for (let i = 0; i < 100; i++) {
    config = await invokeFromTest(core, "get_config");
    if (config?.aiCoach?.providers?.local?.model === "qwen2.5:3b-instruct-q4_K_M") break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(config.aiCoach.providers.local.model, "qwen2.5:3b-instruct-q4_K_M");

  // Benchmark.
  await panel.getByRole("button", { name: "Test qwen2.5:3b-instruct-q4_K_M" }).click();
  await panel.getByText("7 tokens").waitFor({ timeout: 30_000 });
  assert.match((await panel.locator(".engine-bench-output").textContent()) ?? "", /onboarding/);
  await panel.getByRole("button", { name: "close ✕" }).click();

  // Browse: the ranked catalogue by keyboard, closed with Escape over the settings and
  // opened again, filtered, then a size picked.
  const choose = panel.getByRole("button", { name: /choose/ });
  await choose.click();
  const browserDialog = page.getByRole("dialog", { name: "Model catalog" });
  await browserDialog.getByText("Recommended for this PC").waitFor();
  await screenshot(page, "engine-model-browser");
  await walkDialog(page, browserDialog, { name: "model catalog", back: choose });
  assert.equal(await dialog.count(), 1, "the settings stay open");
  await choose.click();
  await browserDialog.getByText("Recommended for this PC").waitFor();
  assert.equal(await browserDialog.locator(".mb-card").count(), 3);  // llama3.1 405b fits nowhere
  await browserDialog.getByLabel("Only the ones that fit").uncheck();
  await browserDialog.locator(".mb-card").nth(3).waitFor();
  await browserDialog.getByPlaceholder("Search family, capability, name...").fill("code");
  await browserDialog.getByText("Recommended for this PC").waitFor({ state: "detached" });
  assert.equal(await browserDialog.locator(".mb-card").count(), 1);
  await browserDialog.locator(".mb-card .mb-chip", { hasText: "1.5b" }).click();
  await browserDialog.waitFor({ state: "detached" });
  for (let i = 0; i < 100; i++) {
    config = await invokeFromTest(core, "get_config");
    if (config.aiCoach.providers.local.model === "qwen2.5-coder:1.5b") break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(config.aiCoach.providers.local.model, "qwen2.5-coder:1.5b");
  // The settings dialog stays open under the browser, and the picked model, not downloaded
  // yet, is offered for download.
  await panel.getByText("Downloaded models · 1").waitFor();
  await panel.getByText("qwen2.5-coder:1.5b is not downloaded yet.").waitFor();
  await panel.getByRole("button", { name: "Download qwen2.5-coder:1.5b" }).waitFor();
  await screenshot(page, "engine-panel-running");

  await panel.getByRole("button", { name: "Stop engine" }).click();
  await panel.getByText("Installed · no models").waitFor();
  assert.deepEqual(problems, []);
});
