// What a screen shows must be said in the user's words and language: no JSON, no operating
// system or library message, no internal model name, no digest, no temporary file, and in the
// Spanish screens no English sentence. These helpers read everything a page shows (its text,
// its tooltips and labels, every toast shown so far) and name each line that breaks that.
import { tmpdir } from "node:os";

const escape = (/** @type {string} */ text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/**
 * The shapes of internal text, each with the name a failure gives it.
 * @param {string[]} ownPaths folders the test made on purpose (the home, a project): paths
 *   inside them are the user's own and may be shown
 * @returns {Array<[string, (line: string) => boolean]>}
 */
export function internalShapes(ownPaths) {
  const tmp = tmpdir().replace(/\/$/, "");
  const inTmp = new RegExp(`${escape(tmp)}/[^\\s"'«»:,;)]+`, "g");
  const own = (/** @type {string} */ path) => ownPaths.some((p) => path === p || path.startsWith(`${p}/`));
  /** @type {Array<[string, RegExp]>} */
  const shapes = [
    ["JSON", /[{[]\s*"[^"]*"\s*[:,\]]/],
    ["an OS error", /os error \d+|No such file or directory|Permission denied/i],
    ["a library's text", /Couldn'?t|could not resolve|Connection refused/i],
    ["a model id", /RAG model|intfloat\/|multilingual-e5|ggml-[\w.-]+\.bin/i],
    ["a bridge message", /IPC call|session token/i],
    ["a digest", /\b[0-9a-f]{64}\b/i],
  ];
  return [
    ...shapes.map(([name, shape]) => /** @type {[string, (line: string) => boolean]} */ ([name, (line) => shape.test(line)])),
    ["a temporary path", (line) => (line.match(inTmp) ?? []).some((path) => !own(path))],
  ];
}

// Words that only an English sentence has; two of them on one line of a Spanish screen mean
// the line is English (a name or a product word alone never makes two).
const ENGLISH = new Set([
  "the", "could", "not", "was", "were", "is", "are", "this", "that", "with", "your", "you",
  "and", "of", "to", "been", "cannot", "does", "failed", "please", "from", "into", "while",
  "which", "there", "here", "try", "again", "download", "folder", "file", "model", "found",
]);

/**
 * The lines of `text` that look English.
 * @param {string} text
 */
export function englishLines(text) {
  return text.split("\n").filter((line) => {
    const words = new Set(line.toLowerCase().match(/[a-z']+/g) ?? []);
    let hits = 0;
    for (const w of words) if (ENGLISH.has(w)) hits += 1;
    return hits >= 2;
  });
}

/**
 * Everything the page shows now: its visible text, tooltips, accessible labels and
 * placeholders, and every toast shown since it loaded (see browser.mjs).
 * @param {import("playwright-core").Page} page
 * @returns {Promise<string>}
 */
export async function shownText(page) {
  return page.evaluate(() => {
    const parts = [document.body.innerText];
    for (const el of document.querySelectorAll("[title], [aria-label], [placeholder]")) {
      for (const name of ["title", "aria-label", "placeholder"]) {
        const value = el.getAttribute(name);
        if (value) parts.push(value);
      }
    }
    parts.push(.../** @type {string[]} */ (/** @type {any} */ (window).__parlovaToasts ?? []));
    return parts.join("\n");
  });
}

/**
 * Each line the page shows now that breaks the rules above, named with the screen.
 * @param {import("playwright-core").Page} page
 * @param {{ screen: string, spanish: boolean, ownPaths: string[] }} options
 * @returns {Promise<string[]>}
 */
export async function wordingFaults(page, { screen, spanish, ownPaths }) {
  const text = await shownText(page);
  const faults = [];
  for (const line of text.split("\n")) {
    for (const [name, shows] of internalShapes(ownPaths)) {
      if (shows(line)) faults.push(`${screen}: ${name} in "${line.trim().slice(0, 160)}"`);
    }
  }
  if (spanish) for (const line of englishLines(text)) faults.push(`${screen}: English in "${line.trim().slice(0, 160)}"`);
  return faults;
}
