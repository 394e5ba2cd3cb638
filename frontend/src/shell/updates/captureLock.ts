import type { RecordingMirror } from "../../ipc";
import { t } from "../../i18n/i18n";
import { IDLE_MIRROR } from "../mirror";
import type { NotificationType } from "../notifications";
import type { UpdateController } from "./updateController";

// The main window's half of the capture reservation around each recording.
// The recording flow calls these steps; they talk to the update gate through
// the update controller and tell the user when the lock gets stuck.

export interface CaptureLockState {
  /** A reservation or release failed: the updates panel offers a retry. */
  captureReleasePending: boolean;
  /** A discard failed after the recording had stopped: the retry discards too. */
  captureAbortPending: boolean;
}

export interface CaptureLockDeps {
  controller: Pick<
    UpdateController,
    "setCaptureBusy" | "canStartCapture" | "hasReservation" | "refreshInstallAvailability"
  >;
  /** Sends the recording state to the widget mirror. */
  publish: (state: RecordingMirror) => Promise<unknown>;
  /** Discards an open recording session and its file. */
  discard: (sessionId: string) => Promise<unknown>;
  notify: (message: string, type: NotificationType) => void;
  isRecording: () => boolean;
}

export class CaptureLock {
  private current: CaptureLockState = { captureReleasePending: false, captureAbortPending: false };
  private readonly listeners = new Set<() => void>();
  private reserved = false;
  private pendingAbort: string | null = null;
  private starting = false;
  private stopping = false;

  constructor(private readonly deps: CaptureLockDeps) {}

  readonly getState = (): CaptureLockState => this.current;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get isReserved(): boolean {
    return this.reserved;
  }

  /** Publishes the recording state; once a capture has ended, the install button may come back. */
  async publishRecordingState(state: RecordingMirror): Promise<void> {
    await this.deps.publish(state);
    if (!state.isRecording) void this.deps.controller.refreshInstallAvailability();
  }

  async reserve(): Promise<void> {
    try {
      await this.deps.controller.setCaptureBusy(true);
    } catch (err) {
      this.set({ captureReleasePending: true });
      throw err;
    }
    this.reserved = true;
    this.pendingAbort = null;
    this.set({ captureReleasePending: false, captureAbortPending: false });
  }

  async release(): Promise<void> {
    try {
      // The core refuses to clear the flag while the mirror still says recording.
      await this.publishRecordingState(IDLE_MIRROR);
      await this.deps.controller.setCaptureBusy(false);
    } catch (err) {
      this.set({ captureReleasePending: true });
      throw err;
    }
    this.reserved = false;
    this.pendingAbort = null;
    this.set({ captureReleasePending: false, captureAbortPending: false });
  }

  /**
   * Reserves the capture and runs `begin` (the recording's start). Resolves
   * with its result, or with undefined when nothing started; the user has
   * been told why.
   */
  async startCapture<T>(begin: () => Promise<T>): Promise<T | undefined> {
    if (!this.deps.controller.canStartCapture) {
      if (!this.deps.controller.hasReservation && !this.reserved) this.notify("app.toast.reserveFailed");
      else if (!this.starting && !this.stopping && !this.deps.isRecording()) this.explainHeldLock();
      return undefined;
    }
    this.starting = true;
    try {
      try {
        await this.reserve();
      } catch {
        this.notify("app.toast.startFailed");
        return undefined;
      }
      try {
        return await begin();
      } catch (err) {
        console.error("[capture] the recording did not start:", err);
        await this.release().catch(() => {});
        this.notify("app.toast.startFailed");
        return undefined;
      }
    } finally {
      this.starting = false;
    }
  }

  /**
   * A start refused because this window still holds the capture, with no
   * capture running: either a release failed (the updates panel offers the
   * retry) or a save failed, which keeps the lock until the program restarts.
   */
  private explainHeldLock(): void {
    this.notify(this.current.captureReleasePending ? "app.toast.captureLocked" : "app.toast.captureLockedAfterSave");
  }

  /**
   * Runs the save (or the discard) of a stopped recording and gives the
   * reservation back. A failed save keeps the reservation only while the core
   * still holds the capture (its session open), so no other recording starts
   * before it is resolved. Resolves with whether the save succeeded.
   */
  async finishCapture(save: () => Promise<unknown>): Promise<boolean> {
    this.stopping = true;
    try {
      try {
        await save();
      } catch (err) {
        console.error("[capture] the recording could not be saved:", err);
        // Once the core has closed the session, whatever then failed, it keeps the audio on
        // disk for the library and gives the capture back: nothing is left to hold it for.
        // It refuses the release while the session is still open.
        if (this.reserved) {
          try {
            await this.release();
            this.notify("app.toast.saveFailedReleased");
            return false;
          } catch {
            this.set({ captureReleasePending: false });
          }
        }
        this.notify("app.toast.saveFailed");
        return false;
      }
      if (this.reserved) await this.release().catch(() => this.notify("app.toast.releaseFailedAfterSave"));
      return true;
    } finally {
      this.stopping = false;
    }
  }

  /** Discards a recording session and gives the reservation back. Resolves with whether the discard succeeded. */
  async cancelCapture(sessionId: string): Promise<boolean> {
    this.pendingAbort = sessionId;
    this.stopping = true;
    try {
      try {
        await this.deps.discard(sessionId);
      } catch (err) {
        console.error("[capture] the recording could not be discarded:", err);
        this.notify("app.toast.cancelFailed");
        if (this.pendingAbort !== null) this.set({ captureReleasePending: true, captureAbortPending: true });
        return false;
      }
      this.pendingAbort = null;
      this.set({ captureAbortPending: false });
      if (this.reserved) await this.release().catch(() => this.notify("app.toast.releaseFailedAfterCancel"));
      return true;
    } finally {
      this.stopping = false;
    }
  }

  /** The updates panel's retry: finish a failed discard, then give the capture back. */
  async retryRelease(): Promise<void> {
    if (this.deps.isRecording() || this.stopping) return;
    this.stopping = true;
    try {
      if (this.pendingAbort !== null) {
        await this.deps.discard(this.pendingAbort);
        this.pendingAbort = null;
        this.set({ captureAbortPending: false });
      }
      await this.release();
      this.deps.notify(t("app.toast.lockReleased"), "success");
    } catch {
      this.notify("app.toast.lockStillActive");
    } finally {
      this.stopping = false;
    }
  }

  private notify(key: string): void {
    this.deps.notify(t(key), "error");
  }

  private set(changes: Partial<CaptureLockState>): void {
    const next = { ...this.current, ...changes };
    if (next.captureReleasePending === this.current.captureReleasePending && next.captureAbortPending === this.current.captureAbortPending) return;
    this.current = next;
    for (const listener of [...this.listeners]) listener();
  }
}
