import { expect, it, vi } from "vitest";

vi.mock("./invoke", () => ({ invoke: vi.fn(async () => null) }));

const { invoke } = await import("./invoke");
const { appApi, updatesApi } = await import("./facades");

const mirror = { isRecording: true, isPaused: false, duration: 3.5 };
const suggestions = [{ id: "s1", text: "Ask about the budget", createdAt: 1200, status: "streaming" }];

// The command names and argument keys are the wire contract with the core.
it.each([
  ["appApi.getAppVersion", () => appApi.getAppVersion(), "get_app_version", undefined],
  ["appApi.broadcastRecordingState", () => appApi.broadcastRecordingState(mirror), "broadcast_recording_state", { state: mirror }],
  ["appApi.getRecordingState", () => appApi.getRecordingState(), "get_recording_state", undefined],
  ["appApi.broadcastCoachSuggestions", () => appApi.broadcastCoachSuggestions(suggestions), "broadcast_coach_suggestions", { suggestions }],
  ["appApi.getCoachSuggestions", () => appApi.getCoachSuggestions(), "get_coach_suggestions", undefined],
  ["appApi.showWidget", () => appApi.showWidget(), "show_widget", undefined],
  ["appApi.hideWidget", () => appApi.hideWidget(), "hide_widget", undefined],
  ["appApi.toggleWidget", () => appApi.toggleWidget(), "toggle_widget_cmd", undefined],
  ["updatesApi.setCaptureBusy", () => updatesApi.setCaptureBusy(true), "updates_set_capture_busy", { busy: true }],
])("%s invokes %s", async (_, call, command, args) => {
  vi.mocked(invoke).mockClear();
  await call();
  expect(invoke).toHaveBeenCalledExactlyOnceWith(command, ...(args === undefined ? [] : [args]));
});
