import { useEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { useI18n } from "../i18n/i18n";
import { useDialogFocus } from "../shell/dialogFocus";
import { groupSources } from "./answer";
import { filesSummary } from "./FormattedAnswer";
import type { RagSearchHit } from "./types";


/** The fragments an answer consulted, grouped by file, in a modal dialog. */
export function SourceViewer({
  sources,
  selectedChunkId,
  onClose,
}: {
  sources: readonly RagSearchHit[];
  selectedChunkId: string | null;
  onClose: () => void;
}) {
  const { t, tp } = useI18n();
  const dialog = useRef<HTMLDivElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const groups = groupSources(sources);

  useDialogFocus(dialog, { initialFocus: () => closeButton.current });
  useEffect(() => {
    const fragments = dialog.current?.querySelectorAll<HTMLElement>("[data-chunk-id]") ?? [];
    const selected = [...fragments].find((el) => el.dataset.chunkId === selectedChunkId);
    selected?.scrollIntoView?.({ block: "start" });
  }, [selectedChunkId]);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      onClose();
    }
  };

  return createPortal(
    <div className="source-backdrop" title={t("resp.closeSources")} onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={dialog} className="source-viewer" role="dialog" aria-modal="true" aria-labelledby="source-viewer-title" onKeyDown={onKeyDown}>
        <header className="source-viewer-head">
          <div>
            <h2 id="source-viewer-title">{t("resp.sourcesTitle")}</h2>
            <p>{tp("resp.fragmentsOf", sources.length, { files: filesSummary(tp, sources) })}</p>
          </div>
          <button ref={closeButton} type="button" className="button small" onClick={onClose}>
            {t("resp.close")}
          </button>
        </header>
        <div className="source-viewer-body" tabIndex={0}>
          {groups.map((group) => (
            <section key={group.key} className="source-group">
              <h3>{group.title || group.fileName}</h3>
              <p className="source-file">{group.fileName}</p>
              {group.sources.map((source, i) => (
                <article
                  key={`${source.chunkId}-${i}`}
                  className="source-fragment"
                  data-chunk-id={source.chunkId}
                  data-selected={source.chunkId === selectedChunkId || undefined}
                >
                  <h4>
                    {typeof source.chunkIndex === "number" ? t("resp.sectionN", { n: source.chunkIndex + 1 }) : t("resp.fragmentConsulted")}
                  </h4>
                  <p className="source-text">{source.text}</p>
                </article>
              ))}
            </section>
          ))}
        </div>
      </div>
    </div>,
    document.body,
  );
}
