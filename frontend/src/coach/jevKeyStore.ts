import { useEffect, useSyncExternalStore } from "react";
import { writingApi } from "../writing/writingApi";
import { JEV_KEY_CHOICE } from "./coachApi";

// Whether the key store holds the detector's TypeSafe key, shared by the settings and the
// driver. A module of its own so that the main screen's driver does not pull in the settings.
let jevKeyStored = false;
const jevKeyListeners = new Set<() => void>();
function setJevKeyStored(value: boolean) {
  if (value === jevKeyStored) return;
  jevKeyStored = value;
  for (const l of [...jevKeyListeners]) l();
}

/** Whether a TypeSafe key is stored; asks the key store when first used. */
export function useJevKeyStored(): { stored: boolean; setStored: (v: boolean) => void } {
  const stored = useSyncExternalStore(
    (l) => {
      jevKeyListeners.add(l);
      return () => jevKeyListeners.delete(l);
    },
    () => jevKeyStored,
  );
  useEffect(() => {
    writingApi.apiKeyHas(JEV_KEY_CHOICE).then(
      (has) => setJevKeyStored(has === true),
      () => {},
    );
  }, []);
  return { stored, setStored: setJevKeyStored };
}
