import { useEffect, useRef, useState } from "react";
import { listen } from "../ipc";

/**
 * Calls `onPayload` for every `event` from the core while the component is
 * mounted. Returns whether the subscription is in place.
 */
export function useCoreEvent(event: string, onPayload: (payload: unknown) => void): boolean {
  const latest = useRef(onPayload);
  useEffect(() => {
    latest.current = onPayload;
  });

  const [subscribed, setSubscribed] = useState(false);
  useEffect(() => {
    let disposed = false;
    let unlisten: (() => void) | undefined;
    void listen(event, (e) => latest.current(e.payload)).then((fn) => {
      if (disposed) {
        fn();
      } else {
        unlisten = fn;
        setSubscribed(true);
      }
    });
    return () => {
      disposed = true;
      unlisten?.();
    };
  }, [event]);
  return subscribed;
}
