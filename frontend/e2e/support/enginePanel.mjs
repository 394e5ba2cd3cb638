// The engine panel of the settings, opened the way a user gets there: the built-in engine
// chosen as the AI service, the interface in the given language and the light theme.
import { invokeFromTest } from "./core.mjs";
import { openMainPage } from "./browser.mjs";

/**
 * @param {{ context: import("playwright-core").BrowserContext }} browser
 * @param {import("./core.mjs").Core} core
 * @param {{ locale: string, settings: string, size?: { width: number, height: number } | null }} options
 *   settings is the settings button's and dialog's name in that language
 */
export async function openEnginePanel(browser, core, { locale, settings, size = null }) {
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", {
    config: {
      ...config,
      appearance: { ...(config.appearance ?? {}), locale, theme: "light" },
      aiCoach: { ...(config.aiCoach ?? {}), provider: "local", providerExplicit: true },
    },
  });
  const { page, problems } = await openMainPage(browser, core);
  if (size) await page.setViewportSize(size);
  await page.evaluate(() => localStorage.setItem("parlova-theme", "light"));
  await page.reload();
  await page.locator('html[data-theme="light"]').waitFor();
  await page.getByRole("button", { name: settings }).click();
  const dialog = page.getByRole("dialog", { name: settings });
  await dialog.getByRole("navigation").getByRole("button", { name: "Zazaduzud" }).click();
  return { page, problems, dialog, panel: dialog.locator(".engine-panel") };
}
