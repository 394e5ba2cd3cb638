import { useEffect, useState, useSyncExternalStore } from "react";
import { RotateCw } from "lucide-react";
import { localeTag, useI18n } from "../i18n/i18n";
import { listen } from "../ipc";
import { rawErrorText } from "../shell/plainErrors";
import { formatModelSize } from "../transcription/LocalModelPanel";
import { ragApi, type SearchModelDownload } from "./knowledgeApi";
import { SEARCH_MODEL_MISSING } from "./status";

function isDownload(value: unknown): value is SearchModelDownload {
  return typeof value === "object" && value !== null && typeof (value as SearchModelDownload).state === "string";
}

/** Whether a failure (a document's, a folder's, a command's, in any form) is the search model missing. */
export function isSearchModelFailure(failure: unknown): boolean {
  return failure !== null && failure !== undefined && SEARCH_MODEL_MISSING.test(rawErrorText(failure));
}

/**
 * The search model's failure as the screens met it. Every document and folder the model could
 * not index carries the same failure; the screen says it once, beside one Retry, instead of
 * once per row. Panels that can try again (sync a folder, index a document anew) register how.
 */
class SearchModelTrouble {
  private seen = false;
  private readonly retries = new Set<() => Promise<unknown>>();
  private readonly listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): boolean => this.seen;

  /** A row or a command failed for want of the model. */
  note(): void {
    if (this.seen) return;
    this.seen = true;
    this.changed();
  }

  /** While mounted, `retry` is part of what Retry runs. */
  register(retry: () => Promise<unknown>): () => void {
    this.retries.add(retry);
    return () => this.retries.delete(retry);
  }

  /** Forgets the failure and runs every registered retry; those that fail again note it again. */
  async retry(): Promise<void> {
    this.seen = false;
    this.changed();
    await Promise.allSettled([...this.retries].map((run) => run()));
  }

  private changed(): void {
    for (const l of [...this.listeners]) l();
  }
}

export const searchModelTrouble = new SearchModelTrouble();

/**
 * Tries each item again in turn, for Retry; a try that fails for want of the model says so
 * again (once) and leaves the rest for the next Retry. True when anything was tried.
 */
export async function retryEach<T>(items: readonly T[], run: (item: T) => Promise<unknown>): Promise<boolean> {
  for (const item of items) {
    try {
      await run(item);
    } catch (err) {
      if (isSearchModelFailure(err)) searchModelTrouble.note();
      break;
    }
  }
  return items.length > 0;
}

/** Registers what Retry should run for this panel, while it is mounted. */
export function useSearchModelRetry(retry: () => Promise<unknown>): void {
  useEffect(() => searchModelTrouble.register(retry), [retry]);
}

/** The search model's first download as the core reports it; null until known. */
export function useSearchModelDownload(): [SearchModelDownload | null, (d: SearchModelDownload) => void] {
  const [download, setDownload] = useState<SearchModelDownload | null>(null);
  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | undefined;
    // Where the page has no event stream, the status asked below is all there is.
    Promise.resolve()
      .then(() => listen("rag:model-progress", (e) => live && isDownload(e.payload) && setDownload(e.payload)))
      .then(
        (fn) => (live ? (unlisten = fn) : fn()),
        () => {},
      );
    ragApi.ragModelStatus().then(
      (status) => live && isDownload(status) && setDownload((current) => current ?? status),
      () => {},
    );
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);
  return [download, setDownload];
}

/** A moment of today as the interface language writes a time. */
function timeOfDay(at: number, tag: string): string {
  return new Date(at).toLocaleTimeString(tag, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

/** Percent of the download, 0 to 100; 0 while the size is not known. */
export function downloadPercent(d: SearchModelDownload): number {
  return d.total > 0 ? Math.min(100, Math.round((d.downloaded / d.total) * 100)) : 0;
}

/**
 * A bar with sizes while the search model downloads (hundreds of MB, once), and one sentence
 * with Retry when that download failed or a row could not be indexed for want of the model.
 * Nothing otherwise.
 */
export function SearchModelProgress() {
  const { t, locale } = useI18n();
  const tag = localeTag(locale);
  const [download, setDownload] = useSearchModelDownload();
  const noted = useSyncExternalStore(searchModelTrouble.subscribe, searchModelTrouble.getSnapshot);
  const [retrying, setRetrying] = useState(false);
  // The last Retry: when it ran and whether the model was still missing after it, so that a
  // Retry that changed nothing says it tried.
  const [tried, setTried] = useState<{ at: number; stillMissing: boolean } | null>(null);
  const state = download?.state;
  // The model arrived after all (another screen's Retry, a sync): what failed for want of it
  // is tried again, and the failure is no longer said. Only on arrival: a model that is there
  // but fails again is left to the Retry button, not tried in a loop.
  useEffect(() => {
    if (state === "ready" && searchModelTrouble.getSnapshot()) void searchModelTrouble.retry();
  }, [state]);
  const error = download?.error;
  useEffect(() => {
    if (error) console.warn("[knowledge] the search model could not be downloaded:", error);
  }, [error]);
  if (download?.state === "downloading") {
    const percent = downloadPercent(download);
    return (
      <div className="search-model-progress" role="status" data-testid="search-model-progress">
        <p className="search-model-title">{t("rag.model.title")}</p>
        <div
          role="progressbar"
          aria-label={t("rag.model.title")}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
          className="search-model-bar"
        >
          <span style={{ width: `${percent}%` }} />
        </div>
        <p className="set-hint">
          {download.total > 0
            ? t("rag.model.sizes", { done: formatModelSize(download.downloaded), total: formatModelSize(download.total) })
            : t("rag.model.starting")}
          {" · "}
          {t("rag.model.why")}
        </p>
      </div>
    );
  }
  const triedText = tried && t(tried.stillMissing ? "rag.model.triedFailed" : "rag.model.triedReady", { time: timeOfDay(tried.at, tag) });
  if (download?.state === "failed" || noted || retrying || tried?.stillMissing) {
    const retry = () => {
      setRetrying(true);
      setTried(null);
      void (async () => {
        try {
          await searchModelTrouble.retry();
          const after = await ragApi.ragModelStatus().catch(() => null);
          const stillMissing = searchModelTrouble.getSnapshot() || (isDownload(after) && after.state === "failed");
          if (isDownload(after)) setDownload(after);
          setTried({ at: Date.now(), stillMissing });
        } finally {
          setRetrying(false);
        }
      })();
    };
    return (
      <div className="search-model-failed" role="alert" data-testid="search-model-failed">
        <p className="tr-error">{t("rag.model.failed")}</p>
        <button type="button" className="button small" disabled={retrying} onClick={retry} data-search-model-retry>
          <RotateCw size={14} className={retrying ? "spin" : undefined} aria-hidden />
          {t(retrying ? "rag.model.retrying" : "rag.model.retry")}
        </button>
        {triedText && (
          <p className="set-hint search-model-tried" role="status">
            {triedText}
          </p>
        )}
      </div>
    );
  }
  if (triedText) {
    return (
      <p className="set-hint search-model-tried" role="status" data-testid="search-model-tried">
        {triedText}
      </p>
    );
  }
  return null;
}

/**
 * Moves the focus to the search model's Retry on the same screen (scrolled into view), for a
 * failure said elsewhere on it; false when no Retry is shown there.
 */
export function focusSearchModelRetry(from: Element | null): boolean {
  const screen = from?.closest(".kb-workspace") ?? document;
  const retry = screen.querySelector<HTMLButtonElement>("[data-search-model-retry]");
  if (!retry) return false;
  retry.scrollIntoView?.({ block: "center" });
  retry.focus();
  return true;
}
