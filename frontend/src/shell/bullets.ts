const LIST_MARK = /[•\-*]|\d+\./;
const LEADING_MARK = /^\s*(?:[•\-*]|\d+\.)\s+/;

/** The bullets a suggestion is shown as: its list items, or its sentences when it is long. */
export function splitIntoBullets(text: string): string[] {
  const trimmed = text.trim();
  if (trimmed === "") return [];
  if (LIST_MARK.test(trimmed)) {
    const lines = trimmed
      .split(/\r?\n/)
      .map((line) => line.replace(LEADING_MARK, "").trim())
      .filter((line) => line !== "");
    if (lines.length > 0) return lines;
  }
  if (trimmed.length < 120) return [trimmed];
  return trimmed
    .split(/(?<=[.!?])\s+/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}
