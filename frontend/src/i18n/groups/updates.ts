import type { TextGroup } from "../dictionary";

// The updates panel and the notices of the capture lock.
const group: TextGroup = {
  en: {
    "upd.title": "Updates",
    "upd.subtitle": "Check for and install signed Parlova versions.",
    "upd.loading": "Loading update status…",
    "upd.check": "Check for updates",
    "upd.checking": "Checking…",
    "upd.selectCheck": "Select “Check for updates” to check.",
    "upd.queryingPrivate": "Checking the private release…",
    "upd.current": "Parlova is up to date.",
    "upd.newVersion": "New version: v{version}",
    "upd.published": "Published on {date}",
    "upd.notesAria": "Release notes",
    "upd.finishCapture": "Save or finish the recording before installing the update.",
    "upd.install": "Install update",
    "upd.installingShort": "Installing…",
    "upd.downloading": "Downloading update",
    "upd.verifying": "Verifying signature",
    "upd.installing": "Installing update",
    "upd.progress": "{done} of {total}",
    "upd.release.lockActive":
      "The capture lock is still active, but there is no recording in progress. Try releasing it again when the device is idle.",
    "upd.release.abortFailed":
      "Could not finish discarding the recording. Try discarding it again before starting another one.",
    "upd.release.retryRelease": "Retry releasing the capture",
    "upd.release.retryDiscard": "Retry discarding the recording",
    "upd.err.recording": "Cannot install while a recording is active or still being saved.",
    "upd.err.network": "Could not reach the update server. Check your connection and try again.",
    "upd.err.default": "The update operation could not be completed. Try again.",
    "upd.err.noToken": "Checking for updates needs a device token on this computer: put it in {file}.",
    "upd.err.noTokenNoFile":
      "Checking for updates needs a device token on this computer: set PARLOVA_DEVICE_TOKEN before Parlova starts.",
    "app.toast.reserveFailed":
      "Could not reserve the capture. Check whether Parlova is installing an update and try again.",
    "app.toast.startFailed":
      "Could not start the recording. Check the audio permissions. If the lock is still active, retry in Settings > About.",
    "app.toast.saveFailed":
      "Could not complete the save. Capture stays locked to avoid starting another recording before this is resolved.",
    "app.toast.releaseFailedAfterSave":
      "The recording finished, but the native capture lock could not be released. Retry in Settings > About once the device is idle.",
    "app.toast.cancelFailed":
      "Could not complete the cancellation. Capture stays locked until the temporary data can be discarded.",
    "app.toast.releaseFailedAfterCancel":
      "The recording was discarded, but the native lock could not be released. Retry in Settings > About once the device is idle.",
    "app.toast.lockReleased": "Capture lock released",
    "app.toast.lockStillActive": "The lock is still active. Wait for the capture and its save to finish, then try again.",
    // A build without the release key.
    "upd.cannotVerify":
      "This build of Parlova cannot verify updates (it was built without the release key), so it does not install them. Install the new version from the Parlova website.",
  },
  es: {
    "upd.title": "Actualizaciones",
    "upd.subtitle": "Comprueba e instala versiones firmadas de Parlova.",
    "upd.loading": "Cargando estado de actualizaciones…",
    "upd.check": "Buscar actualizaciones",
    "upd.checking": "Buscando…",
    "upd.selectCheck": "Selecciona “Buscar actualizaciones” para comprobar.",
    "upd.queryingPrivate": "Consultando la versión privada…",
    "upd.current": "Parlova está actualizado.",
    "upd.newVersion": "Nueva versión: v{version}",
    "upd.published": "Publicada el {date}",
    "upd.notesAria": "Notas de la versión",
    "upd.finishCapture": "Guarda o termina la grabación antes de instalar la actualización.",
    "upd.install": "Instalar actualización",
    "upd.installingShort": "Instalando…",
    "upd.downloading": "Descargando actualización",
    "upd.verifying": "Verificando firma",
    "upd.installing": "Instalando actualización",
    "upd.progress": "{done} de {total}",
    "upd.release.lockActive":
      "El bloqueo de captura sigue activo, pero no hay una grabación en curso. Reintenta liberarlo cuando el dispositivo esté inactivo.",
    "upd.release.abortFailed":
      "No se pudo completar el descarte de la grabación. Reintenta descartarla antes de iniciar otra.",
    "upd.release.retryRelease": "Reintentar liberar captura",
    "upd.release.retryDiscard": "Reintentar descartar grabación",
    "upd.err.recording": "No se puede instalar mientras hay una grabación activa o terminando de guardarse.",
    "upd.err.network":
      "No se pudo conectar con el servidor de actualizaciones. Comprueba la conexión e inténtalo de nuevo.",
    "upd.err.default": "No se pudo completar la operación de actualización. Inténtalo de nuevo.",
    "upd.err.noToken": "Buscar actualizaciones necesita un token de dispositivo en este ordenador: ponlo en {file}.",
    "upd.err.noTokenNoFile":
      "Buscar actualizaciones necesita un token de dispositivo en este ordenador: define PARLOVA_DEVICE_TOKEN antes de abrir Parlova.",
    "app.toast.reserveFailed":
      "No se pudo reservar la captura. Comprueba si Parlova está instalando una actualización y vuelve a intentarlo.",
    "app.toast.startFailed":
      "No se pudo iniciar la grabación. Revisa los permisos de audio. Si el bloqueo sigue activo, reinténtalo en Ajustes > Acerca de.",
    "app.toast.saveFailed":
      "No se pudo completar el guardado. La captura queda bloqueada para evitar iniciar otra grabación antes de resolverlo.",
    "app.toast.releaseFailedAfterSave":
      "La grabación terminó, pero no se pudo liberar el bloqueo nativo de captura. Reinténtalo en Ajustes > Acerca de cuando el dispositivo esté inactivo.",
    "app.toast.cancelFailed":
      "No se pudo completar la cancelación. La captura queda bloqueada hasta poder descartar los datos temporales.",
    "app.toast.releaseFailedAfterCancel":
      "La grabación se descartó, pero no se pudo liberar el bloqueo nativo. Reinténtalo en Ajustes > Acerca de cuando el dispositivo esté inactivo.",
    "app.toast.lockReleased": "Bloqueo de captura liberado",
    "app.toast.lockStillActive":
      "El bloqueo sigue activo. Espera a que la captura y su guardado hayan terminado y vuelve a intentarlo.",
    // A build without the release key.
    "upd.cannotVerify":
      "Esta compilación de Parlova no puede verificar actualizaciones (se compiló sin la clave de publicación), así que no las instala. Instala la nueva versión desde la web de Parlova.",
  },
};

export default group;
