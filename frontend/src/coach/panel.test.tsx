import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocale, t } from "../i18n/i18n";
import type { ElaborateResult, RequestRecord, SuggestionCardData } from "./types";
import type { RagProject } from "../knowledge/knowledgeApi";
import { ConsultationSetup } from "./ConsultationSetup";
import { CoachFailure } from "./driver";
import { ZazaduzudPanel, type ZazaduzudPanelProps } from "./ZazaduzudPanel";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn(async () => true) }));

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  setLocale("en");
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const base: ZazaduzudPanelProps = {
  open: true,
  onToggle: () => {},
  config: { enabled: true, provider: "parlova-cloud" },
  suggestions: [],
  requests: [],
  onCancelPending: () => {},
  docContent: "",
  onDocChange: () => {},
  onTriggerNow: () => {},
  lastTriggerReason: null,
  lastError: null,
  logs: [],
  isRecording: true,
  paused: false,
  onTogglePause: () => {},
  mode: "meeting",
  onModeChange: () => {},
  activeProject: { id: "p1", name: "Sales wiki", prompt: null },
};

const render = (changes: Partial<ZazaduzudPanelProps> = {}) => act(() => root.render(<ZazaduzudPanel {...base} {...changes} />));
const button = (name: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === name || b.getAttribute("aria-label") === name);
const card = (changes: Partial<SuggestionCardData>): SuggestionCardData => ({
  id: "r1",
  text: "",
  createdAt: 75_400,
  status: "streaming",
  sources: [],
  ...changes,
});

describe("suggestion cards", () => {
  it("a streaming card without text says it is preparing; its time is minutes and seconds", () => {
    render({ suggestions: [card({})] });
    expect(host.textContent).toContain(t("rec.preparing"));
    expect(host.querySelector("time")?.textContent).toBe("01:15");
  });

  it("a collapsed card shows a preview of at most 180 characters", () => {
    render({ suggestions: [card({ id: "new", text: "b".repeat(10), createdAt: 2 }), card({ id: "old", text: "a".repeat(200), status: "complete", createdAt: 1 })] });
    const preview = [...host.querySelectorAll(".coach-card-preview")].map((p) => p.textContent);
    expect(preview).toEqual(["a".repeat(180) + "…"]);
    expect(host.querySelector(".coach-card")?.getAttribute("data-run-id")).toBe("new");
  });
});

describe("saying things once", () => {
  it("a failed suggestion is said on its card, not again in the status line", () => {
    const failure = "The service had a fault of its own. Try again later.";
    render({ suggestions: [card({ status: "error", text: failure })], lastError: failure });
    expect(host.textContent?.split(failure).length).toBe(2);
    expect(host.querySelector(".coach-status[data-error]")).toBeNull();
    // A failure no card carries is still said below.
    render({ suggestions: [], lastError: failure });
    expect(host.querySelector(".coach-status[data-error]")?.textContent).toContain(failure);
  });

  it("Suggest now waits for a recording, and its description says so", () => {
    const trigger = vi.fn();
    render({ isRecording: false, onTriggerNow: trigger });
    const suggest = button(t("coach.suggestNow"))!;
    expect(suggest.disabled).toBe(true);
    expect(document.getElementById(suggest.getAttribute("aria-describedby") ?? "")?.textContent).toBe(t("coach.suggestNowIdle"));
    render({ isRecording: true, onTriggerNow: trigger });
    expect(suggest.disabled).toBe(false);
    expect(suggest.hasAttribute("aria-describedby")).toBe(false);
    act(() => suggest.click());
    expect(trigger).toHaveBeenCalledTimes(1);
  });

  it.each(["en", "es"] as const)("Suggest now says why it waits while a recording has no live text (%s)", async (locale) => {
    await setLocale(locale);
    const trigger = vi.fn();
    render({ isRecording: true, transcriptUnavailable: t("coach.empty.liveOff"), onTriggerNow: trigger });
    const suggest = button(t("coach.suggestNow"))!;
    expect(suggest.disabled).toBe(true);
    const why = document.getElementById(suggest.getAttribute("aria-describedby") ?? "");
    expect(why?.textContent).toBe(t("coach.suggestNowNoText"));
    expect(why?.textContent).toMatch(locale === "en" ? /live text/ : /texto en directo/);
    act(() => suggest.click());
    expect(trigger).not.toHaveBeenCalled();
  });
});

describe("activity", () => {
  const record = (changes: Partial<RequestRecord>): RequestRecord => ({
    id: "d1",
    kind: "decision",
    phase: "complete",
    startedAt: 1000,
    finishedAt: 2500,
    message: "done",
    ...changes,
  });

  it.each([
    ["one record without detector data", [record({ kind: "suggestion" })], null],
    ["one detector record", [record({ actionProbability: 0.75, actionThreshold: 0.8, decision: "wait" })], "fb.viewDetails"],
    ["two records", [record({}), record({ id: "d2", startedAt: 3000 })], "fb.viewHistory"],
  ])("%s", (_, requests, toggle) => {
    render({ requests });
    act(() => button(t("coach.showActivity"))!.click());
    const toggles = [...host.querySelectorAll(".coach-feedback .link-button")];
    if (toggle === null) expect(toggles).toHaveLength(0);
    else expect(toggles[0]?.textContent).toBe(t(toggle, { count: requests.length }));
  });
});

describe("questions", () => {
  const answer: ElaborateResult = {
    answer: "Pro costs 12 € [Guide.md#3]",
    rag: { projectId: "p1", projectName: "Sales wiki", projectPrompt: null, query: "q", context: "ctx", hits: [] },
  };

  async function ask(onElaborate: ZazaduzudPanelProps["onElaborate"], changes: Partial<ZazaduzudPanelProps> = {}) {
    render({ mode: "consultation", onElaborate, ...changes });
    const input = host.querySelector<HTMLInputElement>(".coach-question input")!;
    await act(async () => {
      input.form!.requestSubmit();
    });
  }

  it("shows the answer, and a change of mode clears it", async () => {
    await ask(async () => answer);
    expect(host.querySelector('[data-testid="coach-answer"]')?.textContent).toContain("Pro costs 12 €");
    render({ mode: "meeting", onElaborate: async () => answer });
    render({ mode: "consultation", onElaborate: async () => answer });
    expect(host.querySelector('[data-testid="coach-answer"]')).toBeNull();
  });

  it.each([
    ["en", true, "The wiki's documents could not be searched because the search model is not available."],
    ["es", true, "No se pudo buscar en los documentos de la wiki porque el modelo de búsqueda no está disponible."],
    ["en", false, null],
  ])("an answer made with nothing to consult (%s, %s) says so beside its text, and Copy copies only the answer", async (locale, unavailable, notice) => {
    setLocale(locale as "en" | "es");
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await ask(async () => ({ ...answer, searchUnavailable: unavailable }));
    const shown = host.querySelector('[data-testid="coach-answer"]')!;
    const note = shown.querySelector('[role="note"].coach-answer-notice');
    expect(note?.textContent ?? null).toBe(notice);
    expect(shown.querySelector(".formatted-answer")?.textContent).toBe(`Pro costs 12 € [Guide.md#3] ${t("resp.unverified")}`);
    act(() => button(t("coach.copy"))!.click());
    expect(writeText).toHaveBeenCalledWith("Pro costs 12 € [Guide.md#3]");
  });

  it("drops an answer that arrives after its context changed", async () => {
    let finish!: (r: ElaborateResult) => void;
    const pending = () => new Promise<ElaborateResult>((resolve) => (finish = resolve));
    await ask(pending);
    expect(button(t("coach.asking"))).toBeDefined();
    render({ mode: "consultation", onElaborate: pending, docContent: "New instructions" });
    await act(async () => finish(answer));
    expect(host.querySelector('[data-testid="coach-answer"]')).toBeNull();
    expect(button(t("coach.ask"))).toBeDefined();
  });

  it("a failure the Zazaduzud put into words is shown as it is, its file's path too", async () => {
    const sentence =
      "Parlova Cloud needs a device token on this computer: put it in /tmp/parlova-e2e-home-Xy12/Parlova/device_token, or choose another service.";
    await ask(async () => Promise.reject(new CoachFailure(sentence)));
    expect(host.querySelector(".coach-error")?.textContent).toBe(sentence);
  });

  it("with the wiki off the wiki switch is disabled and the context line says so", () => {
    render({ mode: "consultation", config: { enabled: true, ragEnabled: false }, onElaborate: async () => answer });
    expect(host.querySelector<HTMLInputElement>('.coach-question input[type="checkbox"]')!.disabled).toBe(true);
    expect(host.querySelector(".coach-context-line")?.textContent).toBe(t("coach.ragOffSettings"));
  });
});

it("marks the template whose content the instructions hold", () => {
  render({ docContent: t("tpl.daily.content") });
  const marked = [...host.querySelectorAll('.coach-chip[aria-pressed="true"]')].map((c) => c.textContent);
  expect(marked).toEqual([t("tpl.daily.label")]);
});

describe("the consultation's wiki", () => {
  const wikis: RagProject[] = [
    { id: "v", name: "Ventas", color: "#38bdf8", prompt: "Cite the price list.", documentCount: 3, chunkCount: 9 },
    { id: "s", name: "Soporte", color: null, prompt: null, documentCount: 0, chunkCount: 0 },
  ];
  const setup = (changes: Partial<Parameters<typeof ConsultationSetup>[0]> = {}) => {
    const props = {
      projects: wikis,
      projectId: "v",
      onProjectChange: vi.fn(),
      onManageWikis: vi.fn(),
      systemDoc: "",
      draftDoc: "",
      onDraftChange: () => {},
      onDocChange: () => {},
      ragEnabled: true,
      ...changes,
    };
    act(() => root.render(<ConsultationSetup {...props} />));
    return props;
  };
  const trigger = () => host.querySelector<HTMLButtonElement>(".wiki-picker-trigger")!;

  it("is chosen in the wiki picker, with its search and the way to manage wikis", () => {
    const props = setup();
    expect(host.querySelector("select")).toBeNull();
    expect(host.querySelector(".wiki-picker .field")?.textContent).toBe("Consult in");
    expect(trigger().textContent).toContain("Ventas");
    expect(trigger().textContent).toContain("3 documents");
    act(() => trigger().click());
    const search = host.querySelector<HTMLInputElement>("input[type=search]")!;
    expect(document.activeElement).toBe(search);
    act(() => host.querySelectorAll<HTMLElement>("[role=option]")[2]!.click());
    expect(props.onProjectChange).toHaveBeenCalledWith("s");
    act(() => trigger().click());
    act(() => button("Manage wikis")!.click());
    expect(props.onManageWikis).toHaveBeenCalledOnce();
    expect(host.querySelector(".wiki-picker-popover")).toBeNull();
  });

  it("cannot be changed while the wiki is off in the settings", () => {
    setup({ ragEnabled: false });
    expect(trigger().getAttribute("aria-disabled")).toBe("true");
    act(() => trigger().click());
    expect(host.querySelector(".wiki-picker-popover")).toBeNull();
    expect(host.textContent).toContain("The wiki is off in Settings. It will not be searched until you turn it on.");
  });
});

describe("while no live text can come", () => {
  const reason = "Parlova Cloud needs a device token on this computer: put it in /home/ana/.local/share/Parlova/device_token, or choose another service.";

  it("says why instead of asking to speak more", () => {
    render({ lastTriggerReason: "short-transcript", transcriptUnavailable: reason });
    expect(host.textContent).toContain("No live transcription: the Zazaduzud cannot listen.");
    expect(host.querySelector(".coach-empty")?.textContent).toBe(`No live text to listen to${reason}`);
    expect(host.textContent).not.toContain("Speak a little more");
  });

  it("asks to speak more when the text can come and is short", () => {
    render({ lastTriggerReason: "short-transcript", transcriptUnavailable: null });
    expect(host.textContent).toContain("Speak a little more to get suggestions.");
  });

  it("a failed question shows its cause in words", async () => {
    render({ mode: "consultation", onElaborate: async () => Promise.reject({ kind: "Network" }) });
    await act(async () => {
      host.querySelector<HTMLInputElement>(".coach-question input")!.form!.requestSubmit();
    });
    expect(host.querySelector(".coach-error")?.textContent).toBe("Could not reach Parlova Cloud. Check your connection.");
  });
});
