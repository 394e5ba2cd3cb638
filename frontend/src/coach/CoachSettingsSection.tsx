import { savedKeyHint, useKeyStoreKind } from "../writing/keyStoreKind";
import { useId, useState } from "react";
import { useI18n } from "../i18n/i18n";
import { useJevKeyStored } from "./jevKeyStore";
import { DEFAULT_SETTINGS, useSettings } from "../library/settingsStore";
import { SectionHeader, SettingRow, Switch } from "../shell/settings/layout";
import { formatCredits, type CreditsSnapshot } from "../transcription/credits";
import { LocalEnginePanel } from "../engine/EngineSettingsSection";
import { errorText } from "../shell/plainErrors";
import { effectiveProvider } from "../writing/providers";
import { ProviderFields } from "../writing/WritingSettings";
import { writingApi } from "../writing/writingApi";
import { JEV_KEY_CHOICE } from "./coachApi";
import { actionThreshold, effectiveDecider, group } from "./coachSettings";
import { CloudTokenNotice } from "../transcription/CloudTokenNotice";

type Group = Record<string, unknown>;

const WINDOWS = [
  { value: 30, label: () => "30 s" },
  { value: 90, label: () => "90 s" },
  { value: 180, label: (t: (k: string) => string) => t("set.co.min3") },
  { value: 600, label: (t: (k: string) => string) => t("set.co.min10") },
];

export { useJevKeyStored } from "./jevKeyStore";

/** The Zazaduzud section: when it helps, which AI writes, what it knows, and the fine print. */
export function CoachSettingsSection({ title, credits }: { title: string; credits?: CreditsSnapshot }) {
  const { t } = useI18n();
  const { settings, updateGroup } = useSettings();
  const coach = group(settings.aiCoach);
  const jev = group(coach.jev);
  const set = (changes: Group) => updateGroup("aiCoach", changes, DEFAULT_SETTINGS.aiCoach ?? {});
  const setJev = (changes: Group) => set({ jev: { ...jev, ...changes } });
  const jevKey = useJevKeyStored();
  const keyStoreKind = useKeyStoreKind();
  const decider = effectiveDecider(coach, jevKey.stored);
  const [keyText, setKeyText] = useState("");
  const [keyError, setKeyError] = useState<string | null>(null);
  const ids = {
    threshold: useId(),
    decider: useId(),
    tsKey: useId(),
    jevModel: useId(),
    mode: useId(),
    interval: useId(),
    window: useId(),
    temperature: useId(),
    timeout: useId(),
    tokenNote: useId(),
  };
  const threshold = Math.round(actionThreshold(coach) * 100);
  const interval = Math.round((typeof coach.minIntervalMs === "number" ? coach.minIntervalMs : 4000) / 1000);
  const timeout = Math.round((typeof coach.timeoutMs === "number" ? coach.timeoutMs : 30000) / 1000);
  const temperature = typeof coach.temperature === "number" ? coach.temperature : 0.35;
  const windowSec = typeof coach.windowSec === "number" ? coach.windowSec : 90;
  const provider = effectiveProvider(coach);

  const saveKey = async () => {
    const key = keyText;
    setKeyText("");
    try {
      await writingApi.apiKeySet(JEV_KEY_CHOICE, key);
      jevKey.setStored(key !== "");
      setKeyError(null);
    } catch (err) {
      setKeyError(t("set.co.tsKeyFailed", { error: errorText(err) }));
    }
  };
  const removeKey = async () => {
    try {
      await writingApi.apiKeyDelete(JEV_KEY_CHOICE);
      jevKey.setStored(false);
    } catch (err) {
      setKeyError(t("set.co.tsKeyFailed", { error: errorText(err) }));
    }
  };

  return (
    <>
      <SectionHeader title={title} />
      <p className="set-hint">{t("set.co.desc")}</p>
      <SettingRow label={t("set.co.enable")} hint={t("set.co.enableHint")}>
        <Switch checked={coach.enabled === true} label={t("set.co.enable")} onChange={(on) => set({ enabled: on })} />
      </SettingRow>
      <ol className="set-hint coach-how" aria-label={t("ob.wh.how")}>
        <li>{t("ob.wh.how1")}</li>
        <li>{t("ob.wh.how2")}</li>
        <li>{t("ob.wh.how3")}</li>
      </ol>

      <SectionHeader title={t("set.co.grp.when")} description={t("set.co.grp.whenHint")} />
      <SettingRow label={t("set.co.auto")} hint={t("set.co.autoHint")}>
        <Switch checked={coach.automatic !== false} label={t("set.co.auto")} onChange={(on) => set({ automatic: on })} />
      </SettingRow>
      <SettingRow label={t("set.co.threshold")} hint={t("set.co.thresholdHint")} htmlFor={ids.threshold}>
        <input
          id={ids.threshold}
          type="range"
          min={40}
          max={95}
          step={5}
          value={threshold}
          onChange={(e) => setJev({ minActionProbability: Number(e.target.value) / 100 })}
        />
        <output>{threshold} %</output>
      </SettingRow>
      <SettingRow label={t("set.co.decider")} hint={t("set.co.deciderHint")} htmlFor={ids.decider}>
        <select id={ids.decider} className="set-select" value={decider} onChange={(e) => set({ decider: e.target.value })}>
          <option value="jev">{t("set.co.deciderJev")}</option>
          <option value="parlova-cloud">{t("set.co.deciderCloud")}</option>
        </select>
      </SettingRow>
      {decider === "jev" && (
        <>
          <SettingRow label={t("set.co.tsKey")} hint={jevKey.stored ? t(savedKeyHint(keyStoreKind)) : t("set.co.tsKeyHint")} htmlFor={ids.tsKey}>
            <input
              id={ids.tsKey}
              className="set-input"
              type="password"
              autoComplete="off"
              value={keyText}
              placeholder={jevKey.stored ? "••••••••" : t("set.co.tsKeyPlaceholder")}
              onChange={(e) => setKeyText(e.target.value)}
              onBlur={() => keyText !== "" && void saveKey()}
              onKeyDown={(e) => e.key === "Enter" && keyText !== "" && void saveKey()}
            />
            {jevKey.stored && (
              <button type="button" className="button small ghost" onClick={() => void removeKey()}>
                {t("set.co.tsKeyRemove")}
              </button>
            )}
            {keyError && <p className="set-error">{keyError}</p>}
          </SettingRow>
          <SettingRow label={t("set.co.decisionModel")} hint={t("set.co.decisionModelHint")} htmlFor={ids.jevModel}>
            <select
              id={ids.jevModel}
              className="set-select"
              value={jev.model === "jev-1.14.0" ? "jev-1.14.0" : "jev-1.13.0"}
              onChange={(e) => setJev({ model: e.target.value })}
            >
              <option value="jev-1.13.0">{t("set.co.jevStable")}</option>
              <option value="jev-1.14.0">{t("set.co.jevPreview")}</option>
            </select>
          </SettingRow>
        </>
      )}

      <ProviderFields localEngine={<LocalEnginePanel />} cloudTokenNoteId={ids.tokenNote} />
      {/* Under the AI service: about that service when it is the cloud, else about the help
          detector when that one uses the cloud. */}
      <CloudTokenNotice
        id={ids.tokenNote}
        active={provider === "parlova-cloud" || decider === "parlova-cloud"}
        about={provider === "parlova-cloud" ? "service" : "detector"}
      />
      {provider === "parlova-cloud" && credits?.paused && <p className="set-hint">{t("cloud.paused")}</p>}
      {provider === "parlova-cloud" && credits?.credits && (
        <p className="set-hint">{t("set.co.cloudCredits", { amount: formatCredits(credits.credits.balance_credits) })}</p>
      )}
      <SettingRow label={t("set.co.mode")} hint={t("set.co.modeHint")} htmlFor={ids.mode}>
        <select
          id={ids.mode}
          className="set-select"
          value={coach.responseMode === "elaborated" ? "elaborated" : "bullets"}
          onChange={(e) => set({ responseMode: e.target.value })}
        >
          <option value="bullets">{t("set.co.bullets")}</option>
          <option value="elaborated">{t("set.co.elaborated")}</option>
        </select>
      </SettingRow>

      <SectionHeader title={t("set.co.grp.wiki")} description={t("set.co.grp.wikiHint")} />
      <SettingRow label={t("set.co.useRag")} hint={t("set.co.useRagHint")}>
        <Switch checked={coach.ragEnabled !== false} label={t("set.co.useRag")} onChange={(on) => set({ ragEnabled: on })} />
      </SettingRow>

      <details className="set-advanced">
        <summary>{t("set.co.grp.advanced")}</summary>
        <SettingRow label={t("set.co.interval")} hint={t("set.co.intervalHint")} htmlFor={ids.interval}>
          <input
            id={ids.interval}
            type="range"
            min={4}
            max={20}
            step={1}
            value={interval}
            onChange={(e) => set({ minIntervalMs: Number(e.target.value) * 1000 })}
          />
          <output>{interval} s</output>
        </SettingRow>
        <SettingRow label={t("set.co.window")} hint={t("set.co.windowHint")} htmlFor={ids.window}>
          <select id={ids.window} className="set-select" value={windowSec} onChange={(e) => set({ windowSec: Number(e.target.value) })}>
            {!WINDOWS.some((w) => w.value === windowSec) && <option value={windowSec}>{windowSec} s</option>}
            {WINDOWS.map((w) => (
              <option key={w.value} value={w.value}>
                {w.label(t)}
              </option>
            ))}
          </select>
        </SettingRow>
        <SettingRow label={t("set.co.temperature")} hint={t("set.co.temperatureHint")} htmlFor={ids.temperature}>
          <input
            id={ids.temperature}
            type="range"
            min={0}
            max={1}
            step={0.05}
            value={temperature}
            onChange={(e) => set({ temperature: Number(e.target.value) })}
          />
          <output>{temperature.toFixed(2)}</output>
        </SettingRow>
        <SettingRow label={`${t("set.co.timeout")} ${timeout} s`} hint={t("set.co.timeoutHint")} htmlFor={ids.timeout}>
          <input
            id={ids.timeout}
            type="range"
            min={5}
            max={60}
            step={1}
            value={timeout}
            onChange={(e) => set({ timeoutMs: Number(e.target.value) * 1000 })}
          />
        </SettingRow>
      </details>
    </>
  );
}
