import { t } from "../i18n/i18n";
import type { EngineProgress } from "./engineApi";

// The engine's progress in the user's words. The core passes on the installer's and the
// engine's own labels ("downloading tgz", "extrayendo", "pulling 8eeb52dfb3bb…", "writing
// manifest"): they name files and digests, in either language, and stay in the console.

interface Step {
  test: RegExp;
  key: string;
  /** The downloaded and total bytes are this step's own, worth a bar. */
  bytes: boolean;
}

const ENGINE_STEPS: Step[] = [
  { test: /^system install detected$/, key: "eng.step.system", bytes: false },
  { test: /^downloading\b/, key: "eng.step.engineDownload", bytes: true },
  { test: /^(extracting|extrayendo)\b/, key: "eng.step.unpack", bytes: false },
  { test: /^verifying\b/, key: "eng.step.check", bytes: false },
  { test: /^done$/, key: "eng.step.engineDone", bytes: false },
];

const MODEL_STEPS: Step[] = [
  { test: /^pulling manifest$/, key: "eng.step.prepare", bytes: false },
  { test: /^pulling\b/, key: "eng.step.modelDownload", bytes: true },
  { test: /^verifying\b/, key: "eng.step.check", bytes: false },
  { test: /^(writing manifest|removing\b|success$)/, key: "eng.step.finish", bytes: false },
  { test: /^(instalado|installed)$/, key: "eng.step.modelDone", bytes: false },
];

/** What the panel says about a progress event, and whether its bytes belong on a bar. */
export function engineProgressText(progress: EngineProgress): { text: string; bytes: boolean } {
  const model = progress.kind === "model";
  const label = typeof progress.label === "string" ? progress.label.trim().toLowerCase() : "";
  const step = (model ? MODEL_STEPS : ENGINE_STEPS).find((s) => s.test.test(label));
  if (step) return { text: t(step.key), bytes: step.bytes };
  // A label this program does not know yet: still a download under way, in general words.
  return { text: t(model ? "eng.step.modelDownload" : "eng.step.engineOther"), bytes: true };
}
