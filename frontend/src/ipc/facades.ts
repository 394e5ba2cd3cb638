import { invoke } from "./invoke";
import type { CoachSuggestionMirror, RecordingMirror } from "./types";

// One object per area of the core, one method per command, named after the
// command in camelCase. To add an area: declare its object here with thin
// `invoke` calls, and add its row to the table in facades.test.ts.

export const appApi = {
  getAppVersion: () => invoke<string>("get_app_version"),

  broadcastRecordingState: (state: RecordingMirror) =>
    invoke<null>("broadcast_recording_state", { state }),
  /** null until the main window has published a state. */
  getRecordingState: () => invoke<RecordingMirror | null>("get_recording_state"),

  broadcastCoachSuggestions: (suggestions: CoachSuggestionMirror[]) =>
    invoke<null>("broadcast_coach_suggestions", { suggestions }),
  getCoachSuggestions: () => invoke<CoachSuggestionMirror[]>("get_coach_suggestions"),

  showWidget: () => invoke<null>("show_widget"),
  hideWidget: () => invoke<null>("hide_widget"),
  toggleWidget: () => invoke<null>("toggle_widget_cmd"),
};

export const updatesApi = {
  /** Reserves (true) or releases (false) the capture in the update gate. */
  setCaptureBusy: (busy: boolean) => invoke<null>("updates_set_capture_busy", { busy }),
};
