import { expect, it, vi } from "vitest";

vi.mock("./invoke", () => ({ invoke: vi.fn(async () => null) }));
vi.mock("./events", () => ({ listen: vi.fn(async () => () => {}), connectEvents: vi.fn() }));

const { invoke } = await import("./invoke");
const { appApi, audioApi, updatesApi, localSttApi, cloudApi } = await import("./facades");
const { pageIdentity } = await import("./session");
const page = pageIdentity();

const mirror = { isRecording: true, isPaused: false, duration: 3.5 };
const suggestions = [{ id: "s1", text: "Ask about the budget", createdAt: 1200, status: "streaming" }];
const utterances = [{ speaker: 0, start: 0, end: 1.5, text: "Hola" }];
const config = { recording: { saveRecording: true } };

// The command names and argument keys are the wire contract with the core.
it.each([
  ["appApi.getAppVersion", () => appApi.getAppVersion(), "get_app_version", undefined],
  ["appApi.logLocation", () => appApi.logLocation(), "log_location", undefined],
  ["appApi.openFolder", () => appApi.openFolder("/home/u/.local/state/parlova"), "open_folder", { path: "/home/u/.local/state/parlova" }],
  ["appApi.logPageMessages", () => appApi.logPageMessages([{ level: "warn", text: "x" }], 2), "log_page_messages", { entries: [{ level: "warn", text: "x" }], leftOut: 2 }],
  ["appApi.minimizeWindow", () => appApi.minimizeWindow(), "minimize_window", undefined],
  ["appApi.maximizeWindow", () => appApi.maximizeWindow(), "maximize_window", undefined],
  ["appApi.closeWindow", () => appApi.closeWindow(), "close_window", undefined],
  ["appApi.isMaximized", () => appApi.isMaximized(), "is_maximized", undefined],
  ["appApi.globalShortcutsStatus", () => appApi.globalShortcutsStatus(), "global_shortcuts_status", undefined],
  ["appApi.openRecordingsFolder()", () => appApi.openRecordingsFolder(), "open_recordings_folder", { recordingId: null }],
  ["appApi.openRecordingsFolder(id)", () => appApi.openRecordingsFolder("r1"), "open_recordings_folder", { recordingId: "r1" }],
  ["appApi.broadcastRecordingState", () => appApi.broadcastRecordingState(mirror), "broadcast_recording_state", { state: mirror }],
  ["appApi.getRecordingState", () => appApi.getRecordingState(), "get_recording_state", undefined],
  ["appApi.broadcastCoachSuggestions", () => appApi.broadcastCoachSuggestions(suggestions), "broadcast_coach_suggestions", { suggestions }],
  ["appApi.getCoachSuggestions", () => appApi.getCoachSuggestions(), "get_coach_suggestions", undefined],
  ["appApi.showWidget", () => appApi.showWidget(), "show_widget", undefined],
  ["appApi.hideWidget", () => appApi.hideWidget(), "hide_widget", undefined],
  ["appApi.toggleWidget", () => appApi.toggleWidget(), "toggle_widget_cmd", undefined],
  ["appApi.getConfig", () => appApi.getConfig(), "get_config", undefined],
  ["appApi.saveConfig", () => appApi.saveConfig(config), "save_config", { config }],
  ["appApi.getTranscriptionConfig", () => appApi.getTranscriptionConfig(), "get_transcription_config", undefined],
  ["appApi.getDeepgramApiKey", () => appApi.getDeepgramApiKey(), "get_deepgram_api_key", undefined],
  ["appApi.loadRecordings", () => appApi.loadRecordings(), "load_recordings", undefined],
  ["appApi.waitingRecordings", () => appApi.waitingRecordings(), "waiting_recordings", undefined],
  ["appApi.renameRecording", () => appApi.renameRecording("r1", "Weekly"), "rename_recording", { id: "r1", newTitle: "Weekly" }],
  ["appApi.deleteRecording", () => appApi.deleteRecording("r1"), "delete_recording", { id: "r1" }],
  ["appApi.updateRecordingTranscription", () => appApi.updateRecordingTranscription("r1", "text"), "update_recording_transcription", { id: "r1", transcription: "text" }],
  ["appApi.updateRecordingUtterances", () => appApi.updateRecordingUtterances("r1", utterances), "update_recording_utterances", { id: "r1", utterances }],
  ["appApi.importAudioFile", () => appApi.importAudioFile("/tmp/a.mp3"), "import_audio_file", { sourcePath: "/tmp/a.mp3", originalName: null }],
  ["appApi.getWaveformPeaks", () => appApi.getWaveformPeaks("/r/a.wav", 400), "get_waveform_peaks", { filePath: "/r/a.wav", buckets: 400 }],
  ["appApi.folderCreate", () => appApi.folderCreate("Acme", null, "#3b82f6", null), "folder_create", { name: "Acme", parentId: null, color: "#3b82f6", knowledgeProjectId: null }],
  ["appApi.folderList", () => appApi.folderList(), "folder_list", undefined],
  ["appApi.folderRename", () => appApi.folderRename("f1", "Acme"), "folder_rename", { id: "f1", name: "Acme" }],
  ["appApi.folderUpdateMeta", () => appApi.folderUpdateMeta("f1", null, "k1"), "folder_update_meta", { id: "f1", color: null, knowledgeProjectId: "k1" }],
  ["appApi.folderMove", () => appApi.folderMove("f1", null), "folder_move", { id: "f1", parentId: null }],
  ["appApi.folderDelete", () => appApi.folderDelete("f1"), "folder_delete", { id: "f1" }],
  ["appApi.recordingsMove", () => appApi.recordingsMove(["r1"], "f1"), "recordings_move", { ids: ["r1"], folderId: "f1" }],
  ["appApi.ragListProjects", () => appApi.ragListProjects(), "rag_list_projects", undefined],
  ["appApi.setPromptLanguage", () => appApi.setPromptLanguage("es"), "set_prompt_language", { language: "es" }],
  ["appApi.suggestTitleFromTranscript", () => appApi.suggestTitleFromTranscript("text", "m", false), "suggest_title_from_transcript", { model: "m", cloud: false, transcript: "text" }],
  ["appApi.transcribeAudio", () => appApi.transcribeAudio("/r/a.wav", "key", "en", "nova-3"), "transcribe_audio", { filePath: "/r/a.wav", apiKey: "key", language: "en", model: "nova-3" }],
  ["localSttApi.transcribeAudioLocal", () => localSttApi.transcribeAudioLocal("/r/a.wav", "es"), "transcribe_audio_local", { filePath: "/r/a.wav", language: "es" }],
  ["cloudApi.transcribeAudioCloud", () => cloudApi.transcribeAudioCloud("/r/a.wav", "es", "nova-3"), "transcribe_audio_cloud", { filePath: "/r/a.wav", language: "es", model: "nova-3" }],
  ["localSttApi.status", () => localSttApi.status(), "local_stt_status", undefined],
  ["localSttApi.download", () => localSttApi.download("base"), "local_stt_download", { model: "base" }],
  ["localSttApi.remove", () => localSttApi.remove("base"), "local_stt_delete", { model: "base" }],
  ["localSttApi.transcribeFile", () => localSttApi.transcribeFile("/r/a.wav", "en"), "transcribe_audio_local", { filePath: "/r/a.wav", language: "en" }],
  ["cloudApi.getDeviceToken", () => cloudApi.getDeviceToken(), "cloud_device_token", undefined],
  ["cloudApi.tokenStatus", () => cloudApi.tokenStatus(), "cloud_token_status", undefined],
  ["appApi.windowHost", () => appApi.windowHost(), "window_host", undefined],
  ["cloudApi.getCredits", () => cloudApi.getCredits(), "cloud_credits", undefined],
  ["cloudApi.getCreditPacks", () => cloudApi.getCreditPacks(), "cloud_credit_packs", undefined],
  ["cloudApi.openCheckout", () => cloudApi.openCheckout("https://pay.test/p"), "plugin:shell|open", { url: "https://pay.test/p" }],
  ["cloudApi.preflightStream", () => cloudApi.preflightStream({ model: "nova-3" }), "cloud_stream_preflight", { query: { model: "nova-3" } }],
  ["cloudApi.transcribeFile", () => cloudApi.transcribeFile("/r/a.wav", "es", "nova-3"), "transcribe_audio_cloud", { filePath: "/r/a.wav", language: "es", model: "nova-3" }],
  ["cloudApi.liveEndpoints", () => cloudApi.liveEndpoints(), "transcription_live_endpoints", undefined],
  ["appApi.abortRecording", () => appApi.abortRecording("s1"), "abort_recording", { sessionId: "s1" }],
  ["audioApi.startStreamingRecording", () => audioApi.startStreamingRecording(), "start_recording_stream", { sampleRate: 48000, channels: 1, pageId: page.pageId, loadId: page.loadId }],
  ["appApi.finalizeOpenSessions", () => appApi.finalizeOpenSessions(), "finalize_open_sessions", page],
  ["audioApi.writeAudioChunk", () => audioApi.writeAudioChunk("s1", new Uint8Array([1, 0, 255, 127])), "write_audio_chunk", { sessionId: "s1", chunk: [1, 0, 255, 127] }],
  ["audioApi.finalizeRecording()", () => audioApi.finalizeRecording("s1", 12.5, "grabacion-x"), "finalize_recording", { sessionId: "s1", duration: 12.5, title: "grabacion-x", folderId: null }],
  ["audioApi.finalizeRecording(folder)", () => audioApi.finalizeRecording("s1", 3, "t", "f1"), "finalize_recording", { sessionId: "s1", duration: 3, title: "t", folderId: "f1" }],
  ["audioApi.startSystemAudioCapture", () => audioApi.startSystemAudioCapture("c1"), "start_system_audio_capture", { captureId: "c1" }],
  ["audioApi.stopSystemAudioCapture()", () => audioApi.stopSystemAudioCapture(), "stop_system_audio_capture", { captureId: null }],
  ["audioApi.stopSystemAudioCapture(id)", () => audioApi.stopSystemAudioCapture("c1"), "stop_system_audio_capture", { captureId: "c1" }],
  ["audioApi.getAudioSources", () => audioApi.getAudioSources(), "get_audio_sources", undefined],
  ["updatesApi.getStatus", () => updatesApi.getStatus(), "updates_get_status", undefined],
  ["updatesApi.check", () => updatesApi.check(), "updates_check", undefined],
  ["updatesApi.install", () => updatesApi.install(), "updates_install", undefined],
  ["updatesApi.setCaptureBusy", () => updatesApi.setCaptureBusy(true), "updates_set_capture_busy", { busy: true }],
])("%s invokes %s", async (_, call, command, args) => {
  vi.mocked(invoke).mockClear();
  await call();
  expect(invoke).toHaveBeenCalledExactlyOnceWith(command, ...(args === undefined ? [] : [args]));
});

it("uploads a file's bytes with its name for the import", async () => {
  vi.mocked(invoke).mockClear();
  const bytes = new Uint8Array([1, 2, 3]).buffer;
  await appApi.importAudioUpload(bytes, "Reunión 1.mp3");
  expect(invoke).toHaveBeenCalledExactlyOnceWith("import_audio_upload", undefined, {
    body: bytes,
    headers: { "x-file-name": "Reuni%C3%B3n%201.mp3" },
  });
});

it("sends a live window's samples as raw little-endian bytes with its language", async () => {
  vi.mocked(invoke).mockClear();
  const samples = new Int16Array([1, -2, 300]);
  await localSttApi.transcribeWindow(samples.subarray(1), "es");
  const [name, args, options] = vi.mocked(invoke).mock.calls[0];
  expect([name, args, options?.headers]).toEqual(["local_stt_transcribe_pcm", undefined, { "x-language": "es" }]);
  expect(Array.from(new Uint8Array(options?.body as Uint8Array))).toEqual([0xfe, 0xff, 0x2c, 0x01]);
});
