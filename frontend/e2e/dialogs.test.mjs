// Every dialog by keyboard alone: opening it moves the focus in, Tab and Shift+Tab stay
// inside, Escape closes it and the focus goes back to what opened it, also when that was a
// palette entry that is gone. Each open dialog passes axe-core's WCAG A and AA rules.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, openMainPage } from "./support/browser.mjs";
import { assertAccessible } from "./support/axe.mjs";
import { startCore } from "./support/core.mjs";
import { writeLegacyRecordings } from "./support/fixtures.mjs";
import { startFolderModel } from "./support/folderModel.mjs";

/** @type {import("./support/core.mjs").Core} */
let core;
/** @type {Awaited<ReturnType<typeof launchBrowser>>} */
let browser;
/** @type {Awaited<ReturnType<typeof startFolderModel>>} */
let model;

before(async () => {
  model = await startFolderModel();
  core = await startCore({
    prepare: async (home) => {
      await writeLegacyRecordings(home, [
        { title: "Quarterly budget review", days: 1, transcription: "We went over the budget." },
        { title: "Hiring sync", days: 2, transcription: "Two roles are open." },
      ]);
      const settings = {
        aiCoach: { enabled: true, provider: "ollama", providerExplicit: true, providers: { ollama: { url: model.base, model: "qwen2.5:3b" } } },
      };
      await mkdir(join(home, "Parlova"), { recursive: true });
      await writeFile(join(home, "Parlova", "appConfig.json"), JSON.stringify(settings, null, 2));
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
  await model?.stop();
});

/** @param {import("playwright-core").Page} page */
const focusedText = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "<body>";
    return `<${el.tagName.toLowerCase()}> ${el.getAttribute("aria-label") ?? el.textContent?.trim().slice(0, 40) ?? ""}`;
  });

/**
 * Walks one dialog: the focus is inside once it opens and after each of a dozen Tabs and a
 * few Shift+Tabs; axe finds nothing blocking; Escape closes it and the focus is on `back`.
 * @param {import("playwright-core").Page} page
 * @param {import("playwright-core").Locator} dialog
 * @param {{ name: string, back: import("playwright-core").Locator | null, escape?: boolean }} how
 */
async function walkDialog(page, dialog, { name, back, escape = true }) {
  await dialog.waitFor();
  const inside = () => dialog.evaluate((el) => el.contains(document.activeElement));
  await page.waitForFunction((el) => el?.contains(document.activeElement), await dialog.elementHandle());
  for (const key of [...Array(12).fill("Tab"), "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
    await page.keyboard.press(key);
    assert.ok(await inside(), `${name}: ${key} left the dialog for ${await focusedText(page)}`);
  }
  await assertAccessible(page, name);
  if (!escape) return;
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  if (back) {
    await page.waitForFunction((el) => el === document.activeElement, await back.elementHandle());
  } else {
    assert.notEqual(await focusedText(page), "<body>", `${name}: the focus fell to the page`);
  }
}

test("each dialog keeps the keyboard inside while open and gives it back on Escape", async () => {
  const { page, problems } = await openMainPage(browser, core, { keepSummaryOffers: true });
  await page.locator(".rec-row").first().waitFor();
  await assertAccessible(page, "library");

  // The command palette from its title bar button.
  const paletteButton = page.getByRole("button", { name: "Command palette" });
  await paletteButton.focus();
  await page.keyboard.press("Enter");
  await walkDialog(page, page.getByRole("dialog", { name: "Command palette" }), { name: "command palette", back: paletteButton });

  // The palette by its shortcut with nothing focused: the focus still lands on a control.
  await page.evaluate(() => /** @type {HTMLElement | null} */ (document.activeElement)?.blur());
  await page.keyboard.press("Control+K");
  await walkDialog(page, page.getByRole("dialog", { name: "Command palette" }), { name: "palette from the shortcut", back: null });

  // Settings, from its button, then from the palette: its entry is gone when settings close.
  const settingsButton = page.getByRole("button", { name: "Settings", exact: true });
  await settingsButton.focus();
  await page.keyboard.press("Enter");
  await walkDialog(page, page.getByRole("dialog", { name: "Settings" }), { name: "settings", back: settingsButton });
  await paletteButton.focus();
  await page.keyboard.press("Enter");
  await page.getByRole("combobox").fill("settings");
  await page.keyboard.press("Enter");
  await walkDialog(page, page.getByRole("dialog", { name: "Settings" }), { name: "settings from the palette", back: paletteButton });

  // A new project.
  const newProject = page.getByRole("button", { name: "New project" }).first();
  await newProject.focus();
  await page.keyboard.press("Enter");
  await walkDialog(page, page.getByRole("dialog", { name: "New project" }), { name: "new project", back: newProject });

  // The summary offered for a recording chosen in the list.
  const row = page.locator(".rec-row .row-main").first();
  await row.focus();
  await page.keyboard.press("Enter");
  await walkDialog(page, page.getByRole("dialog", { name: "Meeting summary" }), { name: "summary offer", back: row });

  // The organiser, Escape included after a run took the focus from its button.
  const organise = page.getByRole("button", { name: "Organize with the assistant" });
  await organise.focus();
  await page.keyboard.press("Enter");
  const organiser = page.getByRole("dialog", { name: "Organize with the assistant" });
  await organiser.waitFor();
  await page.keyboard.type("Put the budget calls together");
  await page.keyboard.press("Control+Enter");
  await organiser.getByRole("status").filter({ hasText: /\S/ }).waitFor({ timeout: 30_000 });
  await walkDialog(page, organiser, { name: "organiser after a run", back: organise });

  assert.deepEqual(problems, []);
  await page.close();
});

test("the first-run setup keeps the keyboard, its choices follow the arrows, and it hands the focus on", async () => {
  // A new user: no recordings yet, so the setup opens.
  const fresh = await startCore();
  const firstRun = await launchBrowser({ firstRun: true });
  try {
    const { page, problems } = await openMainPage(firstRun, fresh);
    const wizard = page.getByRole("dialog").filter({ has: page.getByRole("radiogroup") });
    await walkDialog(page, wizard, { name: "setup", back: null, escape: false });

    // The language cards are one radio group: the arrows move the choice.
    const english = wizard.getByRole("radio", { name: /English/ });
    await english.focus();
    await page.keyboard.press("ArrowRight");
    await wizard.getByRole("radio", { name: /Español/, checked: true }).waitFor();
    assert.ok(await wizard.getByRole("radio", { name: /Español/ }).evaluate((el) => el === document.activeElement));
    await page.keyboard.press("ArrowLeft");
    await wizard.getByRole("radio", { name: /English/, checked: true }).waitFor();

    // Escape leaves the setup as Skip does, and the focus lands on the record button.
    await page.keyboard.press("Escape");
    await wizard.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement?.matches("[data-focus-home]"));
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await firstRun.close();
    await fresh.stop();
  }
});
