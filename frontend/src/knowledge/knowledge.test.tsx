import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale, t, tp } from "../i18n/i18n";
import { LinkedFolderWatcher, type WatcherDeps } from "./folderWatcher";
import { invoke } from "../ipc/invoke";
import { openDialog, ragApi, type RagLinkedFolder, type RagProject } from "./knowledgeApi";
import { ProjectListStore, type ProjectListDeps } from "./projectListStore";
import {
  badgeStatus,
  directoryImportReport,
  displayFolderPath,
  documentStatusText,
  documentsImportReport,
  folderDocumentsText,
  hasOriginalToFollow,
  filterWikis,
  folderHealth,
  folderStatusText,
  foundNothingNew,
  moveHighlight,
  newWikiDefaults,
  nextSelection,
  pickerFolderStatus,
  wikiDocumentsText,
  workspaceSyncSummary,
} from "./status";
import { WikiPicker } from "./WikiPicker";
import { isSearchModelFailure } from "./SearchModelProgress";
import { rootForEachTest, settle, stubEventStream } from "../testing/dom";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => null) }));

beforeEach(() => setLocale("en"));

const folder = (status: string, extra: Partial<RagLinkedFolder> = {}): RagLinkedFolder => ({
  id: `f-${status}-${Math.random()}`,
  path: "/home/ana/Docs",
  status,
  lastSyncedAt: null,
  lastError: null,
  documentCount: 0,
  errorCount: 0,
  ...extra,
});

const wiki = (id: string, name = id, extra: Partial<RagProject> = {}): RagProject => ({
  id,
  name,
  color: "#38bdf8",
  prompt: "",
  documentCount: 0,
  chunkCount: 0,
  ...extra,
});

const NO_MODEL = "could not load the local RAG model: model.onnx: HTTP 404";

describe("folder states in words", () => {
  it.each([
    ["watching", {}, "Wiki up to date", "healthy"],
    ["watching", { errorCount: 2 }, "Some documents need review", "attention"],
    ["watching", { lastError: "permission denied" }, "Some documents need review", "attention"],
    ["indexing", {}, "Updating the wiki…", "syncing"],
    ["indexing", { errorCount: 1 }, "Updating the wiki…", "attention"],
    ["unavailable", {}, "Folder unavailable", "attention"],
    ["error", {}, "Some documents need review", "attention"],
    ["paused", {}, "Unknown status", "unknown"],
    ["paused", { lastError: "x" }, "Some documents need review", "attention"],
    // Documents that wait for the search model, not for the user: the reason is the state.
    ["error", { lastError: NO_MODEL, errorCount: 2 }, "Not indexed: the search model is missing", "attention"],
    ["watching", { lastError: NO_MODEL, errorCount: 1, documentCount: 3 }, "Not indexed: the search model is missing", "attention"],
  ] as const)("%s with %j", (status, extra, text, health) => {
    const f = folder(status, extra);
    expect(folderStatusText(f, t)).toBe(text);
    expect(folderHealth(f)).toBe(health);
  });

  it.each([
    ["only the sync time moved", {}, true],
    ["a document more", { documentCount: 4 }, false],
    ["a file more listed", { fileCount: 5 }, false],
    ["a file failed", { errorCount: 1 }, false],
    ["the folder went away", { status: "unavailable" }, false],
    ["a failure said", { lastError: "permission denied" }, false],
  ] as const)("a sync by hand where %s found nothing new: %s", (_, change, nothingNew) => {
    const before = folder("watching", { lastSyncedAt: "2026-12-18T10:00:00+00:00", documentCount: 3, fileCount: 4 });
    const after = { ...before, lastSyncedAt: "2026-12-18T10:05:00+00:00", ...change };
    expect(foundNothingNew(before, after)).toBe(nothingNew);
  });

  it.each([
    ["\\\\?\\C:\\Users\\ana\\Docs", "C:\\Users\\ana\\Docs"],
    ["\\\\?\\UNC\\server\\share\\Docs", "\\\\server\\share\\Docs"],
    ["/home/ana/Docs", "/home/ana/Docs"],
    ["\\\\server\\share", "\\\\server\\share"],
  ])("shows %s as %s", (path, shown) => {
    expect(displayFolderPath(path)).toBe(shown);
  });
});

describe("sync lines of the workspace, the picker and the badge", () => {
  const watching = folder("watching");
  const indexing = folder("indexing");
  it.each([
    ["nothing reported yet", null, false, "Checking folders…", "neutral"],
    ["a failed list", { folders: [], error: "db poisoned" }, false, "Could not check: db poisoned", "attention"],
    ["no folders", { folders: [], error: null }, false, "No connected folders", "neutral"],
    ["no folders but documents", { folders: [], error: null }, true, "No connected folders · imported documents", "neutral"],
    ["a folder gone", { folders: [watching, folder("unavailable")], error: null }, false, "Folder unavailable", "attention"],
    ["a folder with errors", { folders: [watching, folder("watching", { errorCount: 2 })], error: null }, false, "Some folders need attention", "attention"],
    ["folders waiting for the search model", { folders: [watching, folder("error", { lastError: NO_MODEL, errorCount: 2 })], error: null }, true, "Documents not indexed: the search model is missing", "attention"],
    ["one folder for the model, one with another fault", { folders: [folder("error", { lastError: NO_MODEL, errorCount: 2 }), folder("watching", { errorCount: 1 })], error: null }, true, "Some folders need attention", "attention"],
    ["a folder indexing", { folders: [watching, indexing], error: null }, false, "Syncing folders…", "syncing"],
    ["all in step", { folders: [watching, watching], error: null }, false, "Wiki up to date", "healthy"],
    ["a state unknown", { folders: [watching, folder("paused")], error: null }, false, "Unknown folder status", "neutral"],
  ] as const)("workspace: %s", (_, report, hasDocs, text, tone) => {
    expect(workspaceSyncSummary(report as never, hasDocs, t)).toEqual({ text, tone });
  });

  it.each([
    ["a failed list", [], "boom", false, "Could not check syncing"],
    ["no folders", [], null, false, "No connected folders"],
    ["no folders but documents", [], null, true, "No connected folders · imported documents"],
    ["a folder gone", [watching, folder("unavailable")], null, false, "Folder unavailable"],
    ["a last error", [watching, folder("watching", { lastError: "x" })], null, false, "Some folders need attention"],
    ["a folder waiting for the search model", [watching, folder("error", { lastError: NO_MODEL, errorCount: 2 })], null, true, "Documents not indexed: the search model is missing"],
    ["one watching, one indexing", [watching, indexing], null, false, "Syncing folders…"],
    ["the first folder's state", [watching, folder("paused")], null, false, "Wiki up to date"],
  ])("picker: %s", (_, folders, error, hasDocs, text) => {
    expect(pickerFolderStatus({ folders, error }, hasDocs, t)).toBe(text);
  });

  it.each([
    ["knowledge use off", false, [], null, "Wiki off · it will not be searched", "attention"],
    ["a failed list", true, [], "db poisoned", "Could not check syncing: db poisoned", "attention"],
    ["no folders", true, [], null, "No connected folders", "unknown"],
    ["one watching, one indexing", true, [watching, indexing], null, "Syncing folders…", "syncing"],
    ["a folder gone", true, [watching, folder("unavailable")], null, "Folder unavailable", "attention"],
    ["every folder's state", true, [watching, folder("watching", { errorCount: 1 })], null, "Wiki up to date · Some documents need review", "attention"],
    ["a folder waiting for the search model", true, [folder("error", { lastError: NO_MODEL, errorCount: 2 })], null, "Not indexed: the search model is missing", "attention"],
    ["folders in step", true, [watching, watching], null, "Wiki up to date · Wiki up to date", "healthy"],
  ])("badge: %s", (_, on, folders, error, text, health) => {
    expect(badgeStatus(on, { folders, error }, false, t)).toEqual({ text, health });
  });
});

describe("a folder's last error", () => {
  it.each([
    ["en", "unavailable", { lastError: "No such file or directory (os error 2)", errorCode: "notFound" }, "The folder is no longer there. Put it back, or unlink it."],
    ["es", "unavailable", { lastError: "No such file or directory (os error 2)", errorCode: "notFound" }, "La carpeta ya no está. Vuelve a ponerla en su sitio o desconéctala."],
    ["en", "unavailable", { lastError: "Permission denied (os error 13)", errorCode: "denied" }, "Parlova may no longer open this folder. Give yourself permission to read it again, or unlink it."],
    ["en", "error", { lastError: "invalid utf-8 sequence at byte 0", errorCode: "files", errorCount: 2 }, "2 files could not be read: each must be a text, Markdown or PDF file of at most 32 MiB that you may open. Fix them, then choose Update now."],
    ["es", "error", { lastError: "source exceeds 32 MiB limit", errorCode: "files", errorCount: 1 }, "No se pudo leer 1 archivo: debe ser un archivo de texto, Markdown o PDF de 32 MiB como mucho que puedas abrir. Corrígelo y pulsa Actualizar ahora."],
    ["en", "unavailable", { lastError: "linked root was replaced by a symlink or junction", errorCode: "rootReplaced" }, "The folder was replaced by a shortcut to another place. Put the folder back, or unlink it and link the folder you want."],
    // A code this screen does not know: one general sentence, the text to the log.
    ["en", "error", { lastError: "Input/output error (os error 5)", errorCode: "somethingNew" }, "Something went wrong with this folder. Try again; if it keeps failing, the details are in Parlova's log."],
    ["en", "watching", {}, null],
  ] as const)("%s, %s, %j: %s", async (locale, status, extra, said) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    try {
      setLocale(locale);
      const { folderRowErrorText } = await import("./folderErrors");
      expect(folderRowErrorText(folder(status, extra))).toBe(said);
    } finally {
      warn.mockRestore();
    }
  });
});

describe("the wiki's document count", () => {
  it.each([
    ["en", { documentCount: 2, indexedDocumentCount: 2 }, "2 documents available"],
    ["en", { documentCount: 1, indexedDocumentCount: 1 }, "1 document available"],
    ["en", { documentCount: 2, indexedDocumentCount: 0 }, "0 of 2 documents indexed"],
    ["en", { documentCount: 1, indexedDocumentCount: 0 }, "0 of 1 document indexed"],
    ["en", { documentCount: 3, indexedDocumentCount: 1 }, "1 of 3 documents indexed"],
    ["en", { documentCount: 0, indexedDocumentCount: 0 }, "0 documents available"],
    // A core that does not tell how many are indexed: the count as it is.
    ["en", { documentCount: 2 }, "2 documents available"],
    ["es", { documentCount: 2, indexedDocumentCount: 0 }, "0 de 2 documentos indexados"],
    ["es", { documentCount: 2, indexedDocumentCount: 2 }, "2 documentos disponibles"],
    // Files of its folders that are no document yet count among all, not indexed.
    ["en", { documentCount: 1, indexedDocumentCount: 0, waitingFileCount: 1 }, "0 of 2 documents indexed"],
    ["en", { documentCount: 0, indexedDocumentCount: 0, waitingFileCount: 1 }, "0 of 1 document indexed"],
    ["es", { documentCount: 3, indexedDocumentCount: 3, waitingFileCount: 2 }, "3 de 5 documentos indexados"],
  ] as const)("%s, %j: %s", (locale, counts, text) => {
    setLocale(locale);
    expect(wikiDocumentsText(wiki("w", "W", counts), tp)).toBe(text);
  });
});

describe("wiki lists", () => {
  it.each([
    [0, "Wiki 1", "#38bdf8"],
    [3, "Wiki 4", "#ef4444"],
    [5, "Wiki 6", "#38bdf8"],
  ])("a new wiki after %i gets %s in %s", (count, name, color) => {
    expect(newWikiDefaults(count, t)).toEqual({ name, color });
  });

  it.each([
    ["", ["Ventas", "ÁREA técnica", "Soporte"]],
    ["  ", ["Ventas", "ÁREA técnica", "Soporte"]],
    [" área ", ["ÁREA técnica"]],
    ["ent", ["Ventas"]],
    ["nothing", []],
  ])("the search %j lists %j", (search, names) => {
    const list = ["Ventas", "ÁREA técnica", "Soporte"].map((n) => wiki(n));
    expect(filterWikis(list, search, "es-ES").map((w) => w.name)).toEqual(names);
  });

  it.each([
    [0, -1, 3, 2],
    [2, 1, 3, 0],
    [1, 1, 3, 2],
    [0, 1, 1, 0],
  ])("the highlight at %i moved by %i of %i lands on %i", (index, delta, count, to) => {
    expect(moveHighlight(index, delta, count)).toBe(to);
  });

  const list = [wiki("a"), wiki("b"), wiki("c")];
  it.each([
    ["the initial wiki before any pick", "a", "b", false, "b"],
    ["the user's pick over the initial", "c", "b", true, "c"],
    ["the first when the selection is gone", "x", null, false, "a"],
    ["the first when the initial is not listed", null, "x", false, "a"],
    ["none without wikis", null, null, false, null],
  ])("selects %s", (_, selected, initial, picked, expected) => {
    expect(nextSelection(expected === null ? [] : list, selected, initial, picked)).toBe(expected);
  });
});

describe("import reports", () => {
  it("lists the one failed file of four", () => {
    const results = [
      { sourcePath: "/d/a.md", error: null },
      { sourcePath: "/d/b.docx", error: "Formato no soportado para RAG: .docx" },
      { sourcePath: "/d/c.md", error: null },
      { sourcePath: "/d/d.txt", error: null },
    ];
    expect(documentsImportReport(results, t)).toBe(
      "1 of 4 documents could not be indexed:\n/d/b.docx: Formato no soportado para RAG: .docx",
    );
    expect(documentsImportReport(results.filter((r) => !r.error), t)).toBeNull();
  });

  it("lists eight of eleven folder failures and counts the rest", () => {
    const failed = Array.from({ length: 11 }, (_, i) => ({ sourcePath: `/d/${i}.pdf`, error: "empty" }));
    const report = directoryImportReport(
      { discoveredCount: 14, importedCount: 3, errorCount: 11, results: [{ sourcePath: "/d/ok.md", error: null }, ...failed] },
      t,
    )!.split("\n");
    expect(report[0]).toBe("Folder scanned: 14 compatible files found.");
    expect(report[1]).toBe("3 indexed, 11 with errors.");
    expect(report.slice(2, 10)).toEqual(failed.slice(0, 8).map((f) => `${f.sourcePath}: empty`));
    expect(report[10]).toBe("...and 3 more errors.");
    expect(report).toHaveLength(11);
    expect(directoryImportReport({ discoveredCount: 2, importedCount: 2, errorCount: 0, results: [] }, t)).toBeNull();
  });
});

describe("what the core reports, in words", () => {
  const NO_MODEL = "could not load the local RAG model (intfloat/multilingual-e5-small): download failed: Couldn't connect to server";
  const read = (error: string) => (error === NO_MODEL ? null : `read: ${error}`);

  it.each([
    ["the core's text", NO_MODEL, true],
    ["an Error", new Error(NO_MODEL), true],
    ["a core error value", { message: NO_MODEL }, true],
    ["another failure", "db poisoned", false],
    ["nothing", null, false],
  ])("knows the missing search model in %s", (_, failure, missing) => {
    expect(isSearchModelFailure(failure)).toBe(missing);
  });

  it("leaves failures said once for the screen out of an import's report", () => {
    const results = [
      { sourcePath: "/d/a.md", error: NO_MODEL },
      { sourcePath: "/d/b.docx", error: "bad" },
    ];
    expect(documentsImportReport(results, t, read)).toBe("2 of 2 documents could not be indexed:\n/d/b.docx: read: bad");
    expect(documentsImportReport([results[0]!], t, read)).toBeNull();
    expect(directoryImportReport({ discoveredCount: 2, importedCount: 0, errorCount: 2, results: [results[0]!, results[0]!] }, t, read)).toBeNull();
    const mixed = directoryImportReport({ discoveredCount: 3, importedCount: 0, errorCount: 3, results: [results[0]!, results[0]!, results[1]!] }, t, read);
    expect(mixed).toBe("Folder scanned: 3 compatible files found.\n0 indexed, 3 with errors.\n/d/b.docx: read: bad");
  });

  it.each([
    [{ documentCount: 2, errorCount: 0 }, "2 documents"],
    [{ documentCount: 1, errorCount: 0 }, "1 document"],
    [{ documentCount: 0, errorCount: 2 }, "0 of 2 indexed"],
    [{ documentCount: 3, errorCount: 1 }, "3 of 4 indexed"],
    // The core's count of what the folder holds wins over its error count, which also counts
    // a root it could not read and entries passed over.
    [{ documentCount: 0, errorCount: 1, totalCount: 1 }, "0 of 1 indexed"],
    [{ documentCount: 2, errorCount: 3, totalCount: 2 }, "2 documents"],
    [{ documentCount: 0, errorCount: 1, totalCount: 0 }, "0 documents"],
  ])("a folder with %j holds %s", (counts, text) => {
    expect(folderDocumentsText(folder("watching", counts), t, tp)).toBe(text);
  });

  it.each([
    ["indexed", "indexed", "indexado"],
    ["indexing", "indexing…", "indexando…"],
    ["error", "not indexed", "sin indexar"],
    ["archived", "archived", "archived"],
  ])("a document %s reads %s, in Spanish %s", (status, en, es) => {
    expect(documentStatusText(status, t)).toBe(en);
    setLocale("es");
    expect(documentStatusText(status, t)).toBe(es);
  });

  it.each([
    ["/home/ana/Docs/a.md", true],
    ["C:\\Users\\ana\\a.md", true],
    ["\\\\server\\share\\a.md", true],
    ["/tmp/parlova-doc-Ab12Cd/a.md", false],
    ["a.md", false],
    [null, false],
    ["", false],
  ])("%s has an original to follow: %s", (path, follows) => {
    expect(hasOriginalToFollow(path)).toBe(follows);
  });
});

/** A promise with its settle functions, for answers that arrive when the test says. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the folder watcher", () => {
  function setup() {
    const answers: { projectId: string; answer: ReturnType<typeof deferred<RagLinkedFolder[]>> }[] = [];
    const handlers: ((p: { projectId: string }) => void)[] = [];
    const unlisten = vi.fn();
    const subscription = deferred<() => void>();
    const deps: WatcherDeps = {
      listFolders: (projectId) => {
        const answer = deferred<RagLinkedFolder[]>();
        answers.push({ projectId, answer });
        return answer.promise;
      },
      subscribe: (handler) => {
        handlers.push(handler);
        return subscription.promise;
      },
    };
    return { watcher: new LinkedFolderWatcher(deps), answers, handlers, unlisten, subscription };
  }

  it("drops an answer for the wiki it left and keeps the newest load", async () => {
    const { watcher, answers } = setup();
    watcher.start("a");
    watcher.start("b");
    answers[0]!.answer.resolve([folder("watching")]);
    await flush();
    expect(watcher.getSnapshot()).toMatchObject({ projectId: "b", folders: [], loaded: false });

    void watcher.reload();
    const newest = [folder("indexing")];
    answers[2]!.answer.resolve(newest);
    answers[1]!.answer.resolve([folder("watching")]);
    await flush();
    expect(watcher.getSnapshot().folders).toBe(newest);
  });

  it("reloads on its own wiki's event only, and keeps the list when a load fails", async () => {
    const { watcher, answers, handlers, subscription, unlisten } = setup();
    watcher.start("a");
    subscription.resolve(unlisten);
    const first = [folder("watching")];
    answers[0]!.answer.resolve(first);
    await flush();
    handlers[0]!({ projectId: "other" });
    expect(answers).toHaveLength(1);
    handlers[0]!({ projectId: "a" });
    expect(answers).toHaveLength(2);
    answers[1]!.answer.reject("db poisoned");
    await flush();
    expect(watcher.getSnapshot()).toMatchObject({ folders: first, error: "Something went wrong. The details are in Parlova's log." });
    watcher.stop();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it("releases a subscription that completes after it stopped", async () => {
    const { watcher, subscription, unlisten } = setup();
    watcher.start("a");
    watcher.stop();
    subscription.resolve(unlisten);
    await flush();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it("follows nothing without a wiki", () => {
    const { watcher, answers, handlers } = setup();
    watcher.start(null);
    expect(answers).toHaveLength(0);
    expect(handlers).toHaveLength(0);
  });
});

describe("the list of wikis", () => {
  function setup(coachEnabled = true) {
    const deps: ProjectListDeps = {
      listProjects: vi.fn(async () => []),
      coachEnabled: () => coachEnabled,
      openCoachSettings: vi.fn(),
      openConsultation: vi.fn(),
    };
    const store = new ProjectListStore(deps);
    const changed = vi.fn();
    store.onInstructionsChanged(changed);
    return { store, deps, changed };
  }

  it("takes only the list of the latest refresh", () => {
    const { store } = setup();
    const older = store.startRefresh();
    const newer = store.startRefresh();
    store.deliver([wiki("new")], newer);
    store.deliver([wiki("old")], older);
    expect(store.getSnapshot().projects.map((p) => p.id)).toEqual(["new"]);
  });

  it("tells the coach when the instructions of the wiki in use change, not of another", () => {
    const { store, changed } = setup();
    store.deliver([wiki("a", "A", { prompt: "be brief" }), wiki("b")], store.startRefresh());
    store.choose("a");
    store.deliver([wiki("a", "A", { prompt: "be brief" }), wiki("b", "b", { prompt: "other" })], store.startRefresh());
    expect(changed).not.toHaveBeenCalled();
    store.deliver([wiki("a", "A", { prompt: "be thorough" }), wiki("b")], store.startRefresh());
    expect(changed).toHaveBeenCalledTimes(1);
  });

  it("tells the coach when the consultation's wiki changes its instructions, and not when a wiki is added", () => {
    const { store, changed } = setup();
    store.deliver([wiki("a", "A", { prompt: "brief" }), wiki("b", "B", { prompt: "cite" })], store.startRefresh());
    store.choose("a");
    store.chooseConsultation("b");
    expect(store.getSnapshot()).toMatchObject({ selectedId: "a", consultationId: "b" });
    store.deliver([wiki("a", "A", { prompt: "brief" }), wiki("b", "B", { prompt: "cite" }), wiki("c")], store.startRefresh());
    expect(changed).not.toHaveBeenCalled();
    store.deliver([wiki("a", "A", { prompt: "brief" }), wiki("b", "B", { prompt: "cite every claim" }), wiki("c")], store.startRefresh());
    expect(changed).toHaveBeenCalledTimes(1);
  });

  it("clears wikis no longer listed, but keeps the running recording's", () => {
    const { store } = setup();
    store.deliver([wiki("a"), wiki("b")], store.startRefresh());
    store.choose("a");
    store.beginRecording();
    store.choose("b");
    expect(store.getSnapshot()).toMatchObject({ activeId: "a", selectedId: "b", consultationId: "a" });
    store.deliver([wiki("b")], store.startRefresh());
    expect(store.getSnapshot()).toMatchObject({ activeId: "a", selectedId: "b", consultationId: null });
    store.deliver([], store.startRefresh());
    expect(store.getSnapshot()).toMatchObject({ activeId: "a", selectedId: null });
    store.endRecording();
    expect(store.getSnapshot()).toMatchObject({ activeId: null, consultationId: null, recording: false });
  });

  it("tries a wiki in the consultation, or opens the coach settings while the coach is off", () => {
    const on = setup(true);
    on.store.tryWiki("a");
    expect(on.deps.openConsultation).toHaveBeenCalledWith("a");
    expect(on.store.getSnapshot()).toMatchObject({ selectedId: "a", consultationId: "a" });

    const off = setup(false);
    off.store.beginRecording();
    off.store.tryWiki("a");
    expect(off.deps.openCoachSettings).toHaveBeenCalled();
    expect(off.store.getSnapshot()).toMatchObject({ selectedId: null });
  });

  it("keeps the list empty when the first load fails", async () => {
    const { store, deps } = setup();
    vi.mocked(deps.listProjects).mockRejectedValueOnce("db poisoned");
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await store.load();
    expect(store.getSnapshot().projects).toEqual([]);
  });
});

describe("the wiki picker", () => {
  let root: Root;
  let host: HTMLDivElement;
  beforeEach(() => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  const wikis = [wiki("v", "Ventas", { documentCount: 2 }), wiki("s", "Soporte")];
  const key = (el: Element, k: string) => act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
  const highlighted = () => host.querySelector("[data-highlighted]")?.textContent ?? "";

  it("wraps the highlight with the arrows and chooses with Enter", () => {
    const onChange = vi.fn();
    act(() => root.render(<WikiPicker wikis={wikis} chosenId={null} onChange={onChange} onManage={() => {}} />));
    act(() => host.querySelector<HTMLButtonElement>(".wiki-picker-trigger")!.click());
    const search = host.querySelector<HTMLInputElement>("input[type=search]")!;
    expect(document.activeElement).toBe(search);
    expect(highlighted()).toContain("No wiki");
    key(search, "ArrowUp");
    expect(highlighted()).toContain("Soporte");
    key(search, "ArrowDown");
    expect(highlighted()).toContain("No wiki");
    key(search, "ArrowDown");
    key(search, "Enter");
    expect(onChange).toHaveBeenCalledWith("v");
    expect(host.querySelector(".wiki-picker-popover")).toBeNull();
  });

  it("says when no wiki matches, and closes when switched off", () => {
    act(() => root.render(<WikiPicker wikis={wikis} chosenId={null} onChange={() => {}} />));
    act(() => host.querySelector<HTMLButtonElement>(".wiki-picker-trigger")!.click());
    const search = host.querySelector<HTMLInputElement>("input[type=search]")!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setter.call(search, "zzz");
      search.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(host.querySelectorAll("[role=option]")).toHaveLength(1);
    expect(host.textContent).toContain("No wikis match that name.");
    act(() => root.render(<WikiPicker wikis={wikis} chosenId={null} onChange={() => {}} disabled />));
    expect(host.querySelector(".wiki-picker-popover")).toBeNull();
    act(() => host.querySelector<HTMLButtonElement>(".wiki-picker-trigger")!.click());
    expect(host.querySelector(".wiki-picker-popover")).toBeNull();
  });
});

// The command names and argument keys are the wire contract with the core.
describe("the knowledge commands", () => {
  it.each([
    ["ragListProjects", () => ragApi.ragListProjects(), "rag_list_projects", undefined],
    ["ragCreateProject", () => ragApi.ragCreateProject({ name: "Wiki 1", color: "#38bdf8", prompt: "" }), "rag_create_project", { input: { name: "Wiki 1", color: "#38bdf8", prompt: "" } }],
    ["ragUpdateProject", () => ragApi.ragUpdateProject({ id: "p", prompt: "" }), "rag_update_project", { input: { id: "p", prompt: "" } }],
    ["ragDeleteProject", () => ragApi.ragDeleteProject("p"), "rag_delete_project", { id: "p" }],
    ["ragStatus", () => ragApi.ragStatus(), "rag_status", { projectId: null }],
    ["ragListDocuments", () => ragApi.ragListDocuments("p"), "rag_list_documents", { projectId: "p" }],
    ["ragImportDocument", () => ragApi.ragImportDocument("p", "/d/a.md"), "rag_import_document", { projectId: "p", sourcePath: "/d/a.md" }],
    ["ragImportDocuments", () => ragApi.ragImportDocuments("p", ["/d/a.md"]), "rag_import_documents", { projectId: "p", sourcePaths: ["/d/a.md"] }],
    ["ragImportDirectory", () => ragApi.ragImportDirectory("p", "/d"), "rag_import_directory", { projectId: "p", directoryPath: "/d" }],
    ["ragReindexDocument", () => ragApi.ragReindexDocument("d"), "rag_reindex_document", { documentId: "d" }],
    ["ragRefreshImported", () => ragApi.ragRefreshImported("p"), "rag_refresh_imported", { projectId: "p" }],
    ["ragSearch", () => ragApi.ragSearch("p", "q", 5), "rag_search", { projectId: "p", query: "q", limit: 5 }],
    ["ragTestQuery", () => ragApi.ragTestQuery("p", " q "), "rag_test_query", { projectId: "p", query: " q " }],
    ["ragListFolders", () => ragApi.ragListFolders("p"), "rag_list_folders", { projectId: "p" }],
    ["ragLinkFolder", () => ragApi.ragLinkFolder("p", "/d"), "rag_link_folder", { projectId: "p", directoryPath: "/d" }],
    ["ragSyncFolder", () => ragApi.ragSyncFolder("f"), "rag_sync_folder", { id: "f" }],
    ["ragUnlinkFolder", () => ragApi.ragUnlinkFolder("f"), "rag_unlink_folder", { id: "f" }],
    ["ragCreateDemoProject", () => ragApi.ragCreateDemoProject("es"), "rag_create_demo_project", { locale: "es" }],
    ["ragChooseCoachProject", () => ragApi.ragChooseCoachProject("p"), "rag_choose_coach_project", { projectId: "p" }],
    ["ragChooseCoachProject(null)", () => ragApi.ragChooseCoachProject(null), "rag_choose_coach_project", { projectId: null }],
  ])("%s", async (_, call, command, args) => {
    await call();
    expect(vi.mocked(invoke).mock.lastCall).toEqual(args === undefined ? [command] : [command, args]);
  });

  it.each([
    ["a cancelled dialog", null, []],
    ["one path", "/d/a.md", ["/d/a.md"]],
    ["several paths", ["/d/a.md", "/d/b.pdf"], ["/d/a.md", "/d/b.pdf"]],
  ])("reads %s from the open dialog", async (_, answer, paths) => {
    vi.mocked(invoke).mockResolvedValueOnce(answer);
    expect(await openDialog({ directory: false, multiple: true })).toEqual(paths);
  });
});

describe("the advanced tools", () => {
  let root: Root;
  let host: HTMLDivElement;
  beforeEach(() => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    vi.mocked(invoke).mockClear();
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  const project = wiki("p", "Ventas", { prompt: "Be brief", documentCount: 1, chunkCount: 3 });
  const render = async (protectedId: string | null) => {
    const { KnowledgeAdvancedTools } = await import("./KnowledgeAdvancedTools");
    await act(async () =>
      root.render(<KnowledgeAdvancedTools project={project} folderRevision={0} protectedProjectId={protectedId} refreshList={async () => []} />),
    );
  };
  const type = (el: HTMLInputElement | HTMLTextAreaElement, value: string) =>
    act(() => {
      const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const blur = (el: Element) => act(async () => void el.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
  const calls = (command: string) => vi.mocked(invoke).mock.calls.filter(([name]) => name === command);
  const deleteButton = () => [...host.querySelectorAll("button")].find((b) => b.textContent === "Delete wiki")!;

  it("keeps the wiki of the running recording from deletion", async () => {
    await render("p");
    expect(deleteButton().disabled).toBe(true);
    expect(deleteButton().title).toBe("It cannot be deleted while a recording is using this wiki.");
    expect(host.textContent).toContain("A recording is using this wiki. You can delete it when it ends.");
    await render(null);
    expect(deleteButton().disabled).toBe(false);
    expect(host.textContent).not.toContain("A recording is using this wiki.");
  });

  it("saves no blank name, saves emptied instructions, and runs no blank test search", async () => {
    await render(null);
    const [name, query] = [...host.querySelectorAll<HTMLInputElement>("input.kb-input")];
    type(name!, "   ");
    await blur(name!);
    expect(calls("rag_update_project")).toEqual([]);

    const instructions = host.querySelector("textarea")!;
    type(instructions, "");
    await blur(instructions);
    expect(calls("rag_update_project")).toEqual([["rag_update_project", { input: { id: "p", prompt: "" } }]]);

    type(query!, "   ");
    act(() => void query!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(calls("rag_test_query")).toEqual([]);
    const search = [...host.querySelectorAll("button")].find((b) => b.textContent === "Search")!;
    expect(search.disabled).toBe(true);
  });
});

describe("failures beside what caused them", () => {
  const at = rootForEachTest();
  const NO_MODEL = "could not load the local RAG model (intfloat/multilingual-e5-small): download failed: Couldn't connect to server";
  beforeEach(() => {
    // The panels' folder lists come from their loads alone.
    stubEventStream();
    vi.mocked(invoke).mockReset();
  });
  afterEach(() => vi.mocked(invoke).mockImplementation(async () => null));

  /** Answers each command by name; a thrown value is the command's rejection. */
  const answer = (table: Record<string, (args?: Record<string, unknown>) => unknown>) =>
    vi.mocked(invoke).mockImplementation(async (name, args) => {
      const reply = table[name];
      return reply ? reply(args as Record<string, unknown>) : null;
    });
  const button = (text: string) => [...at.host.querySelectorAll("button")].find((b) => b.textContent === text)!;
  const type = (el: HTMLInputElement, value: string) =>
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
  const project = wiki("p", "Sales", { documentCount: 2, chunkCount: 0 });

  it("shows a failed test search by its button, and the context below the hits", async () => {
    let search: () => unknown = () => {
      throw "db poisoned";
    };
    answer({ rag_list_documents: () => [], rag_test_query: () => search() });
    const { KnowledgeAdvancedTools } = await import("./KnowledgeAdvancedTools");
    await act(async () => at.root.render(<KnowledgeAdvancedTools project={project} folderRevision={0} protectedProjectId={null} refreshList={async () => []} />));
    const query = at.host.querySelector<HTMLInputElement>(".kb-test input")!;
    type(query, "How much is the Team plan?");
    await act(async () => button("Search").click());
    await settle();
    const alerts = [...at.host.querySelectorAll("[role=alert]")];
    expect(alerts.map((a) => a.textContent)).toEqual(["Something went wrong. The details are in Parlova's log."]);
    expect(alerts[0]!.closest(".kb-test")).not.toBeNull();

    search = () => ({
      hits: [{ chunkId: "c1", documentName: "pricing.md", score: 0.25, text: "The Team plan costs 29 EUR." }],
      context: "[pricing.md#0]\nThe Team plan costs 29 EUR.",
    });
    await act(async () => button("Search").click());
    await settle();
    expect(at.host.querySelectorAll("[role=alert]")).toHaveLength(0);
    const context = at.host.querySelector(".kb-test .kb-hits pre");
    expect(context?.textContent).toBe("[pricing.md#0]\nThe Team plan costs 29 EUR.");
    expect(context?.compareDocumentPosition(at.host.querySelector(".kb-hit")!)).toBe(Node.DOCUMENT_POSITION_PRECEDING);
  });

  it("says the missing search model once for the screen, not per document, and indexes them anew on Retry", async () => {
    const docs = ["a", "b"].map((id) => ({ id, name: `${id}.md`, status: "error", chunkCount: 0, originalSourcePath: null, error: NO_MODEL }));
    answer({
      rag_list_documents: () => docs.map((d) => ({ ...d })),
      rag_model_status: () => ({ state: "absent", downloaded: 0, total: 0 }),
      rag_reindex_document: () => {
        throw NO_MODEL;
      },
    });
    const { KnowledgeAdvancedTools } = await import("./KnowledgeAdvancedTools");
    const { SearchModelProgress } = await import("./SearchModelProgress");
    await act(async () =>
      at.root.render(
        <>
          <SearchModelProgress />
          <KnowledgeAdvancedTools project={project} folderRevision={0} protectedProjectId={null} refreshList={async () => []} />
        </>,
      ),
    );
    await settle();
    const text = at.host.textContent ?? "";
    expect(text.split("The search model could not be downloaded. Check the internet connection and try again.")).toHaveLength(2);
    expect(text).not.toContain("RAG model");
    expect([...at.host.querySelectorAll(".kb-doc .kb-muted")].map((s) => s.textContent)).toEqual([
      "not indexed · 0 fragments",
      "Sent from this page: no original file to follow",
      "not indexed · 0 fragments",
      "Sent from this page: no original file to follow",
    ]);
    await act(async () => button("Retry").click());
    await settle();
    expect(vi.mocked(invoke).mock.calls.filter(([name]) => name === "rag_reindex_document")).toEqual([["rag_reindex_document", { documentId: "a" }]]);
    expect((at.host.textContent ?? "").split("The search model could not be downloaded.")).toHaveLength(2);
  });

  it("a test search without the model points to the Retry that fetches it, and takes the focus there", async () => {
    answer({
      rag_list_documents: () => [],
      rag_model_status: () => ({ state: "absent", downloaded: 0, total: 0 }),
      rag_test_query: () => {
        throw NO_MODEL;
      },
    });
    const { KnowledgeAdvancedTools } = await import("./KnowledgeAdvancedTools");
    const { SearchModelProgress, searchModelTrouble } = await import("./SearchModelProgress");
    await act(async () =>
      at.root.render(
        <section className="kb-workspace">
          <SearchModelProgress />
          <KnowledgeAdvancedTools project={project} folderRevision={0} protectedProjectId={null} refreshList={async () => []} />
        </section>,
      ),
    );
    await settle();
    type(at.host.querySelector<HTMLInputElement>(".kb-test input")!, "How much is the Team plan?");
    await act(async () => button("Search").click());
    await settle();
    const alert = at.host.querySelector(".kb-test [role=alert]")!;
    expect(alert.textContent).toBe(
      "The test search needs the search model, which is not on this computer yet. Retry, at the top of this screen, fetches it. Go to Retry",
    );
    act(() => [...alert.querySelectorAll("button")].find((b) => b.textContent === "Go to Retry")!.click());
    expect(document.activeElement?.textContent).toBe("Retry");
    expect(document.activeElement?.closest('[data-testid="search-model-failed"]')).not.toBeNull();
    await act(async () => searchModelTrouble.retry());
  });

  it("stops saying the model is missing once it is there, and tries again what failed for want of it", async () => {
    answer({ rag_model_status: () => ({ state: "ready", downloaded: 1, total: 1 }) });
    const { SearchModelProgress, searchModelTrouble } = await import("./SearchModelProgress");
    const retried = vi.fn(async () => {});
    const unregister = searchModelTrouble.register(retried);
    searchModelTrouble.note();
    await act(async () => at.root.render(<SearchModelProgress />));
    await settle();
    expect(at.host.textContent).toBe("");
    expect(retried).toHaveBeenCalledTimes(1);
    unregister();
  });

  it("logs the cause of a failed download once, however often the notice is drawn again", async () => {
    const cause = "download failed: Couldn't connect to server";
    answer({ rag_model_status: () => ({ state: "failed", downloaded: 0, total: 0, error: cause }) });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    try {
      const { SearchModelProgress, searchModelTrouble } = await import("./SearchModelProgress");
      const unregister = searchModelTrouble.register(async () => {});
      await act(async () => at.root.render(<SearchModelProgress />));
      await settle();
      expect(at.host.querySelector("[role=alert]")).not.toBeNull();
      // Retry draws it again twice (busy, then not), and so does a new render from above.
      await act(async () => button("Retry").click());
      await settle();
      await act(async () => at.root.render(<SearchModelProgress />));
      await settle();
      expect(at.host.querySelector("[role=alert]")).not.toBeNull();
      expect(warn.mock.calls.filter((call) => call.some((part) => String(part).includes(cause)))).toHaveLength(1);
      unregister();
    } finally {
      warn.mockRestore();
    }
  });

  it.each([
    [
      "no folder there",
      { code: "notFound", message: "No such file or directory (os error 2)", path: "/home/ana/Notas que no existen" },
      "There is no folder at /home/ana/Notas que no existen. Check the path and try again.",
    ],
    [
      "a folder inside one already linked",
      { code: "overlap", message: "linked folders may not overlap within a project", folder: "Documentos", inside: true },
      "This folder is inside “Documentos”, which this wiki already follows, so its documents are already in the wiki. To follow only this folder, unlink “Documentos” first.",
    ],
    [
      "a folder holding one already linked",
      { code: "overlap", message: "linked folders may not overlap within a project", folder: "Documentos", inside: false },
      "This folder holds “Documentos”, which this wiki already follows. To follow the whole folder, unlink “Documentos” first, then link this one.",
    ],
    [
      "a relative path",
      { code: "relativePath", message: "relative paths are not accepted, give the full path: Notas", path: "Notas" },
      "Give the folder's full path, starting with / or with ~ for your home folder. “Notas” is not a full path.",
    ],
    [
      "another user's home",
      { code: "otherHome", message: "a path starting with ~ and a user name is not supported", path: "~ana/Notas" },
      "Paths like “~ana/Notas”, with ~ and a user name, are not supported. Give the folder's full path, starting with / or with ~/ for your own home folder.",
    ],
    [
      "a fault the screen has no words for",
      { code: "failed", message: "linked folder sync lock poisoned" },
      "Something went wrong with this folder. Try again; if it keeps failing, the details are in Parlova's log.",
    ],
  ])("says a failed link in words: %s", async (_what, failure, said) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    try {
      answer({
        rag_list_folders: () => [],
        "plugin:dialog|open": () => {
          throw "no dialog in a browser tab";
        },
        rag_link_folder: () => {
          throw { kind: "linkedFolder", ...failure };
        },
      });
      const { LinkedFoldersPanel } = await import("./LinkedFoldersPanel");
      await act(async () => at.root.render(<LinkedFoldersPanel projectId="p" />));
      await act(async () => button("Link folder").click());
      const path = at.host.querySelector<HTMLInputElement>("input")!;
      type(path, (failure as { path?: string }).path ?? "/home/ana/Notas");
      await act(async () => path.form!.requestSubmit());
      await settle();
      expect(at.host.querySelector("[role=alert]")?.textContent).toBe(said);
      // The core's own text goes to the log.
      expect(warn.mock.calls.some((call) => call.some((part) => String(part).includes(failure.message)))).toBe(true);
    } finally {
      warn.mockRestore();
    }
  });
});
