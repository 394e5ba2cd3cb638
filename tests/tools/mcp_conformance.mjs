// Runs the official MCP conformance suite's client scenarios that concern the wiki client
// (the handshake with version negotiation, and tool calls) against it, through the SDK
// bridge of mcp_conformance_client. Usage: node mcp_conformance.mjs <client-binary>.
// Fails when a scenario fails or any of its checks reports FAILURE.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const cli = path.join(here, "../../frontend/node_modules/@modelcontextprotocol/conformance/dist/index.js");
const client = process.argv[2];
const scenarios = ["initialize", "tools_call"];
const major = Number(process.versions.node.split(".")[0]);
const preload = major < 22 ? ["--import", path.join(here, "node20_fs_globsync.mjs")] : [];

let failed = 0;
for (const scenario of scenarios) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), "parlova-conformance-out-"));
  const run = spawnSync(
    process.execPath,
    [...preload, cli, "client", "--command", client, "--scenario", scenario, "--timeout", "60000", "-o", out],
    { encoding: "utf8" },
  );
  const checks = fs
    .readdirSync(out, { recursive: true })
    .filter((f) => String(f).endsWith("checks.json"))
    .flatMap((f) => JSON.parse(fs.readFileSync(path.join(out, String(f)), "utf8")));
  const bad = checks.filter((c) => c.status === "FAILURE");
  const ok = run.status === 0 && checks.length > 0 && bad.length === 0;
  console.log(`${ok ? "pass" : "FAIL"} ${scenario}: ${checks.length} checks, ${bad.length} failed`);
  for (const c of bad) console.log(`  ${c.id}: ${c.errorMessage ?? JSON.stringify(c.details)}`);
  if (!ok) {
    failed++;
    console.log(run.stdout, run.stderr);
  }
  fs.rmSync(out, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
