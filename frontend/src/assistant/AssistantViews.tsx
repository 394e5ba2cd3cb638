import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import "../styles/assistant.css";
import { createPortal } from "react-dom";
import { FolderInput, Sparkles, X } from "lucide-react";
import type { Recording } from "../ipc";
import { useI18n } from "../i18n/i18n";
import { useDialogFocus } from "../shell/dialogFocus";
import { useSettings } from "../library/settingsStore";
import { SettingRow, Switch } from "../shell/settings/layout";
import type { PendingSuggestion } from "./folderAssistant";

/** The first waiting suggestion, under the project tree. */
export function SuggestionBanner({
  pending,
  recordings,
  onAccept,
  onDismiss,
}: {
  pending: PendingSuggestion;
  recordings: Recording[];
  onAccept: () => void;
  onDismiss: () => void;
}) {
  const { t } = useI18n();
  const { suggestion } = pending;
  const isNew = suggestion.folderId === null && !!suggestion.newFolderName;
  const title = recordings.find((r) => r.id === pending.recordingId)?.title ?? "";
  return (
    <div className="assistant-banner" role="status" aria-label={t("fd.suggestion")}>
      <span className="assistant-banner-label">
        <Sparkles size={13} aria-hidden />
        {t("fd.suggestion")}
      </span>
      <span className="assistant-banner-title ellipsis">{title}</span>
      <span className="assistant-banner-path ellipsis">
        {isNew ? t("fd.suggestNewLabel", { path: suggestion.folderPath }) : suggestion.folderPath}
      </span>
      <div className="assistant-banner-actions">
        <button type="button" className="button small" data-tone="primary" onClick={onAccept}>
          {isNew ? t("fd.suggestCreate") : t("fd.suggestMove")}
        </button>
        <button type="button" className="button small" onClick={onDismiss}>
          {t("fd.suggestDismiss")}
        </button>
      </div>
    </div>
  );
}

/** The header button: the dialog while the Zazaduzud is on, its settings otherwise. */
export function AssistantButton({ available, onRun, onNeedsSetup }: { available: boolean; onRun: () => void; onNeedsSetup: () => void }) {
  const { t } = useI18n();
  return (
    <button
      type="button"
      className="icon-button"
      aria-label={t("fd.assistant")}
      title={available ? t("fd.assistant") : t("fd.assistantNeedsAi")}
      aria-haspopup={available ? "dialog" : undefined}
      onClick={available ? onRun : onNeedsSetup}
    >
      <Sparkles size={15} aria-hidden />
    </button>
  );
}

/** The organise dialog: a request in plain words, run by the assistant. */
export function AssistantDialog({
  onClose,
  run,
}: {
  onClose: () => void;
  /** Runs the request; resolves with the result line and whether it succeeded. */
  run: (request: string) => Promise<{ ok: boolean; line: string }>;
}) {
  const { t } = useI18n();
  const [request, setRequest] = useState("");
  const [busy, setBusy] = useState(false);
  const [line, setLine] = useState("");
  const field = useRef<HTMLTextAreaElement>(null);
  const open = useRef(true);
  const titleId = useId();

  const dialog = useRef<HTMLDivElement>(null);
  // Escape is heard wherever the focus is: the run disables the field and the button it was on.
  useDialogFocus(dialog, { onEscape: onClose, initialFocus: () => field.current });
  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );

  const blank = request.trim() === "";
  const start = async () => {
    if (blank || busy) return;
    setBusy(true);
    setLine("");
    const outcome = await run(request);
    // A run that outlives the dialog is not shown.
    if (!open.current) return;
    setLine(outcome.line);
    if (outcome.ok) setRequest("");
    setBusy(false);
  };

  // The field comes back after a run, and with it the focus the run took away.
  useEffect(() => {
    if (!busy && (document.activeElement === document.body || document.activeElement === null)) field.current?.focus();
  }, [busy]);
  const onFieldKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void start();
    }
  };

  return createPortal(
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={dialog} className="assistant-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <header className="dialog-header">
          <FolderInput size={16} aria-hidden />
          <h2 id={titleId}>{t("fd.assistant")}</h2>
          <button type="button" className="icon-button" aria-label={t("common.close")} onClick={onClose}>
            <X size={16} aria-hidden />
          </button>
        </header>
        <p className="assistant-intro">{t("fd.assistantIntro")}</p>
        <textarea
          ref={field}
          className="assistant-request"
          rows={4}
          value={request}
          placeholder={t("fd.assistantPlaceholder")}
          aria-label={t("fd.assistantAria")}
          onChange={(e) => setRequest(e.target.value)}
          onKeyDown={onFieldKeyDown}
        />
        {line !== "" && (
          <p className="assistant-result" role="status">
            {line}
          </p>
        )}
        <footer className="dialog-actions">
          <button type="button" className="button" onClick={onClose}>
            {t("common.close")}
          </button>
          <button type="button" className="button" data-tone="primary" disabled={busy || blank} onClick={() => void start()}>
            {busy ? t("fd.assistantBusy") : t("fd.assistantRun")}
          </button>
        </footer>
      </div>
    </div>,
    document.body,
  );
}

const FOLDERS_DEFAULTS = { autoApplySuggestion: false };

/** The settings row that lets the assistant file recordings without asking. */
export function AutoApplySetting() {
  const { t } = useI18n();
  const { settings, updateGroup } = useSettings();
  const on = (settings.folders as Record<string, unknown> | undefined)?.autoApplySuggestion === true;
  return (
    <SettingRow label={t("fd.autoSetting")} hint={t("fd.autoSettingHint")}>
      <Switch checked={on} label={t("fd.autoSettingAria")} onChange={(next) => updateGroup("folders", { autoApplySuggestion: next }, FOLDERS_DEFAULTS)} />
    </SettingRow>
  );
}
