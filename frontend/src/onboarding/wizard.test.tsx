import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { KnowledgeProject } from "../ipc";
import { setLocale } from "../i18n/i18n";
import { DEFAULT_SETTINGS, type Settings } from "../library/settingsStore";
import type { CreditsSnapshot } from "../transcription/credits";
import { effectiveTranscription } from "../transcription/dispatch";
import type { PreparedWiki, WikiApi } from "./model";
import { OnboardingWizard } from "./OnboardingWizard";
import { TestCallStrip } from "./TestCallStrip";

// The local model list asks the core on its own; here it has nothing to say.
vi.mock("../transcription/LocalModelPanel", () => ({ LocalModelPanel: () => null }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const okCredits: CreditsSnapshot = { credits: null, error: null, level: "ok", paused: false };
const exhausted: CreditsSnapshot = { ...okCredits, level: "exhausted" };

interface Options {
  credits?: CreditsSnapshot;
  projects?: KnowledgeProject[];
  completedBefore?: boolean;
  ownKeyAvailable?: boolean;
  settings?: Partial<Settings>;
  api?: Partial<WikiApi>;
  pickFolder?: () => Promise<string | null>;
}

let root: Root;
let host: HTMLDivElement;
let saved: Settings;
const onWikiReady = vi.fn<(wiki: PreparedWiki | null) => void>();
const onSkip = vi.fn();

function Harness({ o }: { o: Options }) {
  const [settings, setSettings] = useState<Settings>({ ...DEFAULT_SETTINGS, ...o.settings } as Settings);
  const updateGroup = (group: string, changes: Record<string, unknown>, defaults: Record<string, unknown> = {}) =>
    setSettings((s) => {
      saved = { ...s, [group]: { ...defaults, ...(s[group] ?? {}), ...changes } };
      return saved;
    });
  const provider = effectiveTranscription({}, settings.transcription, "").provider;
  return (
    <OnboardingWizard
      settings={settings}
      updateGroup={updateGroup}
      provider={provider}
      credits={o.credits ?? okCredits}
      projects={o.projects ?? []}
      isRecording={false}
      ownKeyAvailable={o.ownKeyAvailable ?? false}
      completedBefore={o.completedBefore ?? false}
      onWikiReady={onWikiReady}
      onSkip={onSkip}
      api={{
        createDemoProject: async () => ({ id: "demo", name: "Demo wiki" }),
        createProject: async (name) => ({ id: "new", name }),
        linkFolder: async () => ({}),
        deleteProject: async () => true,
        ...o.api,
      }}
      pickFolder={o.pickFolder ?? (async () => null)}
      localStatus={async () => ({ engineAvailable: true, tier: "base", models: [], activeModel: null })}
    />
  );
}

async function render(o: Options = {}) {
  await act(async () => root.render(<Harness o={o} />));
}

const button = (name: string | RegExp) => {
  const found = [...host.querySelectorAll<HTMLButtonElement>("button")].find((b) =>
    typeof name === "string" ? b.textContent?.trim() === name || b.getAttribute("aria-label") === name : name.test(b.textContent ?? ""),
  );
  if (!found) throw new Error(`no button ${String(name)} in: ${host.textContent}`);
  return found;
};
const click = async (name: string | RegExp) => act(async () => button(name).click());
const radio = (title: string) => [...host.querySelectorAll<HTMLElement>("[role=radio]")].find((r) => r.textContent?.startsWith(title))!;

async function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

beforeEach(() => {
  setLocale("en");
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  onWikiReady.mockReset();
  onSkip.mockReset();
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("the wizard", () => {
  it("marks the steps and names the current one", async () => {
    await render();
    const list = host.querySelector("ol.ob-progress")!;
    expect(list.getAttribute("aria-label")).toBe("Step 1 of 5");
    await click("Start");
    expect(list.getAttribute("aria-label")).toBe("Step 2 of 5");
    expect([...list.querySelectorAll("li")].map((li) => li.getAttribute("data-state"))).toEqual(["done", "current", "todo", "todo", "todo"]);
    expect(list.querySelector("[aria-current=step]")?.textContent).toContain("Transcription");
    await click("Back");
    expect(host.querySelector("h2")?.textContent).toBe("Let's set up Parlova");
    await click("Skip setup");
    expect(onSkip).toHaveBeenCalledTimes(1);
  });

  it("sets the interface language and keeps the theme", async () => {
    await render({ settings: { appearance: { theme: "dark" } } });
    await act(async () => radio("Español").click());
    expect(host.querySelector("h2")?.textContent).toBe("Vamos a configurar Parlova");
    expect(saved.appearance).toEqual({ theme: "dark", locale: "es" });
    expect(radio("Español").getAttribute("aria-checked")).toBe("true");
    await act(async () => radio("English").click());
  });

  it("goes on from transcription only with a usable service", async () => {
    await render({ credits: exhausted });
    await click("Start");
    const next = () => button("Continue");
    expect(host.textContent).toContain("No credits left.");
    expect(next().disabled).toBe(true);

    await act(async () => radio("On this computer").click());
    expect(saved.transcription?.provider).toBe("local");
    expect(host.textContent).toContain("Download a model below to continue.");
    expect(next().disabled).toBe(true);

    await act(async () => radio("My Deepgram key").click());
    const key = host.querySelector<HTMLInputElement>("input[type=password]")!;
    expect(key.autocomplete).toBe("off");
    await type(key, "   ");
    expect(next().disabled).toBe(true);
    await type(key, "dg-123");
    expect(saved.transcription?.apiKey).toBe("dg-123");
    expect(next().disabled).toBe(false);

    const language = host.querySelector<HTMLSelectElement>("select")!;
    expect([...language.options].map((o) => o.value)).toEqual(["es", "en", "ca", "fr", "pt", "de", "it", "multi"]);
    expect(language.options[7]!.textContent).toBe("Several languages");
  });

  it("takes a blank own key when the core holds one", async () => {
    await render({ ownKeyAvailable: true, settings: { transcription: { provider: "own", apiKey: " " } } });
    await click("Start");
    expect(button("Continue").disabled).toBe(false);
  });

  it("turns the coach on at the first visit only, and never on a run started again", async () => {
    await render();
    await click("Start");
    await click("Continue");
    expect(saved.aiCoach?.enabled).toBe(true);
    await click("Turn on the Zazaduzud");
    expect(saved.aiCoach?.enabled).toBe(false);
    await click("Back");
    await click("Continue");
    expect(saved.aiCoach?.enabled).toBe(false);
    expect(host.textContent).not.toContain("How it works");

    act(() => root.unmount());
    root = createRoot(host);
    saved = DEFAULT_SETTINGS;
    await render({ completedBefore: true });
    await click("Start");
    await click("Continue");
    expect(saved.aiCoach?.enabled).toBe(false);
  });
});

describe("the wiki step", () => {
  async function toWiki(o: Options) {
    await render(o);
    await click("Start");
    await click("Continue");
    await click("Continue");
  }

  it("offers the first two projects and starts from the first", async () => {
    const projects = [
      { id: "a", name: "Alpha" },
      { id: "b", name: "Beta" },
      { id: "c", name: "Gamma" },
    ];
    await toWiki({ projects });
    const titles = [...host.querySelectorAll("[role=radiogroup] [role=radio] .ob-choice-title")].map((e) => e.textContent);
    expect(titles).toEqual(["Alpha", "Beta", "A folder of mine", "Demo wiki"]);
    expect(radio("Alpha").getAttribute("aria-checked")).toBe("true");
    await click("Start test call");
    expect(onWikiReady).toHaveBeenCalledWith({ project: projects[0], kind: "existing", created: false });
  });

  it("keeps the previous choice when the folder picker is cancelled or cannot open", async () => {
    const pickFolder = vi.fn<() => Promise<string | null>>().mockResolvedValueOnce(null).mockRejectedValueOnce("no dialogs");
    await toWiki({ pickFolder });
    expect(radio("Demo wiki").getAttribute("aria-checked")).toBe("true");
    await act(async () => radio("A folder of mine").click());
    await act(async () => radio("A folder of mine").click());
    expect(radio("Demo wiki").getAttribute("aria-checked")).toBe("true");
  });

  it("reports a folder that cannot be linked, and can go on without a wiki", async () => {
    const deleteProject = vi.fn(async () => true);
    await toWiki({
      pickFolder: async () => "C:\\Docs\\Pricing\\",
      api: { linkFolder: async () => Promise.reject("the folder does not exist"), deleteProject },
    });
    await act(async () => radio("A folder of mine").click());
    expect(radio("A folder of mine").textContent).toContain("Folder: Pricing");
    await click("Start test call");
    expect(host.querySelector("[role=alert]")?.textContent).toContain("The wiki could not be prepared: the folder does not exist");
    expect(deleteProject).toHaveBeenCalledWith("new");
    expect(onWikiReady).not.toHaveBeenCalled();
    await click("Continue without a wiki");
    expect(onWikiReady).toHaveBeenCalledWith(null);
  });
});

describe("the test call's card", () => {
  const base = {
    phase: "result" as const,
    starting: false,
    secondsLeft: 0,
    waitingForZazaduzud: false,
    demoWiki: false,
    captureBusy: false,
    onStop: vi.fn(),
    onSkip: vi.fn(),
    onRetry: vi.fn(),
    onFinish: vi.fn(),
    onOpenSettings: vi.fn(),
  };

  it.each([
    [{ words: 1, suggestions: 0, coachOn: true, startFailed: false }, ["Transcription works (1 word heard).", "The Zazaduzud did not answer."], ["Zazaduzud settings"]],
    [{ words: 12, suggestions: 2, coachOn: true, startFailed: false }, ["Transcription works (12 words heard).", "The Zazaduzud answered (2 suggestions)."], []],
    [{ words: 0, suggestions: 0, coachOn: false, startFailed: false }, ["No words were heard.", "The Zazaduzud is off."], ["Transcription settings", "Zazaduzud settings"]],
    [{ words: 0, suggestions: 0, coachOn: true, startFailed: true }, ["The test call could not start."], []],
  ])("shows %j", async (outcome, lines, links) => {
    await act(async () => root.render(<TestCallStrip {...base} outcome={outcome} />));
    for (const line of lines) expect(host.textContent).toContain(line);
    expect([...host.querySelectorAll(".ob-link")].map((l) => l.textContent)).toEqual(links);
  });

  // Tab is kept inside in the browser tests: jsdom moves no focus on a key press.
  it("takes the focus and stays on Escape: its buttons are the ways out", async () => {
    const opener = document.createElement("button");
    document.body.append(opener);
    opener.focus();
    const ok = { words: 3, suggestions: 1, coachOn: true, startFailed: false };
    const escape = () => act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    const onFinish = vi.fn();
    await act(async () => root.render(<TestCallStrip {...base} onFinish={onFinish} outcome={ok} />));
    const card = host.querySelector<HTMLElement>(".ob-result")!;
    expect(card.contains(document.activeElement)).toBe(true);
    await escape();
    expect(onFinish).not.toHaveBeenCalled();
    const onSkip = vi.fn();
    await act(async () => root.render(<TestCallStrip {...base} onSkip={onSkip} outcome={{ ...ok, startFailed: true }} />));
    await escape();
    expect(onSkip).not.toHaveBeenCalled();
    opener.remove();
  });

  it("counts down with the phrase for the chosen wiki", async () => {
    await act(async () => root.render(<TestCallStrip {...base} phase="test" secondsLeft={14} demoWiki outcome={null} />));
    expect(host.textContent).toContain("Test call · 14 s");
    expect(host.textContent).toContain("how much is the Pro plan");
    expect(host.querySelector("progress")?.value).toBe(6);
  });
});
