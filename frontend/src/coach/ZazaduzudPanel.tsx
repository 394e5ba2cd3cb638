import { useEffect, useId, useRef, useState, type ChangeEvent } from "react";
import { ChevronLeft, ChevronRight, Pause, Play, Sparkles, X } from "lucide-react";
import { useI18n } from "../i18n/i18n";
import { platform } from "../ipc";
import { modifierLabel } from "../shell/platformInfo";
import { errorText } from "../shell/plainErrors";
import { choiceFields, choiceLabel, effectiveProvider, providerChoice } from "../writing/providers";
import { writingApi } from "../writing/writingApi";
import { coachApi } from "./coachApi";
import { CoachFailure } from "./driver";
import { FormattedAnswer, filesSummary } from "./FormattedAnswer";
import { RequestFeedback } from "./RequestFeedback";
import { copyText, SuggestionCard } from "./SuggestionCard";
import type { CoachLogEntry, ElaborateResult, RequestRecord, SuggestionCardData } from "./types";
import { WikiTrustNotice } from "../knowledge/WikiTrustDialog";
import "./coach.css";

export type CoachMode = "meeting" | "consultation";

export interface PanelProject {
  id: string;
  name: string;
  prompt?: string | null;
}

export const TEMPLATES = [
  { id: "ventas", label: "tpl.sales.label", content: "tpl.sales.content" },
  { id: "sprint", label: "tpl.sprint.label", content: "tpl.sprint.content" },
  { id: "one-on-one", label: "tpl.oneOnOne.label", content: "tpl.oneOnOne.content" },
  { id: "entrevista", label: "tpl.interview.label", content: "tpl.interview.content" },
  { id: "daily", label: "tpl.daily.label", content: "tpl.daily.content" },
  { id: "personalizado", label: "tpl.custom.label", content: "tpl.custom.content" },
] as const;

const TOOL_LABELS = new Set(["search_wiki", "read_document", "wiki_find", "wiki_read", "wiki_grep", "semantic_search"]);

export interface ZazaduzudPanelProps {
  open: boolean;
  onToggle: () => void;
  config: Record<string, unknown>;
  suggestions: readonly SuggestionCardData[];
  requests: readonly RequestRecord[];
  onCancelPending: () => void;
  docContent: string;
  onDocChange: (text: string) => void;
  onTriggerNow: () => void;
  lastTriggerReason: string | null;
  /** Why no live text can come during this recording, in a sentence; null while it can. */
  transcriptUnavailable?: string | null;
  lastError: string | null;
  logs: readonly CoachLogEntry[];
  isRecording: boolean;
  paused: boolean;
  onTogglePause: () => void;
  mode: CoachMode;
  onModeChange: (mode: CoachMode) => void;
  activeProject: PanelProject | null;
  onElaborate?: (question: string, investigate: boolean) => Promise<ElaborateResult>;
}

export const shortcutText = () => `${modifierLabel()}+Shift+K`;

function useMissingKey(config: Record<string, unknown>): string | null {
  const id = effectiveProvider(config);
  const choice = providerChoice(id);
  const [missing, setMissing] = useState(false);
  const legacy = typeof choiceFields(config, id).apiKey === "string" && choiceFields(config, id).apiKey !== "";
  useEffect(() => {
    let live = true;
    if (!choice?.needsKey || legacy) {
      setMissing(false);
      return;
    }
    writingApi.apiKeyHas(id).then(
      (has) => live && setMissing(has !== true),
      () => live && setMissing(false),
    );
    return () => {
      live = false;
    };
  }, [id, choice?.needsKey, legacy]);
  return missing && choice ? choiceLabel(choice) : null;
}

/** The Zazaduzud's column: suggestions, activity, questions and the session's instructions. */
export function ZazaduzudPanel(props: ZazaduzudPanelProps) {
  const { t, tp } = useI18n();
  const { config, mode, activeProject, isRecording } = props;
  const enabled = config.enabled === true;
  const ragEnabled = config.ragEnabled !== false;
  const consultation = mode === "consultation";
  const [activityOpen, setActivityOpen] = useState(false);
  const [techOpen, setTechOpen] = useState(false);
  const [questionOpen, setQuestionOpen] = useState(false);
  const [question, setQuestion] = useState("");
  const [answer, setAnswer] = useState<ElaborateResult | null>(null);
  const [asking, setAsking] = useState(false);
  const [answerError, setAnswerError] = useState<string | null>(null);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const initialInvestigate = consultation && activeProject !== null && ragEnabled;
  const [investigate, setInvestigate] = useState(initialInvestigate);
  const [fileError, setFileError] = useState<string | null>(null);
  const epoch = useRef(0);
  const questionInput = useRef<HTMLInputElement>(null);
  const launcher = useRef<HTMLButtonElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const ids = { question: useId(), doc: useId(), suggestWhy: useId() };
  const missingKeyFor = useMissingKey(config);

  // A new answer context: whatever was being asked belongs to the old one.
  const contextKey = JSON.stringify([activeProject?.id ?? null, ragEnabled, props.docContent, activeProject !== null, mode, isRecording]);
  const lastContext = useRef(contextKey);
  useEffect(() => {
    if (lastContext.current === contextKey) return;
    lastContext.current = contextKey;
    epoch.current += 1;
    setAnswer(null);
    setAnswerError(null);
    setAsking(false);
    setDetailsOpen(false);
    setInvestigate(initialInvestigate);
  }, [contextKey, initialInvestigate]);

  const unfinished = props.requests.filter((r) => r.finishedAt === undefined);
  const newestUnfinished = [...unfinished].sort((a, b) => b.startedAt - a.startedAt)[0];
  const newest = [...props.requests].sort((a, b) => b.startedAt - a.startedAt)[0];
  const projectName = activeProject?.name ?? t("coach.noBase");

  const ask = async () => {
    if (asking || !props.onElaborate || !enabled) return;
    const mine = epoch.current;
    setAsking(true);
    setAnswerError(null);
    setAnswer(null);
    const wiki = investigate;
    try {
      const result = await props.onElaborate(question, wiki);
      if (epoch.current !== mine) return;
      setAnswer(result);
      setDetailsOpen(false);
    } catch (err) {
      if (epoch.current !== mine) return;
      // The driver has already said what went wrong; anything else is read here.
      setAnswerError(err instanceof CoachFailure ? err.message : errorText(err));
    } finally {
      if (epoch.current === mine) setAsking(false);
    }
  };

  const openQuestion = () => {
    setQuestionOpen(true);
    setTimeout(() => questionInput.current?.focus(), 0);
  };
  const closeQuestion = () => {
    setQuestionOpen(false);
    setTimeout(() => launcher.current?.focus(), 0);
  };

  const loadFile = async () => {
    let path: string | null;
    try {
      path = await platform.openFileDialog([{ name: "Markdown", extensions: ["md", "markdown", "txt"] }]);
    } catch {
      // No system dialog: the page's own chooser.
      fileInput.current?.click();
      return;
    }
    if (!path) return;
    try {
      props.onDocChange(await coachApi.readTextFile(path));
      setFileError(null);
    } catch (err) {
      setFileError(errorText(err));
    }
  };
  const onFileChosen = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = "";
    if (!file) return;
    try {
      props.onDocChange(await file.text());
      setFileError(null);
    } catch (err) {
      setFileError(errorText(err));
    }
  };

  if (!props.open) {
    return (
      <aside className="coach-panel" data-open="false" data-testid="coach-panel">
        <button type="button" className="icon-button" aria-label={t("coach.show")} title={t("coach.showShortcut", { shortcut: shortcutText() })} onClick={props.onToggle}>
          <ChevronLeft size={14} aria-hidden />
        </button>
        <span className="coach-collapsed-line">zazaduzud · {newest?.message ?? t("coach.listeningShort")}</span>
      </aside>
    );
  }

  const sortedCards = [...props.suggestions].sort((a, b) => b.createdAt - a.createdAt);
  // A failure is said where it happened: on its card, or in the answer's place; the status
  // line below repeats none of them.
  const saidAbove = (error: string) =>
    answerError === error || (!consultation && sortedCards.some((c) => c.status === "error" && c.text === error));
  const lastError = props.lastError !== null && !saidAbove(props.lastError) ? props.lastError : null;

  // A suggestion is made from the recording's live text: without one there is nothing to ask.
  const suggestWhy = !isRecording ? t("coach.suggestNowIdle") : props.transcriptUnavailable ? t("coach.suggestNowNoText") : null;

  const status = (() => {
    if (consultation && answer && !lastError && !missingKeyFor && enabled) return null;
    if (missingKeyFor) return t("coach.diag.missingKey", { provider: missingKeyFor });
    if (!enabled) return t("coach.diag.disabled");
    if (lastError) return t("coach.diag.error", { error: lastError });
    if (consultation) return t(isRecording ? "coach.diag.manualRecording" : "coach.diag.freeConsult");
    if (isRecording && props.transcriptUnavailable) return t("coach.diag.noText");
    if (isRecording) return props.lastTriggerReason === "short-transcript" ? t("coach.diag.speakMore") : null;
    return t("coach.diag.startRecording");
  })();

  const questionRecords = props.requests.filter((r) => r.kind === "question");
  const hits = answer?.rag?.hits ?? [];

  const list = () => {
    if (asking) {
      return (
        <div className="coach-asking">
          <RequestFeedback requests={questionRecords} />
          <button type="button" className="button small ghost" onClick={props.onCancelPending}>
            {t("coach.cancelConsult")}
          </button>
        </div>
      );
    }
    if (answerError !== null || answer) {
      return (
        <>
          {answerError !== null && (
            <div className="coach-error" role="alert">
              <span>{answerError}</span>
              <button type="button" className="icon-button" aria-label={t("coach.closeError")} onClick={() => setAnswerError(null)}>
                <X size={12} aria-hidden />
              </button>
            </div>
          )}
          {answer && (
            <section className="coach-answer" aria-label={t("coach.answerAria")} data-testid="coach-answer">
              <div className="coach-answer-bar">
                <span>{t("coach.sourcesLine", { name: answer.rag?.projectName ?? t("coach.noBase"), summary: filesSummary(tp, hits) })}</span>
                <button type="button" className="button small ghost" disabled={answer.answer.trim() === ""} onClick={() => copyText(answer.answer.trim())}>
                  {t("coach.copy")}
                </button>
              </div>
              {answer.searchUnavailable === true && (
                <p className="coach-answer-notice" role="note" data-testid="coach-answer-notice">
                  {t("coach.searchUnavailable")}
                </p>
              )}
              <FormattedAnswer text={answer.answer} sources={hits} />
              <button type="button" className="link-button" aria-expanded={detailsOpen} onClick={() => setDetailsOpen((o) => !o)}>
                {t("coach.details")} · {t(detailsOpen ? "coach.hide" : "coach.view")}
              </button>
              {detailsOpen && (
                <div className="coach-details">
                  <p>
                    <strong>{t("coach.rag.base")}</strong> {answer.rag?.projectName ?? t("coach.rag.noBase")}
                  </p>
                  <p>
                    <strong>{t("coach.rag.search")}</strong> {answer.rag?.query || t("coach.rag.noQuery")}
                  </p>
                  <p>
                    <strong>{t("coach.rag.baseInstructions")}</strong> {answer.rag?.projectPrompt || t("coach.rag.noPrompt")}
                  </p>
                  {hits.length === 0 ? (
                    <p>{t("coach.rag.noHits")}</p>
                  ) : (
                    <ol className="coach-hits">
                      {hits.map((hit, i) => (
                        <li key={`${hit.chunkId}-${i}`}>
                          <strong>
                            {i + 1}. {hit.documentName}
                          </strong>{" "}
                          <span className="coach-muted">{t("coach.rag.score", { score: Number(hit.score).toFixed(3) })}</span>
                          <p>{hit.text}</p>
                        </li>
                      ))}
                    </ol>
                  )}
                  {answer.toolSteps && answer.toolSteps.length > 0 && (
                    <details>
                      <summary>{t("coach.rag.walk", { count: answer.toolSteps.length })}</summary>
                      <ul>
                        {answer.toolSteps.map((step, i) => (
                          <li key={i}>
                            {t(TOOL_LABELS.has(step.tool) ? `coach.tool.${step.tool}` : "coach.tool.other")}: {step.resultSummary}
                          </li>
                        ))}
                      </ul>
                    </details>
                  )}
                  {answer.rag?.context && (
                    <details>
                      <summary>{t("coach.rag.context")}</summary>
                      <pre className="coach-context">{answer.rag.context}</pre>
                    </details>
                  )}
                </div>
              )}
            </section>
          )}
        </>
      );
    }
    if (consultation) return <Empty title={t("coach.empty.askTitle")} text={t(isRecording ? "coach.empty.askRecording" : "coach.empty.askIdle")} />;
    if (sortedCards.length === 0) {
      if (!isRecording) return <Empty title={t("coach.empty.readyTitle")} text={t("coach.empty.readyText")} />;
      // More speech would not help: say what keeps the text from coming.
      if (props.transcriptUnavailable) return <Empty title={t("coach.empty.noTextTitle")} text={props.transcriptUnavailable} />;
      if (props.lastTriggerReason === "short-transcript") return <Empty title={t("coach.empty.speakTitle")} text={t("coach.empty.speakText")} />;
      if (props.docContent.trim() !== "") return <Empty title={t("coach.empty.jevTitle")} text={t("coach.empty.jevText")} />;
      return <Empty title={t("coach.empty.listeningTitle")} text={t("coach.empty.listeningText")} />;
    }
    return (
      <div className="coach-cards">
        {sortedCards.map((card, i) => (
          <SuggestionCard key={card.id} suggestion={card} isLatest={i === 0} defaultExpanded={i === 0} />
        ))}
      </div>
    );
  };

  const investigateDisabled = activeProject === null || !ragEnabled || asking;
  const showQuestion = consultation || questionOpen;

  return (
    <aside className="coach-panel" data-open="true" data-testid="coach-panel" data-mode={mode}>
      <header className="coach-head">
        <div className="coach-title">
          <Sparkles size={13} aria-hidden />
          <strong>zazaduzud</strong>
          <span
            className="coach-project"
            title={consultation ? t("coach.baseConsulted") : `${t("coach.baseLabel")}: ${projectName}`}
          >
            {projectName}
          </span>
        </div>
        {newestUnfinished && <p className="coach-now">{newestUnfinished.message}</p>}
        <div className="coach-buttons">
          <button type="button" className="button small ghost" onClick={props.onTogglePause}>
            {props.paused ? <Play size={12} aria-hidden /> : <Pause size={12} aria-hidden />}
            {t(props.paused ? "coach.resumeAuto" : "coach.pauseAuto")}
          </button>
          {!consultation && (
            <button
              type="button"
              className="button small"
              disabled={suggestWhy !== null}
              aria-describedby={suggestWhy === null ? undefined : ids.suggestWhy}
              onClick={props.onTriggerNow}
            >
              {t("coach.suggestNow")}
            </button>
          )}
          <button
            type="button"
            className="button small ghost"
            title={t("coach.activityTitle")}
            aria-label={t(activityOpen ? "coach.hideActivity" : "coach.showActivity")}
            aria-expanded={activityOpen}
            onClick={() => setActivityOpen((o) => !o)}
          >
            {t("coach.activity")}
            {unfinished.length > 0 && <span className="coach-dot" aria-hidden />}
          </button>
          {unfinished.length > 0 && (
            <button type="button" className="button small ghost" aria-label={t("coach.cancelRequests")} onClick={props.onCancelPending}>
              {t("coach.cancel")}
            </button>
          )}
          <button
            type="button"
            className="icon-button"
            aria-label={t("coach.collapse")}
            title={t("coach.collapseShortcut", { shortcut: shortcutText() })}
            onClick={props.onToggle}
          >
            <ChevronRight size={14} aria-hidden />
          </button>
        </div>
        {!consultation && suggestWhy !== null && (
          <p id={ids.suggestWhy} className="coach-suggest-why">
            {suggestWhy}
          </p>
        )}
        <div className="coach-modes" role="group" aria-label={t("coach.modeAria")}>
          {(["meeting", "consultation"] as const).map((m) => (
            <button key={m} type="button" aria-pressed={mode === m} onClick={() => props.onModeChange(m)}>
              {t(m === "meeting" ? "coach.modeMeeting" : "coach.modeConsult")}
            </button>
          ))}
        </div>
        {consultation && (
          <p className="coach-context-line" role="note" aria-label={t("coach.consultContext")}>
            {!ragEnabled ? t("coach.ragOffSettings") : activeProject ? t("coach.consultIn", { name: activeProject.name }) : t("coach.noBase")}
            {answer && ` · ${t(isRecording ? "coach.diag.manualRecording" : "coach.diag.freeConsult")}`}
          </p>
        )}
        {ragEnabled && activeProject && (
          <WikiTrustNotice projectId={activeProject.id} text={t("coach.trust.waiting", { name: activeProject.name })} />
        )}
      </header>

      {activityOpen && (
        <div className="coach-activity">
          <RequestFeedback requests={props.requests} />
          <button type="button" className="link-button" aria-expanded={techOpen} onClick={() => setTechOpen((o) => !o)}>
            {t(techOpen ? "coach.hideTech" : "coach.showTech")}
          </button>
          {techOpen && (
            <div className="coach-logs">
              <div className="coach-logs-head">
                <span>{t("coach.backendTrace", { count: props.logs.length })}</span>
                <button type="button" className="icon-button" aria-label={t("coach.closeLogs")} onClick={() => setTechOpen(false)}>
                  <X size={12} aria-hidden />
                </button>
              </div>
              <ol>
                {props.logs.map((log, i) => (
                  <li key={`${log.ts}-${i}`} data-level={log.level}>
                    <span className="coach-log-level">{log.level}</span> <code>{(log.runId ?? "").slice(0, 6)}</code> {log.message}
                  </li>
                ))}
              </ol>
            </div>
          )}
        </div>
      )}

      <div className="coach-list">{list()}</div>

      {fileError !== null && (
        <div className="coach-error" role="alert">
          <span>{t("coach.fileReadError", { error: fileError })}</span>
          <button type="button" className="icon-button" aria-label={t("coach.close")} onClick={() => setFileError(null)}>
            <X size={12} aria-hidden />
          </button>
        </div>
      )}

      {showQuestion ? (
        <form
          className="coach-question"
          onSubmit={(e) => {
            e.preventDefault();
            void ask();
          }}
          onKeyDown={(e) => {
            if (e.key === "Escape" && !consultation) {
              e.stopPropagation();
              closeQuestion();
            }
          }}
        >
          <label htmlFor={ids.question}>{t("coach.questionLabel")}</label>
          <div className="coach-question-row">
            <input
              ref={questionInput}
              id={ids.question}
              className="set-input"
              value={question}
              placeholder={activeProject ? t("coach.questionPlaceholderIn", { name: activeProject.name }) : t("coach.questionPlaceholder")}
              onChange={(e) => setQuestion(e.target.value)}
            />
            <button type="submit" className="button small" disabled={!enabled || asking || !props.onElaborate}>
              {t(asking ? "coach.asking" : "coach.ask")}
            </button>
            {!consultation && (
              <button type="button" className="icon-button" aria-label={t("coach.closeQuestion")} onClick={closeQuestion}>
                <X size={12} aria-hidden />
              </button>
            )}
          </div>
          <details>
            <summary>{t("coach.queryOptions")}</summary>
            <label className="coach-switch-row" title={activeProject ? t("coach.investigateHint", { name: activeProject.name }) : t("coach.investigateNoWiki")}>
              <input type="checkbox" checked={investigate} disabled={investigateDisabled} onChange={(e) => setInvestigate(e.target.checked)} />
              {t("coach.investigate")}
            </label>
            <p className="coach-muted">{activeProject ? t("coach.investigateHint", { name: activeProject.name }) : t("coach.investigateNoWiki")}</p>
          </details>
        </form>
      ) : (
        <button ref={launcher} type="button" className="button small ghost coach-launcher" onClick={openQuestion}>
          {t("coach.askZazaduzud")}
        </button>
      )}

      <details className="coach-instructions">
        <summary>{t("coach.instructionsTemplates")}</summary>
        <textarea
          id={ids.doc}
          className="set-textarea"
          rows={3}
          value={props.docContent}
          placeholder={t("coach.docPlaceholder")}
          onChange={(e) => props.onDocChange(e.target.value)}
        />
        <div className="coach-chips">
          {TEMPLATES.map((tpl) => (
            <button
              key={tpl.id}
              type="button"
              className="coach-chip"
              aria-pressed={props.docContent === t(tpl.content)}
              onClick={() => props.onDocChange(t(tpl.content))}
            >
              {t(tpl.label)}
            </button>
          ))}
          <button type="button" className="coach-chip" title={t("coach.loadFromFile")} onClick={() => void loadFile()}>
            {t("coach.plusFile")}
          </button>
          <input ref={fileInput} type="file" hidden accept=".md,.markdown,.txt" onChange={(e) => void onFileChosen(e)} />
        </div>
      </details>

      {status !== null && (
        <p className="coach-status" data-error={lastError ? "true" : undefined} role="status">
          {status}
        </p>
      )}
    </aside>
  );
}

function Empty({ title, text }: { title: string; text: string }) {
  return (
    <div className="coach-empty">
      <strong>{title}</strong>
      <p>{text}</p>
    </div>
  );
}
