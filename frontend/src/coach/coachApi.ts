import { invoke } from "../ipc/invoke";
import type { CoachSuggestionMirror } from "../ipc";
import type { DecideInput, ElaborateInput, ElaborateResult, JevDecision, SuggestArgs } from "./types";

/** The key store's entry for the detector's TypeSafe key. */
export const JEV_KEY_CHOICE = "jev";

// The coach's commands, one method per command, named after it in camelCase.
export const coachApi = {
  /** Resolves when the run has ended, whatever its outcome: the "done" event tells which. */
  aiCoachSuggest: (args: SuggestArgs) => invoke<null>("ai_coach_suggest", { ...args }),
  aiCoachElaborate: (input: ElaborateInput) => invoke<ElaborateResult>("ai_coach_elaborate", { input }),
  aiCoachDecide: (input: DecideInput) => invoke<JevDecision>("ai_coach_decide", { input }),
  aiCoachCancel: (runId: string) => invoke<boolean>("ai_coach_cancel", { runId }),
  aiCoachCancelDecision: (runId: string) => invoke<null>("ai_coach_cancel_decision", { runId }),
  readTextFile: (path: string) => invoke<string>("read_text_file", { path }),
  broadcastCoachSuggestions: (suggestions: CoachSuggestionMirror[]) =>
    invoke<null>("broadcast_coach_suggestions", { suggestions }),
};
