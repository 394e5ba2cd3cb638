import { useEffect, useState } from "react";
import { listen } from "../ipc";
import { writingApi } from "./writingApi";

/**
 * Where the core keeps keys: the system key store, an owner-only file, or that file because
 * the system key store did not answer in time or failed ("file-fallback", said once by the
 * core's "keys:store-fallback" event); null until known or when the core cannot say.
 */
export type KeyStoreKind = "secret-service" | "file" | "file-fallback" | null;

/** The core's event when it gives up the system key store for the rest of its run. */
export const KEY_STORE_FALLBACK = "keys:store-fallback";

let cached: Promise<KeyStoreKind> | null = null;
const following = new Set<(kind: KeyStoreKind) => void>();
let listening = false;
// Once told, an answer asked for before the fallback no longer counts.
let fellBack = false;

function isKind(kind: unknown): kind is Exclude<KeyStoreKind, null> {
  return kind === "secret-service" || kind === "file" || kind === "file-fallback";
}

/** Where the core keeps keys; asked once per page, null until known or when it cannot say. */
export function keyStoreKind(): Promise<KeyStoreKind> {
  cached ??= writingApi.apiKeyStoreKind().then(
    (kind) => (fellBack ? "file-fallback" : isKind(kind) ? kind : null),
    () => {
      cached = null;
      return null;
    },
  );
  return cached;
}

/** Once per page: the core's word that keys now go to the file reaches every hint at once. */
function followFallback(): void {
  if (listening) return;
  listening = true;
  void listen(KEY_STORE_FALLBACK, () => {
    fellBack = true;
    cached = Promise.resolve("file-fallback");
    for (const tell of following) tell("file-fallback");
  }).catch(() => {
    listening = false;
  });
}

/** The key store's kind, for hints that say where a saved key really is; follows a fallback. */
export function useKeyStoreKind(): KeyStoreKind {
  const [kind, setKind] = useState<KeyStoreKind>(null);
  useEffect(() => {
    let live = true;
    const tell = (k: KeyStoreKind) => live && setKind(k);
    following.add(tell);
    followFallback();
    void keyStoreKind().then((k) => tell(fellBack ? "file-fallback" : k));
    return () => {
      live = false;
      following.delete(tell);
    };
  }, []);
  return kind;
}

/** The dictionary key of the hint for a saved key: the system key store only when it holds it. */
export function savedKeyHint(kind: KeyStoreKind): string {
  if (kind === "secret-service") return "keys.savedInStore";
  return kind === "file" || kind === "file-fallback" ? "keys.savedInFile" : "keys.saved";
}
