// GNOME Keyring on a session bus of the test's own, for a core that keeps keys in a real
// Secret Service: dbus-daemon with a private configuration and address (it activates
// nothing, so no unlock prompt can ever be shown), gnome-keyring-daemon with its login
// keyring made and unlocked with a test password. The user's bus is never touched.
import { execFile, spawn } from "node:child_process";
import { chmod, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";

const run = promisify(execFile);
const PATIENCE_MS = 30_000;

/**
 * @typedef {object} Keyring
 * @property {string} address  the private bus, for the core's DBUS_SESSION_BUS_ADDRESS
 * @property {() => Promise<void>} lock   locks the login keyring
 * @property {() => Promise<void>} stop   ends both daemons and removes their folder
 */

/** @returns {Promise<Keyring>} */
export async function startKeyring() {
  const dir = await mkdtemp(join(tmpdir(), "parlova-e2e-keyring-"));
  for (const sub of ["home", "data", "run"]) await mkdir(join(dir, sub));
  await chmod(join(dir, "run"), 0o700);
  await writeFile(
    join(dir, "bus.conf"),
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${join(dir, "bus")}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const bus = spawn("/usr/bin/dbus-daemon", [`--config-file=${join(dir, "bus.conf")}`, "--nofork", "--print-address=1"], {
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin" },
    stdio: ["ignore", "pipe", "ignore"],
  });
  /** @type {import("node:child_process").ChildProcess | undefined} */
  let keyring;
  const stop = async () => {
    for (const child of [keyring, bus]) {
      if (child && child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await gone;
      }
    }
    await rm(dir, { recursive: true, force: true });
  };
  try {
    const address = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("dbus-daemon did not start")), PATIENCE_MS);
      bus.once("error", reject);
      createInterface({ input: /** @type {import("node:stream").Readable} */ (bus.stdout) }).once("line", (line) => {
        clearTimeout(timer);
        resolve(line.trim());
      });
    });
    const env = {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: join(dir, "home"),
      XDG_DATA_HOME: join(dir, "data"),
      XDG_RUNTIME_DIR: join(dir, "run"),
      DBUS_SESSION_BUS_ADDRESS: address,
    };
    keyring = spawn("/usr/bin/gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      env,
      stdio: ["pipe", "ignore", "ignore"],
    });
    // A daemon that cannot be run at all says so here instead of ending the test run.
    /** @type {Error | undefined} */
    let notRun;
    keyring.once("error", (err) => (notRun = err));
    // --unlock reads the password up to the end of its input.
    keyring.stdin?.end("parlova-test-password");
    const gdbus = (/** @type {string[]} */ args) => run("/usr/bin/gdbus", ["call", "--session", ...args], { env });
    const readDefault = async () => {
      try {
        const { stdout } = await gdbus(["-d", "org.freedesktop.secrets", "-o", "/org/freedesktop/secrets", "-m",
          "org.freedesktop.Secret.Service.ReadAlias", "default"]);
        const match = /'(\/org\/freedesktop\/secrets\/collection\/[^']+)'/.exec(stdout);
        return match ? match[1] : null;
      } catch {
        return null;
      }
    };
    let login = null;
    for (const until = Date.now() + PATIENCE_MS; !login && !notRun && Date.now() < until; ) {
      login = await readDefault();
      if (!login) await new Promise((resolve) => setTimeout(resolve, 50));
    }
    if (!login) throw new Error("gnome-keyring-daemon did not offer its keyring (scripts/setup.sh installs it)", { cause: notRun });
    const collection = login;
    return {
      address,
      lock: async () => {
        await gdbus(["-d", "org.freedesktop.secrets", "-o", "/org/freedesktop/secrets", "-m",
          "org.freedesktop.Secret.Service.Lock", `['${collection}']`]);
      },
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}
