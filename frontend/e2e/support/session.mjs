// What a browser test starts and must end again: the core on a fresh home, Chromium with a
// profile of its own, the doubles they talk to and the files made for them. A session ends
// everything started through it, the last started first, and goes on past a failure so that
// nothing is left running; the first failure is reported once all has ended.
//
// A test file sets itself up with `useSession`, which starts before its first test and ends
// after its last; a test that needs a core of its own uses `withSession`.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before } from "node:test";
import { launchBrowser } from "./browser.mjs";
import { startCore } from "./core.mjs";
import { wavBytes } from "./fixtures.mjs";

/** @typedef {import("./core.mjs").Core} Core */
/** @typedef {import("./core.mjs").CoreOptions} CoreOptions */
/** @typedef {Awaited<ReturnType<typeof launchBrowser>>} Browser */
/** @typedef {NonNullable<Parameters<typeof launchBrowser>[0]>} BrowserOptions */
/** @typedef {{ server: import("node:http").Server, port: number, base: string, stop: () => Promise<void> }} LoopbackServer */

export class Session {
  /** @type {Array<() => unknown>} */
  #ends = [];
  /** @type {Promise<string> | undefined} */
  #scratch;

  /**
   * Calls `end` when the session ends.
   * @param {() => unknown} end
   */
  atEnd(end) {
    this.#ends.push(end);
  }

  /**
   * Stops `double` when the session ends.
   * @template {{ stop: () => unknown }} T
   * @param {T} double
   * @returns {T}
   */
  keep(double) {
    this.atEnd(() => double.stop());
    return double;
  }

  /** A folder of the session's own, removed when it ends. */
  scratch() {
    this.#scratch ??= mkdtemp(join(tmpdir(), "parlova-e2e-scratch-")).then((dir) => {
      this.atEnd(() => rm(dir, { recursive: true, force: true }));
      return dir;
    });
    return this.#scratch;
  }

  /**
   * A WAV file of a 48 kHz tone, in the scratch folder: what Chromium's fake microphone
   * hears, say.
   * @param {number} seconds
   * @param {number} [frequency] in Hz
   */
  async toneFile(seconds, frequency = 440) {
    const file = join(await this.scratch(), `tone-${seconds}s-${frequency}hz.wav`);
    await writeFile(file, wavBytes(seconds, 48000, frequency));
    return file;
  }

  /**
   * An HTTP server on 127.0.0.1 at a port the system chooses, closed when the session ends.
   * @param {import("node:http").RequestListener} handler
   * @returns {Promise<LoopbackServer>}
   */
  async serve(handler) {
    return this.keep(await serveOnLoopback(handler));
  }

  /** @param {CoreOptions} [options] */
  async startCore(options) {
    const core = await startCore(options);
    this.atEnd(() => core.stop());
    return core;
  }

  /** @param {BrowserOptions} [options] */
  async launchBrowser(options) {
    const browser = await launchBrowser(options);
    this.atEnd(() => browser.close());
    return browser;
  }

  /**
   * The core, then Chromium.
   * @param {CoreOptions} [core]
   * @param {BrowserOptions} [browser]
   */
  async open(core, browser) {
    return { core: await this.startCore(core), browser: await this.launchBrowser(browser) };
  }

  /** Ends all that was started, the last first. */
  async end() {
    /** @type {unknown[]} */
    const failures = [];
    for (const end of this.#ends.splice(0).reverse()) {
      try {
        await end();
      } catch (err) {
        failures.push(err);
      }
    }
    this.#scratch = undefined;
    if (failures.length > 0) throw failures[0];
  }
}

/**
 * Sets up the calling test file: `start` runs with a new session before its first test, and
 * the session ends after its last.
 * @param {(session: Session) => Promise<unknown>} start
 */
export function useSession(start) {
  const session = new Session();
  before(() => start(session));
  after(() => session.end());
  return session;
}

/**
 * Runs `body` with a session of its own, ended when `body` returns or fails.
 * @template T
 * @param {(session: Session) => Promise<T>} body
 * @returns {Promise<T>}
 */
export async function withSession(body) {
  const session = new Session();
  /** @type {T} */
  let result;
  try {
    result = await body(session);
  } catch (err) {
    // The test's own failure is the one to see; one in ending after it only goes to the log.
    await session.end().catch((also) => console.error("[e2e] ending the session after a failure also failed:", also));
    throw err;
  }
  await session.end();
  return result;
}

/**
 * An HTTP server on 127.0.0.1 at a port the system chooses.
 * @param {import("node:http").RequestListener} handler
 * @returns {Promise<LoopbackServer>}
 */
export async function serveOnLoopback(handler) {
  const server = createServer(handler);
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(undefined));
  });
  const { port } = /** @type {import("node:net").AddressInfo} */ (server.address());
  return {
    server,
    port,
    base: `http://127.0.0.1:${port}`,
    stop: () =>
      new Promise((resolve) => {
        server.close(() => resolve(undefined));
        // A reply a test left open would keep the server from closing.
        server.closeAllConnections();
      }),
  };
}
