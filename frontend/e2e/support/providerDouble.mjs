// The project's stand-in for the language-model services (built beside the core as
// tests/provider_double): "serve" answers each service's streaming API on a loopback port.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";
import { builtBesideCore } from "./core.mjs";

/** The double's program, next to the core's build. */
export function providerDoublePath() {
  const tool = builtBesideCore("tests/provider_double");
  if (!existsSync(tool)) throw new Error(`${tool} is missing: build the tests`);
  return tool;
}

/**
 * Starts the double's server.
 * @returns {Promise<{ base: string, stop: () => void }>}
 */
export async function startProviderDouble() {
  const child = spawn(providerDoublePath(), ["serve"], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: /** @type {import("node:stream").Readable} */ (child.stdout) }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`provider double ended with ${code}`)));
  });
  return {
    base: `http://127.0.0.1:${port}`,
    stop: () => {
      child.stdin?.end();
      child.kill();
    },
  };
}
