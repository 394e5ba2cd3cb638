// Every dialog by keyboard alone: opening it moves the focus in, Tab and Shift+Tab stay
// inside, Escape closes it and the focus goes back to what opened it, also when that was a
// palette entry that is gone. Each open dialog passes axe-core's WCAG A and AA rules.
import assert from "node:assert/strict";
import { test } from "node:test";
import { openMainPage } from "./support/browser.mjs";
import { assertAccessible } from "./support/axe.mjs";
import { writeLegacyRecordings, writeSettings } from "./support/fixtures.mjs";
import { startFolderModel } from "./support/folderModel.mjs";
import { walkDialog } from "./support/dialogs.mjs";
import { useSession, withSession } from "./support/session.mjs";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => {
  const model = session.keep(await startFolderModel());
  ({ core, browser } = await session.open({
    prepare: async (home) => {
      await writeLegacyRecordings(home, [
        { title: "Quarterly budget review", days: 1, transcription: "We went over the budget." },
        { title: "Hiring sync", days: 2, transcription: "Two roles are open." },
      ]);
      await writeSettings(home, {
        aiCoach: { enabled: true, provider: "ollama", providerExplicit: true, providers: { ollama: { url: model.base, model: "qwen2.5:3b" } } },
      });
    },
  }));
});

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

  // The question before deleting the recording now open; Escape keeps it.
  const remove = page.getByRole("button", { name: "Delete recording" });
  await remove.focus();
  await page.keyboard.press("Enter");
  await walkDialog(page, page.getByRole("alertdialog", { name: "Delete this recording?" }), { name: "delete question", back: remove });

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

test("the first-run setup keeps the keyboard, its choices follow the arrows, and it hands the focus on", () =>
  withSession(async (session) => {
    // A new user: no recordings yet, so the setup opens.
    const { core: fresh, browser: firstRun } = await session.open({}, { firstRun: true });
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

    // Escape is no way out of the setup; its Skip button is, and the focus then lands on the
    // record button.
    await page.keyboard.press("Escape");
    await page.waitForTimeout(300);
    assert.ok(await wizard.isVisible());
    await wizard.getByRole("button", { name: "Skip setup" }).click();
    await wizard.waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement?.matches("[data-focus-home]"));
    assert.deepEqual(problems, []);
    await page.close();
  }));
