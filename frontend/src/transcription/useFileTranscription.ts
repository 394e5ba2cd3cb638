import { useState } from "react";
import { appApi, type Recording } from "../ipc";
import type { NewLogEntry } from "../library/transcriptionLog";
import type { ShowNotification } from "../shell/notifications";
import type { CloudCreditsState } from "./credits";
import type { EffectiveTranscription } from "./dispatch";
import { deviceToken } from "./deviceToken";
import { runTranscribeAction } from "./transcribeAction";

export interface FileTranscriptionOptions {
  effective: EffectiveTranscription;
  log(entry: NewLogEntry): void;
  notify: ShowNotification;
  replaceRecording(recording: Recording): void;
  /** The recording has text now: the folder assistant may place it. */
  suggestFolder(recording: Recording): void;
  credits: CloudCreditsState;
}

/** The "Transcribe" action of a saved recording, and whether one is running. */
export function useFileTranscription(o: FileTranscriptionOptions) {
  const [transcribing, setTranscribing] = useState(false);
  const transcribe = (recording: Recording) =>
    runTranscribeAction(recording, {
      effective: o.effective,
      log: o.log,
      notify: o.notify,
      updateRecordingTranscription: appApi.updateRecordingTranscription,
      replaceRecording: o.replaceRecording,
      setTranscribing,
      suggestFolder: o.suggestFolder,
      markExhausted: () => o.credits.markExhausted(),
      markPaused: () => o.credits.markPaused(),
      refreshCredits: () => void o.credits.refresh(),
      checkDeviceToken: () => deviceToken.refresh(),
    });
  return { transcribing, transcribe };
}
