import { useCallback, useRef, useState } from "react";
import { appApi, type Recording, type WaitingRecording } from "../ipc";
import { t, tp } from "../i18n/i18n";
import type { ShowNotification } from "../shell/notifications";
import { errorText } from "../shell/plainErrors";

/** Recordings whose audio is safe but which are not in the library yet, for the list's notice. */
export interface WaitingNotice {
  count: number;
  /** At least one waits because the disk is full. */
  noSpace: boolean;
}

export const NO_WAITING: WaitingNotice = { count: 0, noSpace: false };

export function waitingNotice(rows: unknown): WaitingNotice {
  if (!Array.isArray(rows)) return NO_WAITING;
  const list = rows as Partial<WaitingRecording>[];
  return { count: list.length, noSpace: list.some((r) => r?.noSpace === true) };
}

/**
 * The main window's recordings: the list as the core last gave it, the one open in the
 * workspace, and the deletes and renames made from the list or the playback view.
 * A failed listing is shown as such, never taken for an empty library.
 */
export function useRecordingLibrary(notify: ShowNotification) {
  const [recordings, setRecordings] = useState<Recording[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [unreadableCount, setUnreadableCount] = useState(0);
  const [waiting, setWaiting] = useState<WaitingNotice>(NO_WAITING);
  const [settled, setSettled] = useState(false);
  const tell = useRef(notify);
  tell.current = notify;

  const reload = useCallback(async () => {
    try {
      const list = await appApi.loadRecordings();
      setRecordings(Array.isArray(list) ? list : []);
      setLoadError(null);
    } catch (err) {
      console.warn("[app] could not load the recordings:", err);
      setLoadError(errorText(err));
      return;
    }
    appApi.unreadableRecordings().then(
      (rows) => setUnreadableCount(Array.isArray(rows) ? rows.length : 0),
      () => {},
    );
    appApi.waitingRecordings().then(
      (rows) => setWaiting(waitingNotice(rows)),
      () => {},
    );
  }, []);

  /** The first listing has settled (after the sessions a reload left open were saved). */
  const markSettled = useCallback(() => setSettled(true), []);

  const replace = useCallback((updated: Recording) => {
    setRecordings((list) => list.map((r) => (r.id === updated.id ? updated : r)));
  }, []);

  /** A new recording (saved or imported) goes first in the list, selected. */
  const showNew = useCallback((added: Recording) => {
    setRecordings((list) => [added, ...list.filter((r) => r.id !== added.id)]);
    setSelectedId(added.id);
  }, []);

  const setFolder = useCallback((ids: readonly string[], folderId: string | null) => {
    const moved = new Set(ids);
    setRecordings((list) => list.map((r) => (moved.has(r.id) ? { ...r, folderId } : r)));
  }, []);

  const select = useCallback((id: string | null) => setSelectedId(id), []);

  const removeMany = useCallback(async (ids: string[]) => {
    const deleted: string[] = [];
    let failed = false;
    for (const id of ids) {
      try {
        await appApi.deleteRecording(id);
        deleted.push(id);
      } catch {
        failed = true;
      }
    }
    const gone = new Set(deleted);
    setRecordings((list) => list.filter((r) => !gone.has(r.id)));
    setSelectedId((id) => (id !== null && gone.has(id) ? null : id));
    if (deleted.length > 0) tell.current(tp("fd.deletedToast", deleted.length), "info");
    if (failed) tell.current(t("app.toast.deleteFailed"), "error");
  }, []);

  const removeOne = useCallback(async (id: string) => {
    try {
      await appApi.deleteRecording(id);
    } catch {
      tell.current(t("app.toast.deleteFailed"), "error");
      return;
    }
    setRecordings((list) => list.filter((r) => r.id !== id));
    setSelectedId((current) => (current === id ? null : current));
    tell.current(t("app.toast.recDeleted"), "info");
  }, []);

  const rename = useCallback(
    async (id: string, title: string) => {
      try {
        replace(await appApi.renameRecording(id, title));
      } catch (err) {
        tell.current(t("app.toast.renameFailed", { error: errorText(err) }), "error");
      }
    },
    [replace],
  );

  return {
    recordings,
    selectedId,
    selected: recordings.find((r) => r.id === selectedId) ?? null,
    loadError,
    unreadableCount,
    waiting,
    settled,
    reload,
    markSettled,
    replace,
    showNew,
    setFolder,
    select,
    removeMany,
    removeOne,
    rename,
  };
}

export type RecordingLibrary = ReturnType<typeof useRecordingLibrary>;
