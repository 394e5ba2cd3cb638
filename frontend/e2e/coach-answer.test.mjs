import assert from "node:assert/strict";
import { test } from "node:test";
import { openMainPage } from "./support/browser.mjs";
import { answerAsChatModel, coachProvider } from "./support/chatDouble.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { overflowFaults } from "./support/layout.mjs";
import { useSession } from "./support/session.mjs";

// The Zazaduzud's answer as the model wrote it, through the real core: a chat-model double
// answers the consultation, and the panel shows every character of the answer. Angle
// brackets, entities and backslashes are text, never markup; only the answer's own light
// Markdown (headings, lists, bold, code) becomes elements. In both languages and at both
// window sizes.

const ANSWER = [
  "## Next step",
  "- Say: Dear <nombre>, the List<Customer> export is ready.",
  "- Prices & terms: see &amp; check.",
  "- Open C:\\Users\\ana\\*.txt and type \\# or \\_ here",
  "Send it **today** with `export.csv` <br> [site](https://example.com).",
].join("\n");

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {import("./support/session.mjs").LoopbackServer} */
let model;

useSession(async (session) => {
  model = await session.serve(answerAsChatModel({ answer: () => ANSWER }));
  ({ core, browser } = await session.open());
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", {
    config: { ...config, aiCoach: { enabled: true, ragEnabled: false, ...coachProvider(model) } },
  });
});

const LANGUAGES = /** @type {const} */ ([
  { locale: "en", consult: "Consult", question: "Question for the Zazaduzud", ask: "Ask", text: "What do I say next?" },
  { locale: "es", consult: "Consultar", question: "Pregunta para el Zazaduzud", ask: "Preguntar", text: "¿Qué digo ahora?" },
]);
const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];

for (const L of LANGUAGES) {
  for (const size of SIZES) {
    test(`the answer keeps every character the model wrote, in ${L.locale} at ${size.width}×${size.height}`, async () => {
      const { page, problems } = await openMainPage(browser, core);
      await page.setViewportSize(size);
      await page.evaluate((locale) => localStorage.setItem("parlova.locale", locale), L.locale);
      await page.reload();
      const panel = page.getByTestId("coach-panel");
      await panel.getByRole("button", { name: L.consult, exact: true }).click();
      await panel.getByLabel(L.question).fill(L.text);
      await panel.getByRole("button", { name: L.ask, exact: true }).click();
      const answer = panel.locator(".formatted-answer");
      await answer.locator("p").waitFor({ timeout: 30_000 });

      assert.equal(await answer.locator("h2").innerText(), "Next step");
      assert.deepEqual(await answer.locator("li").allInnerTexts(), [
        "Say: Dear <nombre>, the List<Customer> export is ready.",
        "Prices & terms: see &amp; check.",
        "Open C:\\Users\\ana\\*.txt and type \\# or \\_ here",
      ]);
      assert.equal(await answer.locator("p").innerText(), "Send it today with export.csv <br> [site](https://example.com).");
      assert.equal(await answer.locator("strong").innerText(), "today");
      assert.equal(await answer.locator("code").innerText(), "export.csv");
      // Only the answer's own forms are elements: no link, image, line break or other tag.
      const tags = await answer.evaluate((el) => [...el.querySelectorAll("*")].map((e) => e.tagName.toLowerCase()));
      assert.deepEqual([...new Set(tags)].sort(), ["code", "h2", "li", "p", "strong", "ul"]);

      assert.deepEqual(await overflowFaults(page), [], "controls outside their containers");
      await screenshot(page, `coach-answer-${L.locale}-${size.width}x${size.height}`);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}
