import { useEffect, useState } from "react";
import { writingApi } from "./writingApi";

export type KeyStoreKind = "secret-service" | "file" | null;

let cached: Promise<KeyStoreKind> | null = null;

/** Where the core keeps keys; asked once per page, null until known or when it cannot say. */
export function keyStoreKind(): Promise<KeyStoreKind> {
  cached ??= writingApi.apiKeyStoreKind().then(
    (kind) => (kind === "secret-service" || kind === "file" ? kind : null),
    () => {
      cached = null;
      return null;
    },
  );
  return cached;
}

/** The key store's kind, for hints that say where a saved key really is. */
export function useKeyStoreKind(): KeyStoreKind {
  const [kind, setKind] = useState<KeyStoreKind>(null);
  useEffect(() => {
    let live = true;
    void keyStoreKind().then((k) => live && setKind(k));
    return () => {
      live = false;
    };
  }, []);
  return kind;
}

/** The dictionary key of the hint for a saved key: the system key store only when it holds it. */
export function savedKeyHint(kind: KeyStoreKind): string {
  return kind === "secret-service" ? "keys.savedInStore" : kind === "file" ? "keys.savedInFile" : "keys.saved";
}
