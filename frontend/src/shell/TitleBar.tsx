import type { MouseEvent, PointerEvent, ReactNode } from "react";
import { Command, FolderOpen, Maximize2, Minus, Moon, SlidersHorizontal, Sun, X } from "lucide-react";
import { appApi, platform } from "../ipc";
import { useI18n } from "../i18n/i18n";
import { KeyCaps } from "./KeyCaps";
import { modifierLabel } from "./platformInfo";
import { useTheme } from "./theme";
import { useNativeWindow } from "./windowHost";

function TitleButton({
  label,
  tooltip,
  onClick,
  tone,
  children,
}: {
  label: string;
  tooltip?: ReactNode;
  onClick: () => void;
  tone?: "close";
  children: ReactNode;
}) {
  return (
    <span className="tb-button-wrap">
      <button type="button" className="tb-button" data-tone={tone} aria-label={label} onClick={onClick}>
        {children}
      </button>
      {tooltip && (
        <span className="tooltip" role="tooltip">
          {tooltip}
        </span>
      )}
    </span>
  );
}

/** The window's own title bar: mark, version, shortcuts and the window buttons. */
export function TitleBar({
  version,
  minimal,
  onOpenPalette,
  onOpenSettings,
}: {
  version: string;
  minimal: boolean;
  onOpenPalette: () => void;
  onOpenSettings: () => void;
}) {
  const { t } = useI18n();
  const { theme, toggle } = useTheme();
  // In a browser tab there is no window to move, shrink or hide, nor a file manager to open.
  const native = useNativeWindow();

  // The bar's free area and its centre move the window; the buttons do not.
  const onPointerDown = (e: PointerEvent<HTMLElement>) => {
    if (!native) return;
    if (e.button !== 0 || (e.target as HTMLElement).closest("[data-no-drag]")) return;
    if (e.detail >= 2) return;
    platform.startDragging().catch(() => {});
  };
  const onDoubleClick = (e: MouseEvent<HTMLElement>) => {
    if (!native) return;
    if ((e.target as HTMLElement).closest("[data-no-drag]")) return;
    appApi.maximizeWindow().catch(() => {});
  };

  return (
    <header className="titlebar" onPointerDown={onPointerDown} onDoubleClick={onDoubleClick}>
      <div className="tb-left">
        <span className="brand" data-no-drag>
          <span className="brand-dot" aria-hidden />
          parlova
        </span>
      </div>
      <div className="tb-center">{version && <span className="tb-version">— v{version} —</span>}</div>
      <div className="tb-right" data-no-drag>
        {!minimal && (
          <TitleButton label={t("titlebar.commandPalette")} tooltip={<KeyCaps keys={[modifierLabel(), "K"]} />} onClick={onOpenPalette}>
            <Command size={14} aria-hidden />
          </TitleButton>
        )}
        {!minimal && native && (
          <TitleButton label={t("titlebar.openFolder")} tooltip={t("titlebar.recordingsFolder")} onClick={() => appApi.openRecordingsFolder().catch(() => {})}>
            <FolderOpen size={14} aria-hidden />
          </TitleButton>
        )}
        <TitleButton
          label={t("titlebar.toggleTheme")}
          tooltip={theme === "dark" ? t("titlebar.lightTheme") : t("titlebar.darkTheme")}
          onClick={toggle}
        >
          {theme === "dark" ? <Sun size={14} aria-hidden /> : <Moon size={14} aria-hidden />}
        </TitleButton>
        {!minimal && (
          <TitleButton label={t("titlebar.settings")} tooltip={t("titlebar.settings")} onClick={onOpenSettings}>
            <SlidersHorizontal size={14} aria-hidden />
          </TitleButton>
        )}
        {native && (
          <>
            <span className="tb-gap" />
            <TitleButton label={t("titlebar.minimize")} onClick={() => appApi.minimizeWindow().catch(() => {})}>
              <Minus size={14} aria-hidden />
            </TitleButton>
            <TitleButton label={t("titlebar.maximize")} onClick={() => appApi.maximizeWindow().catch(() => {})}>
              <Maximize2 size={13} aria-hidden />
            </TitleButton>
            <TitleButton label={t("titlebar.close")} tone="close" onClick={() => appApi.closeWindow().catch(() => {})}>
              <X size={14} aria-hidden />
            </TitleButton>
          </>
        )}
      </div>
    </header>
  );
}
