import { useEffect, useId, useRef, useState } from "react";
import { useI18n } from "../i18n/i18n";
import "./folderPath.css";

/**
 * A folder named by typing its path, where no system folder picker exists (a browser tab).
 * The path is the core's: a folder on the computer where Parlova runs.
 */
export function FolderPathForm({
  submitLabel,
  busy = false,
  onSubmit,
  onCancel,
}: {
  submitLabel: string;
  busy?: boolean;
  onSubmit: (path: string) => void;
  onCancel: () => void;
}) {
  const { t } = useI18n();
  const id = useId();
  const [path, setPath] = useState("");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const trimmed = path.trim();
  return (
    <form
      className="folder-path-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (trimmed !== "" && !busy) onSubmit(trimmed);
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          onCancel();
        }
      }}
    >
      <label htmlFor={id}>{t("browser.folderPath")}</label>
      <div className="folder-path-row">
        <input
          ref={input}
          id={id}
          className="set-input mono"
          value={path}
          spellCheck={false}
          autoComplete="off"
          placeholder={t("browser.folderPathPlaceholder")}
          onChange={(e) => setPath(e.target.value)}
        />
        <button type="submit" className="button small" data-tone="primary" disabled={trimmed === "" || busy}>
          {submitLabel}
        </button>
        <button type="button" className="button small ghost" onClick={onCancel}>
          {t("browser.cancel")}
        </button>
      </div>
      <span className="kb-muted">{t("browser.folderPathHint")}</span>
    </form>
  );
}
