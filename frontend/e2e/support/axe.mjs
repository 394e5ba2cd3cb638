// Accessibility checks with axe-core inside the page: the WCAG 2.1 A and AA rules, and the
// faults that keep someone from using a screen (critical and serious) are reported.
//
// The script is handed to the page through the browser's debugging protocol, which the page's
// own Content-Security-Policy does not govern, and only once per document.
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const AXE_SOURCE = await readFile(require.resolve("axe-core/axe.min.js"), "utf8");

const TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];
const BLOCKING = ["critical", "serious"];

/**
 * The critical and serious violations on the page as it is now, one line each with the
 * elements concerned; [] when there are none.
 * @param {import("playwright-core").Page} page
 * @returns {Promise<string[]>}
 */
export async function axeViolations(page) {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(AXE_SOURCE);
  // Colours are judged on the screen as it settles: half-way through a fade a text is
  // lighter than it will be, and a loaded machine can catch any screen there.
  await page.evaluate(async () => {
    const ending = document
      .getAnimations()
      .filter((a) => Number.isFinite(Number(a.effect?.getComputedTiming().endTime)))
      .map((a) => a.finished.catch(() => undefined));
    await Promise.race([Promise.all(ending), new Promise((resolve) => setTimeout(resolve, 3000))]);
  });
  return page.evaluate(
    async ({ tags, blocking }) => {
      const axe = /** @type {any} */ (window).axe;
      const result = await axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] });
      return /** @type {any[]} */ (result.violations)
        .filter((v) => blocking.includes(v.impact))
        .map((v) => {
          const nodes = /** @type {any[]} */ (v.nodes).slice(0, 4).map((n) => `${n.target.join(" ")}${n.failureSummary ? ` (${n.failureSummary.split("\n").slice(1, 2).join("").trim()})` : ""}`);
          return `${v.id} [${v.impact}] ${v.help}: ${nodes.join("; ")}`;
        });
    },
    { tags: TAGS, blocking: BLOCKING },
  );
}

/**
 * Fails with every blocking violation on the page, named after the screen.
 * @param {import("playwright-core").Page} page
 * @param {string} screen
 */
export async function assertAccessible(page, screen) {
  const found = await axeViolations(page);
  if (found.length > 0) throw new Error(`${screen}: accessibility violations\n  ${found.join("\n  ")}`);
}
