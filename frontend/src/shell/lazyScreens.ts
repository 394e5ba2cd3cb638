import { lazy, useState } from "react";

// Screens that the main window does not show when it starts: each is a chunk of its own,
// fetched from the core the first time it is drawn, so the first page parses and keeps in
// memory only what it shows.

export const SettingsDialog = lazy(() => import("./settings/SettingsDialog").then((m) => ({ default: m.SettingsDialog })));
export const TranscriptionSection = lazy(() =>
  import("../transcription/TranscriptionSection").then((m) => ({ default: m.TranscriptionSection })),
);
export const KnowledgeWorkspace = lazy(() =>
  import("../knowledge/KnowledgeWorkspace").then((m) => ({ default: m.KnowledgeWorkspace })),
);

/** True from the first time `when` is true on: a screen that keeps state while closed stays mounted once shown. */
export function useShownOnce(when: boolean): boolean {
  const [shown, setShown] = useState(when);
  if (when && !shown) setShown(true);
  return shown || when;
}
