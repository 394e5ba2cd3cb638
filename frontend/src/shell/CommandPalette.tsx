import { useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { AppWindow, FolderOpen, Mic, Moon, Search, SlidersHorizontal, Square, Sun } from "lucide-react";
import type { Recording } from "../ipc";
import { localeTag, useI18n } from "../i18n/i18n";
import { useDialogFocus } from "./dialogFocus";
import { GlobalKeyCaps } from "./GlobalKeyCaps";
import { KeyCaps } from "./KeyCaps";
import { rankPaletteItems, type PaletteItem } from "./paletteItems";
import { modifierLabel } from "./platformInfo";
import { useTheme } from "./theme";
import { globalKeysOff, useGlobalShortcutsStatus } from "./settings/useGlobalShortcuts";
import { useNativeWindow } from "./windowHost";

export interface CommandPaletteProps {
  open: boolean;
  isRecording: boolean;
  recordingUnavailable: boolean;
  unavailableReason?: string;
  recordings: Recording[];
  onClose: () => void;
  onToggleRecording: () => void;
  onSelectRecording: (id: string) => void;
  onOpenSettings: () => void;
  onToggleWidget: () => void;
  onOpenFolder: () => void;
}

interface Item extends PaletteItem {
  label: string;
  icon: typeof Mic;
  meta: ReactNode;
  run: () => void;
}

const RECENT_RECORDINGS = 12;

/** The keyboard-first overlay that runs common actions and jumps to recent recordings. */
export function CommandPalette(props: CommandPaletteProps) {
  if (!props.open) return null;
  return createPortal(<OpenPalette {...props} />, document.body);
}

function OpenPalette(props: CommandPaletteProps) {
  const { t, locale } = useI18n();
  const { theme, toggle } = useTheme();
  const [query, setQuery] = useState("");
  const [highlight, setHighlight] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  // Opened by the shortcut from nowhere in particular, it gives the focus to its title bar button.
  useDialogFocus(dialog, {
    fallback: () => document.querySelector<HTMLElement>(`.titlebar button[aria-label="${CSS.escape(t("titlebar.commandPalette"))}"]`),
  });
  const mod = modifierLabel();
  const tag = localeTag(locale);
  const native = useNativeWindow();
  const shortcuts = useGlobalShortcutsStatus();

  const items = useMemo<Item[]>(() => {
    const recordDisabled = !props.isRecording && props.recordingUnavailable;
    const actions: Item[] = [
      {
        id: "record",
        group: "actions",
        search: props.isRecording ? "detener parar stop" : "grabar rec record",
        label: props.isRecording ? t("palette.stopRecording") : t("palette.startRecording"),
        icon: props.isRecording ? Square : Mic,
        meta: recordDisabled ? (
          (props.unavailableReason ?? t("palette.unavailableDefault"))
        ) : (
          <GlobalKeyCaps keys={[mod, "Shift", "R"]} off={globalKeysOff(shortcuts, "record")} />
        ),
        disabled: recordDisabled,
        run: props.onToggleRecording,
      },
      {
        id: "widget",
        group: "actions",
        search: "widget flotante toggle",
        label: t("palette.toggleWidget"),
        icon: AppWindow,
        meta: <GlobalKeyCaps keys={[mod, "Shift", "W"]} off={globalKeysOff(shortcuts, "widget")} />,
        disabled: false,
        run: props.onToggleWidget,
      },
      {
        id: "folder",
        group: "actions",
        search: "carpeta grabaciones folder",
        label: t("palette.openFolder"),
        icon: FolderOpen,
        meta: null,
        disabled: false,
        run: props.onOpenFolder,
      },
      {
        id: "theme",
        group: "actions",
        search: "tema theme cambiar",
        label: theme === "dark" ? t("palette.switchToLight") : t("palette.switchToDark"),
        icon: theme === "dark" ? Sun : Moon,
        meta: null,
        disabled: false,
        run: toggle,
      },
      {
        id: "settings",
        group: "actions",
        search: "ajustes settings config",
        label: t("palette.openSettings"),
        icon: SlidersHorizontal,
        meta: null,
        disabled: false,
        run: props.onOpenSettings,
      },
    ];
    const dayMonth = new Intl.DateTimeFormat(tag, { day: "2-digit", month: "short" });
    const recordings: Item[] = props.recordings.slice(0, RECENT_RECORDINGS).map((r) => {
      const date = new Date(r.date);
      const valid = !Number.isNaN(date.getTime());
      return {
        id: `recording:${r.id}`,
        group: "recordings",
        search: `${r.title} ${valid ? date.toLocaleDateString(tag) : ""}`,
        label: r.title,
        icon: Mic,
        meta: valid ? dayMonth.format(date) : "",
        disabled: false,
        run: () => props.onSelectRecording(r.id),
      };
    });
    // A browser tab has no widget window and no file manager to open.
    const shown = native ? actions : actions.filter((a) => a.id !== "widget" && a.id !== "folder");
    return [...shown, ...recordings];
  }, [props, t, theme, toggle, mod, tag, native, shortcuts]);

  const groups = useMemo(() => rankPaletteItems(items, query), [items, query]);
  const enabled = groups.flatMap((g) => g.items.filter((i) => !i.disabled));
  // Until the user moves it, and after every new query, the first enabled item is highlighted.
  const active = highlight !== null && enabled.some((i) => i.id === highlight) ? highlight : (enabled[0]?.id ?? null);

  useLayoutEffect(() => {
    if (!active || !list.current) return;
    const el = list.current.querySelector<HTMLElement>(`[data-item="${CSS.escape(active)}"]`);
    if (!el) return;
    const group = el.closest<HTMLElement>("[data-group]");
    const firstOfGroup = group?.querySelector<HTMLElement>("[data-item]") === el;
    (firstOfGroup ? group!.querySelector<HTMLElement>(".palette-heading") : el)?.scrollIntoView?.({ block: "nearest" });
    el.scrollIntoView?.({ block: "nearest" });
  }, [active]);

  const run = (item: Item | undefined) => {
    if (!item || item.disabled) return;
    props.onClose();
    item.run();
  };

  const move = (to: Item | undefined) => {
    if (to) setHighlight(to.id);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.nativeEvent.isComposing) return;
    const at = enabled.findIndex((i) => i.id === active);
    const ctrl = e.ctrlKey && !e.metaKey && !e.altKey;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    const groupOf = (item: Item | undefined) => groups.findIndex((g) => g.items.includes(item as Item));
    const jumpGroup = (direction: 1 | -1) => {
      const current = groupOf(enabled[at]);
      for (let g = current + direction; g >= 0 && g < groups.length; g += direction) {
        const first = groups[g]!.items.find((i) => !i.disabled);
        if (first) return first;
      }
      return enabled[at + direction];
    };

    let handled = true;
    if (e.altKey && key === "ArrowDown") move(jumpGroup(1));
    else if (e.altKey && key === "ArrowUp") move(jumpGroup(-1));
    else if (e.metaKey && key === "ArrowUp") move(enabled[0]);
    else if (e.metaKey && key === "ArrowDown") move(enabled[enabled.length - 1]);
    else if (key === "ArrowDown" || (ctrl && (key === "n" || key === "j"))) move(enabled[at + 1]);
    else if (key === "ArrowUp" || (ctrl && (key === "p" || key === "k"))) move(enabled[at - 1]);
    else if (key === "Home") move(enabled[0]);
    else if (key === "End") move(enabled[enabled.length - 1]);
    else if (key === "Enter") run(enabled[at]);
    else if (key === "Escape") props.onClose();
    else handled = false;
    // Ctrl+K also travels on to the window, whose shortcut closes the palette.
    if (handled && !(ctrl && key === "k")) e.preventDefault();
  };

  const groupTitle = (group: string) => (group === "actions" ? t("palette.actions") : t("palette.recordings"));

  return (
    <div className="palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div ref={dialog} className="palette" role="dialog" aria-modal="true" aria-label={t("titlebar.commandPalette")} onKeyDown={onKeyDown}>
        <label className="palette-query">
          <Search size={18} aria-hidden />
          <input
            autoFocus
            value={query}
            placeholder={t("palette.placeholder")}
            aria-label={t("palette.placeholder")}
            role="combobox"
            aria-expanded="true"
            aria-controls="palette-list"
            aria-activedescendant={active ? `palette-item-${active}` : undefined}
            onChange={(e) => {
              setQuery(e.target.value);
              setHighlight(null);
            }}
          />
        </label>
        <div ref={list} id="palette-list" className="palette-list" role="listbox" aria-label={t("titlebar.commandPalette")}>
          {groups.length === 0 && <p className="palette-empty">{t("palette.empty")}</p>}
          {groups.map((g) => (
            <div key={g.group} data-group={g.group} role="group" aria-label={groupTitle(g.group)}>
              <div className="palette-heading" aria-hidden>
                {groupTitle(g.group)}
              </div>
              {g.items.map((item) => (
                <div
                  key={item.id}
                  id={`palette-item-${item.id}`}
                  data-item={item.id}
                  role="option"
                  aria-selected={item.id === active}
                  aria-disabled={item.disabled || undefined}
                  className="palette-item"
                  onMouseMove={() => !item.disabled && item.id !== active && setHighlight(item.id)}
                  onClick={() => run(item)}
                >
                  <item.icon size={16} className="palette-icon" aria-hidden />
                  <span className="palette-label">{item.label}</span>
                  <span className="palette-meta">{item.meta}</span>
                </div>
              ))}
            </div>
          ))}
        </div>
        <footer className="palette-foot">
          <span>{t("palette.hints")}</span>
          <KeyCaps keys={[mod, "K"]} />
        </footer>
      </div>
    </div>
  );
}
