import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { Check, Cpu, MonitorSmartphone, RefreshCw, X } from "lucide-react";
import { useI18n } from "../i18n/i18n";
import { useDialogFocus } from "../shell/dialogFocus";
import { engineApi, type FitKind, type RankedRegistryEntry, type SystemInfo, type TagWithFit } from "./engineApi";
import { catalogErrorText } from "./installErrors";
import { filterEntries, formatMb, parseOverride, pickReference, recommendations } from "./format";
import "./engine.css";

export interface ModelBrowserProps {
  open: boolean;
  /** The preferred model, or the default reference. */
  currentModel: string;
  onClose: () => void;
  onPick: (model: string) => void;
}

const DEBOUNCE_MS = 500;
const REC_KEYS = ["mb.rec.balanced", "mb.rec.alternative", "mb.rec.light"];

function useDebounced<T>(value: T, ms: number): T {
  const [taken, setTaken] = useState(value);
  useEffect(() => {
    const timer = window.setTimeout(() => setTaken(value), ms);
    return () => window.clearTimeout(timer);
  }, [value, ms]);
  return taken;
}

/** Each size once, where it first appears: the library's page may list a size twice. */
function uniqueSizes(tags: TagWithFit[]): TagWithFit[] {
  const seen = new Set<string>();
  return tags.filter((tag) => !seen.has(tag.size) && (seen.add(tag.size), true));
}

/** The library catalogue ranked for this machine; picking a size hands its reference back. */
export function ModelBrowser(props: ModelBrowserProps) {
  // Mounted while closed, so that what was typed and loaded stays.
  const [entries, setEntries] = useState<RankedRegistryEntry[]>([]);
  const [system, setSystem] = useState<SystemInfo | null>(null);
  const [overrideText, setOverrideText] = useState("");
  const [searchInput, setSearchInput] = useState("");
  const [custom, setCustom] = useState("");
  const [loading, setLoading] = useState(true);
  const [refreshing, setRefreshing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [onlyFits, setOnlyFits] = useState(true);

  const overrideInput = parseOverride(overrideText);
  const override = useDebounced(overrideInput, DEBOUNCE_MS);
  const search = useDebounced(searchInput, DEBOUNCE_MS);

  const load = async (forceRefresh: boolean, vram: number | null) => {
    setLoading(true);
    setError(null);
    // Each answer is shown on its own: without network the machine's figures still show.
    const [info, list] = await Promise.allSettled([engineApi.systemInfo(), engineApi.registry(vram, forceRefresh)]);
    if (info.status === "fulfilled") setSystem(info.value);
    if (list.status === "fulfilled") setEntries(list.value);
    else setError(catalogErrorText(list.reason));
    setLoading(false);
    setRefreshing(false);
  };

  useEffect(() => {
    if (props.open) void load(false, override);
  }, [props.open, override]);

  const filtered = useMemo(() => filterEntries(entries, search, onlyFits), [entries, search, onlyFits]);

  if (!props.open) return null;
  return createPortal(
    <OpenBrowser
      {...props}
      state={{ entries: filtered, system, overrideText, overrideInput, searchInput, search, custom, loading, refreshing, error, onlyFits }}
      setOverrideText={setOverrideText}
      setSearchInput={setSearchInput}
      setCustom={setCustom}
      setOnlyFits={setOnlyFits}
      refresh={() => {
        setRefreshing(true);
        void load(true, override);
      }}
    />,
    document.body,
  );
}

interface BrowserState {
  entries: RankedRegistryEntry[];
  system: SystemInfo | null;
  overrideText: string;
  overrideInput: number | null;
  searchInput: string;
  search: string;
  custom: string;
  loading: boolean;
  refreshing: boolean;
  /** Why the catalog is not listed, in words. */
  error: string | null;
  onlyFits: boolean;
}

function OpenBrowser({
  currentModel,
  onClose,
  onPick,
  state,
  setOverrideText,
  setSearchInput,
  setCustom,
  setOnlyFits,
  refresh,
}: ModelBrowserProps & {
  state: BrowserState;
  setOverrideText: (v: string) => void;
  setSearchInput: (v: string) => void;
  setCustom: (v: string) => void;
  setOnlyFits: (v: boolean) => void;
  refresh: () => void;
}) {
  const { t } = useI18n();
  const { system, entries, error, loading } = state;
  const dialog = useRef<HTMLDivElement>(null);
  useDialogFocus(dialog);

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") {
        // The settings dialog underneath must not close with it.
        e.preventDefault();
        e.stopImmediatePropagation();
        onClose();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);

  const pick = (reference: string) => {
    onPick(reference);
    onClose();
  };
  const verdictLabel = (v: FitKind) => t(`mb.verdict.${v}`);
  const tooltip = (tag: TagWithFit) =>
    t("mb.ramVram", { note: tag.fit.note, ram: formatMb(tag.minRamMb), vram: formatMb(tag.minVramMb) });
  const recs = state.search.trim() === "" ? recommendations(entries) : [];
  const customRef = state.custom.trim();
  const useCustom = () => customRef && pick(customRef);
  const onCustomKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    // Picking closes the dialog and gives the focus back to the button that opened it; the
    // key's own action would then press that button and open the catalog again.
    e.preventDefault();
    useCustom();
  };

  const list = () => {
    if (loading) return <p className="mb-note">{t("mb.loading")}</p>;
    if (error)
      return (
        <div className="mb-note mb-error" role="alert">
          <p>{error}</p>
          <p>{t("mb.errorHint")}</p>
          <button type="button" className="button small" disabled={state.refreshing} onClick={refresh}>
            {t("mb.retry")}
          </button>
        </div>
      );
    if (entries.length === 0)
      return (
        <p className="mb-note">
          {t("mb.nothing")}
          {state.search.trim() && t("mb.nothingQuery", { query: state.search.trim() })}
        </p>
      );
    return (
      <>
        {recs.length > 0 && (
          <section className="mb-recs" aria-label={t("mb.recommended")}>
            <h4>{t("mb.recommended")}</h4>
            <div className="mb-rec-row">
              {recs.map((e, i) => {
                const first = e.tagsWithFit[0];
                return (
                  <button
                    key={e.name}
                    type="button"
                    className="mb-rec"
                    data-verdict={first?.fit.verdict}
                    title={first ? tooltip(first) : e.recommendationReason}
                    onClick={() => pick(pickReference(e))}
                  >
                    <span className="mb-rec-top">
                      {t(REC_KEYS[i]!)} · {first ? verdictLabel(first.fit.verdict) : t("mb.freeTag")}
                    </span>
                    <span className="mono">{pickReference(e)}</span>
                    <span className="mb-reason">{e.recommendationReason}</span>
                  </button>
                );
              })}
            </div>
          </section>
        )}
        <ul className="mb-cards">
          {entries.map((e) => {
            const active = currentModel.startsWith(e.name);
            return (
              <li key={e.name} className="mb-card" data-active={active || undefined}>
                <div className="mb-card-head">
                  <strong className="mono">{e.name}</strong>
                  <span className="engine-badge">{e.recommendationLabel}</span>
                  {active && (
                    <span className="mb-active">
                      <Check size={12} aria-hidden /> {t("mb.active")}
                    </span>
                  )}
                </div>
                <div className="mb-meta">
                  {t("mb.pulls", { count: e.pullCountDisplay ?? "" })}
                  {e.bestTag && t("mb.bestTag", { tag: e.bestTag })}
                  {e.capabilities.length > 0 && ` - ${e.capabilities.join(" - ")}`}
                </div>
                {e.summary && <p className="mb-summary">{e.summary}</p>}
                <p className="mb-reason">{e.recommendationReason}</p>
                <div className="mb-chips">
                  {e.tagsWithFit.length === 0 ? (
                    <button type="button" className="mb-chip" data-verdict="cpu" title={t("mb.defaultModel")} onClick={() => pick(e.name)}>
                      latest
                    </button>
                  ) : (
                    uniqueSizes(e.tagsWithFit).map((tag) => {
                      const best = tag.size === e.bestTag;
                      return (
                        <button
                          key={tag.size}
                          type="button"
                          className="mb-chip"
                          data-verdict={tag.fit.verdict}
                          data-active={currentModel === `${e.name}:${tag.size}` || undefined}
                          data-best={best || undefined}
                          disabled={tag.fit.verdict === "tooBig"}
                          title={tooltip(tag)}
                          onClick={() => pick(`${e.name}:${tag.size}`)}
                        >
                          {tag.size} {best && t("mb.best")}
                          {verdictLabel(tag.fit.verdict)}
                        </button>
                      );
                    })
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      </>
    );
  };

  const free = state.overrideInput ?? system?.vramAvailableMb ?? 0;
  return (
    <div className="modal-backdrop mb-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={dialog} className="mb-dialog" role="dialog" aria-modal="true" aria-label={t("mb.aria")}>
        <header className="mb-head">
          <div>
            <h3>{t("mb.title")}</h3>
            {!system ? (
              loading && <p className="mb-note">{t("mb.measuring")}</p>
            ) : (
              <p className="mb-machine">
                {system.gpuName ? (
                  <>
                    <MonitorSmartphone size={13} aria-hidden />{" "}
                    {t("mb.gpuLine", { name: system.gpuName, free: formatMb(free), total: formatMb(system.vramMb) })}
                  </>
                ) : (
                  <>
                    <Cpu size={13} aria-hidden /> {t("mb.noGpu")}
                  </>
                )}{" "}
                {system.totalRamMb > 0 && (
                  <> · {t("mb.ram", { total: formatMb(system.totalRamMb), free: formatMb(system.availableRamMb) })}</>
                )}
              </p>
            )}
          </div>
          <div className="mb-head-buttons">
            <button
              type="button"
              className="icon-button"
              aria-label={t("mb.refresh")}
              title={t("mb.refreshTitle")}
              disabled={state.refreshing}
              onClick={refresh}
            >
              <RefreshCw size={15} className={state.refreshing ? "spin" : undefined} aria-hidden />
            </button>
            <button type="button" className="icon-button" aria-label={t("mb.close")} onClick={onClose}>
              <X size={15} aria-hidden />
            </button>
          </div>
        </header>
        <div className="mb-controls">
          <input
            type="search"
            className="set-input mb-search"
            placeholder={t("mb.searchPlaceholder")}
            value={state.searchInput}
            onChange={(e) => setSearchInput(e.target.value)}
          />
          <label className="mb-vram" title={t("mb.vramTitle")}>
            VRAM
            <input
              type="number"
              min={0}
              max={196608}
              step={512}
              className="set-input"
              placeholder={system ? String(system.vramMb) : "-"}
              value={state.overrideText}
              onChange={(e) => setOverrideText(e.target.value)}
            />
            MB
            {state.overrideInput !== null && (
              <button type="button" className="button small ghost" onClick={() => setOverrideText("")}>
                {t("mb.reset")}
              </button>
            )}
          </label>
          <label className="mb-fits">
            <input type="checkbox" checked={state.onlyFits} onChange={(e) => setOnlyFits(e.target.checked)} />
            {t("mb.onlyFits")}
          </label>
        </div>
        <div className="mb-list">{list()}</div>
        <footer className="mb-foot">
          <span>{t("mb.orType")}</span>
          <input
            type="text"
            className="set-input mono"
            placeholder={t("mb.customPlaceholder")}
            value={state.custom}
            onChange={(e) => setCustom(e.target.value)}
            onKeyDown={onCustomKey}
          />
          <button type="button" className="button small" data-tone="primary" disabled={!customRef} onClick={useCustom}>
            {t("mb.useThis")}
          </button>
        </footer>
      </div>
    </div>
  );
}
