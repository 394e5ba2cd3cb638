import { useSyncExternalStore } from "react";
import { cloudApi } from "../ipc";
import { t } from "../i18n/i18n";

// Whether this computer holds a device token for Parlova Cloud. Asked when first needed, when
// a notice about it is shown, and whenever the window gets the focus back (the user may have
// just put the token in place); until the first answer arrives the token counts as held, so
// nothing is blocked or explained on a guess.

export interface TokenState {
  /** The core has answered. */
  known: boolean;
  held: boolean;
  /** The file where a token may be put, when the core knows one. */
  file: string | null;
}

export interface TokenApi {
  tokenStatus(): Promise<{ held: boolean; file: string | null }>;
}

export class DeviceTokenStore {
  private state: TokenState = { known: false, held: true, file: null };
  private readonly listeners = new Set<() => void>();
  private asking: Promise<void> | null = null;
  private watching = false;

  // The core's command is looked up when first asked, not when this module loads.
  constructor(private readonly api: TokenApi = { tokenStatus: () => cloudApi.tokenStatus() }) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    if (!this.state.known) void this.refresh();
    if (!this.watching && typeof window !== "undefined") {
      this.watching = true;
      window.addEventListener("focus", () => void this.refresh());
    }
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): TokenState => this.state;

  /** True only once the core has said that no token is held. */
  missing(): boolean {
    return this.state.known && !this.state.held;
  }

  refresh(): Promise<void> {
    this.asking ??= this.api.tokenStatus().then(
      (answer) => {
        this.asking = null;
        const held = answer?.held !== false;
        const file = typeof answer?.file === "string" ? answer.file : null;
        if (this.state.known && this.state.held === held && this.state.file === file) return;
        this.state = { known: true, held, file };
        for (const l of [...this.listeners]) l();
      },
      (err: unknown) => {
        // Unknown stays unknown: the cloud's own errors then say what is wrong.
        this.asking = null;
        console.warn("[cloud] could not ask whether a device token is held:", err);
      },
    );
    return this.asking;
  }
}

export const deviceToken = new DeviceTokenStore();

export function useDeviceToken(store: DeviceTokenStore = deviceToken): TokenState {
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}

/** The one sentence the screens show while the cloud is chosen and no token is held. */
export function tokenMissingText(state: TokenState): string {
  return state.file ? t("cloud.token.missing", { file: state.file }) : t("cloud.token.missingNoFile");
}
