import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { watchPage } from "./support/browser.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { overflowFaults } from "./support/layout.mjs";
import { useSession, withSession } from "./support/session.mjs";
import { wordingFaults } from "./support/shownText.mjs";

// The wikis screen of a new user whose computer never got the search model (no network, no
// device token): what it says about a linked folder whose documents could not be indexed,
// in each language, through the real core. Every count and state line says what is true,
// the reason is given where the trouble is shown, and the test search that needs the model
// leads to the Retry that fetches it.

const LANGUAGES = /** @type {const} */ ([
  {
    locale: "en",
    size: { width: 1280, height: 800 },
    settings: "Settings",
    newWiki: "New wiki",
    linkFolder: "Link folder",
    folderPath: "Folder path",
    folderState: "Not indexed: the search model is missing · 0 of 2 indexed",
    // The two documents sent from the page and the folder's two files, none indexed.
    head: "0 of 4 documents indexed",
    available: /documents? available/,
    summary: "Documents not indexed: the search model is missing",
    modelFailed: "The search model could not be downloaded. Check the internet connection and try again.",
    retry: "Retry",
    advanced: "Advanced tools",
    importDocs: "Import documents",
    notIndexed: "not indexed · 0 fragments",
    tools: "Advanced tools of the wiki",
    searchTitle: "Test search",
    search: "Search",
    question: "How much does the Team plan cost?",
    searchNeedsModel: "The test search needs the search model, which is not on this computer yet. Retry, at the top of this screen, fetches it.",
    goToRetry: "Go to Retry",
    tried: /^Tried again at .+: the search model still could not be downloaded, so nothing new was indexed\.$/,
  },
  {
    locale: "es",
    size: { width: 1024, height: 700 },
    settings: "Ajustes",
    newWiki: "Nueva wiki",
    linkFolder: "Conectar carpeta",
    folderPath: "Ruta de la carpeta",
    folderState: "Sin indexar: falta el modelo de búsqueda · 0 de 2 indexados",
    head: "0 de 4 documentos indexados",
    available: /documentos? disponibles?/,
    summary: "Documentos sin indexar: falta el modelo de búsqueda",
    modelFailed: "No se pudo descargar el modelo de búsqueda. Comprueba la conexión a internet y vuelve a intentarlo.",
    retry: "Reintentar",
    advanced: "Herramientas avanzadas",
    importDocs: "Importar documentos",
    notIndexed: "sin indexar · 0 fragmentos",
    tools: "Herramientas avanzadas de la wiki",
    searchTitle: "Búsqueda de prueba",
    search: "Buscar",
    question: "¿Cuánto cuesta el plan Equipo?",
    searchNeedsModel:
      "La búsqueda de prueba necesita el modelo de búsqueda, que aún no está en este ordenador. Reintentar, arriba en esta pantalla, lo descarga.",
    goToRetry: "Ir a Reintentar",
    tried: /^Reintentado a las .+: el modelo de búsqueda sigue sin poder descargarse, así que no se indexó nada nuevo\.$/,
  },
]);

/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => {
  browser = await session.launchBrowser();
});

for (const L of LANGUAGES) {
  test(`without the search model the wikis screen says what is true and where Retry is, in ${L.locale}`, () =>
    withSession(async (session) => {
      const core = await session.startCore({
        env: { PARLOVA_DEVICE_TOKEN: "", PARLOVA_API_BASE: "http://127.0.0.1:9", PARLOVA_RAG_MODEL_HUB: "http://127.0.0.1:9" },
      });
      const notes = join(core.home, "Notes");
      await mkdir(notes, { recursive: true });
      await writeFile(join(notes, "pricing.md"), "# Pricing\nThe Team plan costs 29 EUR per user and month.\n");
      await writeFile(join(notes, "travel.md"), "# Travel\nTrain tickets are booked in second class.\n");
      // Documents sent from the page, of other content than the folder's files.
      const sent = join(core.home, "Sent");
      await mkdir(sent, { recursive: true });
      await writeFile(join(sent, "plans.md"), "# Plans\nThe Team plan costs 29 EUR per user and month.\n");
      await writeFile(join(sent, "expenses.md"), "# Expenses\nMeals are refunded up to 30 EUR a day.\n");

      const page = await browser.context.newPage();
      session.atEnd(() => page.close());
      await page.setViewportSize(L.size);
      await page.addInitScript((locale) => localStorage.setItem("parlova.locale", locale), L.locale);
      const problems = watchPage(page, core.origin);
      await page.goto(core.url);
      await page.getByText("— v1.8.3 —").waitFor();

      // A new wiki and a folder of two documents, typed as a browser tab has no folder dialog.
      await page.getByRole("button", { name: L.settings, exact: true }).first().click();
      const settings = page.getByRole("dialog", { name: L.settings });
      await settings.locator(".settings-nav-item", { hasText: "Wikis" }).click();
      await settings.getByRole("button", { name: L.newWiki }).click();
      const linked = settings.locator(".kb-panel");
      await linked.getByRole("button", { name: L.linkFolder }).click();
      await linked.getByLabel(L.folderPath).fill(notes);
      await linked.getByRole("button", { name: L.linkFolder }).last().click();

      // The folder's line and the wiki's sync line give the reason.
      const row = linked.locator(".kb-folder");
      await row.locator(".kb-folder-status").getByText(L.folderState, { exact: true }).waitFor({ timeout: 60_000 });
      await settings.getByRole("status").filter({ hasText: L.summary }).waitFor();

      // Two documents sent from the page: stored, but not indexed, so not available either.
      await settings.getByRole("button", { name: L.advanced }).click();
      const tools = settings.getByRole("region", { name: L.tools });
      const chooser = page.waitForEvent("filechooser");
      await tools.getByRole("button", { name: L.importDocs }).click();
      await (await chooser).setFiles([join(sent, "plans.md"), join(sent, "expenses.md")]);
      const docs = tools.locator(".kb-doc");
      await docs.filter({ hasText: L.notIndexed }).nth(1).waitFor({ timeout: 60_000 });
      const head = settings.locator(".kb-detail-head");
      await head.getByText(L.head, { exact: true }).waitFor({ timeout: 30_000 });
      assert.equal(await settings.locator(".kb-detail").getByText(L.available).count(), 0, "documents that are not indexed are not said to be available");
      // The missing model is said once, with its Retry.
      const failed = settings.getByTestId("search-model-failed");
      await failed.getByText(L.modelFailed, { exact: true }).waitFor({ timeout: 30_000 });
      assert.equal(await settings.getByText(L.modelFailed, { exact: true }).count(), 1, "the missing model is said once");
      const retry = failed.getByRole("button", { name: L.retry });
      await retry.waitFor();

      /** @type {string[]} */
      const faults = [];
      const look = async (/** @type {string} */ screen) => {
        faults.push(...(await wordingFaults(page, { screen, spanish: L.locale === "es", ownPaths: [core.home] })));
        assert.deepEqual(await overflowFaults(page), [], `controls outside their containers: ${screen}`);
        await assertAccessible(page, `${screen} (${L.locale})`);
        await screenshot(page, `knowledge-without-model-${L.locale}-${screen.replace(/[^a-z0-9]+/gi, "-")}-${L.size.width}`);
        // The other size as well: the two languages meet both windows.
        const other = L.size.width === 1280 ? { width: 1024, height: 700 } : { width: 1280, height: 800 };
        await page.setViewportSize(other);
        assert.deepEqual(await overflowFaults(page), [], `controls outside their containers: ${screen} at ${other.width}`);
        await screenshot(page, `knowledge-without-model-${L.locale}-${screen.replace(/[^a-z0-9]+/gi, "-")}-${other.width}`);
        await page.setViewportSize(L.size);
      };
      await look("documents not indexed");

      // The test search: its failure beside its button leads to the Retry that fetches the model.
      await tools.getByRole("textbox", { name: L.searchTitle }).fill(L.question);
      await tools.getByRole("button", { name: L.search, exact: true }).click();
      const alert = tools.locator(".kb-test").getByRole("alert");
      await alert.getByText(L.searchNeedsModel).waitFor({ timeout: 30_000 });
      assert.equal(await settings.getByText(L.modelFailed, { exact: true }).count(), 1, "the missing model is still said once");
      await alert.scrollIntoViewIfNeeded();
      await screenshot(page, `knowledge-without-model-${L.locale}-test-search-failed-${L.size.width}`);
      await alert.getByRole("button", { name: L.goToRetry }).click();
      await page.waitForFunction(() => document.activeElement?.hasAttribute("data-search-model-retry") === true);
      assert.ok(await retry.evaluate((el) => el === document.activeElement), "the focus is on the search model's Retry");
      assert.ok(await retry.isVisible(), "Retry is in view");
      await look("test search");
      // Still the truth after the folder's periodic syncs: the page reloads the folder's line
      // at each one it hears of, and two of them are waited for.
      for (let synced = 0; synced < 2; synced++) {
        await page.waitForResponse((r) => new URL(r.url()).pathname === "/ipc/rag_list_folders", { timeout: 60_000 });
      }
      await row.locator(".kb-folder-status").getByText(L.folderState, { exact: true }).waitFor();
      await head.getByText(L.head, { exact: true }).waitFor();

      // Retry says that it tried, and what came of it.
      await retry.click();
      await failed.getByRole("status").getByText(L.tried).waitFor({ timeout: 60_000 });
      await look("retried");

      assert.deepEqual(faults, []);
      assert.deepEqual(problems, []);
    }));
}
