import type { TextGroup } from "../dictionary";

// Why live text stopped, in what the user can do about it, and why Suggest now waits.
const group: TextGroup = {
  en: {
    "live.fail.network":
      "Live text stopped: the connection to {service} was lost. Check this computer's internet connection. The recording goes on.",
    "live.fail.key":
      "{service} refused the connection, so no live text comes. Check the Deepgram key in Settings → Transcription. The recording goes on.",
    "live.fail.service":
      "{service} stopped sending live text because of a problem on its side. The recording goes on; transcribe it afterwards to get the text.",
    "coach.suggestNowIdle": "Suggest now works once a recording runs.",
    "coach.suggestNowNoText": "Suggest now works only with live text, and this recording has none.",
  },
  es: {
    "live.fail.network":
      "El texto en directo se ha detenido: se perdió la conexión con {service}. Comprueba la conexión a internet de este ordenador. La grabación continúa.",
    "live.fail.key":
      "{service} rechazó la conexión, así que no llega texto en directo. Comprueba la clave de Deepgram en Ajustes → Transcripción. La grabación continúa.",
    "live.fail.service":
      "{service} dejó de enviar texto en directo por un problema suyo. La grabación continúa; transcríbela después para obtener el texto.",
    "coach.suggestNowIdle": "Sugerir ahora funciona cuando hay una grabación en marcha.",
    "coach.suggestNowNoText": "Sugerir ahora solo funciona con texto en directo, y esta grabación no lo tiene.",
  },
};

export default group;
