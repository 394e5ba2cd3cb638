// Summaries and titles in the browser, against the provider double: a recording with a
// transcript gets a title from the wand and a summary written, stored and shown.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openMainPage, toastShown } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot, writeLegacyRecordings, writeSettings } from "./support/fixtures.mjs";
import { startProviderDouble } from "./support/providerDouble.mjs";
import { useSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

const TRANSCRIPT = "Revisamos el presupuesto de marketing y el presupuesto de ventas para el trimestre.";

useSession(async (session) => {
  const double = session.keep(await startProviderDouble());
  ({ core, browser } = await session.open({
    prepare: async (home) => {
      await writeLegacyRecordings(home, [
        { title: "grabacion-2026-12-17T00-33-07-331Z", days: 0, duration: 754, transcription: TRANSCRIPT },
      ]);
      // The user picked their own Ollama server, which the double stands in for.
      await writeSettings(home, {
        aiCoach: { provider: "ollama", providerExplicit: true, providers: { ollama: { url: double.base } }, timeoutMs: 30000 },
        meetingSummary: { enabledPromptOnStop: true, executivePromptTemplate: "Summarise {title}:\n{transcript}" },
      });
    },
    env: { PARLOVA_API_BASE: double.base },
  }));
});

test("a recording with a transcript gets a title and a summary", async () => {
  const { page, problems } = await openMainPage(browser, core, { keepSummaryOffers: true });
  const rowTitle = page.locator(".rec-row").first();
  await rowTitle.getByText("grabacion-2026-12-17T00-33-07-331Z").waitFor();

  // Choosing it offers a summary once.
  await rowTitle.click();
  const dialog = page.getByRole("dialog", { name: "Meeting summary" });
  await dialog.getByText("Generate an executive summary of this meeting").waitFor();
  await dialog.getByRole("button", { name: "Generate summary" }).click();
  await dialog.getByText("Hola desde el doble: café ☕").waitFor({ timeout: 30_000 });
  await dialog.getByText("ollama · qwen2.5:3b").waitFor();
  await toastShown(page, "Summary generated");
  await screenshot(page, "writing-summary");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });

  // The wand names the recording from its transcript (no engine runs: the keywords decide).
  await page.getByRole("button", { name: "Regenerate the title from the transcript" }).click();
  await page.locator(".rec-row").first().getByText("presupuesto_revisamos_marketing_ventas").waitFor({ timeout: 30_000 });

  const [stored] = await invokeFromTest(core, "load_recordings");
  assert.equal(stored.title, "presupuesto_revisamos_marketing_ventas");
  assert.equal(stored.meetingSummary.provider, "ollama");
  assert.equal(stored.meetingSummary.content, "Hola desde el doble: café ☕\n| a | b |\nfin.");

  // The Summary button shows the stored summary again.
  await page.getByRole("button", { name: "Summary", exact: true }).first().click();
  await dialog.getByText("Hola desde el doble: café ☕").waitFor();
  assert.deepEqual(problems, []);
});

test("the settings show the writing sections and keep keys out of the page", async () => {
  const { page } = await openMainPage(browser, core);
  await page.getByRole("button", { name: /settings/i }).first().click();
  const settings = page.getByRole("dialog");
  await settings.getByRole("button", { name: "Titles" }).click();
  await settings.getByRole("button", { name: "Automatic titles" }).waitFor();
  await settings.getByRole("button", { name: "Summary" }).click();
  const template = settings.getByLabel("Summary instructions");
  assert.equal(await template.inputValue(), "Summarise {title}:\n{transcript}");
  await settings.getByRole("button", { name: "Reset" }).click();
  assert.match(await template.inputValue(), /^Act as a chief of staff/);

  await settings.getByRole("button", { name: "Zazaduzud" }).click();
  await settings.getByLabel("AI service").selectOption("openai");
  const key = settings.getByLabel("API key");
  await key.fill("sk-test-secret");
  await key.press("Enter");
  // Without a Secret Service here, the key goes to the owner-only file, and the hint says so.
  await settings.getByText("Saved on this computer in a file only you can read. Type a new one to replace it.").waitFor();
  assert.equal(await invokeFromTest(core, "api_key_has", { choice: "openai" }), true);
  const config = await invokeFromTest(core, "get_config");
  assert.equal(JSON.stringify(config).includes("sk-test-secret"), false);
});
