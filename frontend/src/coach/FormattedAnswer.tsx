import { useMemo, useRef, useState } from "react";
import Markdown, { type Components } from "react-markdown";
import { useI18n } from "../i18n/i18n";
import { checkCitation, CITE_TOKEN, groupSources, prepareAnswer, restoreCitations, type Citation } from "./answer";
import { SourceViewer } from "./SourceViewer";
import type { RagSearchHit } from "./types";

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
  data?: Record<string, unknown>;
}

/** Turns the citation tokens of text nodes into elements the renderer knows; code keeps its text. */
function citationPlugin(citations: readonly Citation[]) {
  const visit = (node: MdNode) => {
    if ((node.type === "inlineCode" || node.type === "code") && node.value !== undefined) {
      node.value = restoreCitations(node.value, citations);
      return;
    }
    if (!node.children) return;
    const children: MdNode[] = [];
    for (const child of node.children) {
      if (child.type !== "text" || child.value === undefined || !child.value.includes("\uE000")) {
        visit(child);
        children.push(child);
        continue;
      }
      let last = 0;
      for (const match of child.value.matchAll(CITE_TOKEN)) {
        if (match.index > last) children.push({ type: "text", value: child.value.slice(last, match.index) });
        children.push({
          type: "emphasis",
          children: [{ type: "text", value: citations[Number(match[1])]?.raw ?? "" }],
          data: { hName: "span", hProperties: { dataCite: match[1] } },
        });
        last = match.index + match[0].length;
      }
      if (last < child.value.length) children.push({ type: "text", value: child.value.slice(last) });
    }
    node.children = children;
  };
  return () => (tree: MdNode) => visit(tree);
}

export function filesSummary(tp: (key: string, count: number) => string, sources: readonly RagSearchHit[]): string {
  return tp("resp.files", groupSources(sources).length);
}

/**
 * A model's answer as light Markdown with its citations checked against the
 * fragments the run used. Raw HTML is dropped and links are never followed.
 */
export function FormattedAnswer({ text, sources }: { text: string; sources: readonly RagSearchHit[] }) {
  const { t, tp } = useI18n();
  const [viewing, setViewing] = useState<{ chunkId: string | null; opener: HTMLElement | null } | null>(null);
  const prepared = useMemo(() => prepareAnswer(text), [text]);
  const plugins = useMemo(() => [citationPlugin(prepared.citations)], [prepared]);
  const sourcesButton = useRef<HTMLButtonElement>(null);

  const components: Components = useMemo(
    () => ({
      a: ({ children }) => <span className="answer-link">{children}</span>,
      img: ({ alt }) => <span>{alt}</span>,
      span: ({ children, ...props }) => {
        const index = (props as Record<string, unknown>)["data-cite"];
        if (typeof index !== "string") return <span>{children}</span>;
        const citation = prepared.citations[Number(index)];
        if (!citation) return <span>{children}</span>;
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
            onClick={(e) => setViewing({ chunkId: found.source.chunkId, opener: e.currentTarget })}
          >
            [{found.position}]
          </button>
        );
      },
    }),
    [prepared, sources, t],
  );

  if (text.trim() === "") return null;
  return (
    <div className="formatted-answer">
      <Markdown remarkPlugins={plugins} skipHtml components={components}>
        {prepared.markdown}
      </Markdown>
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

