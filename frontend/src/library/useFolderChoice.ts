import { useEffect, useState } from "react";
import type { FolderStore } from "./folderStore";
import { folderSubtreeIds, type FolderFilter } from "./folders";

export interface FolderChoiceOptions {
  folderStore: FolderStore;
  /** A folder was chosen for the next recording; its wiki, if it has one, may follow. */
  folderWiki(projectId: string | null | undefined): void;
}

/**
 * The library's folder filter and the folder the next recording is saved into. Choosing a
 * folder in the tree does both; a deleted folder gives way to its parent.
 */
export function useFolderChoice(o: FolderChoiceOptions) {
  const { folderStore } = o;
  const { folders } = folderStore;
  const [filter, setFilter] = useState<FolderFilter>("all");
  const [recordFolderId, setRecordFolderId] = useState<string | null>(null);

  // A deleted folder cannot receive the next recording.
  useEffect(() => {
    if (recordFolderId !== null && !folders.some((f) => f.id === recordFolderId)) setRecordFolderId(null);
  }, [folders, recordFolderId]);

  // The folder for the next recording; its wiki, if it has one, becomes the coach's.
  const chooseRecordFolder = (folderId: string | null) => {
    setRecordFolderId(folderId);
    o.folderWiki(folders.find((f) => f.id === folderId)?.knowledgeProjectId);
  };

  const changeFilter = (next: FolderFilter) => {
    setFilter(next);
    if (typeof next !== "string") chooseRecordFolder(next.folderId);
  };

  const deleteFolder = async (id: string) => {
    const before = folders;
    const removed = await folderStore.remove(id);
    if (!removed) return;
    const parent = removed.parentId !== null && before.some((f) => f.id === removed.parentId) ? removed.parentId : null;
    setFilter((current) => {
      if (typeof current === "string" || !folderSubtreeIds(before, id).has(current.folderId)) return current;
      return parent === null ? "all" : { folderId: parent };
    });
    setRecordFolderId((current) => (current === id ? parent : current));
  };

  return { filter, changeFilter, recordFolderId, chooseRecordFolder, deleteFolder };
}
