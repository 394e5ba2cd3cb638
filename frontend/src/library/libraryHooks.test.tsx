import { act, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale, t, tp } from "../i18n/i18n";
import type { Folder, Recording } from "../ipc";
import { invoke } from "../ipc/invoke";
import type { FolderStore } from "./folderStore";
import type { FolderFilter } from "./folders";
import { useFolderChoice } from "./useFolderChoice";
import { useImport } from "./useImport";
import { Sidebar } from "./Sidebar";
import { useRecordingLibrary } from "./useRecordingLibrary";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => null) }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeEach(() => {
  setLocale("en");
  vi.mocked(invoke).mockClear();
});

const rec = (id: string, extra: Partial<Recording> = {}): Recording => ({
  id,
  title: `Meeting ${id}`,
  date: "2026-03-01T10:00:00Z",
  duration: 60,
  filePath: `/rec/${id}.wav`,
  size: 1000,
  ...extra,
});

const folder = (id: string, parentId: string | null = null, knowledgeProjectId: string | null = null): Folder => ({
  id,
  name: id,
  parentId,
  color: null,
  knowledgeProjectId,
  position: 0,
  createdAt: "2026-03-01T10:00:00Z",
});

/** The core's answers by command; a thrown value becomes a refusal. */
function core(answers: Record<string, (args: Record<string, unknown> | undefined) => unknown>) {
  vi.mocked(invoke).mockImplementation((async (command: string, args?: Record<string, unknown>) => {
    const answer = answers[command];
    if (!answer) throw new Error(`unexpected command ${command}`);
    return answer(args);
  }) as typeof invoke);
}

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
});

/** Renders `use` in a bare component; `draw` puts its result's element, if any, into the page. */
async function mountHook<P, R>(use: (props: P) => R, props: P, draw?: (result: R) => ReactNode) {
  let result!: R;
  function Harness(p: { value: P }) {
    result = use(p.value);
    return <>{draw?.(result)}</>;
  }
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  await act(async () => root.render(<Harness value={props} />));
  unmount = () => {
    act(() => root.unmount());
    host.remove();
  };
  return {
    current: () => result,
    rerender: (next: P) => act(async () => root.render(<Harness value={next} />)),
    host,
  };
}

describe("the library's recordings", () => {
  it("keeps the recordings the core would not delete, clears a deleted selection and says both", async () => {
    core({
      load_recordings: () => [rec("a"), rec("b"), rec("c")],
      unreadable_recordings: () => ["x.wav"],
      delete_recording: (args) => {
        if (args?.id === "c") throw new Error("locked");
        return true;
      },
    });
    const notify = vi.fn();
    const lib = await mountHook(useRecordingLibrary, notify);
    await act(() => lib.current().reload());
    expect(lib.current().unreadableCount).toBe(1);
    act(() => lib.current().select("b"));

    await act(() => lib.current().removeMany(["b", "c", "a"]));

    expect(lib.current().recordings.map((r) => r.id)).toEqual(["c"]);
    expect(lib.current().selectedId).toBeNull();
    expect(notify.mock.calls).toEqual([
      [tp("fd.deletedToast", 2), "info"],
      [t("app.toast.deleteFailed"), "error"],
    ]);
  });

  it("shows a failed listing as an error and keeps the list it had", async () => {
    let fail = false;
    core({
      load_recordings: () => {
        if (fail) throw "database is locked";
        return [rec("a")];
      },
      unreadable_recordings: () => [],
    });
    const lib = await mountHook(useRecordingLibrary, vi.fn());
    await act(() => lib.current().reload());
    fail = true;
    await act(() => lib.current().reload());
    expect(lib.current().loadError).toBe("Something went wrong. The details are in Parlova's log.");
    expect(lib.current().recordings.map((r) => r.id)).toEqual(["a"]);
    fail = false;
    await act(() => lib.current().reload());
    expect(lib.current().loadError).toBeNull();
  });

  it.each([
    [
      "en",
      "1 recording is waiting to be added to the library: the disk is full. Its audio is safe; free some space, then try again.",
      "Try again",
    ],
    [
      "es",
      "1 grabación espera a añadirse a la biblioteca: el disco está lleno. Su audio está a salvo; libera espacio y vuelve a intentarlo.",
      "Reintentar",
    ],
  ])("shows (%s) a recording the full disk keeps out of the library until a retry adds it", async (locale, words, retry) => {
    await setLocale(locale as "en" | "es");
    // The list measures its rows; there is no layout here.
    vi.stubGlobal(
      "ResizeObserver",
      class {
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    );
    let stored = false;
    core({
      load_recordings: () => (stored ? [rec("kept", { title: "grabacion-2026" })] : []),
      unreadable_recordings: () => [],
      waiting_recordings: () => (stored ? [] : [{ id: "kept", title: "grabacion-2026", noSpace: true }]),
    });
    const lib = await mountHook(useRecordingLibrary, vi.fn(), (l) => (
      <Sidebar
        recordings={l.recordings}
        selectedId={null}
        onSelect={() => {}}
        knowledgeOpen={false}
        collapsed={false}
        collapseLocked={false}
        onToggleCollapse={() => {}}
        loadError={l.loadError}
        onRetryLoad={() => void l.reload()}
        waiting={l.waiting}
      />
    ));
    await act(() => lib.current().reload());
    const notice = () => [...lib.host.querySelectorAll("[role=status]")].find((p) => p.textContent?.includes(words));
    expect(notice()).toBeDefined();

    stored = true;
    const button = [...(notice()?.querySelectorAll("button") ?? [])].find((b) => b.textContent === retry);
    await act(async () => button?.click());
    await act(async () => {});
    expect(notice()).toBeUndefined();
    expect(lib.current().recordings.map((r) => r.title)).toEqual(["grabacion-2026"]);
    vi.unstubAllGlobals();
  });

  it("puts a new recording first and selected, once, and moves recordings between folders", async () => {
    core({ load_recordings: () => [rec("a"), rec("b")], unreadable_recordings: () => [] });
    const lib = await mountHook(useRecordingLibrary, vi.fn());
    await act(() => lib.current().reload());
    act(() => lib.current().showNew(rec("b", { title: "Saved again" })));
    expect(lib.current().recordings.map((r) => [r.id, r.title])).toEqual([
      ["b", "Saved again"],
      ["a", "Meeting a"],
    ]);
    expect(lib.current().selectedId).toBe("b");
    act(() => lib.current().setFolder(["a"], "f1"));
    expect(lib.current().recordings.map((r) => r.folderId ?? null)).toEqual([null, "f1"]);
  });
});

describe("the folder filter and the next recording's folder", () => {
  const tree = [folder("top"), folder("mid", "top", "wiki-mid"), folder("leaf", "mid"), folder("other"), folder("stray", "unlisted")];

  function store(folders: Folder[], removed: Folder | undefined): FolderStore {
    return {
      folders,
      reload: vi.fn(async () => {}),
      create: vi.fn(async () => undefined),
      update: vi.fn(async () => {}),
      moveFolder: vi.fn(async () => {}),
      remove: vi.fn(async () => removed),
      moveRecordings: vi.fn(async () => {}),
    };
  }

  it.each<{ name: string; filtered: string; deleted: string; filter: FolderFilter; recordInto: string | null }>([
    { name: "a filter inside the deleted folder goes to its parent", filtered: "leaf", deleted: "mid", filter: { folderId: "top" }, recordInto: "leaf" },
    { name: "a filter on the deleted folder goes to its parent", filtered: "mid", deleted: "mid", filter: { folderId: "top" }, recordInto: "top" },
    { name: "a top folder deleted shows everything", filtered: "leaf", deleted: "top", filter: "all", recordInto: "leaf" },
    { name: "a folder whose parent is not listed gives way to everything", filtered: "stray", deleted: "stray", filter: "all", recordInto: null },
    { name: "a filter elsewhere stays", filtered: "other", deleted: "mid", filter: { folderId: "other" }, recordInto: "other" },
  ])("$name", async ({ filtered, deleted, filter, recordInto }) => {
    const folderWiki = vi.fn();
    const removed = tree.find((f) => f.id === deleted);
    const choice = await mountHook(useFolderChoice, { folderStore: store(tree, removed), folderWiki });
    act(() => choice.current().changeFilter({ folderId: filtered }));
    expect(choice.current().recordFolderId).toBe(filtered);

    await act(() => choice.current().deleteFolder(deleted));

    expect(choice.current().filter).toEqual(filter);
    // The folder only follows a deletion of the folder itself; the list then drops what is gone.
    expect(choice.current().recordFolderId).toBe(recordInto);
  });

  it("drops the next recording's folder once the list no longer has it, and offers a folder's wiki", async () => {
    const folderWiki = vi.fn();
    const choice = await mountHook(useFolderChoice, { folderStore: store(tree, undefined), folderWiki });
    act(() => choice.current().chooseRecordFolder("mid"));
    expect(folderWiki).toHaveBeenLastCalledWith("wiki-mid");
    act(() => choice.current().chooseRecordFolder("leaf"));
    expect(folderWiki).toHaveBeenLastCalledWith(null);
    await choice.rerender({ folderStore: store(tree.filter((f) => f.id !== "leaf"), undefined), folderWiki });
    expect(choice.current().recordFolderId).toBeNull();
  });

  it("keeps the filter when the core refuses the delete", async () => {
    const choice = await mountHook(useFolderChoice, { folderStore: store(tree, undefined), folderWiki: vi.fn() });
    act(() => choice.current().changeFilter({ folderId: "leaf" }));
    await act(() => choice.current().deleteFolder("mid"));
    expect(choice.current().filter).toEqual({ folderId: "leaf" });
    expect(choice.current().recordFolderId).toBe("leaf");
  });
});

describe("importing audio", () => {
  function options(autoTranscribe: boolean) {
    return { notify: vi.fn(), showImported: vi.fn(), autoTranscribe, transcribe: vi.fn(async () => {}) };
  }

  it("imports the file the system dialog gave, shows it and transcribes it when asked to", async () => {
    core({
      "plugin:dialog|open": () => "/home/ana/call.mp3",
      import_audio_file: (args) => rec("imported", { filePath: String(args?.sourcePath) }),
    });
    const o = options(true);
    const imp = await mountHook(useImport, o, (r) => r.fileInput);
    await act(() => imp.current().importAudio());
    const imported = rec("imported", { filePath: "/home/ana/call.mp3" });
    expect(o.showImported).toHaveBeenCalledWith(imported);
    expect(o.transcribe).toHaveBeenCalledWith(imported);
    expect(o.notify.mock.calls.map((c) => c[1])).toEqual(["info", "success"]);
  });

  it.each([
    ["en", ["Importing audio…", "Audio imported"]],
    ["es", ["Importando audio…", "Audio importado"]],
  ])("tells the import in the interface language: %s", async (locale, said) => {
    setLocale(locale);
    core({
      "plugin:dialog|open": () => "/home/ana/call.mp3",
      import_audio_file: (args) => rec("imported", { filePath: String(args?.sourcePath) }),
    });
    const o = options(false);
    const imp = await mountHook(useImport, o, (r) => r.fileInput);
    await act(() => imp.current().importAudio());
    expect(o.notify.mock.calls.map((c) => c[0])).toEqual(said);
    setLocale("en");
  });

  it("says why an import failed and adds nothing", async () => {
    core({
      "plugin:dialog|open": () => "/home/ana/notes.txt",
      import_audio_file: () => {
        throw "not an audio file";
      },
    });
    const o = options(true);
    const imp = await mountHook(useImport, o, (r) => r.fileInput);
    await act(() => imp.current().importAudio());
    expect(o.showImported).not.toHaveBeenCalled();
    expect(o.transcribe).not.toHaveBeenCalled();
    expect(o.notify).toHaveBeenLastCalledWith(t("app.toast.importFailed", { error: "not an audio file" }), "error");
  });

  it("falls back to the page's own chooser without a system dialog, and does nothing when none is picked", async () => {
    core({
      "plugin:dialog|open": () => {
        throw new Error("no dialog in a headless core");
      },
    });
    const click = vi.spyOn(HTMLInputElement.prototype, "click").mockImplementation(() => {});
    const o = options(false);
    const imp = await mountHook(useImport, o, (r) => r.fileInput);
    await act(() => imp.current().importAudio());
    const input = imp.host.querySelector<HTMLInputElement>("[data-testid=import-file]");
    expect(input).not.toBeNull();
    expect(click).toHaveBeenCalledTimes(1);
    expect(click.mock.instances[0]).toBe(input);
    expect(input?.accept.split(",")).toContain(".mp3");

    input?.dispatchEvent(new Event("change", { bubbles: true }));
    await act(async () => {});
    expect(o.notify).not.toHaveBeenCalled();
    expect(vi.mocked(invoke).mock.calls.map((c) => c[0])).toEqual(["plugin:dialog|open"]);
  });
});
