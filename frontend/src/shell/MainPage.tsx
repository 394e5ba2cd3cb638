import { useEffect, useState } from "react";
import { appApi, type RecordingMirror } from "../ipc";
import { asRecordingMirror, describeMirror } from "./mirror";
import { useCoreEvent } from "./useCoreEvent";

export function MainPage() {
  const [version, setVersion] = useState<string | null>(null);
  const [lastMirror, setLastMirror] = useState<RecordingMirror | null>(null);

  useEffect(() => {
    let live = true;
    appApi.getAppVersion().then(
      (v) => live && setVersion(v),
      () => {}, // the version is decoration; leave the placeholder
    );
    return () => {
      live = false;
    };
  }, []);

  const listening = useCoreEvent("recording:mirror", (payload) => {
    const mirror = asRecordingMirror(payload);
    if (mirror) setLastMirror(mirror);
  });

  return (
    <main className="page">
      <h1>Parlova</h1>
      <dl className="facts">
        <dt>Version</dt>
        <dd data-testid="app-version">{version ?? "…"}</dd>
        <dt>Recording mirror</dt>
        <dd data-testid="last-mirror" data-listening={listening}>
          {lastMirror ? describeMirror(lastMirror) : "none yet"}
        </dd>
      </dl>
    </main>
  );
}
