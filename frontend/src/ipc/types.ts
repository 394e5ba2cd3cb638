// Records exchanged with the core. Keys are the camelCase names on the wire.

/** Recording state the main window publishes for the widget. */
export interface RecordingMirror {
  isRecording: boolean;
  isPaused: boolean;
  /** Seconds recorded so far, paused time excluded. */
  duration: number;
}

/** One coach suggestion as the main window publishes it for the widget. */
export interface CoachSuggestionMirror {
  id: string;
  text: string;
  /** Milliseconds from the start of the recording to the request. */
  createdAt: number;
  status: string;
}
