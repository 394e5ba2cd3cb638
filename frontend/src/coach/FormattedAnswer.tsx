import { useMemo, useRef, useState, type ReactNode } from "react";
import { useI18n } from "../i18n/i18n";
import { answerBlocks, checkCitation, groupSources, inlinePieces, type AnswerBlock, type Citation, type InlinePiece } from "./answer";
import { SourceViewer } from "./SourceViewer";
import type { RagSearchHit } from "./types";

export function filesSummary(tp: (key: string, count: number) => string, sources: readonly RagSearchHit[]): string {
  return tp("resp.files", groupSources(sources).length);
}

type OpenSource = (chunkId: string, opener: HTMLElement) => void;

function CitationView({ citation, sources, onOpen }: { citation: Citation; sources: readonly RagSearchHit[]; onOpen: OpenSource }) {
  const { t } = useI18n();
  const found = checkCitation(citation, sources);
  if (!found) {
    return (
      <span className="answer-cite" data-verified="false">
        {citation.raw} <span role="note" aria-label={t("resp.unverifiedAria")}>{t("resp.unverified")}</span>
      </span>
    );
  }
  const chunk = found.source.chunkIndex;
  const section = typeof chunk === "number" ? t("resp.section", { n: chunk + 1 }) : "";
  const name = found.source.documentName;
  return (
    <button
      type="button"
      className="answer-cite"
      data-verified="true"
      aria-label={t("resp.source", { index: found.position, name, section })}
      title={t("resp.viewSource", { name, section })}
      onClick={(e) => onOpen(found.source.chunkId, e.currentTarget)}
    >
      [{found.position}]
    </button>
  );
}

/** Pieces as elements; every text goes in as text, which React never reads as markup. */
function inline(pieces: readonly InlinePiece[], sources: readonly RagSearchHit[], onOpen: OpenSource): ReactNode[] {
  return pieces.map((piece, i) => {
    switch (piece.kind) {
      case "text":
        return piece.text;
      case "bold":
        return <strong key={i}>{inline(piece.pieces, sources, onOpen)}</strong>;
      case "italic":
        return <em key={i}>{inline(piece.pieces, sources, onOpen)}</em>;
      case "code":
        return <code key={i}>{piece.text}</code>;
      case "citation":
        return <CitationView key={i} citation={piece.citation} sources={sources} onOpen={onOpen} />;
    }
  });
}

const HEADINGS = ["h1", "h2", "h3", "h4", "h5", "h6"] as const;

function block(b: AnswerBlock, key: number, sources: readonly RagSearchHit[], onOpen: OpenSource): ReactNode {
  const text = (t: string) => inline(inlinePieces(t), sources, onOpen);
  switch (b.kind) {
    case "heading": {
      const Heading = HEADINGS[b.level - 1] ?? "h6";
      return <Heading key={key}>{text(b.text)}</Heading>;
    }
    case "list": {
      const items = b.items.map((item, n) => <li key={n}>{text(item)}</li>);
      if (!b.ordered) return <ul key={key}>{items}</ul>;
      return (
        <ol key={key} start={b.start !== 1 ? b.start : undefined}>
          {items}
        </ol>
      );
    }
    case "paragraph":
      return <p key={key}>{text(b.text)}</p>;
  }
}

/**
 * A model's answer by the coach's light Markdown (see `answerBlocks`), with its citations
 * checked against the fragments the run used. Nothing else the model wrote becomes an
 * element: no HTML, links or images, and every character is shown as written.
 */
export function FormattedAnswer({ text, sources }: { text: string; sources: readonly RagSearchHit[] }) {
  const { t, tp } = useI18n();
  const [viewing, setViewing] = useState<{ chunkId: string | null; opener: HTMLElement | null } | null>(null);
  const blocks = useMemo(() => answerBlocks(text), [text]);
  const sourcesButton = useRef<HTMLButtonElement>(null);
  const open: OpenSource = (chunkId, opener) => setViewing({ chunkId, opener });

  if (blocks.length === 0) return null;
  return (
    <div className="formatted-answer">
      {blocks.map((b, i) => block(b, i, sources, open))}
      {sources.length > 0 && (
        <button
          ref={sourcesButton}
          type="button"
          className="button small ghost answer-sources"
          onClick={() => setViewing({ chunkId: sources[0]!.chunkId, opener: sourcesButton.current })}
        >
          {t("resp.viewSources", { summary: filesSummary(tp, sources) })}
        </button>
      )}
      {viewing && (
        <SourceViewer
          sources={sources}
          selectedChunkId={viewing.chunkId}
          onClose={() => {
            const opener = viewing.opener;
            setViewing(null);
            opener?.focus();
          }}
        />
      )}
    </div>
  );
}

