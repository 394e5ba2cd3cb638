import { t } from "../i18n/i18n";
import type { MeetingSummary, Recording } from "../ipc";
import { DEFAULT_SUMMARY_TEMPLATE } from "../library/summaryTemplate";
import { applyFailureEffects, readTranscriptionFailure } from "../transcription/dispatch";
import { errorText } from "../shell/plainErrors";
import { cloudAiErrorOf, effectiveProvider, resolveProviderConfig, type ResolveDeps } from "./providers";
import type { ProviderConfig } from "./writingApi";

export type SummaryMode = "prompt" | "transcribing" | "generating" | "error" | "display";

export interface SummaryDialogState {
  isOpen: boolean;
  recording: Recording | null;
  mode: SummaryMode;
  summary: MeetingSummary | null;
  error: string | null;
}

export const CLOSED_SUMMARY: SummaryDialogState = { isOpen: false, recording: null, mode: "prompt", summary: null, error: null };

type Group = Record<string, unknown>;
const group = (value: unknown): Group => (typeof value === "object" && value !== null ? (value as Group) : {});

export function hasSummary(recording: Recording): boolean {
  return (recording.meetingSummary?.content ?? "").trim() !== "";
}

export function hasTranscriptText(recording: Recording): boolean {
  return (recording.utterances?.length ?? 0) > 0 || (recording.transcription ?? "").trim() !== "";
}

/** The coach's limit raised to at least 90 s; null (the core's default) when none is set. */
export function summaryTimeout(coach: Group): number | null {
  const ms = coach.timeoutMs;
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms === 0) return null;
  return Math.max(ms, 90000);
}

export interface SummaryFlowDeps extends ResolveDeps {
  settings: () => Record<string, Group>;
  generateMeetingSummary: (id: string, cfg: ProviderConfig, template: string, timeoutMs: number | null) => Promise<Recording>;
  updateRecordingTranscription: (id: string, text: string) => Promise<Recording>;
  /**
   * File transcription with the current settings (the transcription front end's dispatch); a
   * cloud transcription that stopped part-way fails with the text so far.
   */
  transcribe: (recording: Recording) => Promise<string>;
  replaceRecording: (recording: Recording) => void;
  notify: (text: string, style: "success" | "info" | "warning" | "error") => void;
  /** The cloud credits state: read again after the cloud was used, marked when it refused. */
  credits?: { refresh(): unknown; markExhausted(): void; markPaused(): void };
  /** Asks again whether a device token is held, after the cloud refused the one it was given. */
  renewDeviceToken?: () => void;
  /** Whether file transcription goes through the maker's cloud. */
  transcribesInCloud?: () => boolean;
}

/** A refresh whose failure changes nothing: the balance shown stays as it was. */
function refreshQuietly(credits: SummaryFlowDeps["credits"]): void {
  Promise.resolve()
    .then(() => credits?.refresh())
    .catch(() => {});
}

/**
 * The summary dialog's state and the flow that fills it. A plain class behind
 * `useSyncExternalStore`, so that the flow is tested without React.
 */
export class SummaryController {
  private state: SummaryDialogState = CLOSED_SUMMARY;
  private listeners = new Set<() => void>();
  /** Recordings whose summary was shown, or offered, automatically (once per window). */
  private shown = new Set<string>();
  private offered = new Set<string>();

  constructor(private deps: SummaryFlowDeps) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  getState = () => this.state;

  private set(next: Partial<SummaryDialogState>) {
    this.state = { ...this.state, ...next };
    for (const l of this.listeners) l();
  }

  close = () => this.set({ isOpen: false });

  /** Keeps the shown recording as the list has it now: a title or transcript given after it opened. */
  follow(list: readonly Recording[]) {
    const shown = this.state.recording;
    if (!this.state.isOpen || !shown) return;
    const current = list.find((r) => r.id === shown.id);
    if (current && current !== shown) this.set({ recording: current });
  }

  /** After a stop: offer a summary of the new recording. */
  offerAfterStop(recording: Recording) {
    this.offered.add(recording.id);
    this.set({ isOpen: true, recording, mode: "prompt", summary: null, error: null });
  }

  /** A recording chosen in the list or the palette: shown or offered once each. */
  onSelect(recording: Recording) {
    if (hasSummary(recording)) {
      if (this.shown.has(recording.id)) return;
      this.shown.add(recording.id);
      this.set({ isOpen: true, recording, mode: "display", summary: recording.meetingSummary!, error: null });
    } else {
      if (this.offered.has(recording.id)) return;
      this.offered.add(recording.id);
      this.set({ isOpen: true, recording, mode: "prompt", summary: null, error: null });
    }
  }

  /** The playback view's Summary button: always opens. */
  open(recording: Recording) {
    if (hasSummary(recording)) {
      this.shown.add(recording.id);
      this.set({ isOpen: true, recording, mode: "display", summary: recording.meetingSummary!, error: null });
    } else {
      this.offered.add(recording.id);
      this.set({ isOpen: true, recording, mode: "prompt", summary: null, error: null });
    }
  }

  async request(start: Recording): Promise<void> {
    const deps = this.deps;
    const had = hasSummary(start);
    let recording = start;
    if (!hasTranscriptText(recording)) {
      this.set({ mode: "transcribing", recording, error: null });
      try {
        const text = await deps.transcribe(recording);
        recording = await deps.updateRecordingTranscription(recording.id, text);
        deps.replaceRecording(recording);
      } catch (err) {
        // Read as the Transcribe button reads it: the same words, the same marks on the credits.
        const read = readTranscriptionFailure(err);
        applyFailureEffects(read.kind, {
          markExhausted: () => deps.credits?.markExhausted(),
          markPaused: () => deps.credits?.markPaused(),
          renewDeviceToken: deps.renewDeviceToken,
        });
        if (read.partialText !== null && read.partialText.trim() !== "") {
          try {
            deps.replaceRecording(await deps.updateRecordingTranscription(recording.id, read.partialText));
          } catch (storeErr) {
            console.error("[summary] the partial transcript was not stored:", storeErr);
          }
        }
        this.set({ mode: "error", error: t("app.sum.transcribeError", { error: read.message ?? errorText(err) }) });
        deps.notify(t("app.toast.sumTranscribeError"), "error");
        return;
      } finally {
        if (deps.transcribesInCloud?.()) refreshQuietly(deps.credits);
      }
    }
    this.set({ mode: "generating", recording, error: null });
    const settings = deps.settings();
    const coach = group(settings.aiCoach);
    const choice = effectiveProvider(coach);
    try {
      const cfg = await resolveProviderConfig(coach, deps);
      const stored = group(settings.meetingSummary).executivePromptTemplate;
      const template = typeof stored === "string" ? stored : DEFAULT_SUMMARY_TEMPLATE;
      const updated = await deps.generateMeetingSummary(recording.id, cfg, template, summaryTimeout(coach));
      if (choice === "parlova-cloud") refreshQuietly(deps.credits);
      deps.replaceRecording(updated);
      this.shown.add(updated.id);
      this.set({ isOpen: true, recording: updated, mode: "display", summary: updated.meetingSummary ?? null, error: null });
      deps.notify(t(had ? "app.toast.sumRegenerated" : "app.toast.sumGenerated"), "success");
    } catch (err) {
      const cloud = cloudAiErrorOf(err);
      if (cloud?.kind === "no_credits") deps.credits?.markExhausted();
      if (cloud?.kind === "paused") deps.credits?.markPaused();
      const message = cloud?.message ?? errorText(err);
      this.set({ mode: "error", error: message });
      deps.notify(t("app.toast.sumError", { error: message }), "error");
    }
  }
}
