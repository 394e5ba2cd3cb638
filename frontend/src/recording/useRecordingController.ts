import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import { appApi, audioApi } from "../ipc";
import { AudioGraph, browserAudioEnvironment } from "./audioGraph";
import { Recorder } from "./recorder";

function createRecorder(): Recorder {
  // The graph and the recorder report to each other: lost sources change the
  // recorder's state, and a teardown stops its duration timer.
  let recorder: Recorder | null = null;
  const graph = new AudioGraph(browserAudioEnvironment(), {
    onModeChange: (mode) => recorder?.onModeChange(mode),
    onTeardown: () => recorder?.stopDurationTimer(),
  });
  recorder = new Recorder(
    {
      startStreamingRecording: audioApi.startStreamingRecording,
      writeAudioChunk: audioApi.writeAudioChunk,
      abortRecording: appApi.abortRecording,
    },
    graph,
  );
  return recorder;
}

/**
 * The main screen's capture: its state, redrawn on every change, and the
 * recorder that starts, pauses and stops it. Leaving the screen discards
 * whatever was being recorded.
 */
export function useRecordingController() {
  const [recorder] = useState(createRecorder);
  useEffect(() => () => recorder.dispose(), [recorder]);

  const recordingState = useSyncExternalStore(recorder.subscribe, recorder.getState);
  return {
    recorder,
    recordingState,
    startRecording: useCallback(() => recorder.startRecording(), [recorder]),
    stopRecording: useCallback(() => recorder.stopRecording(), [recorder]),
    pauseRecording: recorder.pauseRecording,
    resumeRecording: recorder.resumeRecording,
    getAudioData: recorder.getAudioData,
    analyserRef: recorder.analyserRef,
    setPcmTap: recorder.setPcmTap,
  };
}
