// Dialogs by keyboard alone, with real key presses: a dialog takes the focus when it opens,
// Tab and Shift+Tab stay among its controls, and Escape gives the focus back.
import assert from "node:assert/strict";
import { assertAccessible } from "./axe.mjs";

/**
 * What has the focus, in a few words.
 * @param {import("playwright-core").Page} page
 */
export const focusedText = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "<body>";
    return `<${el.tagName.toLowerCase()}> ${el.getAttribute("aria-label") ?? el.textContent?.trim().slice(0, 40) ?? ""}`;
  });

/**
 * Walks one dialog: the focus is inside once it opens and after each Tab, then each
 * Shift+Tab, of a round of more presses than the dialog has controls, so that both ends are
 * passed and a key that left the dialog is seen; axe finds nothing blocking; Escape closes
 * it and the focus is on `back` (or, when `back` is null, on some control of the page).
 * @param {import("playwright-core").Page} page
 * @param {import("playwright-core").Locator} dialog
 * @param {{ name: string, back: import("playwright-core").Locator | null, escape?: boolean, axe?: boolean }} how
 *   escape false leaves the dialog open; axe false leaves out the accessibility check
 */
export async function walkDialog(page, dialog, { name, back, escape = true, axe = true }) {
  await dialog.waitFor();
  const inside = () => dialog.evaluate((el) => el.contains(document.activeElement));
  await page.waitForFunction((el) => el?.contains(document.activeElement), await dialog.elementHandle());
  // Counted generously (hidden ones, every radio): more presses only walk further round.
  const controls = await dialog.evaluate(
    (el) =>
      el.querySelectorAll(
        'a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])',
      ).length,
  );
  const round = Math.max(controls + 2, 12);
  for (const key of [...Array(round).fill("Tab"), ...Array(round).fill("Shift+Tab")]) {
    await page.keyboard.press(key);
    assert.ok(await inside(), `${name}: ${key} left the dialog for ${await focusedText(page)}`);
  }
  if (axe) await assertAccessible(page, name);
  if (!escape) return;
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  if (back) {
    await page.waitForFunction((el) => el === document.activeElement, await back.elementHandle());
  } else {
    assert.notEqual(await focusedText(page), "<body>", `${name}: the focus fell to the page`);
  }
}
