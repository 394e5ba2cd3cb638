import type { TextGroup } from "../dictionary";

// The user's own model servers, where saved keys are kept (and the notice when the system key
// store is given up), the transcript webhook, the search
// model's first download and transcribing a recording again.
const group: TextGroup = {
  en: {
    "set.co.apiKeyOptional": "API key (optional)",
    "set.co.apiKeyOptionalHint": "Only if your server asks for one. Without a key, no Authorization header is sent.",
    "set.co.plainHttp": "Plain http: requests to this server travel unencrypted over your network.",
    "set.co.plainHttpKey": "Plain http: requests, and the API key if you save one, travel unencrypted over your network.",
    "keys.savedInStore": "Saved in the system key store.",
    "keys.savedInFile": "Saved on this computer in a file only you can read.",
    "keys.saved": "A key is saved on this computer.",
    "keys.replaceHint": "Type a new one to replace it.",
    "keys.storeFallback":
      "The system key store did not answer. Until Parlova restarts, keys are saved on this computer in a file only you can read, and the keys in the system key store are not used.",
    "set.tr.keyHintStore": "Needed for live transcription. Kept in the system key store.",
    "set.tr.keyHintFile": "Needed for live transcription. Kept on this computer in a file only you can read.",
    "set.tr.keyHintPlain": "Needed for live transcription.",
    "set.tr.keyRemove": "Remove key",
    "set.tr.keyFailed": "The key could not be saved: {error}",
    "webhook.failed": "The transcript could not be sent to the webhook: {error}",
    "webhook.sent": "Transcript sent to the webhook",
    "rag.model.title": "Downloading the search model",
    "rag.model.sizes": "{done} of {total}",
    "rag.model.starting": "Starting the search model download…",
    "rag.model.why": "Needed once to search your documents; it stays on this computer.",
    "rag.model.failed": "The search model could not be downloaded. Check the internet connection and try again.",
    "rag.model.failedDetail": "Details: {error}",
    "rag.model.retry": "Retry",
    "app.log.liveOff": "Live transcription is off",
    "app.log.liveOffDetails": "“Transcribe automatically” is off in Settings > Recording. The recording is saved without live text; you can transcribe it afterwards.",
    "pb.transcribeAgain": "Transcribe again",
    "pb.transcribeAgainTitle": "Transcribe the whole recording; the result replaces the live text",
  },
  es: {
    "set.co.apiKeyOptional": "Clave de API (opcional)",
    "set.co.apiKeyOptionalHint": "Solo si tu servidor la pide. Sin clave no se envía la cabecera Authorization.",
    "set.co.plainHttp": "http sin cifrar: las peticiones a este servidor viajan sin cifrar por tu red.",
    "set.co.plainHttpKey": "http sin cifrar: las peticiones, y la clave de API si guardas una, viajan sin cifrar por tu red.",
    "keys.savedInStore": "Guardada en el almacén de claves del sistema.",
    "keys.savedInFile": "Guardada en este equipo en un archivo que solo tú puedes leer.",
    "keys.saved": "Hay una clave guardada en este equipo.",
    "keys.replaceHint": "Escribe otra para sustituirla.",
    "keys.storeFallback":
      "El almacén de claves del sistema no respondió. Hasta que Parlova se reinicie, las claves se guardan en este equipo en un archivo que solo tú puedes leer, y no se usan las del almacén del sistema.",
    "set.tr.keyHintStore": "Necesaria para la transcripción en directo. Se guarda en el almacén de claves del sistema.",
    "set.tr.keyHintFile": "Necesaria para la transcripción en directo. Se guarda en este equipo en un archivo que solo tú puedes leer.",
    "set.tr.keyHintPlain": "Necesaria para la transcripción en directo.",
    "set.tr.keyRemove": "Quitar clave",
    "set.tr.keyFailed": "No se pudo guardar la clave: {error}",
    "webhook.failed": "No se pudo enviar la transcripción al webhook: {error}",
    "webhook.sent": "Transcripción enviada al webhook",
    "rag.model.title": "Descargando el modelo de búsqueda",
    "rag.model.sizes": "{done} de {total}",
    "rag.model.starting": "Empezando la descarga del modelo de búsqueda…",
    "rag.model.why": "Hace falta una vez para buscar en tus documentos; se queda en este equipo.",
    "rag.model.failed": "No se pudo descargar el modelo de búsqueda. Comprueba la conexión a internet y vuelve a intentarlo.",
    "rag.model.failedDetail": "Detalle: {error}",
    "rag.model.retry": "Reintentar",
    "app.log.liveOff": "La transcripción en directo está desactivada",
    "app.log.liveOffDetails": "«Transcribir automáticamente» está desactivado en Ajustes > Grabación. La grabación se guarda sin texto en directo; puedes transcribirla después.",
    "pb.transcribeAgain": "Transcribir de nuevo",
    "pb.transcribeAgainTitle": "Transcribir la grabación completa; el resultado sustituye al texto en directo",
  },
};

export default group;
