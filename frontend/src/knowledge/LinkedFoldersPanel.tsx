import { useCallback, useEffect, useRef, useState } from "react";
import { FolderPlus, Loader2, RefreshCw, Unlink } from "lucide-react";
import { localeTag, useI18n } from "../i18n/i18n";
import { errorText } from "../shell/plainErrors";
import { folderRowErrorText } from "./folderErrors";
import { useLinkedFolderWatcher } from "./folderWatcher";
import { FolderPathForm } from "./FolderPathForm";
import { openDialog, ragApi } from "./knowledgeApi";
import { isSearchModelFailure, retryEach, searchModelTrouble, useSearchModelRetry } from "./SearchModelProgress";
import { displayFolderPath, folderDocumentsText, folderHealth, folderStatusText, foundNothingNew, type FolderReport } from "./status";
import { wikiTrust } from "./wikiTrust";

/** A moment as a short date and time in the interface language; the text as it came when no date. */
function formatWhen(when: string | number, tag: string): string {
  const date = new Date(when);
  if (Number.isNaN(date.getTime())) return String(when);
  return date.toLocaleString(tag, { dateStyle: "medium", timeStyle: "short" });
}

type Busy = { kind: "link" } | { kind: "sync" | "unlink"; folderId: string } | null;

/** One wiki's linked folders: link, update now, unlink, each with its state. */
export function LinkedFoldersPanel({
  projectId,
  onFolders,
}: {
  projectId: string;
  /** Each folder list or error the watcher reports. */
  onFolders?: (projectId: string, report: FolderReport) => void;
}) {
  const { t, tp, locale } = useI18n();
  const tag = localeTag(locale);
  const watcher = useLinkedFolderWatcher(projectId);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  // "Update now" that found nothing new leaves the last update as it was: say when it looked.
  const [checked, setChecked] = useState<Record<string, number>>({});
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const { folders, error: watchError, loaded, reload } = watcher;
  useEffect(() => {
    if (loaded) onFolders?.(projectId, { folders, error: watchError });
  }, [onFolders, projectId, folders, watchError, loaded]);

  const run = async (what: NonNullable<Busy>, action: () => Promise<unknown>, failure: (err: unknown) => string | null = errorText) => {
    if (busy) return;
    setBusy(what);
    setError(null);
    try {
      await action();
    } catch (err) {
      if (isSearchModelFailure(err)) searchModelTrouble.note();
      else if (mounted.current) setError(failure(err));
    } finally {
      if (mounted.current) {
        setBusy(null);
        void reload();
      }
    }
  };

  // Where no folder picker can be shown (a browser tab), the path is typed instead.
  const [typing, setTyping] = useState(false);
  const link = async () => {
    let path: string | undefined;
    try {
      [path] = await openDialog({ directory: true, multiple: false });
    } catch {
      setTyping(true);
      return;
    }
    if (path && mounted.current) await run({ kind: "link" }, () => linkAndAsk(path));
  };
  const linkAndAsk = async (path: string) => {
    await ragApi.ragLinkFolder(projectId, path);
    // A folder inside a Morvane project brings a server that must be trusted before it runs.
    void wikiTrust.ask(projectId);
  };
  const linkTyped = (path: string) =>
    run(
      { kind: "link" },
      async () => {
        await linkAndAsk(path);
        if (mounted.current) setTyping(false);
      },
    );

  // Folders the search model could not index: said once for the screen, and synced anew by
  // its Retry.
  useEffect(() => {
    if (folders.some((f) => isSearchModelFailure(f.lastError))) searchModelTrouble.note();
  }, [folders]);
  const foldersRef = useRef(folders);
  foldersRef.current = folders;
  const retryWithoutModel = useCallback(async () => {
    const waiting = foldersRef.current.filter((f) => isSearchModelFailure(f.lastError) || f.errorCount > 0);
    if ((await retryEach(waiting, (f) => ragApi.ragSyncFolder(f.id))) && mounted.current) void reload();
  }, [reload]);
  useSearchModelRetry(retryWithoutModel);

  const shownError = error ?? watchError;
  return (
    <section className="kb-panel" aria-label={t("rag.linked.aria")}>
      <header className="kb-panel-head">
        <h4>{t("rag.linked.title")}</h4>
        <button type="button" className="button small" disabled={busy !== null} onClick={() => void link()}>
          {busy?.kind === "link" ? <Loader2 size={14} className="spin" aria-hidden /> : <FolderPlus size={14} aria-hidden />}
          {t(busy?.kind === "link" ? "rag.linked.linking" : "rag.linked.link")}
        </button>
      </header>
      {typing && (
        <FolderPathForm
          submitLabel={t("rag.linked.link")}
          busy={busy?.kind === "link"}
          onSubmit={(path) => void linkTyped(path)}
          onCancel={() => setTyping(false)}
        />
      )}
      {shownError && (
        <p className="kb-alert" role="alert">
          {shownError}
        </p>
      )}
      {folders.length === 0 && !shownError && <p className="kb-muted">{t("rag.linked.none")}</p>}
      <ul className="kb-folders">
        {folders.map((f) => {
          const syncing = busy?.kind === "sync" && busy.folderId === f.id;
          return (
            <li key={f.id} className="kb-folder" data-health={folderHealth(f)}>
              <div className="kb-folder-text">
                <span className="kb-folder-path mono" title={displayFolderPath(f.path)}>
                  {displayFolderPath(f.path)}
                </span>
                <span className="kb-folder-status">
                  <span className="kb-health-dot" aria-hidden />
                  {folderStatusText(f, t)} · {folderDocumentsText(f, t, tp)}
                </span>
                {f.lastSyncedAt && (
                  <span className="kb-muted">{t("rag.linked.lastUpdate", { date: formatWhen(f.lastSyncedAt, tag) })}</span>
                )}
                {checked[f.id] !== undefined && (
                  <span className="kb-muted kb-folder-checked" role="status">
                    {t("rag.linked.checked", { time: formatWhen(checked[f.id]!, tag) })}
                  </span>
                )}
                {f.lastError && !isSearchModelFailure(f.lastError) && <span className="kb-folder-error">{folderRowErrorText(f)}</span>}
              </div>
              <div className="kb-folder-actions">
                <button
                  type="button"
                  className="button small"
                  disabled={busy !== null}
                  onClick={() =>
                    void run({ kind: "sync", folderId: f.id }, async () => {
                      const after = await ragApi.ragSyncFolder(f.id);
                      if (!mounted.current) return;
                      const unchanged = foundNothingNew(f, after);
                      setChecked((map) => {
                        const next = { ...map };
                        if (unchanged) next[f.id] = Date.now();
                        else delete next[f.id];
                        return next;
                      });
                    })
                  }
                >
                  {syncing ? <Loader2 size={14} className="spin" aria-hidden /> : <RefreshCw size={14} aria-hidden />}
                  {t(syncing ? "rag.linked.updating" : "rag.linked.updateNow")}
                </button>
                <button
                  type="button"
                  className="button small ghost"
                  title={t("rag.linked.unlinkTitle")}
                  disabled={busy !== null}
                  onClick={() => void run({ kind: "unlink", folderId: f.id }, () => ragApi.ragUnlinkFolder(f.id))}
                >
                  <Unlink size={14} aria-hidden />
                  {t("rag.linked.unlink")}
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      <p className="kb-hint">{t("rag.linked.autoSync")}</p>
    </section>
  );
}
