import { beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/i18n";
import type { Folder, Recording } from "../ipc";
import type { Settings } from "../library/settingsStore";
import type { FolderSuggestion, OrganizeResult } from "./assistantApi";
import { FolderAssistant, enqueueSuggestion, organizeResultLine, type AssistantDeps } from "./folderAssistant";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => null) }));

beforeEach(() => setLocale("en"));

const folder = (id: string, name: string, parentId: string | null = null): Folder => ({
  id,
  name,
  parentId,
  color: null,
  knowledgeProjectId: null,
  position: 0,
  createdAt: "2026-12-17T00:00:00Z",
});

const recording = (id: string, folderId: string | null = null): Recording =>
  ({ id, title: `title ${id}`, date: "2026-12-17T00:00:00Z", duration: 1, filePath: "", transcription: "words", folderId }) as Recording;

const existing: FolderSuggestion = { folderId: "f1", folderPath: "Clients", newFolderName: null, parentId: null };
const fresh: FolderSuggestion = { folderId: null, folderPath: "Clients/Beta", newFolderName: "Beta", parentId: "f1" };

function setup(options: { settings?: Settings; folders?: Folder[]; recordings?: Recording[]; suggestion?: FolderSuggestion | null } = {}) {
  const settings: Settings = options.settings ?? { aiCoach: { enabled: true, provider: "openai", providerExplicit: true } };
  const recordings = options.recordings ?? [recording("r1"), recording("r2")];
  const notices: [string, string][] = [];
  const calls: string[] = [];
  const deps = {
    settings: () => settings,
    folders: () => options.folders ?? [folder("f1", "Clients")],
    recordings: () => recordings,
    suggestRecordingFolder: vi.fn(async () => (options.suggestion === undefined ? existing : options.suggestion)),
    assistantOrganize: vi.fn(async (): Promise<OrganizeResult> => ({ message: "", steps: [], changed: false })),
    engineStatus: vi.fn(async (): Promise<{ state: string; port?: number }> => ({ state: "running", port: 4242 })),
    engineStart: vi.fn(async () => 4343),
    apiKeyHas: vi.fn(async () => true),
    folderCreate: vi.fn(async (name: string, parentId: string | null) => {
      calls.push(`create ${name} in ${parentId}`);
      return folder("new-id", name, parentId);
    }),
    recordingsMove: vi.fn(async (ids: string[], folderId: string | null) => {
      calls.push(`move ${ids.join(",")} to ${folderId}`);
      return ids.length;
    }),
    reloadFolders: vi.fn(async () => void calls.push("reload folders")),
    reloadRecordings: vi.fn(async () => void calls.push("reload recordings")),
    setRecordingFolder: vi.fn(),
    notify: (message: string, type: string) => void notices.push([type, message]),
    refreshCredits: vi.fn(),
  } satisfies AssistantDeps;
  return { assistant: new FolderAssistant(deps), deps, notices, calls };
}

describe("the suggestion queue", () => {
  it("keeps one entry per recording, the newest last", () => {
    let q = enqueueSuggestion([], { recordingId: "a", suggestion: existing });
    q = enqueueSuggestion(q, { recordingId: "b", suggestion: existing });
    q = enqueueSuggestion(q, { recordingId: "a", suggestion: fresh });
    expect(q.map((p) => [p.recordingId, p.suggestion.folderPath])).toEqual([
      ["b", "Clients"],
      ["a", "Clients/Beta"],
    ]);
  });
});

describe("asking for a suggestion", () => {
  it.each([
    ["the Zazaduzud is off", { settings: { aiCoach: { enabled: false } } }, "r1", null],
    ["there are no projects", { folders: [] }, "r1", null],
    ["the recording was saved into a project", {}, "r1", "f1"],
    ["the listed recording has a project", { recordings: [recording("r1", "f1")] }, "r1", null],
  ])("asks nothing when %s", async (_, options, id, folderId) => {
    const { assistant, deps } = setup(options);
    await assistant.suggestAfterSave(recording(id), folderId);
    expect(deps.suggestRecordingFolder).not.toHaveBeenCalled();
    expect(assistant.getSnapshot()).toEqual([]);
  });

  it("queues suggestions in order; the banner's buttons take the first", async () => {
    const { assistant, deps, calls, notices } = setup();
    await assistant.suggestAfterSave(recording("r1"), null);
    deps.suggestRecordingFolder.mockResolvedValueOnce(fresh);
    await assistant.suggestAfterSave(recording("r2"), null);
    expect(deps.suggestRecordingFolder).toHaveBeenCalledWith({ kind: "openai", model: "gpt-4o-mini" }, "r1");
    expect(assistant.getSnapshot().map((p) => p.recordingId)).toEqual(["r1", "r2"]);

    assistant.dismiss();
    expect(assistant.getSnapshot().map((p) => p.recordingId)).toEqual(["r2"]);
    await assistant.accept();
    expect(assistant.getSnapshot()).toEqual([]);
    // A new project is created under the suggested parent before the move.
    expect(calls).toEqual(["create Beta in f1", "reload folders", "move r2 to new-id"]);
    expect(deps.setRecordingFolder).toHaveBeenCalledWith("r2", "new-id");
    expect(notices).toEqual([["success", "Moved to Clients/Beta"]]);
  });

  it("applies at once when sorting is automatic, and says nothing on null or failure", async () => {
    const auto = setup({ settings: { aiCoach: { enabled: true }, folders: { autoApplySuggestion: true } } });
    await auto.assistant.suggestAfterSave(recording("r1"), null);
    expect(auto.calls).toEqual(["move r1 to f1"]);
    expect(auto.assistant.getSnapshot()).toEqual([]);
    // The cloud is the provider in force here, so its balance is asked again.
    expect(auto.deps.refreshCredits).toHaveBeenCalledOnce();

    const none = setup({ suggestion: null });
    await none.assistant.suggestAfterSave(recording("r1"), null);
    expect(none.assistant.getSnapshot()).toEqual([]);

    const failing = setup({ settings: { aiCoach: { enabled: true, provider: "local", providerExplicit: true } } });
    failing.deps.engineStatus.mockResolvedValueOnce({ state: "notInstalled" });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await failing.assistant.suggestAfterSave(recording("r1"), null);
    expect(failing.deps.suggestRecordingFolder).not.toHaveBeenCalled();
    expect(failing.notices).toEqual([]);
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });

  it("reports a failed move, keeping a project already created", async () => {
    const { assistant, deps, calls, notices } = setup();
    deps.recordingsMove.mockRejectedValueOnce("folder not found: new-id");
    await assistant.applySuggestion("r1", fresh);
    expect(calls).toEqual(["create Beta in f1", "reload folders"]);
    expect(notices).toEqual([["error", "Could not move the recordings: folder not found: new-id"]]);
  });
});

describe("organising", () => {
  it.each([
    ["a message", { message: "  Moved 3 calls.  ", steps: [], changed: true }, "Moved 3 calls."],
    ["nothing to do", { message: " ", steps: [], changed: false }, "Done. Nothing needed changing."],
    ["turns ran out after changes", { message: "", steps: [], changed: true }, "Done. Your projects and recordings were updated."],
  ])("shows %s", (_, result, line) => {
    expect(organizeResultLine(result)).toBe(line);
  });

  it("reloads recordings and then projects only after a change", async () => {
    const { assistant, deps, calls } = setup({ settings: { aiCoach: { enabled: true, provider: "local", providerExplicit: true } } });
    deps.engineStatus.mockResolvedValueOnce({ state: "installed" });
    deps.assistantOrganize.mockResolvedValueOnce({ message: "ok", steps: [{ tool: "list_folders", summary: "[]" }], changed: true });
    expect(await assistant.organize("  sort Acme  ")).toEqual({ ok: true, line: "ok" });
    expect(deps.engineStart).toHaveBeenCalledOnce();
    expect(deps.assistantOrganize).toHaveBeenCalledWith({ kind: "ollama", url: "http://127.0.0.1:4343", model: "qwen2.5:3b-instruct-q4_K_M" }, "sort Acme");
    expect(calls).toEqual(["reload recordings", "reload folders"]);

    deps.assistantOrganize.mockRejectedValueOnce("timeout");
    expect(await assistant.organize("again")).toEqual({ ok: false, line: "timeout" });
    expect(calls).toHaveLength(2);

    deps.engineStatus.mockResolvedValueOnce({ state: "notInstalled" });
    expect(await assistant.organize("again")).toEqual({ ok: false, line: "Local engine not installed. Go to Settings → Zazaduzud." });
  });

  it.each([
    ["en", "The AI service answered with an empty reply. Try again, or choose another model in Settings → Zazaduzud."],
    ["es", "El servicio de IA respondió con una respuesta vacía. Inténtalo de nuevo o elige otro modelo en Ajustes → Zazaduzud."],
  ])("says a blank reply in the interface language (%s)", async (locale, line) => {
    setLocale(locale as "en" | "es");
    const { assistant, deps } = setup();
    deps.assistantOrganize.mockRejectedValueOnce("empty response");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await assistant.organize("sort Acme")).toEqual({ ok: false, line });
    warn.mockRestore();
  });
});
