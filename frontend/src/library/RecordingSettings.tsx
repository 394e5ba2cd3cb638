import { liveTranscriptionChange } from "./recordingSettingsModel";
import { useId } from "react";
import { useI18n } from "../i18n/i18n";
import { SectionHeader, SettingRow, Switch } from "../shell/settings/layout";
import { removeStored, writeStored } from "../shell/storage";
import { useSettings } from "./settingsStore";

/** Where the chosen microphone is kept; absent means the system default. */
export const MIC_DEVICE_KEY = "parlova.micDeviceId";

export interface AudioInput {
  deviceId: string;
  label: string;
}

/** Stores the microphone for the next recording; the empty id is the automatic choice. */
export function storeMicChoice(deviceId: string): void {
  if (deviceId === "") removeStored(MIC_DEVICE_KEY);
  else writeStored(MIC_DEVICE_KEY, deviceId);
}

/** Settings → Recording: the microphone, keeping the file, and what happens on stop. */
export function RecordingSettings({
  inputs,
  micDeviceId,
  onMicChange,
}: {
  /** Audio inputs in the order the webview lists them. */
  inputs: AudioInput[];
  /** The stored choice; empty for automatic. */
  micDeviceId: string;
  onMicChange: (deviceId: string) => void;
}) {
  const { t } = useI18n();
  const { settings, updateGroup } = useSettings();
  const micId = useId();
  const urlId = useId();
  const recording = settings.recording ?? {};
  const set = (changes: Record<string, unknown>) => updateGroup("recording", changes);

  const webhookOn = recording.webhookEnabled === true;
  // A device that is gone is not offered; the recording then falls back to the default anyway.
  const shownMic = inputs.some((d) => d.deviceId === micDeviceId) ? micDeviceId : "";

  return (
    <>
      <SectionHeader title={t("set.rec.title")} description={t("set.rec.desc")} />
      <SettingRow label={t("set.rec.mic")} hint={t("set.rec.micHint")} htmlFor={micId}>
        <select
          id={micId}
          className="set-select"
          aria-label={t("set.rec.micAria")}
          value={shownMic}
          onChange={(e) => onMicChange(e.target.value)}
        >
          <option value="">{t("set.rec.micAuto")}</option>
          {inputs.map((d, i) => (
            <option key={d.deviceId || i} value={d.deviceId}>
              {d.label || t("set.micFallback", { n: i + 1 })}
            </option>
          ))}
        </select>
      </SettingRow>
      {/* Where the dock's "Configure audio" leads when system audio could not be recorded. */}
      <div className="set-row set-row-note" data-testid="system-audio-note">
        <div className="set-row-text">
          <span className="set-label">{t("set.rec.systemAudio")}</span>
          <p className="set-hint">{t("set.rec.systemAudioHint")}</p>
        </div>
      </div>
      <SettingRow label={t("set.rec.save")} hint={t("set.rec.saveHint")}>
        <Switch
          checked={recording.saveRecording !== false}
          label={t("set.rec.saveAria")}
          onChange={(on) => set({ saveRecording: on })}
        />
      </SettingRow>
      <SettingRow label={t("set.rec.autoTranscribe")} hint={t("set.rec.autoTranscribeHint")}>
        <Switch
          checked={recording.autoTranscribe === true}
          label={t("set.rec.autoTranscribe")}
          onChange={(on) => set(liveTranscriptionChange(on))}
        />
      </SettingRow>
      <SettingRow label={t("set.rec.webhook")} hint={t("set.rec.webhookHint")}>
        <Switch checked={webhookOn} label={t("set.rec.webhookAria")} onChange={(on) => set({ webhookEnabled: on })} />
      </SettingRow>
      {webhookOn && (
        <SettingRow label={t("set.rec.webhookUrl")} hint={t("set.rec.webhookUrlHint")} htmlFor={urlId}>
          <input
            id={urlId}
            className="set-input"
            type="url"
            placeholder="https://…"
            value={typeof recording.webhookUrl === "string" ? recording.webhookUrl : ""}
            onChange={(e) => set({ webhookUrl: e.target.value })}
          />
        </SettingRow>
      )}
    </>
  );
}
