// The project's stand-in for the local engine (built beside the core as
// tests/fake_ollama), started as "ollama serve" on a free port.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { builtBesideCore } from "./core.mjs";

/** The fake engine's path, next to the core's build. */
export function fakeEnginePath() {
  const path = builtBesideCore(join("tests", "fake_ollama"));
  if (!existsSync(path)) throw new Error(`the fake engine is not built: ${path}`);
  return path;
}

/** A port nothing listens on right now. */
export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = /** @type {import("node:net").AddressInfo} */ (server.address());
      server.close(() => resolve(port));
    });
  });
}

/**
 * @param {string} modelsDir
 * @param {Record<string, string>} [env]
 * @returns {Promise<{ port: number, stop: () => Promise<void> }>}
 */
export async function startFakeEngine(modelsDir, env = {}) {
  const port = await freePort();
  const child = spawn(fakeEnginePath(), ["serve"], {
    env: { ...process.env, ...env, OLLAMA_HOST: `127.0.0.1:${port}`, OLLAMA_MODELS: modelsDir },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const lines = createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", () => reject(new Error("the fake engine ended before listening")));
  });
  return {
    port,
    stop: async () => {
      if (child.exitCode === null) child.kill("SIGKILL");
      await exited;
    },
  };
}
