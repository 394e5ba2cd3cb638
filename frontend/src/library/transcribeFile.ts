import { appApi, cloudApi, localSttApi, type Recording } from "../ipc";

export type TranscriptionProvider = "cloud" | "local" | "own";

/** The provider setting; anything but "local" and "own" means the maker's cloud. */
export function transcriptionProvider(settings: Record<string, unknown>): TranscriptionProvider {
  const value = settings.provider;
  return value === "local" || value === "own" ? value : "cloud";
}

/** The service's name as the user knows it, for the log. */
export function serviceName(provider: TranscriptionProvider): string {
  return provider === "own" ? "Deepgram" : provider === "local" ? "Whisper" : "Parlova Cloud";
}

function cloudText(reply: unknown): string {
  if (typeof reply === "string") return reply;
  if (typeof reply === "object" && reply !== null) {
    const { text, transcript } = reply as Record<string, unknown>;
    if (typeof text === "string") return text;
    if (typeof transcript === "string") return transcript;
  }
  return "";
}

/** Transcribes a recording's file with the chosen service; resolves with the text. */
export async function transcribeRecordingFile(
  recording: Recording,
  provider: TranscriptionProvider,
  options: { language: string; model: string; apiKey: string },
): Promise<string> {
  switch (provider) {
    case "own":
      return appApi.transcribeAudio(recording.filePath, options.apiKey, options.language, options.model);
    case "local":
      return localSttApi.transcribeAudioLocal(recording.filePath, options.language);
    case "cloud":
      return cloudText(await cloudApi.transcribeAudioCloud(recording.filePath, options.language, options.model));
  }
}
