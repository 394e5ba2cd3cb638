import { useId, useState } from "react";
import { useKeyStoreKind } from "../writing/keyStoreKind";
import { deepgramKey, useDeepgramKey } from "./deepgramKey";
import { t } from "../i18n/i18n";
import { useSettings } from "../library/settingsStore";
import { errorText } from "../shell/plainErrors";
import { SectionHeader, SettingRow } from "../shell/settings/layout";
import type { CreditsSnapshot } from "./credits";
import { CloudTokenNotice } from "./CloudTokenNotice";
import { BalancePanel } from "./CreditsViews";
import { useDeviceToken } from "./deviceToken";
import type { EffectiveTranscription, TranscriptionProvider } from "./dispatch";
import { LocalModelPanel } from "./LocalModelPanel";
import "./transcription.css";
import type { PurchaseFlow } from "./useCredits";

/**
 * The Deepgram key, kept in the key store like the other services' keys: typed, it is saved
 * when the field is left or Enter is pressed; the hint says where it is really kept.
 */
function DeepgramKeyField({ id, settingsKey, onMoved }: { id: string; settingsKey: unknown; onMoved: () => void }) {
  const stored = useDeepgramKey();
  const kind = useKeyStoreKind();
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const has = stored.trim() !== "" || (typeof settingsKey === "string" && settingsKey.trim() !== "");
  const save = async (key: string) => {
    setText("");
    try {
      await deepgramKey.save(key);
      // The page's copy of an older key goes too, or the next save would bring it back.
      if (settingsKey !== undefined) onMoved();
      setError(null);
    } catch (err) {
      setError(t("set.tr.keyFailed", { error: errorText(err) }));
    }
  };
  const where =
    kind === "secret-service"
      ? t("set.tr.keyHintStore")
      : kind === "file" || kind === "file-fallback"
        ? t("set.tr.keyHintFile")
        : t("set.tr.keyHintPlain");
  const hint = has ? `${where} ${t("keys.replaceHint")}` : where;
  return (
    <SettingRow label={t("set.tr.keyLabel")} hint={hint} htmlFor={id}>
      <input
        id={id}
        className="set-input"
        type="password"
        autoComplete="off"
        placeholder={has ? "••••••••" : "dg_0123456789abcdef0123456789abcdef01234567"}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => text !== "" && void save(text)}
        onKeyDown={(e) => e.key === "Enter" && text !== "" && void save(text)}
      />
      {has && (
        <button type="button" className="button small ghost" onClick={() => void save("")}>
          {t("set.tr.keyRemove")}
        </button>
      )}
      {error && <p className="set-error">{error}</p>}
    </SettingRow>
  );
}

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
  const token = useDeviceToken();
  const noToken = token.known && !token.held;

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
      <CloudTokenNotice active={effective.provider === "cloud"} />
      {effective.provider === "cloud" && !noToken && <BalancePanel snapshot={credits} purchase={purchase} pending={purchasePending} />}
      {effective.provider === "own" && <DeepgramKeyField id={ids.key} settingsKey={group.apiKey} onMoved={() => write({ apiKey: undefined })} />}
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
