import type { ReactNode } from "react";

// The few Markdown forms a summary template asks the model for: headings, bullet lists,
// tables, paragraphs, and bold and code inside them. Anything else the model writes (links,
// images, HTML, numbered lists, quotes, rules, task boxes) is shown as the text it is, so a
// summary can neither run code nor lead anywhere. React escapes every text it is given.

export type SummaryBlock =
  | { kind: "heading"; large: boolean; text: string }
  | { kind: "list"; items: string[] }
  | { kind: "table"; header: string[]; rows: string[][] }
  | { kind: "paragraph"; text: string };

const HEADING = /^(#{1,4})\s+(\S.*)$/;
const BULLET = /^[-*]\s+/;
const SEPARATOR_CELL = /^:?-{3,}:?$/;

/** A row's cells: one outer "|" dropped at each end, split at "|", each trimmed. */
function cells(line: string): string[] {
  let inner = line.trim();
  if (inner.startsWith("|")) inner = inner.slice(1);
  if (inner.endsWith("|")) inner = inner.slice(0, -1);
  return inner.split("|").map((c) => c.trim());
}

function isSeparator(line: string | undefined): boolean {
  if (line === undefined) return false;
  const row = cells(line);
  return row.length > 1 && row.every((c) => SEPARATOR_CELL.test(c));
}

function startsTable(lines: readonly string[], i: number): boolean {
  return lines[i].includes("|") && isSeparator(lines[i + 1]);
}

/** The summary's text as blocks, top to bottom. */
export function summaryBlocks(text: string): SummaryBlock[] {
  const lines = text.replace(/\r\n/g, "\n").split("\n").map((l) => l.trim());
  const blocks: SummaryBlock[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line === "") {
      i++;
      continue;
    }
    if (startsTable(lines, i)) {
      const header = cells(line);
      const rows: string[][] = [];
      i += 2;
      while (i < lines.length && lines[i].includes("|")) {
        const row = cells(lines[i]);
        rows.push(header.map((_, c) => row[c] ?? ""));
        i++;
      }
      blocks.push({ kind: "table", header, rows });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      blocks.push({ kind: "heading", large: heading[1].length <= 2, text: heading[2] });
      i++;
      continue;
    }
    if (BULLET.test(line)) {
      const items: string[] = [];
      while (i < lines.length && BULLET.test(lines[i])) {
        items.push(lines[i].replace(BULLET, ""));
        i++;
      }
      blocks.push({ kind: "list", items });
      continue;
    }
    const words = [line];
    i++;
    while (i < lines.length && lines[i] !== "" && !startsTable(lines, i) && !HEADING.test(lines[i]) && !BULLET.test(lines[i])) {
      words.push(lines[i]);
      i++;
    }
    blocks.push({ kind: "paragraph", text: words.join(" ") });
  }
  return blocks;
}

const INLINE = /\*\*([^*]+)\*\*|`([^`]+)`/g;

/** Bold and code spans; the rest as plain text. */
function inline(text: string): ReactNode[] {
  const out: ReactNode[] = [];
  let last = 0;
  for (const m of text.matchAll(INLINE)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    out.push(m[1] !== undefined ? <strong key={m.index}>{m[1]}</strong> : <code key={m.index}>{m[2]}</code>);
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

function block(b: SummaryBlock, key: number): ReactNode {
  switch (b.kind) {
    case "heading":
      // The dialog's own title is the h2.
      return b.large ? <h3 key={key}>{inline(b.text)}</h3> : <h4 key={key}>{inline(b.text)}</h4>;
    case "list":
      return (
        <ul key={key}>
          {b.items.map((item, n) => (
            <li key={n}>{inline(item)}</li>
          ))}
        </ul>
      );
    case "table":
      return (
        <table key={key}>
          <thead>
            <tr>
              {b.header.map((c, n) => (
                <th key={n}>{inline(c)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {b.rows.map((row, r) => (
              <tr key={r}>
                {row.map((c, n) => (
                  <td key={n}>{inline(c)}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      );
    case "paragraph":
      return <p key={key}>{inline(b.text)}</p>;
  }
}

/** A summary's rendered blocks. */
export function renderSummaryMarkdown(text: string): ReactNode[] {
  return summaryBlocks(text).map(block);
}

export function SummaryMarkdown({ text }: { text: string }) {
  return <div className="summary-markdown">{renderSummaryMarkdown(text)}</div>;
}
