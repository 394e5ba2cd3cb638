// Installing the engine from the newest release through the real core: the releases page's
// latest-release redirect names the release, whose checksum file says it offers a zstd
// archive only. A checksum that does not match is said in a sentence of the interface
// language (never the digests), in both languages, at the default size and at 1024×700,
// reached by keyboard alone; with the right checksum the same button installs the engine.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { assertAccessible } from "./support/axe.mjs";
import { openEnginePanel } from "./support/enginePanel.mjs";
import { fakeEnginePath, freePort } from "./support/fakeEngine.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { contrastFaults, overflowFaults } from "./support/layout.mjs";
import { useSession } from "./support/session.mjs";

const ARCHIVE = `ollama-linux-${process.arch === "arm64" ? "arm64" : "amd64"}.tar.zst`;
const TAG = "v0.99.1";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** What the release's checksum file says of the archive: wrong until the last test. */
let listedDigest = "f".repeat(64);
/** The archive's true digest. */
let correctDigest = "";
/** @type {string[]} */
const asked = [];

// The engine is installed but never started here: ending the session is all.
useSession(async (session) => {
  const dir = await session.scratch();
  mkdirSync(join(dir, "stage", "bin"), { recursive: true });
  copyFileSync(fakeEnginePath(), join(dir, "stage", "bin", "ollama"));
  execFileSync("tar", ["--zstd", "-cf", join(dir, ARCHIVE), "-C", join(dir, "stage"), "bin"]);
  const archive = readFileSync(join(dir, ARCHIVE));

  const releases = await session.serve((req, res) => {
    asked.push(req.url ?? "");
    if (req.url === "/ollama/releases/latest") {
      res.writeHead(302, { Location: `${releases.base}/ollama/releases/tag/${TAG}` }).end();
    } else if (req.url === `/ollama/releases/download/${TAG}/sha256sum.txt`) {
      res.end(`${listedDigest}  ./${ARCHIVE}\n`);
    } else if (req.url === `/ollama/releases/download/${TAG}/${ARCHIVE}`) {
      res.writeHead(200, { "Content-Length": archive.length }).end(archive);
    } else {
      res.writeHead(404).end();
    }
  });
  ({ core, browser } = await session.open({
    env: {
      PARLOVA_ENGINE_RELEASES_BASE: `${releases.base}/ollama/releases`,
      PARLOVA_OLLAMA_PORT: String(await freePort()),
    },
  }));
  correctDigest = createHash("sha256").update(archive).digest("hex");
});

/** What each language's screen says, keyed by locale. */
const TEXTS = {
  en: {
    settings: "Settings",
    notInstalled: "Not installed · needs an initial download",
    install: "Install engine",
    damaged: "The engine download arrived damaged, so nothing was installed. Try again.",
    installed: "Installed · no models",
  },
  es: {
    settings: "Ajustes",
    notInstalled: "No instalado · requiere una descarga inicial",
    install: "Instalar motor",
    damaged: "La descarga del motor llegó dañada, así que no se instaló nada. Vuelve a intentarlo.",
    installed: "Instalado · sin modelos",
  },
};

/**
 * The engine panel, not installed yet, in the given language.
 * @param {"en" | "es"} locale
 * @param {{ width: number, height: number } | null} size
 */
async function openPanel(locale, size) {
  const opened = await openEnginePanel(browser, core, { locale, settings: TEXTS[locale].settings, size });
  await opened.panel.getByText(TEXTS[locale].notInstalled).waitFor();
  return opened;
}

for (const locale of /** @type {const} */ (["en", "es"])) {
  const lang = TEXTS[locale];
  for (const size of [null, { width: 1024, height: 700 }]) {
    const label = `${locale}${size ? "-1024x700" : ""}`;
    test(`a download that does not match its checksum is said in words, in ${label}`, async () => {
      const { page, problems, panel } = await openPanel(locale, size);
      // Keyboard alone: the install button takes the focus and Enter presses it.
      const install = panel.getByRole("button", { name: lang.install });
      await install.focus();
      await page.keyboard.press("Enter");
      const alert = panel.getByRole("alert");
      await alert.waitFor({ timeout: 30_000 });
      assert.equal((await alert.textContent())?.replace(/^✕\s*/, ""), lang.damaged);
      const shown = await panel.innerText();
      assert.doesNotMatch(shown, /[0-9a-f]{64}|SHA-256|tgz|zst/i, "no digest or archive name on the screen");
      await panel.getByText(lang.notInstalled).waitFor();
      await alert.scrollIntoViewIfNeeded();
      assert.deepEqual(await overflowFaults(page), [], `${label}: controls outside their containers`);
      assert.deepEqual(await contrastFaults(page), [], `${label}: text below 4.5:1`);
      await assertAccessible(page, `engine install failure ${label}`);
      await screenshot(page, `engine-install-damaged-${label}`);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
}

test("the newest release's zstd archive installs once its checksum matches", async () => {
  listedDigest = correctDigest;
  const lang = TEXTS.en;
  const { page, problems, panel } = await openPanel("en", null);
  await panel.getByRole("button", { name: lang.install }).click();
  await panel.getByText(lang.installed).waitFor({ timeout: 30_000 });
  assert.equal(await panel.getByRole("alert").count(), 0);
  assert.ok(asked.includes("/ollama/releases/latest"), "the releases page was asked for the newest release");
  assert.ok(asked.includes(`/ollama/releases/download/${TAG}/${ARCHIVE}`), "the archive of that release was fetched");
  assert.deepEqual(problems, []);
  await page.close();
});
