import { t } from "../i18n/i18n";
import { errorSentence, ownRuleKey } from "../shell/plainErrors";

// Why a speech model could not be downloaded or removed, in the user's words. The core opens
// each failure with a fixed phrase ("download failed: HTTP 404 Not Found", "could not write the
// model: …"); the rest is the network library's or the system's and goes to the log.

const RULES: [RegExp, string][] = [
  [/^download failed: HTTP \d/, "local.error.refused"],
  [/^download failed: cancelled because the model was deleted$/, "local.error.deleted"],
  [/^download failed: expected \d+ bytes, received \d+/, "err.downloadDamaged"],
  [/^(could not write the model: |cannot create )/, "local.error.notSaved"],
  [/^cannot delete /, "local.error.notDeleted"],
  [/^already downloading$/, "local.error.already"],
];

/** A speech model's download or removal failure as a sentence of the interface language. */
export function speechModelErrorText(err: unknown): string {
  const key = ownRuleKey(RULES, err, "[local-stt]");
  if (key) return t(key);
  const raw = typeof err === "string" ? err : err instanceof Error ? err.message : null;
  // Damaged files and a missing network read the same here as on every screen; a network
  // failure of another kind is still a download that did not arrive.
  return errorSentence(err, t(raw?.startsWith("download failed: ") ? "local.error.network" : "err.technical"));
}
