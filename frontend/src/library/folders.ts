import type { Folder, Recording } from "../ipc";

// Functions over the flat folder list the core returns. Ids that name nothing
// are tolerated everywhere: such a parent counts as the top level.

export type FolderFilter = "all" | "none" | { folderId: string };

export interface FolderNode {
  folder: Folder;
  depth: number;
  children: FolderNode[];
}

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

function bySiblingOrder(a: Folder, b: Folder): number {
  return a.position - b.position || collator.compare(a.name, b.name);
}

/** The tree of folders; folders whose parents form a cycle appear nowhere. */
export function buildFolderTree(folders: Folder[]): FolderNode[] {
  const ids = new Set(folders.map((f) => f.id));
  const children = new Map<string | null, Folder[]>();
  for (const f of folders) {
    const parent = f.parentId !== null && ids.has(f.parentId) ? f.parentId : null;
    const list = children.get(parent) ?? [];
    list.push(f);
    children.set(parent, list);
  }
  const placed = new Set<string>();
  const build = (parent: string | null, depth: number): FolderNode[] => {
    const nodes: FolderNode[] = [];
    for (const folder of [...(children.get(parent) ?? [])].sort(bySiblingOrder)) {
      if (placed.has(folder.id)) continue;
      placed.add(folder.id);
      nodes.push({ folder, depth, children: build(folder.id, depth + 1) });
    }
    return nodes;
  };
  return build(null, 0);
}

/** The tree in reading order: each folder followed by its children. */
export function flattenTree(nodes: FolderNode[]): FolderNode[] {
  return nodes.flatMap((node) => [node, ...flattenTree(node.children)]);
}

/** The folder and every folder below it. */
export function folderSubtreeIds(folders: Folder[], id: string): Set<string> {
  const set = new Set([id]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const f of folders) {
      if (f.parentId !== null && set.has(f.parentId) && !set.has(f.id)) {
        set.add(f.id);
        grew = true;
      }
    }
  }
  return set;
}

/** Whether `id` may move under `target` (null: the top level). */
export function canMoveFolder(folders: Folder[], id: string, target: string | null): boolean {
  if (target === null) return true;
  if (!folders.some((f) => f.id === target)) return false;
  return !folderSubtreeIds(folders, id).has(target);
}

/** "Clients/Acme/Weekly"; the empty text for an id that is not listed. */
export function folderPathLabel(folders: Folder[], id: string): string {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const names: string[] = [];
  const seen = new Set<string>();
  let current = byId.get(id);
  while (current && !seen.has(current.id)) {
    seen.add(current.id);
    names.unshift(current.name);
    current = current.parentId === null ? undefined : byId.get(current.parentId);
  }
  return names.join("/");
}

function inNoFolder(folderIds: Set<string>, r: Recording): boolean {
  return r.folderId == null || !folderIds.has(r.folderId);
}

/** Recordings per folder (its subtree included) and in no folder ("none"). */
export function countRecordingsByFolder(folders: Folder[], recordings: Recording[]): Map<string, number> {
  const ids = new Set(folders.map((f) => f.id));
  const direct = new Map<string, number>();
  let none = 0;
  for (const r of recordings) {
    if (inNoFolder(ids, r)) none += 1;
    else direct.set(r.folderId!, (direct.get(r.folderId!) ?? 0) + 1);
  }
  const counts = new Map<string, number>([["none", none]]);
  for (const f of folders) {
    let total = 0;
    for (const id of folderSubtreeIds(folders, f.id)) total += direct.get(id) ?? 0;
    counts.set(f.id, total);
  }
  return counts;
}

export function filterRecordingsByFolder(folders: Folder[], recordings: Recording[], filter: FolderFilter): Recording[] {
  if (filter === "all") return recordings;
  if (filter === "none") {
    const ids = new Set(folders.map((f) => f.id));
    return recordings.filter((r) => inNoFolder(ids, r));
  }
  const subtree = folderSubtreeIds(folders, filter.folderId);
  return recordings.filter((r) => r.folderId != null && subtree.has(r.folderId));
}

export function sameFilter(a: FolderFilter, b: FolderFilter): boolean {
  if (typeof a === "string" || typeof b === "string") return a === b;
  return a.folderId === b.folderId;
}

/** The colours a folder may take; null is the default colour. */
export const FOLDER_COLORS: ReadonlyArray<{ id: string; value: string | null }> = [
  { id: "none", value: null },
  { id: "blue", value: "#3b82f6" },
  { id: "mint", value: "#10b981" },
  { id: "amber", value: "#f59e0b" },
  { id: "rose", value: "#f43f5e" },
  { id: "violet", value: "#8b5cf6" },
  { id: "cyan", value: "#06b6d4" },
  { id: "orange", value: "#f97316" },
  { id: "slate", value: "#64748b" },
];

export const DRAG_RECORDINGS = "application/x-parlova-recordings";
export const DRAG_FOLDER = "application/x-parlova-folder";
