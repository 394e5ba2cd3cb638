import { t } from "../i18n/i18n";
import { errorText } from "./format";

// Why the engine could not be installed, in the user's words. The core reports each step's
// failure with a fixed opening ("download http: 404 Not Found", "extract tgz: …"); the words
// after it are the network library's or the system's and go to the log. The openings are
// read only for an installation: a model download reports some of the same ones.

const RULES: [RegExp, string][] = [
  [/^(download init|chunk): /, "eng.err.download"],
  [/^download http: /, "eng.err.refused"],
  [/^latest release: /, "eng.err.noRelease"],
  [/^no archive: |^the engine is not published for this machine/, "eng.err.noArchive"],
  [/^Wrong SHA-256 for the engine|^(read tgz|tgz entry): /, "eng.err.damaged"],
  [/^unsafe path in Ollama tgz$/, "eng.err.unsafe"],
  [/^the Ollama executable was not found inside the archive$/, "eng.err.noProgram"],
  [/^(create file|write|flush|rename|rename exe|mkdir|open archive|extract tgz): /, "eng.err.notSaved"],
];

/** The failure of `engine_install` as a sentence of the interface language. */
export function installErrorText(err: unknown): string {
  const raw = typeof err === "string" ? err : err instanceof Error ? err.message : null;
  const rule = raw === null ? undefined : RULES.find(([test]) => test.test(raw));
  if (!rule) return errorText(err);
  console.warn("[engine] the installation failed:", raw);
  return t(rule[1]);
}
