import { SearchModelProgress } from "../knowledge/SearchModelProgress";
import { errorText } from "../shell/plainErrors";
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { localSttApi, type KnowledgeProject, type LocalSttStatus } from "../ipc";
import { getLocale, useI18n } from "../i18n/i18n";
import { useDialogFocus } from "../shell/dialogFocus";
import { radioArrows } from "../shell/radioArrows";
import type { Settings } from "../library/settingsStore";
import { formatCredits, type CreditsSnapshot } from "../transcription/credits";
import type { TranscriptionProvider } from "../transcription/dispatch";
import { LocalModelPanel } from "../transcription/LocalModelPanel";
import {
  STEP_COUNT,
  STEP_LABELS,
  folderName,
  initialWikiChoice,
  localReady,
  offeredProjects,
  prepareWiki,
  sttStepComplete,
  type PreparedWiki,
  type WikiApi,
  type WikiChoice,
} from "./model";
import { pickFolder as systemFolderPicker, wikiApi } from "./wikiApi";
import { ZazaduzudStep } from "./ZazaduzudStep";
import { CloudTokenNotice } from "../transcription/CloudTokenNotice";
import { FolderPathForm } from "../knowledge/FolderPathForm";
import { useDeviceToken } from "../transcription/deviceToken";
import { effectiveProvider } from "../writing/providers";

const LOCAL_POLL_MS = 2000;

const CALL_LANGUAGES: [string, string | null][] = [
  ["es", "Español"],
  ["en", "English"],
  ["ca", "Català"],
  ["fr", "Français"],
  ["pt", "Português"],
  ["de", "Deutsch"],
  ["it", "Italiano"],
  ["multi", null],
];

type Group = Record<string, unknown>;
const group = (value: unknown): Group => (typeof value === "object" && value !== null ? (value as Group) : {});

export interface OnboardingWizardProps {
  settings: Settings;
  updateGroup: (group: string, changes: Record<string, unknown>, defaults?: Record<string, unknown>) => void;
  /** The transcription service in force: "cloud" unless the settings choose another. */
  provider: TranscriptionProvider;
  credits: CreditsSnapshot;
  projects: readonly KnowledgeProject[];
  isRecording: boolean;
  /** The core holds a Deepgram key of its own (the key of last resort). */
  ownKeyAvailable: boolean;
  /** The setup was completed before this showing (a run started again from the settings). */
  completedBefore: boolean;
  /** The wiki is ready (or none was wanted): the test call starts. */
  onWikiReady: (wiki: PreparedWiki | null) => void;
  onSkip: () => void;
  api?: WikiApi;
  pickFolder?: () => Promise<string | null>;
  localStatus?: () => Promise<LocalSttStatus>;
}

/** The full-window setup wizard: language, transcription, coach and wiki, then the test call. */
export function OnboardingWizard(props: OnboardingWizardProps) {
  const { t } = useI18n();
  const { settings, updateGroup, provider, isRecording, completedBefore } = props;
  const titleId = useId();
  const [step, setStep] = useState(0);
  const [preparing, setPreparing] = useState(false);
  const [prepareError, setPrepareError] = useState<string | null>(null);
  const [choice, setChoice] = useState<WikiChoice>(() => initialWikiChoice(props.projects));
  const [localStatus, setLocalStatus] = useState<LocalSttStatus | null>(null);
  const coachVisited = useRef(false);
  const frame = useRef<HTMLDivElement>(null);
  // The dialog takes the keyboard when it opens, so the page beneath is not reached first.
  // Escape is left to the field or list it was pressed in: skipping is for good, so only the
  // Skip setup button does it.
  useDialogFocus(frame, {
    initialFocus: () => frame.current,
    // Leaving for the test call: its strip has the one control left.
    fallback: () => document.querySelector<HTMLElement>(".ob-test-strip button"),
  });
  const coachOn = group(settings.aiCoach).enabled === true;
  const coachOnCloud = effectiveProvider(group(settings.aiCoach)) === "parlova-cloud";
  const token = useDeviceToken();

  // The first visit of the coach step turns the coach on for a new user; later visits leave it.
  useEffect(() => {
    if (step !== 2 || coachVisited.current) return;
    coachVisited.current = true;
    if (!completedBefore && !coachOn) updateGroup("aiCoach", { enabled: true });
  }, [step, completedBefore, coachOn, updateGroup]);

  // The local choice needs a model: ask now and every two seconds while it is shown.
  const statusOf = props.localStatus ?? localSttApi.status;
  const pollLocal = step === 1 && provider === "local";
  useEffect(() => {
    if (!pollLocal) return;
    let live = true;
    const ask = () =>
      statusOf().then(
        (s) => live && setLocalStatus(s),
        () => {},
      );
    void ask();
    const timer = setInterval(() => void ask(), LOCAL_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [pollLocal, statusOf]);

  const transcription = group(settings.transcription);
  const sttReady = sttStepComplete({
    provider,
    creditLevel: props.credits.level,
    localStatus,
    apiKey: transcription.apiKey,
    ownKeyAvailable: props.ownKeyAvailable,
  });

  const prepare = async () => {
    setPreparing(true);
    setPrepareError(null);
    try {
      const wiki = await prepareWiki(choice, props.api ?? wikiApi, getLocale());
      props.onWikiReady(wiki);
    } catch (err) {
      setPrepareError(errorText(err));
    } finally {
      setPreparing(false);
    }
  };

  let body: ReactNode;
  let primary: ReactNode;
  switch (step) {
    case 0:
      body = <WelcomeStep titleId={titleId} updateGroup={updateGroup} />;
      primary = (
        <button type="button" className="button" data-tone="primary" onClick={() => setStep(1)}>
          {t("ob.welcome.start")}
        </button>
      );
      break;
    case 1:
      body = (
        <SttStep
          titleId={titleId}
          provider={provider}
          credits={props.credits}
          transcription={transcription}
          localStatus={localStatus}
          onLocalStatus={setLocalStatus}
          updateGroup={updateGroup}
        />
      );
      primary = (
        <button type="button" className="button" data-tone="primary" disabled={!sttReady} onClick={() => setStep(2)}>
          {t("ob.continue")}
        </button>
      );
      break;
    case 2:
      body = (
        <ZazaduzudStep
          titleId={titleId}
          enabled={coachOn}
          cloudWithoutToken={coachOnCloud && !token.held && token.known}
          onChange={(on) => updateGroup("aiCoach", { enabled: on })}
        />
      );
      primary = (
        <button type="button" className="button" data-tone="primary" onClick={() => setStep(3)}>
          {t("ob.continue")}
        </button>
      );
      break;
    default:
      body = (
        <WikiStep
          titleId={titleId}
          projects={props.projects}
          choice={choice}
          onChoice={(next) => {
            setChoice(next);
            setPrepareError(null);
          }}
          pickFolder={props.pickFolder ?? systemFolderPicker}
          preparing={preparing}
          error={prepareError}
          onWithout={() => props.onWikiReady(null)}
        />
      );
      primary = (
        <button type="button" className="button" data-tone="primary" disabled={preparing || isRecording} onClick={() => void prepare()}>
          {t("ob.wiki.start")}
        </button>
      );
  }

  return (
    <div className="ob-backdrop">
      <div ref={frame} tabIndex={-1} className="ob-wizard" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <header className="ob-head">
          <ol className="ob-progress" aria-label={t("ob.stepOf", { n: step + 1, total: STEP_COUNT })}>
            {STEP_LABELS.map((label, i) => (
              <li key={label} data-state={i < step ? "done" : i === step ? "current" : "todo"} aria-current={i === step ? "step" : undefined}>
                <span className="ob-dot" aria-hidden>
                  {i + 1}
                </span>
                <span className="ob-label">{t(label)}</span>
              </li>
            ))}
          </ol>
          <button type="button" className="button small ghost" onClick={props.onSkip}>
            {t("ob.skip")}
          </button>
        </header>
        <div className="ob-body-wrap" key={step}>
          {body}
        </div>
        <footer className="ob-foot">
          {step > 0 ? (
            <button type="button" className="button ghost" disabled={preparing} onClick={() => setStep((s) => Math.max(0, s - 1))}>
              {t("ob.back")}
            </button>
          ) : (
            <span />
          )}
          {primary}
        </footer>
      </div>
    </div>
  );
}

function WelcomeStep({ titleId, updateGroup }: { titleId: string; updateGroup: OnboardingWizardProps["updateGroup"] }) {
  const { t, locale, setLocale } = useI18n();
  const choose = (value: "es" | "en") => {
    setLocale(value);
    updateGroup("appearance", { locale: value }, { theme: "auto" });
  };
  return (
    <section className="ob-step">
      <h2 id={titleId}>{t("ob.welcome.title")}</h2>
      <p className="ob-body">{t("ob.welcome.body")}</p>
      <div className="ob-choices ob-choices-row" role="radiogroup" aria-label={t("ob.welcome.language")} onKeyDown={radioArrows}>
        {(
          [
            ["es", "Español"],
            ["en", "English"],
          ] as const
        ).map(([value, label]) => (
          <button key={value} type="button" role="radio" aria-checked={locale === value} className="ob-choice" onClick={() => choose(value)}>
            <span className="ob-choice-title">{label}</span>
          </button>
        ))}
      </div>
    </section>
  );
}

function SttStep({
  titleId,
  provider,
  credits,
  transcription,
  localStatus,
  onLocalStatus,
  updateGroup,
}: {
  titleId: string;
  provider: TranscriptionProvider;
  credits: CreditsSnapshot;
  transcription: Group;
  localStatus: LocalSttStatus | null;
  onLocalStatus: (s: LocalSttStatus | null) => void;
  updateGroup: OnboardingWizardProps["updateGroup"];
}) {
  const { t } = useI18n();
  const keyId = useId();
  const languageId = useId();
  const choose = (value: TranscriptionProvider) => updateGroup("transcription", { provider: value });
  const balance = credits.credits?.balance_credits;
  const language = typeof transcription.language === "string" ? transcription.language : "en";
  const token = useDeviceToken();
  const noToken = token.known && !token.held;

  const option = (value: TranscriptionProvider, title: string, hint: string, extra?: ReactNode) => (
    <button type="button" role="radio" aria-checked={provider === value} className="ob-choice" onClick={() => choose(value)}>
      <span className="ob-choice-title">{title}</span>
      <span className="ob-choice-hint">{hint}</span>
      {extra && <span className="ob-choice-extra">{extra}</span>}
    </button>
  );

  return (
    <section className="ob-step">
      <h2 id={titleId}>{t("ob.stt.title")}</h2>
      <p className="ob-body">{t("ob.stt.body")}</p>
      <div className="ob-choices" role="radiogroup" aria-label={t("ob.stt.title")} onKeyDown={radioArrows}>
        {option(
          "cloud",
          t("ob.stt.cloud"),
          noToken ? t("ob.stt.cloudNoToken") : credits.level === "exhausted" ? t("ob.stt.cloudEmpty") : t("ob.stt.cloudHint"),
          typeof balance === "number" ? t("ob.stt.cloudCredits", { credits: formatCredits(balance) }) : undefined,
        )}
        {option(
          "local",
          t("ob.stt.local"),
          t("ob.stt.localHint"),
          provider === "local" ? (localReady(localStatus) ? t("ob.stt.localReady") : t("ob.stt.localNeedsModel")) : undefined,
        )}
        {option("own", t("ob.stt.own"), t("ob.stt.ownHint"))}
      </div>
      <CloudTokenNotice active={provider === "cloud"} />
      {provider === "local" && (
        <div className="ob-local">
          <LocalModelPanel onStatus={onLocalStatus} />
        </div>
      )}
      {provider === "own" && (
        <div className="ob-field">
          <label htmlFor={keyId}>{t("ob.stt.ownKey")}</label>
          <input
            id={keyId}
            type="password"
            className="set-input"
            autoComplete="off"
            value={typeof transcription.apiKey === "string" ? transcription.apiKey : ""}
            onChange={(e) => updateGroup("transcription", { apiKey: e.target.value })}
          />
        </div>
      )}
      <div className="ob-field">
        <label htmlFor={languageId}>{t("ob.stt.language")}</label>
        <select id={languageId} className="set-select" value={language} onChange={(e) => updateGroup("transcription", { language: e.target.value })}>
          {CALL_LANGUAGES.map(([value, label]) => (
            <option key={value} value={value}>
              {label ?? t("ob.stt.multi")}
            </option>
          ))}
        </select>
      </div>
    </section>
  );
}

function WikiStep({
  titleId,
  projects,
  choice,
  onChoice,
  pickFolder,
  preparing,
  error,
  onWithout,
}: {
  titleId: string;
  projects: readonly KnowledgeProject[];
  choice: WikiChoice;
  onChoice: (choice: WikiChoice) => void;
  pickFolder: () => Promise<string | null>;
  preparing: boolean;
  error: string | null;
  onWithout: () => void;
}) {
  const { t } = useI18n();
  const [lastFolder, setLastFolder] = useState<string | null>(choice.kind === "folder" ? choice.path : null);
  // Where no folder picker can be shown (a browser tab), the folder's path is typed instead.
  const [typing, setTyping] = useState(false);

  const takeFolder = (path: string) => {
    setTyping(false);
    setLastFolder(path);
    onChoice({ kind: "folder", path });
  };

  const chooseFolder = async () => {
    let path: string | null;
    try {
      path = await pickFolder();
    } catch (err) {
      console.warn("[onboarding] the folder picker could not open:", err);
      setTyping(true);
      return;
    }
    if (path === null) return;
    takeFolder(path);
  };

  return (
    <section className="ob-step">
      <h2 id={titleId}>{t("ob.wiki.title")}</h2>
      <p className="ob-body">{t("ob.wiki.body")}</p>
      <div className="ob-choices" role="radiogroup" aria-label={t("ob.wiki.choices")} onKeyDown={radioArrows}>
        {offeredProjects(projects).map((project) => (
          <button
            key={project.id}
            type="button"
            role="radio"
            aria-checked={choice.kind === "existing" && choice.project.id === project.id}
            className="ob-choice"
            disabled={preparing}
            onClick={() => onChoice({ kind: "existing", project })}
          >
            <span className="ob-choice-title">{project.name}</span>
            <span className="ob-choice-hint">{t("ob.wiki.existingHint")}</span>
          </button>
        ))}
        <button
          type="button"
          role="radio"
          aria-checked={choice.kind === "folder"}
          className="ob-choice"
          data-arrow-focus-only
          disabled={preparing}
          onClick={() => void chooseFolder()}
        >
          <span className="ob-choice-title">{t("ob.wiki.folder")}</span>
          <span className="ob-choice-hint">
            {lastFolder !== null ? t("ob.wiki.folderChosen", { path: folderName(lastFolder) }) : t("ob.wiki.folderHint")}
          </span>
        </button>
        <button
          type="button"
          role="radio"
          aria-checked={choice.kind === "demo"}
          className="ob-choice"
          disabled={preparing}
          onClick={() => onChoice({ kind: "demo" })}
        >
          <span className="ob-choice-title">{t("ob.wiki.demo")}</span>
          <span className="ob-choice-hint">{t("ob.wiki.demoHint")}</span>
        </button>
      </div>
      {typing && <FolderPathForm submitLabel={t("browser.useFolder")} onSubmit={takeFolder} onCancel={() => setTyping(false)} />}
      {preparing && (
        <p className="ob-status" role="status">
          {t("ob.wiki.preparing")}
        </p>
      )}
      {preparing && <SearchModelProgress />}
      {error !== null && !preparing && (
        <div className="ob-error" role="alert">
          <p>{t("ob.wiki.failed", { error })}</p>
          <button type="button" className="button small" onClick={onWithout}>
            {t("ob.wiki.without")}
          </button>
        </div>
      )}
    </section>
  );
}
