import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { appApi, cloudApi, updatesApi } from "../../ipc";
import { serialPublisher } from "../mirrorPublisher";
import type { ShowNotification } from "../notifications";
import { CaptureLock } from "./captureLock";
import { UpdateController } from "./updateController";

/**
 * The main screen's update controller and capture lock, alive as long as the
 * screen. The recording flow reserves and releases the capture through `lock`.
 */
export function useUpdates(notify: ShowNotification, isRecording: boolean) {
  const latest = useRef({ notify, isRecording });
  latest.current = { notify, isRecording };

  const [controller] = useState(
    () => new UpdateController({ ...updatesApi, tokenFile: async () => (await cloudApi.tokenStatus()).file }),
  );
  const [lock] = useState(
    () =>
      new CaptureLock({
        controller,
        publish: serialPublisher(appApi.broadcastRecordingState),
        discard: (sessionId) => appApi.abortRecording(sessionId),
        notify: (message, type) => latest.current.notify(message, type),
        isRecording: () => latest.current.isRecording,
      }),
  );

  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);

  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const lockState = useSyncExternalStore(lock.subscribe, lock.getState);
  return { controller, state, lock, lockState };
}
