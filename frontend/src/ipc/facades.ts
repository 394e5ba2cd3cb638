import { connectEvents, listen, type UnlistenFn } from "./events";
import { invoke } from "./invoke";
import { pageIdentity } from "./session";
import type {
  AppConfig,
  AudioSource,
  CaptureError,
  CoachSuggestionMirror,
  CreditPack,
  Credits,
  Folder,
  KeptNotice,
  KnowledgeProject,
  LiveEndpoints,
  LocalSttProgress,
  LocalSttStatus,
  Recording,
  RecordingMirror,
  SystemAudioChunk,
  SystemAudioInfo,
  TranscriptSegment,
  UpdateInfo,
  UpdateProgress,
  UpdateStatus,
  Utterance,
  WaitingRecording,
  WaveformPeaks,
} from "./types";

// One object per area of the core, one method per command, named after the
// command in camelCase. To add an area: declare its object here with thin
// `invoke` calls, and add its row to the table in facades.test.ts.

export const appApi = {
  getAppVersion: () => invoke<string>("get_app_version"),
  /** What the page's console said, for the core's log. */
  logPageMessages: (entries: { level: "error" | "warn" | "info"; text: string }[], leftOut: number) =>
    invoke<null>("log_page_messages", { entries, leftOut }),
  /** The file the log is kept in, or null when it is only on the terminal that started Parlova. */
  logLocation: () => invoke<{ file: string | null }>("log_location"),
  /** Opens a folder in the file manager. */
  openFolder: (path: string) => invoke<null>("open_folder", { path }),

  // window and desktop
  minimizeWindow: () => invoke<null>("minimize_window"),
  /** Toggles between maximized and restored. */
  maximizeWindow: () => invoke<null>("maximize_window"),
  /** Hides the main window; the program stays in the tray. */
  closeWindow: () => invoke<null>("close_window"),
  isMaximized: () => invoke<boolean>("is_maximized"),
  /** Whether the page lives in a window of the program (false in a browser tab). */
  windowHost: () => invoke<{ nativeWindow: boolean }>("window_host"),
  /**
   * Which way the global shortcuts work on this desktop: "x11" or "portal" (each id in
   * `unavailable` did not get its keys), "none" at all, or "pending" while the desktop is asked.
   */
  globalShortcutsStatus: () =>
    invoke<{ way: "pending" | "x11" | "portal" | "none"; unavailable: string[] }>("global_shortcuts_status"),
  /** A desktop notification, for what the user must learn while the window is out of sight. */
  showNotification: (title: string, body: string) => invoke<null>("show_notification", { title, body }),
  /** The notices no desktop notification could show, oldest first; each is handed out once. */
  takeKeptNotices: () => invoke<KeptNotice[]>("take_kept_notices"),
  /** Shows the recording's file when given and found, else the folder. */
  openRecordingsFolder: (recordingId: string | null = null) =>
    invoke<null>("open_recordings_folder", { recordingId }),

  // widget mirrors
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

  // settings documents
  getConfig: () => invoke<AppConfig>("get_config"),
  /** null, or once where an unreadable old document was kept before this save replaced it. */
  saveConfig: (config: AppConfig) => invoke<{ movedAside: string } | null>("save_config", { config }),
  getTranscriptionConfig: () => invoke<AppConfig>("get_transcription_config"),
  getDeepgramApiKey: () => invoke<string>("get_deepgram_api_key"),

  // recordings
  loadRecordings: () => invoke<Recording[]>("load_recordings"),
  /** The rows the latest listing could not read and left out. */
  unreadableRecordings: () => invoke<string[]>("unreadable_recordings"),
  /** The recordings the latest listing found with their audio safe but not yet in the library. */
  waitingRecordings: () => invoke<WaitingRecording[]>("waiting_recordings"),
  /**
   * Saves the sessions that an earlier load of this page, or a page that went
   * away, left open; the stored recordings. Another open page keeps its own.
   */
  finalizeOpenSessions: () => invoke<Recording[]>("finalize_open_sessions", { ...pageIdentity() }),
  renameRecording: (id: string, newTitle: string) =>
    invoke<Recording>("rename_recording", { id, newTitle }),
  deleteRecording: (id: string) => invoke<boolean>("delete_recording", { id }),
  /** With `replacesLive`, the live utterances go too: the text is the whole recording's. */
  updateRecordingTranscription: (id: string, transcription: string, replacesLive = false) =>
    invoke<Recording>("update_recording_transcription", replacesLive ? { id, transcription, replacesLive } : { id, transcription }),
  /** Posts a saved recording's final text to the settings' webhook; {sent: false} when it is off. */
  sendRecordingWebhook: (id: string) => invoke<{ sent: boolean }>("send_recording_webhook", { id }),
  updateRecordingUtterances: (id: string, utterances: Utterance[]) =>
    invoke<Recording>("update_recording_utterances", { id, utterances }),
  importAudioFile: (sourcePath: string, originalName: string | null = null) =>
    invoke<Recording>("import_audio_file", { sourcePath, originalName }),
  /** The same import for a file the page holds itself (no path on disk to give). */
  importAudioUpload: (bytes: ArrayBuffer, fileName: string) =>
    invoke<Recording>("import_audio_upload", undefined, {
      body: bytes,
      headers: { "x-file-name": encodeURIComponent(fileName) },
    }),
  getWaveformPeaks: (filePath: string, buckets: number) =>
    invoke<WaveformPeaks>("get_waveform_peaks", { filePath, buckets }),
  /** Discards an open recording session and its file. */
  abortRecording: (sessionId: string) => invoke<null>("abort_recording", { sessionId }),

  // folders
  folderCreate: (
    name: string,
    parentId: string | null,
    color: string | null,
    knowledgeProjectId: string | null,
  ) => invoke<Folder>("folder_create", { name, parentId, color, knowledgeProjectId }),
  folderList: () => invoke<Folder[]>("folder_list"),
  folderRename: (id: string, name: string) => invoke<null>("folder_rename", { id, name }),
  folderUpdateMeta: (id: string, color: string | null, knowledgeProjectId: string | null) =>
    invoke<null>("folder_update_meta", { id, color, knowledgeProjectId }),
  folderMove: (id: string, parentId: string | null) => invoke<null>("folder_move", { id, parentId }),
  folderDelete: (id: string) => invoke<null>("folder_delete", { id }),
  /** Resolves with the number of recordings changed. */
  recordingsMove: (ids: string[], folderId: string | null) =>
    invoke<number>("recordings_move", { ids, folderId }),

  // neighbours the frame and the library call
  ragListProjects: () => invoke<KnowledgeProject[]>("rag_list_projects"),
  setPromptLanguage: (language: string) => invoke<null>("set_prompt_language", { language }),
  suggestTitleFromTranscript: (transcript: string, model: string | null, cloud: boolean) =>
    invoke<string>("suggest_title_from_transcript", { model, cloud, transcript }),
  /** File transcription with the user's own Deepgram key. */
  transcribeAudio: (filePath: string, apiKey: string, language: string, model: string) =>
    invoke<string>("transcribe_audio", { filePath, apiKey, language, model }),
};

/** Follows a core event, handing each payload on unchecked. */
function follow<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  return listen<T>(event, (e) => handler(e.payload));
}

// Recording sessions and the system-audio capture (a session's discard is `appApi.abortRecording`).
export const audioApi = {
  /** Opens a session and its WAV file, owned by this page; resolves with the session id. */
  startStreamingRecording: (sampleRate = 48000, channels = 1) => {
    connectEvents();
    return invoke<string>("start_recording_stream", { sampleRate, channels, ...pageIdentity() });
  },
  /** Appends 16-bit little-endian PCM to the session's file. */
  writeAudioChunk: (sessionId: string, chunk: Uint8Array) =>
    invoke<null>("write_audio_chunk", { sessionId, chunk: Array.from(chunk) }),
  /** Completes the file and stores the recording. */
  finalizeRecording: (sessionId: string, duration: number, title: string, folderId: string | null = null) =>
    invoke<Recording>("finalize_recording", { sessionId, duration, title, folderId }),
  /** Rejects with a `CaptureError`. */
  startSystemAudioCapture: (captureId: string) =>
    invoke<SystemAudioInfo>("start_system_audio_capture", { captureId }),
  /** Without an id, stops whatever capture runs. */
  stopSystemAudioCapture: (captureId: string | null = null) =>
    invoke<null>("stop_system_audio_capture", { captureId }),
  getAudioSources: () => invoke<AudioSource[]>("get_audio_sources"),
  onSystemAudioInfo: (handler: (info: SystemAudioInfo) => void) => follow("system-audio-info", handler),
  onSystemAudioChunk: (handler: (chunk: SystemAudioChunk) => void) => follow("system-audio-chunk", handler),
  onSystemAudioError: (handler: (error: CaptureError) => void) => follow("system-audio-error", handler),
};

export const localSttApi = {
  status: () => invoke<LocalSttStatus>("local_stt_status"),
  download: (model: string) => invoke<null>("local_stt_download", { model }),
  remove: (model: string) => invoke<null>("local_stt_delete", { model }),
  onProgress: (handler: (progress: LocalSttProgress) => void) => follow("local-stt:progress", handler),
  transcribeFile: (filePath: string, language: string) => invoke<string>("transcribe_audio_local", { filePath, language }),
  /** One live window of 16 kHz samples, sent as raw little-endian bytes. */
  transcribeWindow: (samples: Int16Array, language: string) =>
    invoke<TranscriptSegment[]>("local_stt_transcribe_pcm", undefined, {
      body: new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength),
      headers: { "x-language": language },
    }),
  transcribeAudioLocal: (filePath: string, language: string) =>
    invoke<string>("transcribe_audio_local", { filePath, language }),
};

// Every member rejects with a CloudError object ({kind, detail?}) when the cloud refuses.
export const cloudApi = {
  getDeviceToken: () => invoke<string>("cloud_device_token"),
  /** Whether this computer holds a device token, and the file where one may be put. */
  tokenStatus: () => invoke<{ held: boolean; file: string | null }>("cloud_token_status"),
  getCredits: () => invoke<Credits>("cloud_credits"),
  getCreditPacks: () => invoke<CreditPack[]>("cloud_credit_packs"),
  /** Opens a checkout page in the default browser; rejects when it cannot be handed over. */
  openCheckout: (url: string) => invoke<null>("plugin:shell|open", { url }),
  preflightStream: (query: Record<string, string>) => invoke<null>("cloud_stream_preflight", { query }),
  /** A text, or {text, incomplete} when the cloud stopped part-way. */
  transcribeFile: (filePath: string, language: string, model: string) =>
    invoke<unknown>("transcribe_audio_cloud", { filePath, language, model }),
  /** A text, or an object carrying a partial text when the cloud stopped midway. */
  transcribeAudioCloud: (filePath: string, language: string, model: string) =>
    invoke<unknown>("transcribe_audio_cloud", { filePath, language, model }),
  /** The live sockets' addresses, which the page's security policy admits. */
  liveEndpoints: () => invoke<LiveEndpoints>("transcription_live_endpoints"),
};

// Named by what they do rather than by command: only the update controller uses them.
export const updatesApi = {
  getStatus: () => invoke<UpdateStatus>("updates_get_status"),
  check: () => invoke<UpdateInfo>("updates_check"),
  /** Downloads, verifies and installs the release found by the last check; the program ends on success. */
  install: () => invoke<null>("updates_install"),
  /** Reserves (true) or releases (false) the capture in the update gate. */
  setCaptureBusy: (busy: boolean) => invoke<null>("updates_set_capture_busy", { busy }),
  /** Follows "updates:progress"; the payload is handed on unchecked. */
  subscribeProgress: (handler: (progress: UpdateProgress) => void): Promise<UnlistenFn> =>
    listen<UpdateProgress>("updates:progress", (event) => handler(event.payload)),
};
