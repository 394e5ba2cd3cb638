import { useId } from "react";
import { t } from "../i18n/i18n";
import { useSettings } from "../library/settingsStore";
import { SectionHeader, SettingRow } from "../shell/settings/layout";
import type { CreditsSnapshot } from "./credits";
import { BalancePanel } from "./CreditsViews";
import type { EffectiveTranscription, TranscriptionProvider } from "./dispatch";
import { LocalModelPanel } from "./LocalModelPanel";
import "./transcription.css";
import type { PurchaseFlow } from "./useCredits";

export const LANGUAGES: [string, string][] = [
  ["es", "Español"],
  ["ca", "Català"],
  ["en", "English"],
  ["fr", "Français"],
  ["pt", "Português"],
  ["de", "Deutsch"],
  ["it", "Italiano"],
];

const PROVIDERS: [TranscriptionProvider, string][] = [
  ["cloud", "cloud.provider.cloud"],
  ["own", "cloud.provider.own"],
  ["local", "local.provider"],
];

/** The transcription section of the settings: the service, its key or models, language and model. */
export function TranscriptionSection({
  effective,
  credits,
  purchase,
  purchasePending,
}: {
  effective: EffectiveTranscription;
  credits: CreditsSnapshot;
  purchase: PurchaseFlow;
  purchasePending: boolean;
}) {
  const { settings, updateGroup } = useSettings();
  const group = settings.transcription ?? {};
  const write = (changes: Record<string, unknown>) => updateGroup("transcription", changes);
  const ids = { key: useId(), language: useId(), model: useId() };
  const language = typeof group.language === "string" ? group.language : "en";
  const model = typeof group.selectedModel === "string" ? group.selectedModel : "nova-3";

  return (
    <>
      <SectionHeader title={t("set.tr.title")} description={t("set.tr.desc")} />
      <div role="radiogroup" aria-label={t("cloud.provider.label")} className="tr-providers">
        <span className="set-label">{t("cloud.provider.label")}</span>
        {PROVIDERS.map(([value, key]) => (
          <label key={value} className="tr-provider">
            <input
              type="radio"
              name="transcription-provider"
              value={value}
              checked={effective.provider === value}
              onChange={() => write({ provider: value })}
            />
            {t(key)}
          </label>
        ))}
      </div>
      {effective.provider === "local" && <LocalModelPanel />}
      {effective.provider === "cloud" && <BalancePanel snapshot={credits} purchase={purchase} pending={purchasePending} />}
      {effective.provider === "own" && (
        <SettingRow label={t("set.tr.keyLabel")} hint={t("set.tr.keyHint")} htmlFor={ids.key}>
          <input
            id={ids.key}
            className="set-input"
            type="password"
            autoComplete="off"
            placeholder="dg_0123456789abcdef0123456789abcdef01234567"
            value={typeof group.apiKey === "string" ? group.apiKey : ""}
            onChange={(e) => write({ apiKey: e.target.value })}
          />
        </SettingRow>
      )}
      <SettingRow label={t("set.tr.language")} hint={t("set.tr.languageHint")} htmlFor={ids.language}>
        <select id={ids.language} className="set-select" value={language} onChange={(e) => write({ language: e.target.value })}>
          {LANGUAGES.map(([code, name]) => (
            <option key={code} value={code}>
              {name}
            </option>
          ))}
          <option value="multi">{t("set.tr.multi")}</option>
        </select>
      </SettingRow>
      <SettingRow label={t("set.tr.model")} hint={t("set.tr.modelHint")} htmlFor={ids.model}>
        <select id={ids.model} className="set-select" value={model} onChange={(e) => write({ selectedModel: e.target.value })}>
          <option value="nova-3">Nova-3</option>
          <option value="nova-2">Nova-2</option>
        </select>
      </SettingRow>
    </>
  );
}
