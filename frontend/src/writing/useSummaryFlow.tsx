import { useEffect } from "react";
import { appApi, type Recording } from "../ipc";
import { str, type Settings } from "../library/settingsStore";
import { DEFAULT_SUMMARY_TEMPLATE } from "../library/summaryTemplate";
import type { ShowNotification } from "../shell/notifications";
import type { CloudCreditsState } from "../transcription/credits";
import { deviceToken } from "../transcription/deviceToken";
import { transcribeAudio, type EffectiveTranscription } from "../transcription/dispatch";
import { SummaryDialog } from "./SummaryDialog";
import { useSummaryDialog } from "./useSummaryDialog";
import { writingApi } from "./writingApi";

type Group = Record<string, unknown>;
const group = (value: unknown): Group => (typeof value === "object" && value !== null ? (value as Group) : {});

export interface SummaryFlowOptions {
  settings: Settings;
  /** The library's list: the open dialog follows the recording it shows. */
  recordings: readonly Recording[];
  /** The transcription a recording without text gets before its summary. */
  effective: EffectiveTranscription;
  replaceRecording(recording: Recording): void;
  notify: ShowNotification;
  /** The main screen's cloud credits: a summary or its transcription may use the cloud. */
  credits: CloudCreditsState;
}

/**
 * The main window's meeting summaries: the dialog, offered after a recording stops or when
 * one is opened, and the template the playback view shows.
 */
export function useSummaryFlow(o: SummaryFlowOptions) {
  const { controller, state } = useSummaryDialog({
    settings: () => o.settings,
    generateMeetingSummary: writingApi.generateMeetingSummary,
    updateRecordingTranscription: appApi.updateRecordingTranscription,
    transcribe: (r) => transcribeAudio(r.filePath, o.effective),
    replaceRecording: o.replaceRecording,
    notify: o.notify,
    engineStatus: writingApi.engineStatus,
    engineStart: writingApi.engineStart,
    apiKeyHas: writingApi.apiKeyHas,
    credits: o.credits,
    renewDeviceToken: () => void deviceToken.refresh(),
    transcribesInCloud: () => o.effective.provider === "cloud",
  });

  useEffect(() => controller.follow(o.recordings), [controller, o.recordings]);

  return {
    controller,
    state,
    template: str(group(o.settings.meetingSummary).executivePromptTemplate, DEFAULT_SUMMARY_TEMPLATE),
    dialog: (
      <SummaryDialog
        state={state}
        onClose={controller.close}
        onGenerate={() => state.recording && void controller.request(state.recording)}
      />
    ),
  };
}
