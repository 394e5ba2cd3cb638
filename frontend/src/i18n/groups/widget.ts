import type { TextGroup } from "../dictionary";

const group: TextGroup = {
  en: {
    "widget.close": "Close widget",
    "widget.stop": "Stop",
    "widget.record": "Record",
    "widget.paused": "paused",
    "widget.recording": "recording · mic + system",
    "widget.ready": "ready",
    "widget.latestIdeas": "zazaduzud · latest ideas",
    "widget.openApp": "open app",
    // Only the sources really captured are named.
    "widget.recordingMic": "recording · mic",
    "widget.recordingSystem": "recording · system",
    "widget.recordingNoSource": "recording",
    // The last press did not start a recording; the reason follows in the main window's words.
    "widget.notRecording": "not recording",
  },
  es: {
    "widget.close": "Cerrar widget",
    "widget.stop": "Detener",
    "widget.record": "Grabar",
    "widget.paused": "pausado",
    "widget.recording": "grabando · mic + sistema",
    "widget.ready": "listo",
    "widget.latestIdeas": "zazaduzud · últimas ideas",
    "widget.openApp": "abrir app",
    "widget.recordingMic": "grabando · mic",
    "widget.recordingSystem": "grabando · sistema",
    "widget.recordingNoSource": "grabando",
    "widget.notRecording": "sin grabar",
  },
};

export default group;
