import { useCallback, useEffect, useState } from "react";
import { appApi } from "../ipc";
import { DEFAULT_TRANSCRIPTION_STATE, transcriptionSettings, type Settings } from "../library/settingsStore";
import { addLogEntry, type NewLogEntry, type TranscriptionLogEntry } from "../library/transcriptionLog";
import { deepgramKey as deepgramKeyStore, useDeepgramKey } from "./deepgramKey";
import { effectiveTranscription } from "./dispatch";

/**
 * The main window's one transcription choice for live text and files alike: the core's
 * transcription file under the settings' own group and the stored own key. Beside it the
 * log that live text and file transcription both write to.
 */
export function useTranscriptionChoice(settings: Settings) {
  const ownKey = useDeepgramKey();
  const [fileSettings, setFileSettings] = useState<Record<string, unknown>>(DEFAULT_TRANSCRIPTION_STATE);
  const [log, setLog] = useState<TranscriptionLogEntry[]>([]);

  useEffect(() => {
    let live = true;
    void deepgramKeyStore.load();
    appApi.getTranscriptionConfig().then(
      (doc) => {
        if (live && typeof doc === "object" && doc !== null && Object.keys(doc).length > 0) {
          setFileSettings((state) => ({ ...state, ...doc }));
        }
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const appendLog = useCallback((entry: NewLogEntry) => setLog((current) => addLogEntry(current, entry)), []);

  return {
    effective: effectiveTranscription(fileSettings, settings.transcription, ownKey),
    /** The settings a file transcription runs with (auto-transcribe after an import, say). */
    inForce: transcriptionSettings(fileSettings, settings),
    ownKeyAvailable: ownKey.trim() !== "",
    log,
    appendLog,
  };
}
