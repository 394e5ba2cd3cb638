// The conformance suite's command line imports fs.globSync, which Node.js has from 22 on,
// though only its tier report calls it. On older Node.js the import is given a stand-in
// that says so if it is ever called; the client scenarios never call it.
import { register } from "node:module";

const shim = `import fs from "node:fs";
export * from "node:fs";
export default fs;
export const globSync = fs.globSync ?? (() => { throw new Error("this report needs Node.js 22 or newer"); });`;
const hooks = `export async function resolve(specifier, context, next) {
  if ((specifier === "fs" || specifier === "node:fs") && context.parentURL?.includes("/@modelcontextprotocol/conformance/")) {
    return { url: "data:text/javascript," + encodeURIComponent(${JSON.stringify(shim)}), shortCircuit: true };
  }
  return next(specifier, context);
}`;
register("data:text/javascript," + encodeURIComponent(hooks));
