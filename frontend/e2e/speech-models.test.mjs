// The speech models for transcription on this computer, from the transcription settings
// through the real core: a model's download shows how far it has come while it comes in,
// and what arrived is checked before it counts as installed. A loopback hub stands in for
// the model hub: it announces the base model's real size and sends it in three parts, each
// held until the test has seen the panel show the part before. What it sends is not the
// model, so the download ends refused, with nothing left behind.
import assert from "node:assert/strict";
import { once } from "node:events";
import { readdir } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { openMainPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { contrastFaults, overflowFaults } from "./support/layout.mjs";
import { useSession } from "./support/session.mjs";

const BASE_MODEL_BYTES = 147_951_465;
// Just past 40% and 70%: the core reports every megabyte, so the panel rests at 40%, then 70%.
const HOLDS = [0.403, 0.703].map((share) => Math.round(BASE_MODEL_BYTES * share));

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** What the hub was asked for. @type {string[]} */
const asked = [];

// Within one download the hub sends the part after hold k once `goOn` has been called k more
// times, before or after it gets there.
let released = 0;
let wake = () => {};
const goOn = () => {
  released += 1;
  wake();
};
/** @param {number} count */
async function releasedAtLeast(count) {
  while (released < count) await new Promise((resolve) => (wake = () => resolve(undefined)));
}

useSession(async (session) => {
  const hub = await session.serve(async (req, res) => {
    asked.push(String(req.url));
    if (req.url !== "/models/ggml-base.bin") {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(BASE_MODEL_BYTES) });
    const block = Buffer.alloc(1 << 20, "m");
    const first = released;
    let sent = 0;
    for (const [part, end] of [...HOLDS, BASE_MODEL_BYTES].entries()) {
      await releasedAtLeast(first + part);
      while (sent < end) {
        const piece = block.subarray(0, Math.min(block.length, end - sent));
        sent += piece.length;
        if (!res.write(piece)) await once(res, "drain");
      }
    }
    res.end();
  });
  ({ core, browser } = await session.open({ env: { PARLOVA_STT_MODEL_BASE: `${hub.base}/models/` } }));
});

const TEXT = /** @type {const} */ ({
  en: {
    settings: "Settings",
    section: "Transcription",
    onThisComputer: "On this computer",
    panel: "Transcription on this computer",
    size: "148 MB download",
    download: "Download",
    at: (/** @type {number} */ percent) => `Downloading ${percent}%`,
    refused: "The model download failed: The download was damaged; try again.",
  },
  es: {
    settings: "Ajustes",
    section: "Transcripción",
    onThisComputer: "En este ordenador",
    panel: "Transcripción en este ordenador",
    size: "Descarga de 148 MB",
    download: "Descargar",
    at: (/** @type {number} */ percent) => `Descargando ${percent}%`,
    refused: "La descarga del modelo falló: La descarga llegó dañada; inténtalo de nuevo.",
  },
});

for (const [locale, size] of /** @type {const} */ ([
  ["en", null],
  ["es", { width: 1024, height: 700 }],
])) {
  test(`the base model's download shows its progress and is refused when it is not the model, in ${locale}`, async () => {
    const text = TEXT[locale];
    const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
    await invokeFromTest(core, "save_config", {
      config: { ...config, appearance: { theme: "light", locale }, transcription: { ...(config.transcription ?? {}), provider: "local" } },
    });
    const { page, problems } = await openMainPage(browser, core);
    if (size) await page.setViewportSize(size);
    await page.getByRole("button", { name: text.settings, exact: true }).first().click();
    const dialog = page.getByRole("dialog", { name: text.settings });
    await dialog.getByRole("button", { name: text.section, exact: true }).click();
    await dialog.getByRole("radio", { name: text.onThisComputer }).check();
    const panel = dialog.getByRole("region", { name: text.panel });
    const base = panel.locator('[data-model="base"]');
    await base.getByText(text.size, { exact: true }).waitFor();

    const before = asked.length;
    await base.getByRole("button", { name: text.download, exact: true }).click();
    const bar = base.getByRole("progressbar");
    for (const [n, percent] of [40, 70].entries()) {
      await base.getByRole("button", { name: text.at(percent), exact: true }).waitFor();
      assert.equal(await bar.getAttribute("aria-valuenow"), String(percent));
      assert.ok(await base.getByRole("button", { name: text.at(percent) }).isDisabled(), "one download at a time");
      if (n === 0) {
        await bar.scrollIntoViewIfNeeded();
        assert.deepEqual(await overflowFaults(page), [], `${locale}: the panel while downloading`);
        assert.deepEqual(await contrastFaults(page), [], `${locale}: the panel while downloading`);
        await screenshot(page, `speech-model-downloading-${locale}${size ? `-${size.width}x${size.height}` : ""}`);
      }
      goOn();
    }

    // What came is not the model: the panel offers the download again and says why.
    await base.getByRole("button", { name: text.download, exact: true }).waitFor();
    assert.equal(await bar.count(), 0);
    await panel.locator(".tr-error").getByText(text.refused, { exact: true }).waitFor();
    await screenshot(page, `speech-model-refused-${locale}${size ? `-${size.width}x${size.height}` : ""}`);
    assert.equal(await base.getByText(locale === "en" ? "Installed" : "Instalado", { exact: true }).count(), 0);
    assert.deepEqual(asked.slice(before), ["/models/ggml-base.bin"]);
    const status = /** @type {{ models: Array<{ key: string, installed: boolean, downloading: boolean }> }} */ (
      await invokeFromTest(core, "local_stt_status")
    );
    assert.deepEqual(
      status.models.filter((m) => m.key === "base").map(({ installed, downloading }) => ({ installed, downloading })),
      [{ installed: false, downloading: false }],
    );
    // Neither the model nor a part of it stays in the models folder.
    assert.deepEqual(await readdir(join(core.home, "parlova", "stt", "models")), []);
    assert.deepEqual(problems, []);
    await page.close();
  });
}
