import { t } from "../i18n/i18n";
import { errorSentence, ownRuleKey } from "../shell/plainErrors";

// Why the engine could not be installed, or a model downloaded, in the user's words. The core
// reports each step's failure with a fixed opening ("download http: 404 Not Found", "extract
// tgz: …", "ollama: pull model manifest: file does not exist"); the words after it are the
// network library's, the system's or the engine's and go to the log. Each list is read only
// for its own command: an installation and a model download share some openings. The model
// catalogue's failures open the same way ("fetch: Couldn't connect to server", "library http
// 503 Service Unavailable", "no models extracted").

const INSTALL_RULES: [RegExp, string][] = [
  [/^(download init|chunk): /, "eng.err.download"],
  [/^download http: /, "eng.err.refused"],
  [/^latest release: /, "eng.err.noRelease"],
  [/^no archive: |^the engine is not published for this machine/, "eng.err.noArchive"],
  [/^Wrong SHA-256 for the engine|^(read tgz|tgz entry): /, "eng.err.damaged"],
  [/^unsafe path in Ollama tgz$/, "eng.err.unsafe"],
  [/^the Ollama executable was not found inside the archive$/, "eng.err.noProgram"],
  [/^(create file|write|flush|rename|rename exe|mkdir|open archive|extract tgz): /, "eng.err.notSaved"],
];

const RUN_RULES: [RegExp, string][] = [
  [/^invalid model name$/, "eng.err.badName"],
  [/^engine not installed$/, "eng.err.notInstalled"],
  [/^(engine did not become ready|spawn: |bind probe: )/, "eng.err.noStart"],
  [/^pull init: /, "eng.err.noAnswer"],
  [/^ollama: .*(file does not exist|not found)/i, "eng.err.noSuchModel"],
  [/^chunk: /, "eng.err.pullBroke"],
  [/^pull finished but the model does not appear installed/, "eng.err.notKept"],
];

const CATALOG_RULES: [RegExp, string][] = [
  // No connection or no answer in time: the catalogue is not shown, however old a copy is kept.
  [/^fetch: /, "mb.offline"],
  [/^library http /, "mb.err.refused"],
  [/^no models extracted$/, "mb.err.unreadable"],
];

/** The failure of `engine_registry` as a sentence of the interface language. */
export function catalogErrorText(err: unknown): string {
  const key = ownRuleKey(CATALOG_RULES, err, "[engine] the model catalog could not be loaded:");
  return key ? t(key) : errorSentence(err, t("mb.err.failed"));
}

/** The failure of `engine_install` as a sentence of the interface language. */
export function installErrorText(err: unknown): string {
  const key = ownRuleKey(INSTALL_RULES, err, "[engine] the installation failed:");
  return key ? t(key) : errorSentence(err, t("eng.err.installFailed"));
}

/**
 * The failure of starting the engine, or of downloading a model into it, in the user's words;
 * `generic` says what none of the rules knows.
 */
export function engineRunErrorText(err: unknown, generic: string): string {
  const key = ownRuleKey(RUN_RULES, err, "[engine] failed:");
  return key ? t(key) : errorSentence(err, generic);
}
