// Records exchanged with the core. Keys are the camelCase names on the wire.

/** Recording state the main window publishes for the widget. */
/**
 * A notice no desktop notification could show. `kind` names the core's own notices, which
 * the page says in its own language ("recording-goes-on"); "" for the page's own.
 */
export interface KeptNotice {
  kind: string;
  title: string;
  body: string;
}

export interface RecordingMirror {
  isRecording: boolean;
  isPaused: boolean;
  /** Seconds recorded so far, paused time excluded. */
  duration: number;
  /** What is being captured; absent when the publisher does not say. */
  audio?: "both" | "microphone" | "system" | "none";
}

/** One coach suggestion as the main window publishes it for the widget. */
export interface CoachSuggestionMirror {
  id: string;
  text: string;
  /** Milliseconds from the start of the recording to the request. */
  createdAt: number;
  status: string;
}

/** One stretch of a transcript with its speaker. */
export interface Utterance {
  speaker?: number | null;
  /** Seconds from the start of the recording. */
  start: number;
  end: number;
  text: string;
}

export interface MeetingSummary {
  content: string;
  createdAt: string;
  provider: string;
  model?: string | null;
}

export interface Recording {
  id: string;
  title: string;
  /** RFC 3339 creation time. */
  date: string;
  /** Seconds. */
  duration: number;
  filePath: string;
  transcription?: string | null;
  utterances?: Utterance[] | null;
  /** 96 values of 0..1 for the list's small waveform. */
  previewPeaks?: number[] | null;
  size: number;
  meetingSummary?: MeetingSummary | null;
  folderId?: string | null;
}

/** A recording whose audio is safe but which the core could not add to the library yet. */
export interface WaitingRecording {
  id: string;
  /** The title it was stopped with, when known. */
  title: string | null;
  /** The disk (or the database) is full. */
  noSpace: boolean;
}

/** A folder of recordings ("project" in the interface). */
export interface Folder {
  id: string;
  name: string;
  parentId: string | null;
  color: string | null;
  knowledgeProjectId: string | null;
  position: number;
  createdAt: string;
}

export interface WaveformPeaks {
  mins: number[];
  maxs: number[];
  duration: number;
  sample_rate: number;
  channels: number;
}

/** The parts of a knowledge project that the library screens use. */
export interface KnowledgeProject {
  id: string;
  name: string;
}

export type AppConfig = Record<string, unknown>;

/** The answer of an update check. */
export interface UpdateInfo {
  available: boolean;
  version?: string;
  /** Plain text, cut by the core to 16 KiB. */
  notes?: string;
  /** The manifest's publication time as the server sent it. */
  publishedAt?: string;
  /** False when this build has no release key and so cannot verify (or install) the release. */
  canVerify?: false;
}

export interface UpdateStatus {
  currentVersion: string;
  /** Whether the update gate would let an install begin right now. */
  canInstall: boolean;
}

export type UpdatePhase = "downloading" | "verifying" | "installing";

/** Payload of "updates:progress". */
export interface UpdateProgress {
  phase: UpdatePhase;
  /** Bytes of the download received so far. */
  downloaded: number;
  /** The announced length; absent while unknown. */
  total?: number;
}

/** Payload of "system-audio-info": the capture runs. */
export interface SystemAudioInfo {
  captureId: string;
  source: string;
  state: string;
  inputSampleRate: number;
  outputSampleRate: number;
  channels: number;
}

/** Payload of "system-audio-chunk": 48 kHz mono 16-bit samples as little-endian byte values. */
export interface SystemAudioChunk {
  captureId: string;
  sequence: number;
  pcm: number[];
}

/** The system-audio capture's failure: a start's rejection and the payload of "system-audio-error". */
export interface CaptureError {
  captureId: string;
  phase: "startup" | "runtime" | string;
  code: string;
  recoverable: boolean;
  message: string;
}

/** One endpoint of the sound system. */
export interface AudioSource {
  name: string;
  kind: "audioinput" | "audiooutput";
}

/** One speech model of the local transcription. */
export interface LocalSttModelInfo {
  key: string;
  sizeBytes: number;
  installed: boolean;
  recommended: boolean;
  downloading: boolean;
}

export interface LocalSttStatus {
  engineAvailable: boolean;
  tier: "turbo" | "base";
  models: LocalSttModelInfo[];
  activeModel: string | null;
}

/** Payload of "local-stt:progress". */
export interface LocalSttProgress {
  model: string;
  downloaded: number;
  total: number;
}

/** A piece of a local transcription, seconds from the window's start. */
export interface TranscriptSegment {
  start: number;
  end: number;
  text: string;
}

/** The cloud's credit balance. */
export interface Credits {
  balance_mc: number;
  balance_credits: number;
  rates_mc_per_sec: { live: number; live_multi: number; file: number; file_multi: number };
  estimate: { live_seconds: number; file_seconds: number };
  cloud_paused: boolean;
  jev_mc_per_call: number | null;
}

export interface CreditPack {
  id: string;
  credits: number;
  price_eur: number;
  live_seconds: number;
  checkout_url: string;
}

export interface LiveEndpoints {
  cloud: string;
  deepgram: string;
}
