import { useEffect, useLayoutEffect, useState, useSyncExternalStore } from "react";
import { listen } from "../ipc";
import { resolveProviderConfig } from "../writing/providers";
import { writingApi } from "../writing/writingApi";
import { coachApi } from "./coachApi";
import { CoachDriver, type DriverInputs } from "./driver";

function makeDriver(): CoachDriver {
  return new CoachDriver({
    api: {
      suggest: coachApi.aiCoachSuggest,
      elaborate: coachApi.aiCoachElaborate,
      decide: coachApi.aiCoachDecide,
      cancel: coachApi.aiCoachCancel,
      cancelDecision: coachApi.aiCoachCancelDecision,
      broadcast: coachApi.broadcastCoachSuggestions,
      providerConfig: (config) =>
        resolveProviderConfig(config, {
          engineStatus: writingApi.engineStatus,
          engineStart: writingApi.engineStart,
          apiKeyHas: writingApi.apiKeyHas,
        }),
    },
    listen: (event, handler) => listen(event, (e) => handler(e.payload)),
    newId: () => crypto.randomUUID(),
    now: () => Date.now(),
    // A hidden window draws no frames, yet the widget still follows the text: a timer stands in.
    requestFrame: (flush) => {
      let done = false;
      const once = () => {
        if (done) return;
        done = true;
        flush();
      };
      if (typeof requestAnimationFrame === "function") requestAnimationFrame(once);
      setTimeout(once, 100);
    },
  });
}

/** The coach driver of the main window, fed with the window's inputs on every render. */
export function useCoachDriver(inputs: DriverInputs) {
  const [driver] = useState(makeDriver);
  useLayoutEffect(() => {
    driver.setInputs(inputs);
  });
  useEffect(() => {
    void driver.start();
    return () => driver.dispose();
  }, [driver]);
  const state = useSyncExternalStore(driver.subscribe, driver.getState);
  return { ...state, driver };
}
