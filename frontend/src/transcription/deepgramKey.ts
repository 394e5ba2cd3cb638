import { useSyncExternalStore } from "react";
import { appApi } from "../ipc";
import { writingApi } from "../writing/writingApi";

/**
 * The user's Deepgram key as the core holds it (in the key store, like the other keys). Live
 * transcription needs it in the page; the settings write it through here, and every reader
 * sees the new key at once.
 */
class DeepgramKeyStore {
  private key = "";
  private listeners = new Set<() => void>();

  get = () => this.key;

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Asks the core again; a failure keeps what was known. */
  async load(): Promise<string> {
    try {
      const key = await appApi.getDeepgramApiKey();
      this.set(typeof key === "string" ? key : "");
    } catch {
      // The last known key stays.
    }
    return this.key;
  }

  /** Saves (or, empty, removes) the key in the key store. Throws the core's error. */
  async save(key: string): Promise<void> {
    await writingApi.apiKeySet("deepgram", key);
    this.set(key);
    await this.load();
  }

  private set(key: string) {
    if (key === this.key) return;
    this.key = key;
    this.listeners.forEach((l) => l());
  }
}

export const deepgramKey = new DeepgramKeyStore();

export function useDeepgramKey(): string {
  return useSyncExternalStore(deepgramKey.subscribe, deepgramKey.get);
}
