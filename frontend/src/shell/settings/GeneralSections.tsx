import { useEffect, useId, useState } from "react";
import { appApi } from "../../ipc";
import { useI18n } from "../../i18n/i18n";
import { useSettings } from "../../library/settingsStore";
import { KeyCaps } from "../KeyCaps";
import { modifierLabel } from "../platformInfo";
import { useTheme } from "../theme";
import { useNativeWindow } from "../windowHost";
import { UpdatesPanel, type UpdatesPanelProps } from "../updates/UpdatesPanel";
import { SectionHeader, SettingRow } from "./layout";
import { globalKeysOff, useGlobalShortcutsStatus, type GlobalShortcutId } from "./useGlobalShortcuts";

export function AppearanceSection({
  captureInUse,
  onRunOnboarding,
}: {
  captureInUse: boolean;
  /** Absent while the setup wizard is not part of the program. */
  onRunOnboarding?: () => void;
}) {
  const { t, locale, setLocale } = useI18n();
  const { theme, setTheme } = useTheme();
  const { updateGroup } = useSettings();
  const languageId = useId();

  const chooseLanguage = (value: string) => {
    if (value !== "en" && value !== "es") return;
    setLocale(value);
    updateGroup("appearance", { locale: value }, { theme: "auto" });
  };

  return (
    <>
      <SectionHeader title={t("set.ap.title")} description={t("set.ap.desc")} />
      <SettingRow label={t("set.ap.theme")} hint={t("set.ap.themeHint")}>
        <div className="segmented" role="group" aria-label={t("set.ap.theme")}>
          <button type="button" className="button small ghost" aria-pressed={theme === "dark"} onClick={() => setTheme("dark")}>
            {t("set.ap.dark")}
          </button>
          <button type="button" className="button small ghost" aria-pressed={theme === "light"} onClick={() => setTheme("light")}>
            {t("set.ap.light")}
          </button>
        </div>
      </SettingRow>
      <SettingRow label={t("set.ap.language")} hint={t("set.ap.languageHint")} htmlFor={languageId}>
        <select id={languageId} className="set-select" value={locale} onChange={(e) => chooseLanguage(e.target.value)}>
          <option value="en">{t("locale.en")}</option>
          <option value="es">{t("locale.es")}</option>
        </select>
      </SettingRow>
      {onRunOnboarding && (
        <SettingRow label={t("ob.runAgain")} hint={t("ob.runAgainHint")}>
          <button type="button" className="button small" disabled={captureInUse} onClick={onRunOnboarding}>
            {t("ob.runAgain")}
          </button>
        </SettingRow>
      )}
    </>
  );
}

export function ShortcutsSection() {
  const { t } = useI18n();
  const mod = modifierLabel();
  const status = useGlobalShortcutsStatus();
  // The first two are system-wide, as far as the desktop lets them be; the others belong to
  // the window and always work there.
  const rows: [string, string[], GlobalShortcutId?][] = [
    ["set.hk.record", [mod, "Shift", "R"], "record"],
    ["set.hk.widget", [mod, "Shift", "W"], "widget"],
    ["set.hk.palette", [mod, "K"]],
    ["set.hk.close", ["Esc"]],
  ];
  const notWorking = (id?: GlobalShortcutId) => status?.way !== "none" && id !== undefined && globalKeysOff(status, id);
  // Without any (and in a browser tab) each system-wide row says so beside its keys, so that
  // no key caps stand there as if they worked.
  const noneHere = (id?: GlobalShortcutId) => status?.way === "none" && id !== undefined;
  return (
    <>
      <SectionHeader title={t("set.hk.title")} description={t("set.hk.desc")} />
      {status?.way === "none" && (
        <p className="set-note" role="note">
          {t("set.hk.noGlobal")}
        </p>
      )}
      {rows.map(([label, keys, id]) => (
        <SettingRow key={label} label={t(label)} hint={notWorking(id) ? t("set.hk.keyUnavailable") : undefined}>
          {noneHere(id) && (
            <span className="badge set-key-off" data-tone="muted">
              {t("set.hk.notActive")}
            </span>
          )}
          <KeyCaps keys={keys} />
        </SettingRow>
      ))}
    </>
  );
}

export function AboutSection({ version, updates }: { version: string; updates: UpdatesPanelProps }) {
  const { t } = useI18n();
  // A browser tab has no file manager to open the folder in.
  const native = useNativeWindow();
  const openFolder = () => {
    appApi.openRecordingsFolder().catch((err: unknown) => console.error("[settings] could not open the recordings folder:", err));
  };
  return (
    <>
      <SectionHeader title={t("set.ab.title")} description={t("set.ab.desc")} />
      <SettingRow label={t("set.ab.version")}>
        <span className="mono">v{version}</span>
      </SettingRow>
      {native && (
        <SettingRow label={t("set.ab.folder")}>
          <button type="button" className="button small" onClick={openFolder}>
            {t("set.ab.open")}
          </button>
        </SettingRow>
      )}
      <LogRow native={native} />
      <UpdatesPanel {...updates} />
    </>
  );
}

/** Where the details of a failure can be read, which the screens' failure sentences refer to. */
export function LogRow({ native }: { native: boolean }) {
  const { t } = useI18n();
  const [file, setFile] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    appApi
      .logLocation()
      .then((where) => live && setFile(where.file))
      .catch((err: unknown) => {
        console.warn("[settings] could not ask where the log is:", err);
        if (live) setFile(null);
      });
    return () => {
      live = false;
    };
  }, []);
  if (file === undefined) return null;
  const folder = file ? file.slice(0, file.lastIndexOf("/")) || "/" : "";
  return (
    <SettingRow label={t("set.ab.log")} hint={file ? t("set.ab.logFile") : t("set.ab.logTerminal")}>
      {file && <span className="mono set-log-file">{file}</span>}
      {file && native && (
        <button
          type="button"
          className="button small"
          onClick={() => appApi.openFolder(folder).catch((err: unknown) => console.error("[settings] could not open the log's folder:", err))}
        >
          {t("set.ab.openLogFolder")}
        </button>
      )}
    </SettingRow>
  );
}
