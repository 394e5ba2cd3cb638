// How well a palette item's search text matches what the user typed, 0..1.
// Every query character must occur in the text in order (a transposed or
// doubled letter aside); matches that run on or start a word rank highest.

const CONTINUE_MATCH = 1;
const WORD_JUMP_AFTER_SEPARATOR = 0.8;
const WORD_JUMP_AFTER_SPACE = 0.9;
const CHARACTER_JUMP = 0.17;
const SKIPPED = 0.999;
const CASE_MISMATCH = 0.9999;
const TRANSPOSITION = 0.1;
const UNMATCHED_REST = 0.99;

const SEPARATOR = /[\\/_+.#"@[({&]/;
const SEPARATORS = /[\\/_+.#"@[({&]/g;
const SPACE = /[\s-]/;
const SPACES = /[\s-]/g;

function normalize(text: string): string {
  return text.toLowerCase().replace(/[\s-]/g, " ");
}

function count(text: string, pattern: RegExp): number {
  return text.match(pattern)?.length ?? 0;
}

export function commandScore(text: string, query: string): number {
  const lowText = normalize(text);
  const lowQuery = normalize(query);
  const memo = new Map<number, number>();

  const score = (t: number, q: number): number => {
    if (q === query.length) return t === text.length ? 1 : UNMATCHED_REST;
    const key = t * (query.length + 1) + q;
    const known = memo.get(key);
    if (known !== undefined) return known;

    const c = lowQuery[q]!;
    let best = 0;
    for (let d = lowText.indexOf(c, t); d !== -1; d = lowText.indexOf(c, d + 1)) {
      let s = score(d + 1, q + 1);
      if (s > best) {
        if (d === t) {
          s *= CONTINUE_MATCH;
        } else if (SEPARATOR.test(text[d - 1]!)) {
          s *= WORD_JUMP_AFTER_SEPARATOR;
          if (t > 0) s *= SKIPPED ** count(text.slice(t, d - 1), SEPARATORS);
        } else if (SPACE.test(text[d - 1]!)) {
          s *= WORD_JUMP_AFTER_SPACE;
          if (t > 0) s *= SKIPPED ** count(text.slice(t, d - 1), SPACES);
        } else {
          s *= CHARACTER_JUMP;
          if (t > 0) s *= SKIPPED ** (d - t);
        }
        if (text[d] !== query[q]) s *= CASE_MISMATCH;
      }
      const next = q + 1 < query.length ? lowQuery[q + 1] : undefined;
      if (
        next !== undefined &&
        ((s < TRANSPOSITION && lowText[d - 1] === next) || (next === lowQuery[q] && lowText[d - 1] !== lowQuery[q]))
      ) {
        const transposed = score(d + 1, q + 2);
        if (transposed * TRANSPOSITION > s) s = transposed * TRANSPOSITION;
      }
      if (s > best) best = s;
    }
    memo.set(key, best);
    return best;
  };

  return score(0, 0);
}
