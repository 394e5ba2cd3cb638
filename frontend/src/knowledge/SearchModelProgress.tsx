import { useEffect, useState } from "react";
import { useI18n } from "../i18n/i18n";
import { listen } from "../ipc";
import { formatModelSize } from "../transcription/LocalModelPanel";
import { ragApi, type SearchModelDownload } from "./knowledgeApi";

function isDownload(value: unknown): value is SearchModelDownload {
  return typeof value === "object" && value !== null && typeof (value as SearchModelDownload).state === "string";
}

/** The search model's first download as the core reports it; null until known. */
export function useSearchModelDownload(): SearchModelDownload | null {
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
  return download;
}

/** Percent of the download, 0 to 100; 0 while the size is not known. */
export function downloadPercent(d: SearchModelDownload): number {
  return d.total > 0 ? Math.min(100, Math.round((d.downloaded / d.total) * 100)) : 0;
}

/**
 * A bar with sizes while the search model downloads (hundreds of MB, once), and one sentence
 * when that download failed. Nothing otherwise.
 */
export function SearchModelProgress() {
  const { t } = useI18n();
  const download = useSearchModelDownload();
  if (!download) return null;
  if (download.state === "downloading") {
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
  if (download.state === "failed") {
    return (
      <p className="tr-error search-model-failed" role="alert" title={download.error}>
        {t("rag.model.failed")}
      </p>
    );
  }
  return null;
}

/** A model-load failure as one sentence; the technical text stays in the console. */
export function searchModelFailureText(error: string, t: (key: string) => string): string | null {
  if (!error.includes("could not load the local RAG model")) return null;
  console.warn("[knowledge] the search model could not be loaded:", error);
  return t("rag.model.failed");
}
