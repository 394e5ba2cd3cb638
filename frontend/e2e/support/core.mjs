// Starts the real core for a test file: a fresh home for its files, the port
// chosen by the system, and the address (with the session token) it prints
// once it is serving.
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";

const READY = /^Parlova is ready at (http:\/\/127\.0\.0\.1:\d+)\/\?token=([^\s&#]+)$/;
const START_TIMEOUT_MS = 20_000;

/**
 * A session bus address where no bus listens: the core then keeps its keys in its own file in
 * the temporary home, never in the desktop's key store of whoever runs the tests.
 */
export const NO_SESSION_BUS = "unix:path=/nonexistent/parlova-tests-have-no-session-bus";

// What the core may take from the test runner's environment: how to find programs and
// libraries, the language and time zone, and the test sound server. Nothing else (the
// user's bus, display, service addresses or keys) reaches it unless a test passes it in.
const PASSED_THROUGH = /^(PATH|LD_LIBRARY_PATH|LANG|LANGUAGE|LC_[A-Z_]+|TZ|TMPDIR|PULSE_[A-Z_]+|PARLOVA_PULSE_[A-Z_]+)$/;

/**
 * The environment the core starts with.
 * @param {string} home
 * @param {{ env?: Record<string, string>, sessionBus?: string }} options
 * @returns {Record<string, string>}
 */
export function coreEnvironment(home, options = {}) {
  /** @type {Record<string, string>} */
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (value !== undefined && PASSED_THROUGH.test(name)) env[name] = value;
  }
  return {
    ...env,
    HOME: home,
    XDG_CONFIG_HOME: home,
    XDG_DATA_HOME: home,
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_RUNTIME_DIR: home,
    DBUS_SESSION_BUS_ADDRESS: options.sessionBus ?? NO_SESSION_BUS,
    ...options.env,
  };
}

/**
 * @typedef {object} Core
 * @property {string} origin   e.g. "http://127.0.0.1:41234"
 * @property {string} token
 * @property {string} url      the address the core printed (page with token)
 * @property {string} home     the temporary home folder the core runs with
 * @property {() => string} log  the core's log so far (its standard error; the last 64 KB)
 * @property {() => Promise<void>} stop
 */

/**
 * @typedef {object} CoreOptions
 * @property {(home: string) => Promise<void> | void} [prepare] fills the home folder before
 *   the core starts (legacy recordings, say)
 * @property {Record<string, string>} [env] adds to the core's environment (PARLOVA_API_BASE,
 *   say), which otherwise holds only what coreEnvironment passes through
 * @property {string} [sessionBus] the address of a private session bus for the core (none by
 *   default)
 * @property {string} [program] another program built beside the core, started in its place:
 *   its path from the core's build folder (tests/update_test_core, say)
 */

/** The core's program, as the test command names it. */
export function coreProgram() {
  const bin = process.env.PARLOVA_BIN;
  if (!bin) {
    throw new Error(
      "PARLOVA_BIN is not set. The browser tests run against the real core: build it, then run " +
        "PARLOVA_BIN=/path/to/build/parlova npm run test:e2e",
    );
  }
  return bin;
}

/**
 * A program or file the build made beside the core.
 * @param {string} relative  its path from the core's build folder (tests/tiny-e5, say)
 */
export function builtBesideCore(relative) {
  return join(dirname(coreProgram()), relative);
}

/**
 * @param {CoreOptions} [options]
 * @returns {Promise<Core>}
 */
export async function startCore(options = {}) {
  const bin = options.program ? builtBesideCore(options.program) : coreProgram();

  const home = await mkdtemp(join(tmpdir(), "parlova-e2e-home-"));
  await options.prepare?.(home);
  const child = spawn(bin, ["--headless", "--port", "0"], {
    env: coreEnvironment(home, options),
    stdio: ["ignore", "pipe", "pipe"],
  });

  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-64_000);
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const forced = setTimeout(() => child.kill("SIGKILL"), 5_000);
      await exited;
      clearTimeout(forced);
    }
    await rm(home, { recursive: true, force: true });
  };

  try {
    const { origin, token, url } = await waitForReady(child, bin, exited, () => stderr.slice(-4000));
    return { origin, token, url, home, log: () => stderr, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

/**
 * @param {import("node:child_process").ChildProcessWithoutNullStreams | import("node:child_process").ChildProcess} child
 * @param {string} bin
 * @param {Promise<unknown>} exited
 * @param {() => string} stderr
 * @returns {Promise<{ origin: string, token: string, url: string }>}
 */
function waitForReady(child, bin, exited, stderr) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: /** @type {import("node:stream").Readable} */ (child.stdout) });
    const fail = (/** @type {string} */ why) => {
      clearTimeout(timer);
      lines.close();
      reject(new Error(`${why}\n--- core stderr (tail) ---\n${stderr()}`));
    };
    const timer = setTimeout(
      () => fail(`the core did not print its ready line within ${START_TIMEOUT_MS / 1000} s`),
      START_TIMEOUT_MS,
    );
    child.once("error", (err) => fail(`could not start ${bin}: ${err.message}`));
    exited.then((status) => fail(`the core exited before it was ready: ${JSON.stringify(status)}`));
    lines.on("line", (line) => {
      const match = READY.exec(line.trim());
      if (!match) return;
      clearTimeout(timer);
      // Keep draining stdout so the core never blocks on a full pipe.
      lines.removeAllListeners("line");
      resolve({ origin: match[1], token: match[2], url: line.trim().slice("Parlova is ready at ".length) });
    });
  });
}

/**
 * Calls a core command from the test process, as a trusted client would.
 * @param {Core} core
 * @param {string} name
 * @param {unknown} [args]
 */
export async function invokeFromTest(core, name, args = {}) {
  const response = await fetch(`${core.origin}/ipc/${encodeURIComponent(name)}`, {
    method: "POST",
    headers: { "X-Parlova-Token": core.token, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${name} answered HTTP ${response.status}: ${text}`);
  return text === "" ? null : JSON.parse(text);
}
