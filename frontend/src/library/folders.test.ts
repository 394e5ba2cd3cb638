import { describe, expect, it } from "vitest";
import type { Folder, Recording } from "../ipc";
import {
  buildFolderTree,
  canMoveFolder,
  countRecordingsByFolder,
  filterRecordingsByFolder,
  flattenTree,
  folderPathLabel,
} from "./folders";

function folder(id: string, parentId: string | null, position = 0, name = id): Folder {
  return { id, name, parentId, color: null, knowledgeProjectId: null, position, createdAt: "2025-01-01T00:00:00+00:00" };
}

function rec(id: string, folderId: string | null): Recording {
  return { id, title: id, date: "2025-01-01T00:00:00+00:00", duration: 1, filePath: `/r/${id}.wav`, size: 1, folderId };
}

// Clients ⊃ Acme ⊃ Weekly; Internal; Loop1 ⇄ Loop2 (a cycle); Orphan (parent gone).
const folders = [
  folder("weekly", "acme", 0, "Weekly"),
  folder("internal", null, 1, "internal"),
  folder("clients", null, 1, "Clients"),
  folder("acme", "clients", 0, "Acme"),
  folder("loop1", "loop2"),
  folder("loop2", "loop1"),
  folder("orphan", "gone", 5, "Orphan"),
];

describe("buildFolderTree", () => {
  const order = flattenTree(buildFolderTree(folders)).map((n) => [n.folder.id, n.depth]);

  it("orders siblings by position, then by name ignoring case, and nests children", () => {
    expect(order).toEqual([
      ["clients", 0],
      ["acme", 1],
      ["weekly", 2],
      ["internal", 0],
      ["orphan", 0],
    ]);
  });

  it("leaves out folders whose parents form a cycle, also one that is its own parent", () => {
    const withSelf = [...folders, folder("self", "self")];
    const ids = flattenTree(buildFolderTree(withSelf)).map((n) => n.folder.id);
    expect(ids).not.toContain("loop1");
    expect(ids).not.toContain("loop2");
    expect(ids).not.toContain("self");
  });
});

describe("folderPathLabel", () => {
  it.each([
    ["weekly", "Clients/Acme/Weekly"],
    ["orphan", "Orphan"],
    ["missing", ""],
    ["loop1", "loop2/loop1"],
  ])("%s → %j", (id, label) => {
    expect(folderPathLabel(folders, id)).toBe(label);
  });
});

describe("canMoveFolder", () => {
  it.each([
    ["clients", null, true],
    ["weekly", "internal", true],
    ["clients", "clients", false],
    ["clients", "weekly", false],
    ["acme", "gone", false],
  ])("%s under %s → %s", (id, target, allowed) => {
    expect(canMoveFolder(folders, id, target)).toBe(allowed);
  });
});

describe("counts and filters", () => {
  const recordings = [rec("a", "weekly"), rec("b", "acme"), rec("c", null), rec("d", "deleted-folder"), rec("e", "internal")];

  it("counts a folder with everything below it, and unknown folders as none", () => {
    const counts = countRecordingsByFolder(folders, recordings);
    expect(Object.fromEntries(counts)).toMatchObject({ clients: 2, acme: 2, weekly: 1, internal: 1, none: 2 });
  });

  it.each([
    ["all", ["a", "b", "c", "d", "e"]],
    ["none", ["c", "d"]],
    [{ folderId: "clients" }, ["a", "b"]],
    [{ folderId: "weekly" }, ["a"]],
    [{ folderId: "gone" }, []],
  ] as const)("filter %j keeps %j", (filter, ids) => {
    expect(filterRecordingsByFolder(folders, recordings, filter).map((r) => r.id)).toEqual(ids);
  });
});
