import { useCallback, useEffect, useState, type PointerEvent } from "react";
import { appApi, platform, type RecordingMirror } from "../ipc";
import { IDLE_MIRROR, asRecordingMirror, describeMirror } from "./mirror";
import { useCoreEvent } from "./useCoreEvent";

// The widget owns no state: it shows what the main window mirrors through the
// core, read once at start (and on focus) and then followed through events.
export default function WidgetPage() {
  const [mirror, setMirror] = useState<RecordingMirror>(IDLE_MIRROR);

  const apply = useCallback((value: unknown) => {
    const next = asRecordingMirror(value);
    if (next) setMirror(next);
  }, []);

  const listening = useCoreEvent("recording:mirror", apply);

  useEffect(() => {
    const refresh = () => appApi.getRecordingState().then(apply, () => {});
    void refresh();
    window.addEventListener("focus", refresh);
    return () => window.removeEventListener("focus", refresh);
  }, [apply]);

  // The widget window has no frame: the panel itself is the drag handle.
  const onPointerDown = (e: PointerEvent) => {
    if (e.button === 0) void platform.startDragging();
  };

  return (
    <main className="widget" onPointerDown={onPointerDown}>
      <span className="widget-mark">parlova</span>
      <output data-testid="widget-state" data-listening={listening}>
        {describeMirror(mirror)}
      </output>
    </main>
  );
}
