import { localSttApi, type Recording } from "../ipc";
import { t } from "../i18n/i18n";
import { hasUtterances } from "../library/transcript";
import type { NewLogEntry } from "../library/transcriptionLog";
import type { NotificationType } from "../shell/notifications";
import { errorText, rawErrorText } from "../shell/plainErrors";
import { isCloudError } from "./cloudErrors";
import { readTranscriptionFailure, transcribeAudio, type DispatchApi, type EffectiveTranscription } from "./dispatch";
import { serviceLabel } from "./useLiveTranscription";

export interface TranscribeActionDeps {
  effective: EffectiveTranscription;
  log(entry: NewLogEntry): void;
  notify(message: string, type?: NotificationType, duration?: number): void;
  updateRecordingTranscription(id: string, text: string, replacesLive?: boolean): Promise<Recording>;
  replaceRecording(recording: Recording): void;
  setTranscribing(on: boolean): void;
  /** The recording has text now: the folder assistant may place it. */
  suggestFolder?(recording: Recording): void;
  markExhausted(): void;
  markPaused(): void;
  refreshCredits(): void;
  /** Asks again whether a device token is held, so that a refusal can say why. */
  checkDeviceToken?(): Promise<void>;
  api?: DispatchApi;
  /** The key of the speech model this computer transcribes with now; null when none is installed. */
  localSpeechModel?(): Promise<string | null>;
}

/** What did the work when the file stays on this computer: the speech model the core picks. */
async function localModelName(ask: () => Promise<string | null>): Promise<string> {
  try {
    const key = await ask();
    if (key) return `whisper ${key}`;
  } catch (err) {
    console.warn("[transcription] the speech model in use could not be asked:", rawErrorText(err));
  }
  return "whisper.cpp";
}

const activeSpeechModel = async () => (await localSttApi.status()).activeModel;

/** The "Transcribe" action of one recording: dispatch, store, log and tell the user. */
export async function runTranscribeAction(recording: Recording, deps: TranscribeActionDeps): Promise<void> {
  const { effective } = deps;
  const { language } = effective;
  deps.setTranscribing(true);
  // The settings' model belongs to the cloud services; this computer uses its own.
  const model = effective.provider === "local" ? await localModelName(deps.localSpeechModel ?? activeSpeechModel) : effective.model;
  const base = {
    source: "offline" as const,
    service: serviceLabel(effective.provider),
    recordingId: recording.id,
    recordingTitle: recording.title,
    filePath: recording.filePath,
    model,
    language,
  };
  const fileLines = [
    t("app.log.detailFile", { path: recording.filePath }),
    t("app.log.detailModel", { model }),
    t("app.log.detailLanguage", { language }),
  ];
  deps.log({ ...base, level: "info", phase: "request", message: t("app.log.requestSending"), details: fileLines.join("\n") });
  try {
    const text = await transcribeAudio(recording.filePath, effective, deps.api);
    // The whole file's text takes the place of live text that may have stopped part-way; an
    // empty answer keeps what the live transcription caught.
    const replacesLive = hasUtterances(recording) && text.trim() !== "";
    const updated = replacesLive
      ? await deps.updateRecordingTranscription(recording.id, text, true)
      : await deps.updateRecordingTranscription(recording.id, text);
    deps.replaceRecording(updated);
    if (text.trim() !== "") deps.suggestFolder?.(updated);
    const count = text.length;
    deps.log({
      ...base,
      level: "success",
      phase: "complete",
      message: t("app.log.transcribed", { count }),
      details: text.trim() === "" ? t("app.log.transcribedEmpty", { service: base.service }) : t("app.log.transcribedOk", { count }),
    });
    deps.notify(t("app.toast.transcribed"), "success");
  } catch (err) {
    console.warn("[transcription] the file was not transcribed:", rawErrorText(err));
    if (isCloudError(err) && err.kind === "Unauthorized") await deps.checkDeviceToken?.();
    const read = readTranscriptionFailure(err);
    if (read.kind === "NoCredits") deps.markExhausted();
    if (read.kind === "Paused") deps.markPaused();
    if (read.partialText !== null && read.partialText.trim() !== "") {
      try {
        deps.replaceRecording(await deps.updateRecordingTranscription(recording.id, read.partialText));
      } catch (storeErr) {
        console.error("[transcription] the partial transcript was not stored:", storeErr);
      }
    }
    const message = read.message ?? errorText(err);
    deps.log({
      ...base,
      level: "error",
      phase: "error",
      message,
      details: [t("app.log.detailRecording", { title: recording.title }), ...fileLines, "", message].join("\n"),
    });
    const partial = read.partialText !== null && read.partialText.trim() !== "";
    if (read.message !== null) deps.notify(read.message, partial ? "warning" : "error", 6000);
    else deps.notify(t("app.toast.transcribeFailed"), "error");
  } finally {
    deps.setTranscribing(false);
    if (effective.provider === "cloud") deps.refreshCredits();
  }
}
