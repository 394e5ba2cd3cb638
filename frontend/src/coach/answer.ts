import type { RagSearchHit } from "./types";

const CITATION = /\[([^#\]]+)#(\d+)\]/g;

export interface Citation {
  /** The citation as written, brackets included. */
  raw: string;
  name: string;
  chunkIndex: number;
}

// An answer's light Markdown, read by the coach's own rules: headings, bullet and numbered
// lists and paragraphs; bold, italic, code and citations inside them. Everything else is the
// text the model wrote, character for character: no HTML, links, images, entities or
// escapes are read, so "Dear <name>" or "&amp;" reach the screen as written.

export type AnswerBlock =
  | { kind: "heading"; level: number; text: string }
  | { kind: "list"; ordered: boolean; start: number; items: string[] }
  | { kind: "paragraph"; text: string };

export type InlinePiece =
  | { kind: "text"; text: string }
  | { kind: "bold" | "italic"; pieces: InlinePiece[] }
  | { kind: "code"; text: string }
  | { kind: "citation"; citation: Citation };

// A closing run of "#" goes only when a space stands before it, so "C#" keeps its sign.
const HEADING = /^(#{1,6})\s+(.*?)(?:\s+#+)?\s*$/;
const BULLET = /^[-*+•]\s+(.*)$/;
const NUMBERED = /^(\d+)[.)]\s+(.*)$/;

type Line =
  | { kind: "heading"; level: number; text: string }
  | { kind: "bullet" | "numbered"; number: number; text: string }
  | { kind: "text"; text: string };

function readLine(line: string): Line[] {
  const heading = HEADING.exec(line);
  if (heading && heading[2] !== "") return [{ kind: "heading", level: heading[1]!.length, text: heading[2]! }];
  const bullet = BULLET.exec(line);
  if (bullet) {
    if (!line.startsWith("•")) return [{ kind: "bullet", number: 0, text: bullet[1]! }];
    // Several items the model put on one line, each opened by its own sign.
    return bullet[1]!
      .split(/\s•\s/)
      .map((item) => item.trim())
      .filter((item) => item !== "")
      .map((text) => ({ kind: "bullet" as const, number: 0, text }));
  }
  const numbered = NUMBERED.exec(line);
  if (numbered) return [{ kind: "numbered", number: Number(numbered[1]), text: numbered[2]! }];
  return [{ kind: "text", text: line }];
}

/** The answer's blocks, top to bottom. */
export function answerBlocks(text: string): AnswerBlock[] {
  const blocks: AnswerBlock[] = [];
  let paragraph: string[] = [];
  let list: Extract<AnswerBlock, { kind: "list" }> | null = null;
  const endParagraph = () => {
    if (paragraph.length > 0) blocks.push({ kind: "paragraph", text: paragraph.join(" ") });
    paragraph = [];
  };
  for (const raw of text.replace(/\r\n?/g, "\n").split("\n")) {
    const line = raw.trim();
    // A blank line ends a paragraph but not a list: items spaced apart are still one list.
    if (line === "") {
      endParagraph();
      continue;
    }
    for (const read of readLine(line)) {
      if (read.kind === "text") {
        list = null;
        paragraph.push(read.text);
        continue;
      }
      endParagraph();
      if (read.kind === "heading") {
        list = null;
        blocks.push({ kind: "heading", level: read.level, text: read.text });
        continue;
      }
      const ordered = read.kind === "numbered";
      if (!list || list.ordered !== ordered) {
        list = { kind: "list", ordered, start: ordered ? read.number : 1, items: [] };
        blocks.push(list);
      }
      list.items.push(read.text);
    }
  }
  endParagraph();
  return blocks;
}

// Letters, digits, marks and "_" around a pair of underscores make it part of a word.
const WORD = "[\\p{L}\\p{N}\\p{M}_]";
// One alternative per piece, tried left to right; the earliest match wins, and at one place
// the first alternative. Emphasis neither opens nor closes on white space, so "2 * 3 * 4"
// keeps its signs.
const INLINE = new RegExp(
  [
    /\*\*(?!\s)([^*\n]+?)(?<!\s)\*\*/.source,
    `(?<!${WORD})__(?!\\s)([^\\n]+?)(?<!\\s)__(?!${WORD})`,
    /(?<!\*)\*(?![\s*])([^*\n]+?)(?<!\s)\*(?!\*)/.source,
    `(?<!${WORD})_(?![\\s_])([^_\\n]+?)(?<!\\s)_(?!${WORD})`,
    /`([^`\n]+)`/.source,
    /\[([^#\]\n]+)#(\d+)\]/.source,
  ].join("|"),
  "gu",
);

/** A block's text cut into its pieces; bold and italic are read again inside. */
export function inlinePieces(text: string): InlinePiece[] {
  const pieces: InlinePiece[] = [];
  let last = 0;
  for (const m of text.matchAll(INLINE)) {
    if (m.index > last) pieces.push({ kind: "text", text: text.slice(last, m.index) });
    const [whole, bold, boldUnder, italic, italicUnder, code, name, digits] = m;
    if (bold !== undefined || boldUnder !== undefined) pieces.push({ kind: "bold", pieces: inlinePieces((bold ?? boldUnder)!) });
    else if (italic !== undefined || italicUnder !== undefined) pieces.push({ kind: "italic", pieces: inlinePieces((italic ?? italicUnder)!) });
    else if (code !== undefined) pieces.push({ kind: "code", text: code });
    else pieces.push({ kind: "citation", citation: { raw: whole, name: name!, chunkIndex: Number(digits) } });
    last = m.index + whole.length;
  }
  if (last < text.length) pieces.push({ kind: "text", text: text.slice(last) });
  return pieces;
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
