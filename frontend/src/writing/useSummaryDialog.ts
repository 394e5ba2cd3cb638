import { useRef, useState, useSyncExternalStore } from "react";
import { SummaryController, type SummaryFlowDeps } from "./summaryFlow";

/**
 * The main window's summary dialog. The dependencies are read at the moment a
 * flow runs, so the latest settings and callbacks are used.
 */
export function useSummaryDialog(deps: SummaryFlowDeps) {
  const latest = useRef(deps);
  latest.current = deps;
  const [controller] = useState(
    () =>
      new SummaryController({
        settings: () => latest.current.settings(),
        generateMeetingSummary: (...a) => latest.current.generateMeetingSummary(...a),
        updateRecordingTranscription: (...a) => latest.current.updateRecordingTranscription(...a),
        transcribe: (r) => latest.current.transcribe(r),
        replaceRecording: (r) => latest.current.replaceRecording(r),
        notify: (text, style) => latest.current.notify(text, style),
        engineStatus: () => latest.current.engineStatus(),
        engineStart: () => latest.current.engineStart(),
        apiKeyHas: (c) => latest.current.apiKeyHas(c),
        get credits() {
          return latest.current.credits;
        },
        renewDeviceToken: () => latest.current.renewDeviceToken?.(),
        transcribesInCloud: () => latest.current.transcribesInCloud?.() ?? false,
      }),
  );
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  return { controller, state };
}
