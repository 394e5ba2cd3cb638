import type { UpdateInfo, UpdatePhase, UpdateProgress, UpdateStatus } from "../../ipc";
import { t } from "../../i18n/i18n";

// The main window's side of updates: what the updates panel shows, and the
// window's own marks that keep it from asking the core at the wrong moment.
// The core's update gate has the last word on installs and captures.

export type UpdatePanelPhase =
  | "loading"
  | "idle"
  | "checking"
  | "current"
  | "available"
  | UpdatePhase
  | "error";

export interface UpdateState {
  phase: UpdatePanelPhase;
  status: UpdateStatus | null;
  release: UpdateInfo | null;
  progress: UpdateProgress | null;
  /** Already translated. */
  error: string | null;
  operation: "checking" | "installing" | null;
  /** This window's capture reservation. */
  captureBusy: boolean;
}

export const INITIAL_UPDATE_STATE: UpdateState = {
  phase: "loading",
  status: null,
  release: null,
  progress: null,
  error: null,
  operation: null,
  captureBusy: false,
};

/** What the controller needs of the core. */
export interface UpdatesFacade {
  getStatus(): Promise<UpdateStatus>;
  check(): Promise<UpdateInfo>;
  install(): Promise<unknown>;
  setCaptureBusy(busy: boolean): Promise<unknown>;
  subscribeProgress(handler: (progress: UpdateProgress) => void): Promise<() => void>;
  /** Where a device token may be put on this computer; null when the core knows no place. */
  tokenFile?(): Promise<string | null>;
}

export const INSTALL_IN_PROGRESS = "An update installation is in progress.";
/** The core's refusal to check without a usable device token. */
export const CHECK_NEEDS_DEVICE_TOKEN = "Checking for updates needs a device token.";

function messageOf(err: unknown): string {
  return err instanceof Error
    ? err.message
    : typeof err === "object" && err !== null && typeof (err as { message?: unknown }).message === "string"
      ? (err as { message: string }).message
      : String(err);
}

/** The check's refusal for want of a device token, with where one goes (when known). */
export function deviceTokenNeededText(file: string | null): string {
  return file ? t("upd.err.noToken", { file }) : t("upd.err.noTokenNoFile");
}

const RECORDING_WORDS = ["busy", "active recording", "grabacion", "grabación", "capture"];
const NETWORK_WORDS = ["network", "connect", "timeout", "dns"];

/** The panel's text for a failed update command; the core's wording is never shown. */
export function updateErrorText(err: unknown): string {
  const message = messageOf(err);
  console.warn("[updates]", message);
  const text = message.toLowerCase();
  if (RECORDING_WORDS.some((word) => text.includes(word))) return t("upd.err.recording");
  if (NETWORK_WORDS.some((word) => text.includes(word))) return t("upd.err.network");
  return t("upd.err.default");
}

function isProgress(value: unknown): value is UpdateProgress {
  if (typeof value !== "object" || value === null) return false;
  const { phase, downloaded } = value as Record<string, unknown>;
  return (phase === "downloading" || phase === "verifying" || phase === "installing") && typeof downloaded === "number";
}

export class UpdateController {
  private current: UpdateState = INITIAL_UPDATE_STATE;
  private readonly listeners = new Set<() => void>();

  // Marks change at once and redraw nothing; the state is what the panel shows.
  private mounted = false;
  private generation = 0;
  private statusSequence = 0;
  private checkInFlight: number | null = null;
  private checkCounter = 0;
  private installing = false;
  private reserved = false;
  private stopListening: (() => void) | null = null;

  constructor(private readonly api: UpdatesFacade) {}

  get state(): UpdateState {
    return this.current;
  }

  readonly getState = (): UpdateState => this.current;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get isInstalling(): boolean {
    return this.installing || this.current.operation === "installing";
  }

  get canStartCapture(): boolean {
    return this.mounted && !this.installing && !this.reserved;
  }

  /** Whether this window holds a capture reservation (asked for and not yet given back). */
  get hasReservation(): boolean {
    return this.reserved;
  }

  /** The main screen is showing: follow install progress and load the status. */
  start(): void {
    if (this.mounted) return;
    this.mounted = true;
    const generation = this.generation;
    this.api.subscribeProgress((progress) => this.onProgress(progress)).then(
      (stop) => {
        if (this.mounted && generation === this.generation) this.stopListening = stop;
        else stop();
      },
      () => {},
    );
    void this.refreshStatus();
  }

  /** The main screen went away: answers still on their way are dropped. */
  stop(): void {
    this.mounted = false;
    this.generation += 1;
    this.stopListening?.();
    this.stopListening = null;
  }

  async refreshStatus(): Promise<void> {
    const sequence = ++this.statusSequence;
    const generation = this.generation;
    this.set({ phase: "loading", error: null });
    try {
      const status = await this.api.getStatus();
      if (!this.isFresh(sequence, generation)) return;
      this.set({ phase: "idle", status, release: null, progress: null, error: null, operation: null });
    } catch (err) {
      if (!this.isFresh(sequence, generation)) return;
      this.set({ phase: "error", error: updateErrorText(err), operation: null });
    }
  }

  /** Reloads only whether an install may begin, keeping what the panel shows. Never rejects. */
  async refreshInstallAvailability(): Promise<void> {
    const sequence = ++this.statusSequence;
    const generation = this.generation;
    try {
      const status = await this.api.getStatus();
      if (!this.isFresh(sequence, generation)) return;
      this.set({ status, phase: this.current.phase === "loading" ? "idle" : this.current.phase });
    } catch (err) {
      if (!this.isFresh(sequence, generation)) return;
      const kept = this.current.status;
      this.set({ status: kept && { ...kept, canInstall: false }, error: updateErrorText(err) });
    }
  }

  async checkForUpdates(): Promise<void> {
    if (this.current.status === null || this.checkInFlight !== null || this.installing) return;
    const id = ++this.checkCounter;
    this.checkInFlight = id;
    const generation = this.generation;
    this.set({ phase: "checking", release: null, progress: null, error: null, operation: "checking" });
    try {
      const release = await this.api.check();
      const sequence = ++this.statusSequence;
      const status = await this.api.getStatus();
      if (!this.mounted || generation !== this.generation) return;
      this.set({
        // A reservation made meanwhile has its own, newer idea of canInstall.
        status: sequence === this.statusSequence ? status : this.current.status,
        phase: release.available ? "available" : "current",
        release,
        progress: null,
        error: null,
        operation: null,
      });
    } catch (err) {
      // Trying again cannot help without a token: say so, and where the token goes.
      const error = messageOf(err) === CHECK_NEEDS_DEVICE_TOKEN ? await this.tokenNeededText() : updateErrorText(err);
      if (!this.mounted || generation !== this.generation) return;
      this.set({ phase: "error", release: null, progress: null, error, operation: null });
    } finally {
      if (this.checkInFlight === id) this.checkInFlight = null;
    }
  }

  async install(): Promise<void> {
    const { phase, status, release, captureBusy } = this.current;
    if (this.installing || this.reserved || captureBusy) return;
    if (phase !== "available" || status?.canInstall !== true || release?.available !== true) return;
    if (release.canVerify === false) return;
    this.installing = true;
    this.set({ phase: "downloading", progress: null, error: null, operation: "installing" });
    try {
      // On success the core ends the program; there is nothing to answer.
      await this.api.install();
    } catch (err) {
      this.installing = false;
      this.set({ phase: "error", progress: null, error: updateErrorText(err), operation: null });
    }
  }

  /**
   * Reserves (true) or gives back (false) the capture. Rejects when the core
   * refuses; the marks then stay as they were set, so the window keeps
   * treating the capture as reserved until a release succeeds.
   */
  async setCaptureBusy(busy: boolean): Promise<void> {
    if (this.installing) throw new Error(INSTALL_IN_PROGRESS);
    if (busy) {
      // A status asked for before the reservation no longer says the truth.
      this.statusSequence += 1;
      this.reserved = true;
      this.set({ captureBusy: true });
      await this.api.setCaptureBusy(true);
      return;
    }
    await this.api.setCaptureBusy(false);
    this.reserved = false;
    this.set({ captureBusy: false });
    void this.refreshInstallAvailability();
  }

  private async tokenNeededText(): Promise<string> {
    let file: string | null = null;
    try {
      file = (await this.api.tokenFile?.()) ?? null;
    } catch (err) {
      console.warn("[updates] where a device token goes could not be asked:", messageOf(err));
    }
    return deviceTokenNeededText(file);
  }

  private onProgress(progress: unknown): void {
    if (!this.mounted || !this.installing || !isProgress(progress)) return;
    this.set({ phase: progress.phase, progress, error: null });
  }

  private isFresh(sequence: number, generation: number): boolean {
    return this.mounted && generation === this.generation && sequence === this.statusSequence;
  }

  private set(changes: Partial<UpdateState>): void {
    this.current = { ...this.current, ...changes };
    for (const listener of [...this.listeners]) listener();
  }
}
