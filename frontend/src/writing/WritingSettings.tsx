import { useEffect, useId, useState, type ReactNode } from "react";
import { t, useI18n } from "../i18n/i18n";
import { DEFAULT_SETTINGS, useSettings } from "../library/settingsStore";
import { DEFAULT_SUMMARY_TEMPLATE } from "../library/summaryTemplate";
import { errorText, knownErrorSentence } from "../shell/plainErrors";
import { SectionHeader, SettingRow, Switch } from "../shell/settings/layout";
import { AutoApplySetting } from "../assistant/AssistantViews";
import { savedKeyHint, useKeyStoreKind } from "./keyStoreKind";
import {
  choiceFields,
  choiceLabel,
  effectiveProvider,
  PROVIDER_CATALOG,
  providerChoice,
  providerConfigFor,
  sendsInTheClear,
  takesKey,
} from "./providers";
import { deviceToken, useDeviceToken } from "../transcription/deviceToken";
import { writingApi, type ProviderConfig } from "./writingApi";
import "../styles/writing.css";

type Group = Record<string, unknown>;
const group = (value: unknown): Group => (typeof value === "object" && value !== null ? (value as Group) : {});

const SUMMARY_DEFAULTS = { enabledPromptOnStop: true, executivePromptTemplate: DEFAULT_SUMMARY_TEMPLATE };
const NAMING_DEFAULTS = { auto: true, llmEnabled: false };

export function SummarySection() {
  const { t } = useI18n();
  const { settings, updateGroup } = useSettings();
  const templateId = useId();
  const summary = group(settings.meetingSummary);
  const template = typeof summary.executivePromptTemplate === "string" ? summary.executivePromptTemplate : DEFAULT_SUMMARY_TEMPLATE;
  const set = (changes: Group) => updateGroup("meetingSummary", changes, SUMMARY_DEFAULTS);
  return (
    <>
      <SectionHeader title={t("set.sum.title")} description={t("set.sum.desc")} />
      <SettingRow label={t("set.sum.ask")} hint={t("set.sum.askHint")}>
        <Switch checked={summary.enabledPromptOnStop !== false} label={t("set.sum.askAria")} onChange={(on) => set({ enabledPromptOnStop: on })} />
      </SettingRow>
      <div className="set-block">
        <label className="set-label" htmlFor={templateId}>
          {t("set.sum.template")}
        </label>
        <p className="set-hint">{t("set.sum.templateHint")}</p>
        <textarea
          id={templateId}
          className="set-textarea"
          rows={14}
          spellCheck={false}
          value={template}
          onChange={(e) => set({ executivePromptTemplate: e.target.value })}
        />
        <button type="button" className="button small" onClick={() => set({ executivePromptTemplate: DEFAULT_SUMMARY_TEMPLATE })}>
          {t("set.sum.reset")}
        </button>
      </div>
    </>
  );
}

export function TitlesSection() {
  const { t } = useI18n();
  const { settings, updateGroup } = useSettings();
  const naming = group(settings.naming);
  return (
    <>
      <SectionHeader title={t("set.nm.title")} description={t("set.nm.desc")} />
      <SettingRow label={t("set.nm.auto")} hint={t("set.nm.autoHint")}>
        <Switch
          checked={naming.auto !== false}
          label={t("set.nm.autoAria")}
          onChange={(on) => updateGroup("naming", { auto: on }, NAMING_DEFAULTS)}
        />
      </SettingRow>
      <AutoApplySetting />
    </>
  );
}

const TEST_ERROR_SHOWN = 40;

/**
 * A failed connection test as the test row says it: a known failure in plain words; any
 * other in the core's own words, cut short, with the whole text as the tooltip. A value that
 * is not a sentence (an object, a JSON text) is never shown; it is in the log.
 */
export function testFailure(error: unknown): { text: string; title?: string } {
  const known = knownErrorSentence(error);
  if (known !== null) return { text: `✕ ${known}` };
  const message = typeof error === "object" && error !== null && !(error instanceof Error) ? (error as { message?: unknown }).message : undefined;
  const raw = (typeof message === "string" ? message : error instanceof Error ? error.message : typeof error === "string" ? error : "").trim();
  if (raw === "" || /^[{[]/.test(raw)) return { text: `✕ ${t("set.co.testFailed")}` };
  return { text: `✕ ${Array.from(raw).slice(0, TEST_ERROR_SHOWN).join("")}`, title: raw };
}

/** The provider picker and the chosen provider's fields (Zazaduzud section). */
export function ProviderFields({
  localEngine,
  cloudTokenNoteId,
}: {
  localEngine?: ReactNode;
  /** The note beside these fields that says the cloud needs a device token. */
  cloudTokenNoteId?: string;
} = {}) {
  const { t } = useI18n();
  const { settings, updateGroup } = useSettings();
  const coach = group(settings.aiCoach);
  const id = effectiveProvider(coach);
  const choice = providerChoice(id) ?? PROVIDER_CATALOG[0]!;
  const fields = choiceFields(coach, id);
  const ids = { provider: useId(), url: useId(), key: useId(), model: useId(), plain: useId() };
  const keyStoreKind = useKeyStoreKind();
  const [hasKey, setHasKey] = useState(false);
  const [keyText, setKeyText] = useState("");
  const [keyError, setKeyError] = useState<string | null>(null);
  const [test, setTest] = useState<{ running: boolean; text?: string; title?: string }>({ running: false });
  // Without a device token the cloud's test can only fail, and the note says why: once.
  const token = useDeviceToken();
  const needsToken = id === "parlova-cloud" && token.known && !token.held;

  useEffect(() => {
    let live = true;
    setKeyText("");
    setKeyError(null);
    setTest({ running: false });
    if (takesKey(choice)) {
      writingApi.apiKeyHas(choice.id).then(
        (has) => live && setHasKey(has === true),
        () => live && setHasKey(false),
      );
    } else {
      setHasKey(false);
    }
    return () => {
      live = false;
    };
  }, [choice]);

  const coachDefaults = DEFAULT_SETTINGS.aiCoach ?? {};
  const setCoach = (changes: Group) => updateGroup("aiCoach", changes, coachDefaults);
  const setField = (key: string, value: string) => {
    const providers = group(coach.providers);
    setCoach({ providers: { ...providers, [id]: { ...group(providers[id]), [key]: value } } });
  };

  const saveKey = async () => {
    const key = keyText;
    setKeyText("");
    try {
      await writingApi.apiKeySet(choice.id, key);
      setHasKey(key !== "");
      setKeyError(null);
    } catch (err) {
      setKeyError(t("set.co.apiKeyFailed", { error: errorText(err) }));
    }
  };
  const removeKey = async () => {
    try {
      await writingApi.apiKeyDelete(choice.id);
      setHasKey(false);
    } catch (err) {
      setKeyError(t("set.co.apiKeyFailed", { error: errorText(err) }));
    }
  };

  const runTest = async () => {
    setTest({ running: true });
    // The store's key (or the cloud's token) is filled in by the core.
    const cfg: ProviderConfig = providerConfigFor(coach, null, !hasKey);
    try {
      const answer = await writingApi.aiCoachTestConnection(cfg);
      setTest({ running: false, text: "✓ OK", title: typeof answer === "string" ? answer : undefined });
    } catch (err) {
      const failure = testFailure(err);
      if (id === "parlova-cloud") {
        // The token may have been taken away since it was last asked about.
        await deviceToken.refresh();
        if (deviceToken.missing()) {
          setTest({ running: false });
          return;
        }
      }
      setTest({ running: false, ...failure });
    }
  };

  const showUrl = id === "ollama" || id === "openai-compat";
  const typedUrl = typeof fields.url === "string" ? fields.url : "";
  const plainHttp = showUrl && sendsInTheClear(typedUrl);
  const keyHint = hasKey
    ? `${t(savedKeyHint(keyStoreKind))} ${t("keys.replaceHint")}`
    : choice.optionalKey
      ? t("set.co.apiKeyOptionalHint")
      : t("set.co.apiKeyHint");
  const showModel = id !== "local" && id !== "parlova-cloud";
  const model = typeof fields.model === "string" ? fields.model : "";
  return (
    <>
      <SectionHeader title={t("set.co.grp.model")} description={t("set.co.grp.modelHint")} />
      <SettingRow label={t("set.co.provider")} hint={t(choice.hintKey)} htmlFor={ids.provider}>
        <select
          id={ids.provider}
          className="set-select"
          value={id}
          onChange={(e) => setCoach({ provider: e.target.value, providerExplicit: true })}
        >
          {PROVIDER_CATALOG.map((c) => (
            <option key={c.id} value={c.id}>
              {choiceLabel(c)}
            </option>
          ))}
        </select>
      </SettingRow>
      {id === "local" && localEngine}
      {id === "local" && (
        <SettingRow label={t("set.co.localModel")} hint={t("set.co.modelExact")} htmlFor={ids.model}>
          <input
            id={ids.model}
            className="set-input"
            value={model}
            placeholder={choice.defaultModel}
            onChange={(e) => setField("model", e.target.value)}
          />
        </SettingRow>
      )}
      {showUrl && (
        <SettingRow
          label={t("set.co.baseUrl")}
          hint={choice.defaultUrl ? t("set.co.defaultIs", { value: choice.defaultUrl }) : t("set.co.urlExample")}
          htmlFor={ids.url}
        >
          <div className="set-field-stack">
            <input
              id={ids.url}
              className="set-input"
              value={typeof fields.url === "string" ? fields.url : ""}
              placeholder={choice.defaultUrl ?? "https://…"}
              onChange={(e) => setField("url", e.target.value)}
              aria-describedby={plainHttp ? ids.plain : undefined}
            />
            {plainHttp && (
              <p id={ids.plain} className="set-warning" data-testid="plain-http-note">
                {t(takesKey(choice) ? "set.co.plainHttpKey" : "set.co.plainHttp")}
              </p>
            )}
          </div>
        </SettingRow>
      )}
      {takesKey(choice) && (
        <SettingRow
          label={choice.optionalKey ? t("set.co.apiKeyOptional") : t("set.co.apiKey")}
          hint={keyHint}
          htmlFor={ids.key}
        >
          <input
            id={ids.key}
            className="set-input"
            type="password"
            autoComplete="off"
            value={keyText}
            placeholder={hasKey ? "••••••••" : "sk-…, AIza…, etc."}
            onChange={(e) => setKeyText(e.target.value)}
            onBlur={() => keyText !== "" && void saveKey()}
            onKeyDown={(e) => e.key === "Enter" && keyText !== "" && void saveKey()}
          />
          {hasKey && (
            <button type="button" className="button small ghost" onClick={() => void removeKey()}>
              {t("set.co.apiKeyRemove")}
            </button>
          )}
          {keyError && <p className="set-error">{keyError}</p>}
        </SettingRow>
      )}
      {showModel && (
        <SettingRow
          label={t("set.co.model")}
          hint={
            choice.models
              ? t("set.co.modelPick")
              : choice.defaultModel
                ? t("set.co.defaultIs", { value: choice.defaultModel })
                : t("set.co.modelExact")
          }
          htmlFor={ids.model}
        >
          {choice.models ? (
            <select
              id={ids.model}
              className="set-select"
              value={model || choice.defaultModel || choice.models[0]!.value}
              onChange={(e) => setField("model", e.target.value)}
            >
              {choice.models.map((m) => (
                <option key={m.value} value={m.value} title={t(m.hintKey)}>
                  {m.label}
                </option>
              ))}
            </select>
          ) : (
            <input
              id={ids.model}
              className="set-input"
              value={model}
              placeholder={choice.defaultModel}
              onChange={(e) => setField("model", e.target.value)}
            />
          )}
        </SettingRow>
      )}
      {id !== "local" && (
        <SettingRow label={t("set.co.test")} hint={t("set.co.testHint")}>
          <button
            type="button"
            className="button small"
            disabled={test.running || needsToken}
            aria-describedby={needsToken ? cloudTokenNoteId : undefined}
            onClick={() => void runTest()}
          >
            {t(test.running ? "set.co.testing" : "set.co.testBtn")}
          </button>
          {test.text && !needsToken && (
            <span className="set-test-result" role="status" title={test.title}>
              {test.text}
            </span>
          )}
        </SettingRow>
      )}
    </>
  );
}
