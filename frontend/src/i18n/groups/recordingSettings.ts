import type { TextGroup } from "../dictionary";

// Settings → Recording.
const group: TextGroup = {
  en: {
    "set.rec.title": "Recording",
    "set.rec.desc": "Microphone, saving and what happens when a recording stops.",
    "set.rec.mic": "Microphone",
    "set.rec.micHint": 'Input device for your voice. "Automatic" uses the system default. Applies to the next recording.',
    "set.rec.micAria": "Input microphone",
    "set.rec.micAuto": "Automatic (system default)",
    "set.rec.systemAudio": "System audio",
    "set.rec.systemAudioHint":
      "Parlova also records what the computer plays, such as the other side of a call, through the system's sound server (PulseAudio or PipeWire). When none is running, recordings take the microphone only: start the sound server, or sign in to a desktop session with sound, and record again.",
    "set.micFallback": "Microphone {n}",
    "set.rec.save": "Save the file to disk",
    "set.rec.saveHint": "If you turn it off, recordings only exist for live transcription and are discarded on stop.",
    "set.rec.saveAria": "Save file",
    "set.rec.autoTranscribe": "Transcribe automatically",
    "set.rec.autoTranscribeHint": "Turns on live transcription while you record.",
    "set.rec.webhook": "Send transcript to a webhook",
    "set.rec.webhookHint": "Sends the final text to this URL when the recording stops.",
    "set.rec.webhookAria": "Webhook enabled",
    "set.rec.webhookUrl": "Webhook URL",
    "set.rec.webhookUrlHint": "HTTPS recommended. Add an access token to the URL if needed.",
  },
  es: {
    "set.rec.title": "Grabación",
    "set.rec.desc": "Micrófono, guardado y qué pasa al parar una grabación.",
    "set.rec.mic": "Micrófono",
    "set.rec.micHint":
      "Dispositivo de entrada para tu voz. «Automático» usa el predeterminado del sistema. Aplica a la próxima grabación.",
    "set.rec.micAria": "Micrófono de entrada",
    "set.rec.micAuto": "Automático (predeterminado del sistema)",
    "set.rec.systemAudio": "Audio del sistema",
    "set.rec.systemAudioHint":
      "Parlova también graba lo que suena en el ordenador, como la otra parte de una llamada, a través del servidor de sonido del sistema (PulseAudio o PipeWire). Si no hay ninguno en marcha, las grabaciones solo toman el micrófono: inicia el servidor de sonido, o entra en una sesión de escritorio con sonido, y vuelve a grabar.",
    "set.micFallback": "Micrófono {n}",
    "set.rec.save": "Guardar archivo en disco",
    "set.rec.saveHint":
      "Si lo desactivas, las grabaciones solo existen para la transcripción en vivo y se descartan al parar.",
    "set.rec.saveAria": "Guardar archivo",
    "set.rec.autoTranscribe": "Transcribir automáticamente",
    "set.rec.autoTranscribeHint": "Activa la transcripción en vivo mientras grabas.",
    "set.rec.webhook": "Enviar transcripción a webhook",
    "set.rec.webhookHint": "Envía el texto final a esta URL al parar la grabación.",
    "set.rec.webhookAria": "Webhook habilitado",
    "set.rec.webhookUrl": "URL del webhook",
    "set.rec.webhookUrlHint": "Se recomienda HTTPS. Añade un token de acceso a la URL si hace falta.",
  },
};

export default group;
