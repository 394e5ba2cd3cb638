import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, open, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { test } from "node:test";
import { axeViolations } from "./support/axe.mjs";
import { openMainPage } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot } from "./support/fixtures.mjs";
import { withSession } from "./support/session.mjs";

// The program started on a disk that has no byte free: a small tmpfs under the profile's
// Parlova folder, filled to its last byte and its last file. Mounting needs root.
const ROOT = process.getuid?.() === 0;
const run = promisify(execFile);

/**
 * Fills the disk at `dir` until it takes no byte and no new file, and checks that it does not.
 * @param {string} dir
 */
async function fillToTheLastByte(dir) {
  const fillers = join(dir, ".fillers");
  await mkdir(fillers);
  const big = await open(join(fillers, "0"), "w");
  const block = Buffer.alloc(64 * 1024);
  try {
    for (;;) await big.write(block);
  } catch (err) {
    assert.equal(/** @type {NodeJS.ErrnoException} */ (err).code, "ENOSPC");
  }
  await big.close();
  // tmpfs keeps room for empty files after its bytes are gone: those are used up too.
  for (let n = 1; ; n++) {
    try {
      await (await open(join(fillers, String(n)), "wx")).close();
    } catch (err) {
      assert.equal(/** @type {NodeJS.ErrnoException} */ (err).code, "ENOSPC");
      break;
    }
  }
  const last = await open(join(fillers, "0"), "a");
  await assert.rejects(last.write(Buffer.from("x")), { code: "ENOSPC" });
  await last.close();
}

test(
  "a start on a disk with no byte free opens, lists the library and says the disk is full",
  { skip: !ROOT && "mounting a small tmpfs needs root (the CI runs as root)" },
  () =>
    withSession(async (session) => {
      const home = await mkdtemp(join(tmpdir(), "parlova-e2e-full-disk-"));
      session.atEnd(() => rm(home, { recursive: true, force: true }));
      const disk = join(home, "Parlova");
      await mkdir(disk);
      await run("mount", ["-t", "tmpfs", "-o", "size=16m,nr_inodes=512,mode=0700", "tmpfs", disk]);
      session.atEnd(() => run("umount", ["-l", disk]));
      const env = { HOME: home };

      // A first run makes the database, and its recording is cut off before it gets its row.
      const first = await session.startCore({ env });
      const id = /** @type {string} */ (await invokeFromTest(first, "start_recording_stream", { sampleRate: 48000, channels: 1 }));
      await invokeFromTest(first, "write_audio_chunk", { sessionId: id, chunk: Array.from({ length: 9600 }, () => 3) });
      await first.stop();
      await fillToTheLastByte(disk);

      const { core, browser } = await session.open({ env });
      assert.deepEqual(await invokeFromTest(core, "load_recordings"), []);
      const { page, problems } = await openMainPage(browser, core);
      await page
        .getByRole("status")
        .filter({ hasText: "1 recording is waiting to be added to the library: the disk is full." })
        .waitFor();
      assert.deepEqual(await axeViolations(page), []);
      await screenshot(page, "full-disk-start");
      await page.setViewportSize({ width: 1024, height: 700 });
      await screenshot(page, "full-disk-start-1024");

      // The settings live elsewhere: the language can still change, and the page says the same in Spanish.
      await invokeFromTest(core, "save_config", { config: { appearance: { locale: "es" } } });
      await page.reload();
      await page
        .getByRole("status")
        .filter({ hasText: "1 grabación espera a añadirse a la biblioteca: el disco está lleno." })
        .waitFor();
      assert.deepEqual(await axeViolations(page), []);
      await screenshot(page, "full-disk-start-es");
      assert.deepEqual(problems, []);
      await page.close();
    }),
);
