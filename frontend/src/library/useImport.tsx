import { useRef, type ChangeEvent } from "react";
import { t } from "../i18n/i18n";
import { appApi, platform, type Recording } from "../ipc";
import type { ShowNotification } from "../shell/notifications";
import { errorText } from "../shell/plainErrors";

const AUDIO_EXTENSIONS = ["mp3", "ogg", "oga", "opus", "wav", "m4a", "mp4", "aac", "flac", "webm"];

export interface ImportOptions {
  notify: ShowNotification;
  /** The imported recording joins the list, selected. */
  showImported(recording: Recording): void;
  /** Whether the settings in force transcribe a new file at once. */
  autoTranscribe: boolean;
  transcribe(recording: Recording): Promise<void>;
}

/**
 * An audio file brought into the library: through the system's file dialog, or the page's
 * own file chooser where the core has none. `fileInput` is that chooser, drawn hidden.
 */
export function useImport(o: ImportOptions) {
  const fileInput = useRef<HTMLInputElement>(null);

  const finishImport = async (importing: Promise<Recording>) => {
    o.notify(t("app.toast.importing"), "info");
    let recording: Recording;
    try {
      recording = await importing;
    } catch (err) {
      o.notify(t("app.toast.importFailed", { error: errorText(err) }), "error");
      return;
    }
    o.showImported(recording);
    o.notify(t("app.toast.imported"), "success");
    if (o.autoTranscribe) void o.transcribe(recording);
  };

  const importAudio = async () => {
    let path: string | null;
    try {
      path = await platform.openFileDialog([{ name: "Audio", extensions: AUDIO_EXTENSIONS }]);
    } catch {
      // No system dialog (a headless core): the page's own file chooser instead.
      fileInput.current?.click();
      return;
    }
    if (path) await finishImport(appApi.importAudioFile(path));
  };

  const onFileChosen = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = "";
    if (!file) return;
    await finishImport(file.arrayBuffer().then((bytes) => appApi.importAudioUpload(bytes, file.name)));
  };

  return {
    importAudio,
    fileInput: (
      <input
        ref={fileInput}
        type="file"
        hidden
        accept={AUDIO_EXTENSIONS.map((ext) => `.${ext}`).join(",")}
        data-testid="import-file"
        onChange={(e) => void onFileChosen(e)}
      />
    ),
  };
}
