import assert from "node:assert/strict";
import { mkdir, rename, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { toastShown, watchPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { placeTinySearchModel, screenshot, wavBytes } from "./support/fixtures.mjs";
import { overflowFaults } from "./support/layout.mjs";
import { useSession, withSession } from "./support/session.mjs";
import { wordingFaults } from "./support/shownText.mjs";

// A wiki's folders as a user types them in a browser tab, through the real core, in each
// language: "~" is the home folder, every refusal is one sentence in the interface language
// that says what to do (naming the folder already linked), a folder that went away says so
// on its row, and "Update imported documents" counts every document, the demo's samples
// under what they are.

const LANGUAGES = /** @type {const} */ ([
  {
    locale: "en",
    size: { width: 1024, height: 700 },
    settings: "Settings",
    demo: "Demo wiki",
    linkFolder: "Link folder",
    folderPath: "Folder path",
    refusals: [
      [
        "/",
        "This folder holds “Documentos”, which this wiki already follows. To follow the whole folder, unlink “Documentos” first, then link this one.",
      ],
      [
        "~/Documentos/Viajes",
        "This folder is inside “Documentos”, which this wiki already follows, so its documents are already in the wiki. To follow only this folder, unlink “Documentos” first.",
      ],
      ["~/Documents", "There is no folder at ~/Documents. Check the path and try again."],
      [
        "~ana/Documentos",
        "Paths like “~ana/Documentos”, with ~ and a user name, are not supported. Give the folder's full path, starting with / or with ~/ for your own home folder.",
      ],
      ["Documentos", "Give the folder's full path, starting with / or with ~ for your home folder. “Documentos” is not a full path."],
    ],
    folderGone: "The folder is no longer there. Put it back, or unlink it.",
    goneCounts: ["Folder unavailable · 0 of 1 indexed", "3 of 4 documents indexed"],
    advanced: "Advanced tools",
    tools: "Advanced tools of the wiki",
    refresh: "Update imported documents",
    refreshed: "0 documents updated · 1 unchanged · 0 originals unavailable · 3 with no original file to follow · 0 errors",
    demoLabel: "Came with the demo wiki: no original file to follow",
    importAudio: "Import audio",
    wavRefused:
      "Could not import: The file is not a WAV recording Parlova can read: its header is damaged or incomplete. Nothing was imported.",
  },
  {
    locale: "es",
    size: { width: 1280, height: 800 },
    settings: "Ajustes",
    demo: "Wiki de prueba",
    linkFolder: "Conectar carpeta",
    folderPath: "Ruta de la carpeta",
    refusals: [
      [
        "/",
        "Esta carpeta contiene «Documentos», que esta wiki ya sigue. Para seguir la carpeta entera, desconecta antes «Documentos» y luego conecta esta.",
      ],
      [
        "~/Documentos/Viajes",
        "Esta carpeta está dentro de «Documentos», que esta wiki ya sigue, así que sus documentos ya están en la wiki. Para seguir solo esta carpeta, desconecta antes «Documentos».",
      ],
      ["~/Documents", "No hay ninguna carpeta en ~/Documents. Revisa la ruta y vuelve a intentarlo."],
      [
        "~ana/Documentos",
        "Las rutas como «~ana/Documentos», con ~ y un nombre de usuario, no se admiten. Escribe la ruta completa de la carpeta, que empiece por / o por ~/ para tu carpeta personal.",
      ],
      [
        "Documentos",
        "Escribe la ruta completa de la carpeta, que empiece por / o por ~ para tu carpeta personal. «Documentos» no es una ruta completa.",
      ],
    ],
    folderGone: "La carpeta ya no está. Vuelve a ponerla en su sitio o desconéctala.",
    goneCounts: ["Carpeta no disponible · 0 de 1 indexados", "3 de 4 documentos indexados"],
    advanced: "Herramientas avanzadas",
    tools: "Herramientas avanzadas de la wiki",
    refresh: "Actualizar documentos importados",
    refreshed: "0 documentos actualizados · 1 sin cambios · 0 originales no disponibles · 3 sin archivo original que seguir · 0 errores",
    demoLabel: "Viene con la wiki de prueba: no hay archivo original que seguir",
    importAudio: "Importar audio",
    wavRefused:
      "No se pudo importar: El archivo no es una grabación WAV que Parlova pueda leer: su cabecera está dañada o incompleta. No se ha importado nada.",
  },
]);

/**
 * A WAV whose chunk before the samples claims 4 GiB, with what looks like a data chunk inside.
 * @returns {Buffer}
 */
function wavWithChunkOf4GiB() {
  const wav = wavBytes(1);
  const inside = Buffer.alloc(8 + 160, 1);
  inside.write("data", 0);
  inside.writeUInt32LE(160, 4);
  const head = Buffer.alloc(8);
  head.write("LIST", 0);
  head.writeUInt32LE(0xffffffff, 4);
  return Buffer.concat([wav.subarray(0, 36), head, inside, wav.subarray(36)]);
}

/** @type {import("./support/session.mjs").Browser} */
let browser;

useSession(async (session) => {
  browser = await session.launchBrowser();
});

for (const L of LANGUAGES) {
  test(`a typed folder, its refusals and the refresh of the demo wiki are said in words, in ${L.locale}`, () =>
    withSession(async (session) => {
      const core = await session.startCore({ prepare: placeTinySearchModel, env: { PARLOVA_RAG_MODEL_HUB: "http://127.0.0.1:9" } });
      const documentos = join(core.home, "Documentos");
      await mkdir(join(documentos, "Viajes"), { recursive: true });
      await writeFile(join(documentos, "guia.md"), "# Guía\nLos billetes de tren se compran en segunda clase.\n");
      await invokeFromTest(core, "rag_create_demo_project", { locale: L.locale });

      const page = await browser.context.newPage();
      session.atEnd(() => page.close());
      await page.setViewportSize(L.size);
      await page.addInitScript((locale) => localStorage.setItem("parlova.locale", locale), L.locale);
      const problems = watchPage(page, core.origin);
      await page.goto(core.url);
      await page.getByText("— v1.8.3 —").waitFor();

      await page.getByRole("button", { name: L.settings, exact: true }).first().click();
      const settings = page.getByRole("dialog", { name: L.settings });
      await settings.locator(".settings-nav-item", { hasText: "Wikis" }).click();
      await settings.getByRole("heading", { name: L.demo }).waitFor();

      const faults = [];
      const look = async (/** @type {string} */ screen) => {
        faults.push(...(await wordingFaults(page, { screen, spanish: L.locale === "es", ownPaths: [core.home] })));
        assert.deepEqual(await overflowFaults(page), [], `controls outside their containers: ${screen}`);
        await assertAccessible(page, `${screen} (${L.locale})`);
        const name = `linked-folder-words-${L.locale}-${screen.replace(/[^a-z0-9]+/gi, "-")}`;
        await screenshot(page, `${name}-${L.size.width}`);
        const other = L.size.width === 1280 ? { width: 1024, height: 700 } : { width: 1280, height: 800 };
        await page.setViewportSize(other);
        assert.deepEqual(await overflowFaults(page), [], `controls outside their containers: ${screen} at ${other.width}`);
        await screenshot(page, `${name}-${other.width}`);
        await page.setViewportSize(L.size);
      };

      // "~/Documentos" is the home's folder, as a file dialog takes it.
      const linked = settings.locator(".kb-panel").first();
      await linked.getByRole("button", { name: L.linkFolder }).click();
      const typed = linked.getByLabel(L.folderPath);
      const submit = linked.getByRole("button", { name: L.linkFolder }).last();
      await typed.fill("~/Documentos");
      await submit.click();
      const row = linked.locator(".kb-folder");
      await row.locator(".kb-folder-path").getByText(documentos, { exact: true }).waitFor({ timeout: 60_000 });

      // Each refusal says what to do in the interface language.
      await linked.getByRole("button", { name: L.linkFolder }).click();
      for (const [path, said] of L.refusals) {
        await typed.fill(path);
        await submit.click();
        await linked.getByRole("alert").getByText(said, { exact: true }).waitFor({ timeout: 30_000 });
      }
      await look("link refused");
      assert.equal(await row.count(), 1, "no refused folder was linked");

      // The refresh counts every document: the demo's three samples have no original file,
      // the folder's document is unchanged.
      await settings.getByRole("button", { name: L.advanced }).click();
      const tools = settings.getByRole("region", { name: L.tools });
      await tools.getByRole("button", { name: L.refresh }).click();
      await tools.getByRole("status").getByText(L.refreshed, { exact: true }).waitFor({ timeout: 30_000 });
      assert.equal(await tools.locator(".kb-doc").getByText(L.demoLabel, { exact: true }).count(), 3, "the demo's samples say where they came from");
      await look("refreshed");

      // A folder that went away says so on its row, with what to do.
      await rename(documentos, join(core.home, "Documentos movidos"));
      await row.getByText(L.folderGone, { exact: true }).waitFor({ timeout: 30_000 });
      // The row and the wiki's head count its document alike: there, and not reachable.
      await row.locator(".kb-folder-status").getByText(L.goneCounts[0], { exact: true }).waitFor();
      await settings.locator(".kb-detail-head").getByText(L.goneCounts[1], { exact: true }).waitFor();
      await look("folder gone");

      // A WAV whose odd chunk claims 4 GiB past its end is refused in words; nothing is kept.
      await settings.getByRole("heading", { name: "Wikis", exact: true }).click();
      await page.keyboard.press("Escape");
      await settings.waitFor({ state: "detached" });
      const chooser = page.waitForEvent("filechooser");
      await page.getByRole("button", { name: L.importAudio, exact: true }).click();
      await (await chooser).setFiles({ name: "llamada.wav", mimeType: "audio/wav", buffer: wavWithChunkOf4GiB() });
      await toastShown(page, L.wavRefused);
      assert.equal(await page.getByText("llamada", { exact: true }).count(), 0, "nothing was imported");

      assert.deepEqual(faults, []);
      assert.deepEqual(problems, []);
    }));
}
