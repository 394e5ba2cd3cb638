import { describe, expect, it, vi, type Mock } from "vitest";
import type { LocalSttStatus } from "../ipc";
import {
  completionRecord,
  countWords,
  decideAtStart,
  folderName,
  initialWikiChoice,
  isCompleted,
  prepareWiki,
  sttStepComplete,
  withPreparedProject,
  type SttFacts,
  type WikiApi,
} from "./model";

const fresh = { settingsFailed: false, listingFailed: false, completed: false, recordingCount: 0 };

describe("when the setup shows", () => {
  it.each([
    ["a new user", fresh, "wizard"],
    ["an existing user is marked done without asking", { ...fresh, recordingCount: 1 }, "mark"],
    ["a completed setup", { ...fresh, completed: true }, "none"],
    ["settings that failed to load", { ...fresh, settingsFailed: true }, "none"],
    ["a library that could not be listed", { ...fresh, listingFailed: true }, "none"],
  ])("%s", (_, facts, expected) => {
    expect(decideAtStart(facts)).toBe(expected);
  });

  it.each([
    [undefined, false],
    [{}, false],
    [{ completedAt: "" }, false],
    [{ completedAt: 5 }, false],
    [{ completedAt: "2025-03-01T09:30:00.000Z", skipped: true }, true],
  ])("completion of %j is %s", (group, expected) => {
    expect(isCompleted(group)).toBe(expected);
  });

  it("stores the completion as UTC with milliseconds", () => {
    expect(completionRecord(new Date(Date.UTC(2025, 2, 1, 9, 30)), true)).toEqual({ completedAt: "2025-03-01T09:30:00.000Z", skipped: true });
  });
});

describe("the transcription step", () => {
  const ready: LocalSttStatus = { engineAvailable: true, tier: "base", models: [], activeModel: "base" };
  const base: SttFacts = { provider: "cloud", creditLevel: "ok", localStatus: null, apiKey: undefined, ownKeyAvailable: false };
  it.each<[string, Partial<SttFacts>, boolean]>([
    ["cloud with credits", {}, true],
    ["cloud running low", { creditLevel: "low" }, true],
    ["cloud exhausted", { creditLevel: "exhausted" }, false],
    ["local without status", { provider: "local" }, false],
    ["local without a model", { provider: "local", localStatus: { ...ready, activeModel: null } }, false],
    ["local without the engine", { provider: "local", localStatus: { ...ready, engineAvailable: false } }, false],
    ["local ready", { provider: "local", localStatus: ready }, true],
    ["own key blank", { provider: "own", apiKey: "   " }, false],
    ["own key typed", { provider: "own", apiKey: " dg-1 " }, true],
    ["own key blank, core has one", { provider: "own", apiKey: " ", ownKeyAvailable: true }, true],
    ["own key not a text", { provider: "own", apiKey: 42 }, false],
  ])("%s", (_, facts, expected) => {
    expect(sttStepComplete({ ...base, ...facts })).toBe(expected);
  });
});

describe("a folder's wiki name", () => {
  it.each([
    ["C:\\Docs\\Pricing\\", "Pricing"],
    ["C:\\Docs\\Pricing", "Pricing"],
    ["/home/ana/Docs/Pricing/", "Pricing"],
    ["/home/ana/Docs/Pricing//", "Pricing"],
    ["C:/Docs\\Mixed Case/", "Mixed Case"],
    ["Pricing", "Pricing"],
    ["/", "/"],
  ])("%j → %j", (path, name) => {
    expect(folderName(path)).toBe(name);
  });
});

describe("preparing the wiki", () => {
  const api = (link: () => Promise<unknown> = async () => ({})): { [K in keyof WikiApi]: Mock<WikiApi[K]> } => ({
    createDemoProject: vi.fn<WikiApi["createDemoProject"]>(async () => ({ id: "demo", name: "Demo wiki" })),
    createProject: vi.fn<WikiApi["createProject"]>(async (name: string) => ({ id: "new", name })),
    linkFolder: vi.fn<WikiApi["linkFolder"]>(link),
    deleteProject: vi.fn<WikiApi["deleteProject"]>(async () => true),
  });

  it("uses an existing project unchanged", async () => {
    const a = api();
    const project = { id: "p1", name: "Sales" };
    await expect(prepareWiki({ kind: "existing", project }, a, "en")).resolves.toEqual({ project, kind: "existing", created: false });
    expect(a.createProject).not.toHaveBeenCalled();
  });

  it("creates the demo in the interface language", async () => {
    const a = api();
    await expect(prepareWiki({ kind: "demo" }, a, "es")).resolves.toMatchObject({ kind: "demo", project: { id: "demo" } });
    expect(a.createDemoProject).toHaveBeenCalledWith("es");
  });

  it("names a folder's project after the folder and links the folder", async () => {
    const a = api();
    const wiki = await prepareWiki({ kind: "folder", path: "C:\\Docs\\Pricing\\" }, a, "en");
    expect(wiki).toEqual({ project: { id: "new", name: "Pricing" }, kind: "folder", created: true });
    expect(a.linkFolder).toHaveBeenCalledWith("new", "C:\\Docs\\Pricing\\");
    expect(a.deleteProject).not.toHaveBeenCalled();
  });

  it("removes the new project when linking fails and reports the linking error", async () => {
    const a = api(async () => Promise.reject("folder not found"));
    await expect(prepareWiki({ kind: "folder", path: "/gone" }, a, "en")).rejects.toBe("folder not found");
    expect(a.deleteProject).toHaveBeenCalledWith("new");
  });

  it("still reports the linking error when the removal fails too", async () => {
    const a = api(async () => Promise.reject("overlaps a linked folder"));
    a.deleteProject.mockRejectedValueOnce("db poisoned");
    await expect(prepareWiki({ kind: "folder", path: "/x" }, a, "en")).rejects.toBe("overlaps a linked folder");
  });

  it("starts from the first known project, else the demo", () => {
    expect(initialWikiChoice([])).toEqual({ kind: "demo" });
    expect(initialWikiChoice([{ id: "a", name: "A" }, { id: "b", name: "B" }])).toEqual({ kind: "existing", project: { id: "a", name: "A" } });
  });

  it("puts a new project on top once", () => {
    const list = [{ id: "a", name: "A" }];
    expect(withPreparedProject(list, { project: { id: "n", name: "N" }, kind: "folder", created: true }).map((p) => p.id)).toEqual(["n", "a"]);
    expect(withPreparedProject(list, { project: { id: "a", name: "A" }, kind: "demo", created: true }).map((p) => p.id)).toEqual(["a"]);
  });
});

describe("words heard", () => {
  it.each([
    [[{ text: "hola a todos" }, { text: " bien\tgracias " }], "ignored", 5],
    [[], "one two  three\nfour", 4],
    [[], "   ", 0],
    [[{ text: "" }], "not used when utterances exist", 0],
  ])("%j / %j → %d", (utterances, transcript, n) => {
    expect(countWords(utterances, transcript)).toBe(n);
  });
});
