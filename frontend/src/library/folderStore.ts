import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { appApi, type Folder } from "../ipc";
import { t, tp } from "../i18n/i18n";
import type { ShowNotification } from "../shell/notifications";
import type { FolderDraft } from "./FolderTreePanel";
import { folderPathLabel } from "./folders";
import { errorText } from "../shell/plainErrors";


export interface FolderStore {
  folders: Folder[];
  reload: () => Promise<void>;
  create: (draft: FolderDraft) => Promise<Folder | undefined>;
  update: (id: string, draft: FolderDraft) => Promise<void>;
  moveFolder: (id: string, parentId: string | null) => Promise<void>;
  /** Resolves with the folder as it was listed, when the delete went through. */
  remove: (id: string) => Promise<Folder | undefined>;
  moveRecordings: (ids: string[], folderId: string | null) => Promise<void>;
}

/**
 * The main screen's folder list and the changes made to it. A failed change is
 * reported and followed by a reload, so the panel shows what the core holds.
 */
export function useFolderStore(options: {
  notify: ShowNotification;
  /** The recordings list is loaded again (after a delete moved recordings up). */
  reloadRecordings: () => Promise<void>;
  /** The moved recordings now belong to folderId. */
  onRecordingsMoved: (ids: string[], folderId: string | null) => void;
}): FolderStore {
  const [folders, setFolders] = useState<Folder[]>([]);
  const latest = useRef(folders);
  latest.current = folders;
  const opts = useRef(options);
  opts.current = options;

  const reload = useCallback(async () => {
    try {
      const list = await appApi.folderList();
      setFolders(Array.isArray(list) ? list : []);
    } catch (err) {
      console.warn("[folders] could not load the folder list:", err);
    }
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  // Runs one change; a failure is reported, the list reloaded and undefined returned.
  const change = useCallback(
    async <T,>(steps: () => Promise<T>): Promise<T | undefined> => {
      try {
        return await steps();
      } catch (err) {
        opts.current.notify(t("fd.opFailed", { error: errorText(err) }), "error");
        await reload();
        return undefined;
      }
    },
    [reload],
  );

  const create = useCallback(
    (d: FolderDraft) =>
      change(async () => {
        const folder = await appApi.folderCreate(d.name, d.parentId, d.color, d.knowledgeProjectId);
        await reload();
        return folder;
      }),
    [change, reload],
  );

  const update = useCallback(
    async (id: string, d: FolderDraft) => {
      const listed = latest.current.find((f) => f.id === id);
      if (!listed) {
        await reload();
        return;
      }
      await change(async () => {
        if (d.name !== listed.name) await appApi.folderRename(id, d.name);
        if ((d.color ?? null) !== (listed.color ?? null) || (d.knowledgeProjectId ?? null) !== (listed.knowledgeProjectId ?? null)) {
          await appApi.folderUpdateMeta(id, d.color, d.knowledgeProjectId);
        }
        if ((d.parentId ?? null) !== (listed.parentId ?? null)) await appApi.folderMove(id, d.parentId);
        await reload();
      });
    },
    [change, reload],
  );

  const moveFolder = useCallback(
    (id: string, parentId: string | null) =>
      change(async () => {
        await appApi.folderMove(id, parentId);
        await reload();
      }).then(() => {}),
    [change, reload],
  );

  const remove = useCallback(
    (id: string) =>
      change(async () => {
        const listed = latest.current.find((f) => f.id === id);
        await appApi.folderDelete(id);
        await opts.current.reloadRecordings();
        await reload();
        return listed;
      }),
    [change, reload],
  );

  const moveRecordings = useCallback(async (ids: string[], folderId: string | null) => {
    const { notify, onRecordingsMoved } = opts.current;
    try {
      const moved = await appApi.recordingsMove(ids, folderId);
      onRecordingsMoved(ids, folderId);
      const target = folderId === null ? t("fd.moveToNone") : folderPathLabel(latest.current, folderId);
      notify(tp("fd.movedToast", Number(moved), { folder: target }), "success");
    } catch (err) {
      notify(t("fd.moveFailed", { error: errorText(err) }), "error");
    }
  }, []);

  return useMemo(
    () => ({ folders, reload, create, update, moveFolder, remove, moveRecordings }),
    [folders, reload, create, update, moveFolder, remove, moveRecordings],
  );
}

