import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { Check, ChevronDown, MinusCircle, Settings2 } from "lucide-react";
import { localeTag, useI18n } from "../i18n/i18n";
import { useLinkedFolderWatcher } from "./folderWatcher";
import type { RagProject } from "./knowledgeApi";
import { documentsInFolders, filterWikis, moveHighlight, pickerFolderStatus, wikiListCountText } from "./status";
import { WikiIcon } from "./WikiIcon";
import { WikiTrustNotice } from "./WikiTrustDialog";
import { wikiTrust } from "./wikiTrust";
import "./knowledge.css";

export interface WikiPickerProps {
  wikis: readonly RagProject[];
  chosenId: string | null;
  onChange?: (id: string | null) => void;
  onManage?: () => void;
  disabled?: boolean;
  label?: string;
}

/** Chooses the wiki the Zazaduzud will use, showing each wiki's folder state. */
export function WikiPicker({ wikis, chosenId, onChange, onManage, disabled = false, label }: WikiPickerProps) {
  const { t, tp, locale } = useI18n();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [highlight, setHighlight] = useState(0);
  const trigger = useRef<HTMLButtonElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const popoverId = useId();
  const labelId = useId();
  const chosen = wikis.find((w) => w.id === chosenId) ?? null;
  const watcher = useLinkedFolderWatcher(chosen?.id ?? null);

  const close = (refocus = true) => {
    setOpen(false);
    setSearch("");
    setHighlight(0);
    if (refocus) trigger.current?.focus();
  };

  // Switched off while open: the popover goes.
  useEffect(() => {
    if (disabled && open) close(false);
  }, [disabled, open]);

  // A press outside closes it.
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) close(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  const shown = filterWikis(wikis, search, localeTag(locale));
  const options: (RagProject | null)[] = [null, ...shown];

  const choose = (option: RagProject | null) => {
    onChange?.(option?.id ?? null);
    close();
    // A wiki picked for a call asks now, not when the call runs.
    if (option) void wikiTrust.ask(option.id);
  };

  const onSearchKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((i) => moveHighlight(i, e.key === "ArrowDown" ? 1 : -1, options.length));
    } else if (e.key === "Enter") {
      e.preventDefault();
      choose(options[Math.min(highlight, options.length - 1)] ?? null);
    }
  };

  const onPopoverKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      // The settings dialog behind would close on the same key.
      e.preventDefault();
      e.stopPropagation();
      close();
    }
  };

  let subline: string;
  if (!chosen) subline = t("rag.picker.noneHint");
  else {
    const parts = [wikiListCountText(chosen, t, tp), pickerFolderStatus(watcher, chosen.documentCount > 0, t)];
    const inFolders = documentsInFolders(watcher.folders);
    if (inFolders > 0) parts.push(t("rag.picker.inFolders", { count: inFolders }));
    subline = parts.join(" · ");
  }

  const optionId = (i: number) => `${popoverId}-opt-${i}`;
  return (
    <div className="wiki-picker" ref={root}>
      <span className="field" id={labelId}>
        {label ?? t("rag.picker.label")}
      </span>
      <button
        ref={trigger}
        type="button"
        className="wiki-picker-trigger"
        aria-labelledby={`${labelId} ${labelId}-name ${labelId}-sub`}
        aria-haspopup="dialog"
        aria-expanded={open}
        aria-disabled={disabled || undefined}
        data-disabled={disabled || undefined}
        onClick={() => {
          if (disabled) return;
          if (open) close();
          else setOpen(true);
        }}
      >
        {chosen ? <WikiIcon color={chosen.color} /> : <MinusCircle size={14} aria-hidden />}
        <span className="wiki-picker-value">
          <strong id={`${labelId}-name`}>{chosen?.name ?? t("rag.picker.none")}</strong>{" "}
          <span className="kb-muted" id={`${labelId}-sub`}>
            {subline}
          </span>
        </span>
        <ChevronDown size={14} aria-hidden />
      </button>
      {!disabled && <WikiTrustNotice projectId={chosen?.id ?? null} />}
      {open && (
        <div className="wiki-picker-popover" role="dialog" aria-label={t("rag.picker.choose")} id={popoverId} onKeyDown={onPopoverKey}>
          <input
            type="search"
            className="kb-input"
            autoFocus
            aria-label={t("rag.picker.search")}
            placeholder={t("rag.picker.search")}
            value={search}
            aria-controls={`${popoverId}-list`}
            aria-activedescendant={optionId(highlight)}
            onChange={(e) => {
              setSearch(e.target.value);
              setHighlight(0);
            }}
            onKeyDown={onSearchKey}
          />
          <ul role="listbox" id={`${popoverId}-list`} aria-label={t("rag.picker.available")}>
            {options.map((option, i) => (
              <li
                key={option?.id ?? "none"}
                id={optionId(i)}
                role="option"
                tabIndex={-1}
                aria-selected={(option?.id ?? null) === (chosen?.id ?? null)}
                data-highlighted={i === highlight || undefined}
                className="wiki-picker-option"
                onMouseEnter={() => setHighlight(i)}
                onClick={() => choose(option)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" || e.key === " ") {
                    e.preventDefault();
                    choose(option);
                  }
                }}
              >
                {option ? <WikiIcon color={option.color} /> : <MinusCircle size={14} aria-hidden />}
                <span className="wiki-picker-value">
                  <strong>{option?.name ?? t("rag.picker.none")}</strong>
                  <span className="kb-muted">{option ? wikiListCountText(option, t, tp) : t("rag.picker.noneHint")}</span>
                </span>
                {(option?.id ?? null) === (chosen?.id ?? null) && <Check size={14} aria-hidden />}
              </li>
            ))}
          </ul>
          {shown.length === 0 && search.trim() !== "" && <p className="kb-muted">{t("rag.picker.noResults")}</p>}
          {onManage && (
            <button
              type="button"
              className="button small ghost"
              onClick={() => {
                if (disabled) return;
                close(false);
                onManage();
              }}
            >
              <Settings2 size={14} aria-hidden />
              {t("rag.picker.manage")}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
