import { t } from "../i18n/i18n";
import { folderErrorText, isFolderError } from "../knowledge/folderErrors";
import { cloudAiMessage, cloudErrorMessage, isCloudError, normalizeCloudError } from "../transcription/cloudErrors";

// Failures the user can act on, said in their words. The core and the browser report them
// in technical terms (a library's message, an errno text, a JSON value); those stay in the
// developer console, and the screens show what happened and what to do. Every screen reads
// a failure through `errorText`, so one failure reads the same everywhere.

interface Rule {
  test: RegExp;
  say: (raw: string) => string;
}

const UNRESOLVED = /couldn'?t resolve host|could not resolve host|resolve host name|name or service not known|temporary failure in name resolution|ENOTFOUND|EAI_AGAIN/i;
const UNREACHABLE = /couldn'?t connect to server|could not connect to server|connection refused|network is unreachable/i;

/** What went wrong on the network, or null when the text is about something else. */
function networkCause(raw: string): string | null {
  if (UNRESOLVED.test(raw)) return t("err.unresolvedHost");
  if (UNREACHABLE.test(raw)) return t("err.unreachable");
  return null;
}

const CLOUD_AI = /cloud_ai_error:([a-z_]+)/;
/** The names the core's language model clients open their failures with. */
const CHAT_CLIENT = "(?:openai|anthropic|gemini|deepseek|mistral|minimax|ollama)";
const UNSUPPORTED_DOCUMENT = /Formato no soportado para RAG: \.?(\w*)/;

const RULES: Rule[] = [
  // The sound server is missing or does not answer: system audio cannot be recorded.
  {
    test: /PulseAudio: (cannot connect to the sound server|could not create a (main loop|client context))|the sound server did not answer/i,
    say: () => t("err.soundServer"),
  },
  // The engine's release lists its checksums in a file of its own; without it nothing is installed.
  {
    test: /^checksum: /i,
    say: (raw) => t("err.checksumFetch", { cause: networkCause(raw) ?? "" }).trim(),
  },
  // A model file whose digest is not the published one was thrown away.
  { test: /checksum mismatch/i, say: () => t("err.downloadDamaged") },
  // The search model is fetched on first use; without it nothing can be indexed or searched.
  { test: /could not load the local RAG model/i, say: () => t("rag.model.failed") },
  // The page was opened without the address the program printed, or the program restarted.
  { test: /^IPC call \S+ was refused/, say: () => t("err.pageToken") },
  { test: /the core could not be reached/, say: () => t("err.coreGone") },
  { test: CLOUD_AI, say: (raw) => cloudAiMessage(CLOUD_AI.exec(raw)![1]!) ?? t("cloud.ai.failed") },
  { test: /TypeSafe API key is not configured/, say: () => t("ch.err.noKey") },
  // The core names the types it refuses in Spanish whatever the interface language.
  {
    test: UNSUPPORTED_DOCUMENT,
    say: (raw) => t("err.documentType", { type: UNSUPPORTED_DOCUMENT.exec(raw)![1] || "?" }),
  },
  // A language model service's failure: the core opens it with the client's name and, for an
  // answer, the HTTP status; the service's own body after it goes to the log.
  { test: /^missing api key$/, say: () => t("err.ai.noKey") },
  { test: /^openai-compat: no server url configured$/, say: () => t("err.ai.noUrl") },
  { test: new RegExp(`^${CHAT_CLIENT} http: refusing to send the API key over plain http`), say: () => t("err.ai.plainHttp") },
  { test: new RegExp(`^${CHAT_CLIENT} 40[13] `), say: () => t("err.ai.keyRefused") },
  { test: new RegExp(`^${CHAT_CLIENT} 404 `), say: () => t("err.ai.notFound") },
  { test: new RegExp(`^${CHAT_CLIENT} 429 `), say: () => t("err.ai.busy") },
  { test: new RegExp(`^${CHAT_CLIENT} 5\\d\\d `), say: () => t("err.ai.serverFault") },
  { test: new RegExp(`^${CHAT_CLIENT} \\d{3} `), say: () => t("err.ai.refused") },
  { test: new RegExp(`^${CHAT_CLIENT} http: `), say: (raw) => networkCause(raw) ?? t("err.ai.unreachable") },
  { test: new RegExp(`^${CHAT_CLIENT} stream\\b|^anthropic stream error: `), say: () => t("err.ai.brokeOff") },
  { test: /^no response$/, say: () => t("err.ai.noAnswer") },
  // The model answered with nothing at all.
  { test: /^empty response$/, say: () => t("err.ai.emptyReply") },
  { test: UNRESOLVED, say: () => t("err.unresolvedHost") },
  // The database's own word for a full disk.
  { test: /database or disk is full/i, say: () => t("err.diskFull") },
  // An upload whose name no file may have.
  { test: /^The file name holds a control character/, say: () => t("err.fileNameControl") },
  { test: /^The file name is longer than 255 bytes/, say: () => t("err.fileNameLong") },
  { test: /^The file name holds characters that are not valid UTF-8 text/, say: () => t("err.fileNameEncoding") },
  // An uploaded WAV whose header gives no way to read it; the reason went to the core's log.
  { test: /^The file is not a WAV recording Parlova can read/, say: () => t("err.wavHeader") },
  { test: /^The title holds a control character/, say: () => t("err.titleControl") },
  // A linked folder in /proc, /sys or /dev.
  { test: /^This folder belongs to the system itself/, say: () => t("err.systemFolder") },
  { test: UNREACHABLE, say: () => t("err.unreachable") },
  { test: /^PDF text extraction could not start/, say: () => t("err.pdfExtractor") },
  { test: /^Parlova is shutting down\.$/, say: () => t("err.closing") },
  { test: /\(os error 2\)|no such file or directory/i, say: () => t("err.notFound") },
  { test: /\(os error 13\)|permission denied/i, say: () => t("err.denied") },
];

// What no screen shows as it is: a JSON value, an errno text, a library's message, an
// internal model name, a digest or a temporary file. Read in none of the rules above, such
// a text becomes one general sentence.
const TECHNICAL =
  /^\s*[{[]|os error \d+|\bcouldn'?t\b|RAG model|IPC call|\b[0-9a-f]{64}\b|\/tmp\/|database is locked|disk I\/O error|no such (table|column)|malformed|\bpoisoned\b/i;

function technical(raw: string): string {
  console.warn("[error]", raw);
  return t("err.technical");
}

/**
 * The failure in plain words when the rules know it; `otherwise` says the rest, the
 * technical texts too when it is given.
 */
function readFailure(raw: string, otherwise?: (raw: string) => string): string {
  for (const rule of RULES) {
    if (rule.test.test(raw)) {
      console.warn("[error]", raw);
      return rule.say(raw);
    }
  }
  if (otherwise) return otherwise(raw);
  return TECHNICAL.test(raw) ? technical(raw) : raw;
}

/** The failure in plain words when it is one the user can act on; otherwise the text as it is. */
export function plainError(raw: string): string {
  return readFailure(raw);
}

/** A failure's own text, as technical as it came: for the log, never for a screen. */
export function rawErrorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  try {
    const json = JSON.stringify(err);
    if (json !== undefined) return json;
  } catch {
    // not serialisable: its plain form below
  }
  return String(err);
}

function readError(err: unknown, otherwise?: (raw: string) => string): string {
  if (isFolderError(err)) return folderErrorText(err);
  if (isCloudError(err)) {
    console.warn("[error]", rawErrorText(err));
    return cloudErrorMessage(normalizeCloudError(err));
  }
  const message = typeof err === "object" && err !== null && !(err instanceof Error) ? (err as { message?: unknown }).message : undefined;
  return readFailure(typeof message === "string" ? message : rawErrorText(err), otherwise);
}

/** Any failure (a text, an Error, a cloud error, a core's error value) in the user's words. */
export function errorText(err: unknown): string {
  return readError(err);
}

/**
 * Like `errorText`, for a failure that only ever comes from the core's machinery, never as a
 * sentence of its own: what no rule knows becomes `generic`, and its text goes to the log.
 */
export function errorSentence(err: unknown, generic: string): string {
  return readError(err, (raw) => {
    console.warn("[error]", raw);
    return generic;
  });
}

/**
 * The failure in plain words when a rule knows it, else null; either way its text goes to the
 * log. For a screen that says the unknown ones in a way of its own.
 */
export function knownErrorSentence(err: unknown): string | null {
  let known = true;
  const said = readError(err, (raw) => {
    console.warn("[error]", raw);
    known = false;
    return "";
  });
  return known ? said : null;
}

/**
 * The text key of the first of a screen's own rules whose opening the failure's text has,
 * for failures a screen knows better than the common rules; the raw text goes to the log
 * under `logged`.
 */
export function ownRuleKey(rules: readonly (readonly [RegExp, string])[], err: unknown, logged: string): string | undefined {
  const raw = typeof err === "string" ? err : err instanceof Error ? err.message : null;
  const rule = raw === null ? undefined : rules.find(([test]) => test.test(raw));
  if (rule) console.warn(logged, raw);
  return rule?.[1];
}

/** Why the microphone could not be opened, from the browser's refusal. */
export function microphoneError(err: unknown): string {
  const name = typeof err === "object" && err !== null ? (err as { name?: unknown }).name : undefined;
  console.warn("[audio] the microphone could not be opened:", err);
  switch (name) {
    case "NotAllowedError":
    case "SecurityError":
      return t("err.micDenied");
    case "NotFoundError":
    case "OverconstrainedError":
      return t("err.micMissing");
    case "NotReadableError":
    case "AbortError":
      return t("err.micBusy");
    default:
      return t("err.micFailed");
  }
}
