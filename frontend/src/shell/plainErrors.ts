import { t } from "../i18n/i18n";

// Failures the user can act on, said in their words. The core and the browser report them
// in technical terms (a library's message, an errno text); those stay in the developer
// console, and the screens show what happened and what to do.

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

const RULES: Rule[] = [
  // The sound server is missing or does not answer: system audio cannot be recorded.
  {
    test: /PulseAudio: (cannot connect to the sound server|could not create a (main loop|client context))|the sound server did not answer/i,
    say: () => t("err.soundServer"),
  },
  // The engine's release lists its checksums in a file of its own; without it nothing is installed.
  {
    test: /^checksum: /i,
    say: (raw) => t("err.checksumFetch", { cause: networkCause(raw) ?? raw.replace(/^checksum: /i, "") }),
  },
  { test: UNRESOLVED, say: () => t("err.unresolvedHost") },
  // An upload whose name no file may have.
  { test: /^The file name holds a control character/, say: () => t("err.fileNameControl") },
  { test: /^The file name is longer than 255 bytes/, say: () => t("err.fileNameLong") },
];

/** The failure in plain words when it is one the user can act on; otherwise the text as it is. */
export function plainError(raw: string): string {
  for (const rule of RULES) {
    if (rule.test.test(raw)) {
      console.warn("[error]", raw);
      return rule.say(raw);
    }
  }
  return raw;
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
