import type { RagSearchHit } from "./types";

// Citations are lifted out of the text before the Markdown parser sees it, so
// the characters of a document's name are never read as emphasis or links.
const CITE_OPEN = "\uE000";
const CITE_CLOSE = "\uE001";
const CITATION = /\[([^#\]]+)#(\d+)\]/g;
export const CITE_TOKEN = /\uE000(\d+)\uE001/g;

export interface Citation {
  /** The citation as written, brackets included. */
  raw: string;
  name: string;
  chunkIndex: number;
}

const BULLET = /^[-*+•]\s+/;
const NUMBERED = /^\d+[.)]\s+/;
const HEADING = /^#{1,6}\s+\S/;

/**
 * The answer's text made ready for the Markdown parser: every line trimmed,
 * "•" lines split into items, one bullet sign and one numbering style, lists
 * and paragraphs kept apart, citations replaced by tokens.
 */
export function prepareAnswer(text: string): { markdown: string; citations: Citation[] } {
  const citations: Citation[] = [];
  const clean = text.replace(/[\uE000\uE001]/g, "").replace(/\r\n?/g, "\n");
  const lines: string[] = [];
  for (const rawLine of clean.split("\n")) {
    const line = rawLine.trim();
    if (line.startsWith("•") && /^•\s/.test(line)) {
      for (const item of line.split(/\s•\s/)) {
        const body = item.replace(/^•\s+/, "").trim();
        if (body !== "") lines.push(`- ${body}`);
      }
    } else if (BULLET.test(line)) {
      lines.push(line.replace(BULLET, "- "));
    } else if (NUMBERED.test(line)) {
      lines.push(line.replace(/^(\d+)[.)]\s+/, "$1. "));
    } else if (/^([-=*_])(\s*\1)*$/.test(line) || /^(>|```|~~~|\|)/.test(line)) {
      // Rules, underlines, quotes, fences and tables are not part of an answer's Markdown: plain text.
      lines.push(`\\${line}`);
    } else {
      lines.push(line);
    }
  }
  const kind = (line: string) =>
    line === "" ? "blank" : line.startsWith("- ") ? "bullet" : NUMBERED.test(line) ? "numbered" : HEADING.test(line) ? "heading" : "text";
  const out: string[] = [];
  let previous = "blank";
  for (const line of lines) {
    const current = kind(line);
    // A list never swallows the paragraph beside it, nor a paragraph the list.
    if (current !== "blank" && previous !== "blank" && previous !== current && current !== "heading" && previous !== "heading") {
      out.push("");
    }
    out.push(line);
    previous = current;
  }
  const markdown = out.join("\n").replace(CITATION, (raw: string, name: string, digits: string) => {
    citations.push({ raw, name, chunkIndex: Number(digits) });
    return `${CITE_OPEN}${citations.length - 1}${CITE_CLOSE}`;
  });
  return { markdown, citations };
}

/** Puts the citations back as they were written (inside code, for one). */
export function restoreCitations(text: string, citations: readonly Citation[]): string {
  return text.replace(CITE_TOKEN, (_, i: string) => citations[Number(i)]?.raw ?? "");
}

/**
 * The source a citation names: its position in the list, counted from 1, or
 * null when none matches or the matches are different fragments.
 */
export function checkCitation(citation: Citation, sources: readonly RagSearchHit[]): { position: number; source: RagSearchHit } | null {
  const matches = sources
    .map((source, i) => ({ source, position: i + 1 }))
    .filter(({ source }) => source.documentName === citation.name && source.chunkIndex === citation.chunkIndex);
  if (matches.length === 0) return null;
  if (new Set(matches.map((m) => m.source.chunkId)).size > 1) return null;
  return matches[0]!;
}

export interface SourceGroup {
  key: string;
  title: string;
  fileName: string;
  sources: RagSearchHit[];
}

const lastSegment = (path: string) => path.split(/[\\/]/).pop() ?? "";

export function sourceTitle(documentName: string): string {
  return lastSegment(documentName)
    .replace(/\.[A-Za-z0-9]{1,8}$/, "")
    .replace(/[-_]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();
}

/** The sources grouped by document, in list order. */
export function groupSources(sources: readonly RagSearchHit[]): SourceGroup[] {
  const groups = new Map<string, SourceGroup>();
  for (const source of sources) {
    const key = (source.documentId || source.sourcePath || source.documentName).toLowerCase();
    let group = groups.get(key);
    if (!group) {
      group = {
        key,
        title: sourceTitle(source.documentName),
        fileName: lastSegment(source.sourcePath || source.documentName),
        sources: [],
      };
      groups.set(key, group);
    }
    group.sources.push(source);
  }
  return [...groups.values()];
}

const PREVIEW_CHARS = 180;

/** A card's text as one short plain paragraph. */
export function previewText(text: string): string {
  const plain = text
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(CITATION, "")
    .replace(/[#*_`~]/g, "")
    .replace(/\s+/g, " ")
    .trim();
  const chars = [...plain];
  if (chars.length <= PREVIEW_CHARS) return plain;
  return `${chars.slice(0, PREVIEW_CHARS).join("").trimEnd()}…`;
}

/** Minutes and seconds of a moment in the recording, "mm:ss". */
export function cardTime(ms: number): string {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(total / 60))}:${pad(total % 60)}`;
}
