type Group = Record<string, unknown>;

/**
 * Whether live transcription runs while recording ("Transcribe automatically"). The switch
 * rules once the user has set it; before that, live text stays on, as it always was (an older
 * settings document holds the switch off without anyone having chosen that).
 */
export function liveTranscriptionOn(recording: Group): boolean {
  if (recording.autoTranscribeExplicit === true) return recording.autoTranscribe !== false;
  return true;
}

/** The changes that one flip of the switch writes into the recording group. */
export function liveTranscriptionChange(on: boolean): Group {
  return { autoTranscribe: on, autoTranscribeExplicit: true };
}

/**
 * The settings as loaded, with the recording group holding the switch's value in force: a
 * document whose switch nobody set (the core's first document among them) stores it as on,
 * so the switch and the stored document say the same from the first save.
 */
export function withLiveTranscriptionInForce<S extends Record<string, Record<string, unknown> | undefined>>(settings: S): S {
  const recording = settings.recording;
  if (!recording || recording.autoTranscribe === liveTranscriptionOn(recording)) return settings;
  return { ...settings, recording: { ...recording, autoTranscribe: liveTranscriptionOn(recording) } };
}
