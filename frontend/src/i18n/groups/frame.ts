import type { TextGroup } from "../dictionary";

// Texts of the frame and the notices shared by several screens.
const group: TextGroup = {
  en: {
    "common.close": "Close",
    "common.cancel": "Cancel",
    "common.copy": "Copy",
    "toast.close": "Close notification",
    "locale.en": "English",
    "locale.es": "Español",
    "app.recordingUnavailable": "An update is in progress. You can record once it finishes.",
    "app.toast.deleteFailed": "Could not delete",
    "app.toast.importFailed": "Could not import: {error}",
    "app.toast.importing": "Importing audio…",
    "app.toast.imported": "Audio imported",
    "app.toast.recDeleted": "Recording deleted",
    "app.toast.renameFailed": "Could not rename: {error}",
    "app.toast.retitleFailed": "Could not regenerate the title: {error}",
    "app.toast.transcribed": "Transcription completed",
    "app.toast.transcribeFailed": "Could not transcribe",
  },
  es: {
    "common.close": "Cerrar",
    "common.cancel": "Cancelar",
    "common.copy": "Copiar",
    "toast.close": "Cerrar notificación",
    "locale.en": "English",
    "locale.es": "Español",
    "app.recordingUnavailable": "La actualización está en curso. Podrás grabar cuando termine.",
    "app.toast.deleteFailed": "No se pudo eliminar",
    "app.toast.importFailed": "No se pudo importar: {error}",
    "app.toast.importing": "Importando audio…",
    "app.toast.imported": "Audio importado",
    "app.toast.recDeleted": "Grabación eliminada",
    "app.toast.renameFailed": "Error al renombrar: {error}",
    "app.toast.retitleFailed": "Error al regenerar título: {error}",
    "app.toast.transcribed": "Transcripción completada",
    "app.toast.transcribeFailed": "Error al transcribir",
  },
};

export default group;
