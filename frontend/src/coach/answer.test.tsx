import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale } from "../i18n/i18n";
import { groupSources, previewText, sourceTitle } from "./answer";
import { FormattedAnswer } from "./FormattedAnswer";
import type { RagSearchHit } from "./types";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => null) }));

beforeEach(() => setLocale("en"));

const hit = (chunkId: string, documentName: string, chunkIndex: number | null, extra: Partial<RagSearchHit> = {}): RagSearchHit => ({
  chunkId,
  documentName,
  chunkIndex,
  text: `text of ${chunkId}`,
  score: 0.1,
  ...extra,
});

function html(text: string, sources: RagSearchHit[] = []): string {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  const host = document.createElement("div");
  const root = createRoot(host);
  act(() => root.render(<FormattedAnswer text={text} sources={sources} />));
  const markup = host.innerHTML;
  act(() => root.unmount());
  return markup;
}
const count = (markup: string, tag: string) => markup.split(`<${tag}`).length - 1;
const escaped = (text: string) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

/**
 * The rendered answer as a short outline: each element as tag[children] (an ordered list
 * with its start number), each text as it reads on the screen.
 */
function outline(text: string): string {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  const host = document.createElement("div");
  const root = createRoot(host);
  act(() => root.render(<FormattedAnswer text={text} sources={[]} />));
  const walk = (node: Node): string => {
    if (node.nodeType === Node.TEXT_NODE) return node.textContent ?? "";
    const el = node as Element;
    const inner = [...el.childNodes].map(walk).join("");
    if (el.classList.contains("formatted-answer")) return inner;
    const start = el.getAttribute("start");
    return `${el.tagName.toLowerCase()}${start ? ` start=${start}` : ""}[${inner}]`;
  };
  const shape = [...host.childNodes].map(walk).join("");
  act(() => root.unmount());
  return shape;
}

describe("answer blocks", () => {
  it.each([
    ["three bullet signs on one line make one list of three", "• Ask the budget • Ask the timeline • Offer a trial", { ul: 1, li: 3 }],
    ["a ) number and a . number make one list", "1) First point\n2. Second point", { ol: 1, li: 2 }],
    ["mixed bullet signs make one list", "- one\n* two\n+ three", { ul: 1, li: 3 }],
    ["a paragraph then a list stay apart", "Context line one\nline two\n- item", { p: 1, ul: 1 }],
    ["a heading with closing signs", "## Plan ##", { h2: 1 }],
    ["a nested item is not code", "- top\n        - deep", { li: 2, pre: 0 }],
    ["CR LF and lone CR", "- a\r\n- b\r- c", { li: 3 }],
    ["an underline is text, not a heading or rule", "Intro\n---\n===", { h1: 0, h2: 0, hr: 0, p: 1 }],
    ["quotes and fences are text", "> quoted\n```\ncode", { blockquote: 0, pre: 0, p: 1 }],
  ])("%s", (_, text, expected) => {
    const markup = html(text);
    for (const [tag, n] of Object.entries(expected)) expect(count(markup, tag), `${tag} in ${markup}`).toBe(n);
  });

  it("joins paragraph lines with one space and keeps words with underscores plain", () => {
    const markup = html("Use the snake_case_name here\nand *this* is **bold** and `code`");
    expect(markup).toContain("snake_case_name");
    expect(count(markup, "em")).toBe(1);
    expect(count(markup, "strong")).toBe(1);
    expect(count(markup, "code")).toBe(1);
  });

  it.each([
    ["raw HTML", "<img src=x onerror=alert(1)><script>alert(1)</script>Hello", ["<script", "<img", 'onerror="']],
    ["a link", "[click](javascript:alert(1)) and [site](https://example.com)", ["<a", "href"]],
    ["an image", "![tracker](https://example.com/p.png)", ["<img", "src="]],
  ])("renders %s without markup of its own", (_, text, absent) => {
    const markup = html(text);
    for (const bad of absent) expect(markup).not.toContain(bad);
    // What was written is shown as it was written, in one paragraph.
    expect(markup).toBe(`<div class="formatted-answer"><p>${escaped(text)}</p></div>`);
  });

  it("renders nothing for an empty text", () => {
    expect(html("")).toBe("");
    expect(html("  \n ")).toBe("");
  });
});

describe("what the model wrote", () => {
  it.each([
    // Blocks.
    ["a heading and its closing signs", "## Plan ##", "h2[Plan]"],
    ["six signs are the deepest heading", "###### Six", "h6[Six]"],
    ["seven signs are text", "####### Seven", "p[####### Seven]"],
    ["a sign without a space is text", "#hashtag", "p[#hashtag]"],
    ["a closing sign joined to a word stays", "# Learning C#", "h1[Learning C#]"],
    ["the four bullet signs make one list", "- one\n* two\n+ three\n• four", "ul[li[one]li[two]li[three]li[four]]"],
    ["three bullet signs on one line make three items", "• Ask the budget • Ask the timeline • Offer a trial", "ul[li[Ask the budget]li[Ask the timeline]li[Offer a trial]]"],
    ["a ) number and a . number make one list", "1) First point\n2. Second point", "ol[li[First point]li[Second point]]"],
    ["a list keeps the number it starts at", "3. Third\n4. Fourth", "ol start=3[li[Third]li[Fourth]]"],
    ["bullets then numbers make two lists", "- a\n1. b", "ul[li[a]]ol[li[b]]"],
    ["paragraph lines are trimmed and joined", "  Context line one  \n   line two\n- item\nafter", "p[Context line one line two]ul[li[item]]p[after]"],
    ["a blank line ends a paragraph", "one\n\ntwo", "p[one]p[two]"],
    ["numbered items a blank line apart make one list", "1. a\n\n2. b", "ol[li[a]li[b]]"],
    ["bullets a blank line apart make one list", "- a\n\n- b", "ul[li[a]li[b]]"],
    ["items several blank lines apart make one list", "1. a\n\n\n \n2. b\n\n\n3. c", "ol[li[a]li[b]li[c]]"],
    ["bullets several blank lines apart make one list", "• a\n\n\n- b\n\n* c", "ul[li[a]li[b]li[c]]"],
    ["a paragraph between numbered items splits the list", "1. a\n\nNote\n\n2. b", "ol[li[a]]p[Note]ol start=2[li[b]]"],
    ["a paragraph between bullets splits the list", "- a\nNote\n- b", "ul[li[a]]p[Note]ul[li[b]]"],
    ["a blank line between bullets and numbers still makes two lists", "- a\n\n1. b", "ul[li[a]]ol[li[b]]"],
    ["an indented item is an item", "- top\n        - deep", "ul[li[top]li[deep]]"],
    ["CR LF and a lone CR end lines", "- a\r\n- b\r- c", "ul[li[a]li[b]li[c]]"],
    ["rules and underlines are text", "Intro\n---\n===\n***", "p[Intro --- === ***]"],
    ["quotes, fences and tables are text", "> quoted\n```js\n| a | b |", "p[> quoted ```js | a | b |]"],
    // Inline pieces.
    ["bold, italic and code", "**bold**, __also__, *it*, _it_ and `c`", "p[strong[bold], strong[also], em[it], em[it] and code[c]]"],
    ["words joined by underscores stay plain", "Use snake_case_name and x__y__z", "p[Use snake_case_name and x__y__z]"],
    ["signs around spaces stay", "2 * 3 * 4 and ** no ** and _ no _", "p[2 * 3 * 4 and ** no ** and _ no _]"],
    ["italic inside bold", "**a _b_ c**", "p[strong[a em[b] c]]"],
    ["no asterisk inside bold", "**a *b* c**", "p[**a em[b] c**]"],
    ["code keeps its signs", "Type `**not bold** <b>` here", "p[Type code[**not bold** <b>] here]"],
    ["a link is its text", "[site](https://example.com) <https://example.com>", "p[[site](https://example.com) <https://example.com>]"],
    ["an image is its text", "![logo](l.png)", "p[![logo](l.png)]"],
    ["HTML is its text", "<b>hi</b> <script>x</script> <!-- c -->", "p[<b>hi</b> <script>x</script> <!-- c -->]"],
    // What the panel once lost.
    [
      "words between angle brackets",
      "- Say: Dear <nombre>, the List<Customer> export is ready.",
      "ul[li[Say: Dear <nombre>, the List<Customer> export is ready.]]",
    ],
    ["entities", "- Prices & terms: see &amp; check.", "ul[li[Prices & terms: see &amp; check.]]"],
    ["backslashes", "- Open C:\\Users\\ana\\\\*.txt and type \\# or \\_", "ul[li[Open C:\\Users\\ana\\\\*.txt and type \\# or \\_]]"],
    ["an empty text", "  \n ", ""],
  ])("%s", (_, text, shape) => {
    expect(outline(text)).toBe(shape);
  });
});

describe("citations", () => {
  const sources = [hit("c0", "Intro.md", 0), hit("c1", "Guide.md", 3), hit("c2", "Sales_Plan_v2.md", 1)];

  it("numbers a citation by its source's place in the list", () => {
    const markup = html("Pro costs 12 € [Guide.md#3].", sources);
    expect(markup).toMatch(/<button[^>]*data-verified="true"[^>]*>\[2\]<\/button>/);
    expect(markup).toContain('aria-label="Source 2: Guide.md, section 4"');
  });

  it.each([
    ["no such fragment", "[Guide.md#4]", sources],
    ["no such document", "[Other.md#3]", sources],
    ["two fragments under one name and index", "[Guide.md#3]", [hit("a", "Guide.md", 3), hit("b", "Guide.md", 3)]],
  ])("marks a citation with %s as unverified", (_, citation, list) => {
    const markup = html(`Claim ${citation}`, list);
    expect(markup).toContain(`${citation} <span role="note" aria-label="unverified citation">(unverified)</span>`);
    expect(markup).not.toContain('data-verified="true"');
  });

  it("keeps the characters of a document name literal", () => {
    const markup = html("See [Sales_Plan_v2.md#1] and **[Guide.md#3]**", sources);
    expect(count(markup, "em")).toBe(0);
    expect(markup).toContain("[3]");
    expect(markup).toMatch(/<strong><button[^>]*>\[2\]<\/button><\/strong>/);
  });

  it("leaves a citation inside code as written", () => {
    expect(html("Type `[Guide.md#3]` here", sources)).toContain("<code>[Guide.md#3]</code>");
  });
});

describe("sources", () => {
  it("groups fragments of one document and titles the group from its file name", () => {
    const groups = groupSources([
      hit("a", "docs/Sales-Plan_v2.md", 0, { documentId: "D1" }),
      hit("b", "Sales-Plan_v2.md", 2, { documentId: "d1" }),
      hit("c", "notes.txt", 0, { sourcePath: "C:\\wiki\\Notes.TXT" }),
    ]);
    expect(groups.map((g) => [g.title, g.fileName, g.sources.map((s) => s.chunkId)])).toEqual([
      ["Sales Plan v2", "Sales-Plan_v2.md", ["a", "b"]],
      ["notes", "Notes.TXT", ["c"]],
    ]);
  });

  it.each([
    ["a/b\\Read__me--now.markdown", "Read me now"],
    ["archive.tar.gz", "archive.tar"],
    ["no-extension", "no extension"],
    ["weird.extension-too-long", "weird.extension too long"],
  ])("titles %s as %s", (name, title) => {
    expect(sourceTitle(name)).toBe(title);
  });
});

describe("card previews", () => {
  it.each([
    ["a long text is cut at 180 characters", "a".repeat(200), "a".repeat(180) + "…"],
    ["citations go, links keep their labels", "Price [Guide.md#3] per [seat](https://x.y) ![logo](l.png)", "Price per seat logo"],
    ["marks and white space go", "## Heading\n\n- **bold** _it_ `c` ~x~", "Heading - bold it c x"],
    ["trailing spaces before the cut go", `${"a".repeat(179)} b`, `${"a".repeat(179)}…`],
  ])("%s", (_, text, preview) => {
    expect(previewText(text)).toBe(preview);
  });
});

describe("the source viewer", () => {
  let root: Root;
  let host: HTMLDivElement;
  beforeEach(() => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  it("opens at the cited fragment, closes on Escape and gives the focus back", () => {
    const sources = [hit("c0", "Intro.md", 0), hit("c1", "Guide.md", 3), hit("c2", "Guide.md", 5)];
    act(() => root.render(<FormattedAnswer text="Claim [Guide.md#3]" sources={sources} />));
    const cite = host.querySelector<HTMLButtonElement>('button[data-verified="true"]')!;
    act(() => cite.click());
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain("3 fragments from 2 files");
    expect(dialog.querySelector("[data-selected]")?.getAttribute("data-chunk-id")).toBe("c1");
    expect(document.activeElement?.textContent).toBe("Close");
    act(() => {
      dialog.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(cite);
  });
});
