import type { TextGroup } from "../dictionary";

// What the screens say when a default path cannot work here: the cloud without a device
// token, the test call's verdict, failures of the sound server, the network and the
// microphone and upload names no file may have, in plain words, and the browser tab's own
// ways to pick files and folders.
const group: TextGroup = {
  en: {
    "cloud.token.missing":
      "Parlova Cloud needs a device token on this computer: put it in {file}, or choose another service.",
    "cloud.token.missingNoFile": "Parlova Cloud needs a device token on this computer, or choose another service.",
    "cloud.token.log": "Parlova Cloud was not used: this computer holds no device token.",
    "cloud.token.detector":
      "The help detector uses Parlova Cloud, which needs a device token on this computer: put it in {file}, or choose JEV (TypeSafe) as the help detector.",
    "cloud.token.detectorNoFile":
      "The help detector uses Parlova Cloud, which needs a device token on this computer, or choose JEV (TypeSafe) as the help detector.",
    "cloud.token.short": "Parlova Cloud: no device token",
    "cloud.token.settings": "Set up the token",
    "ob.stt.cloudNoToken": "Needs a device token on this computer. On this computer or your own key work now.",
    "ob.wh.cloudNoToken": "The Zazaduzud uses Parlova Cloud, which needs a device token here. Pick another service in its settings.",
    "ob.test.sttFailed": "No words were heard: {service} failed. {reason}",
    "ob.test.zazaduzudFailed": "The Zazaduzud did not answer: {reason}",
    "browser.folderPath": "Folder path",
    "browser.folderPathPlaceholder": "/home/you/Documents/Notes",
    "browser.folderPathHint": "A folder on the computer where Parlova runs.",
    "browser.cancel": "Cancel",
    "browser.useFolder": "Use this folder",
    "err.soundServer": "No sound server (PulseAudio or PipeWire) is running.",
    "err.unresolvedHost": "The server's address could not be found. Check that this computer is connected to the internet.",
    "err.unreachable": "The server did not accept the connection. Check the internet connection and try again.",
    "err.checksumFetch": "Nothing was installed: the download's checksum could not be fetched to check it. {cause}",
    "err.micDenied": "Parlova may not use the microphone. Allow it in the browser or the system's privacy settings.",
    "err.micMissing": "No microphone was found. Connect one, or choose another in Settings → Recording.",
    "err.micBusy": "The microphone could not be opened: another program may be using it.",
    "err.micFailed": "The microphone could not be opened.",
    "err.fileNameControl":
      "The file name holds a control character (such as a line break), which a file name may not hold. Rename the file and try again.",
    "err.fileNameLong": "The file name is longer than 255 bytes, the most a file name can have. Rename the file and try again.",
    "err.fileNameEncoding":
      "The file name holds characters that are not valid UTF-8 text, which a file name must be. Rename the file and try again.",
    "err.wavHeader": "The file is not a WAV recording Parlova can read: its header is damaged or incomplete. Nothing was imported.",
    "err.titleControl":
      "The title holds a control character (such as a line break), which a title may not hold. Change the title and try again.",
    "err.systemFolder":
      "This folder belongs to the system itself and holds no documents, so it cannot be linked. Choose another folder.",
    "err.downloadDamaged": "The download was damaged; try again.",
    "err.pageToken": "This page was opened without its key: open Parlova at the address it printed when it started, the one ending in ?token=…",
    "err.coreGone": "Parlova is not answering. Check that it is still running, then reload this page.",
    "err.notFound": "That file or folder does not exist.",
    "err.denied": "Parlova may not open that file or folder.",
    "err.technical": "Something went wrong. The details are in Parlova's log.",
    "err.diskFull": "The disk is full. Free some space, then try again.",
    "err.documentType": "Parlova cannot read .{type} documents: use Markdown, plain text or PDF.",
    "err.pdfExtractor": "Parlova could not start reading the PDF. Restart Parlova, then try again.",
    "err.closing": "Parlova is closing, so this was not done.",
    "notice.recordingGoesOn":
      "Parlova is still recording: the window was minimised so that the recording goes on. Stop the recording, then close the window to quit Parlova.",
    "err.ai.noKey": "No API key is saved for this service. Enter one, then try again.",
    "err.ai.keyRefused": "The service did not accept the API key. Check it, then try again.",
    "err.ai.notFound": "The service does not know that model or address. Check both, then try again.",
    "err.ai.busy": "The service is busy or the account has reached its limit. Try again in a moment.",
    "err.ai.refused": "The service refused the request. Check the model and the other settings.",
    "err.ai.serverFault": "The service had a problem of its own. Try again later.",
    "err.ai.unreachable": "The service could not be reached. Check its address and the internet connection.",
    "err.ai.plainHttp": "The API key is sent only over https or to this computer. Use the server's https address.",
    "err.ai.brokeOff": "The service's answer broke off. Try again.",
    "err.ai.noUrl": "Enter the server's address first.",
    "err.ai.noAnswer": "The service did not answer in time. Try again.",
    "live.service.local": "Transcription on this computer",
    "live.log.connected": "{service}: live transcription started",
    "live.log.connectedDetails": "Live transcription is sending audio to {service}.",
    "live.log.closed": "{service}: live transcription ended",
    "live.log.failedDetails": "{service} failed while recording.",
    "live.log.final": "Final text received ({count} characters)",
    "live.log.localDetails": "Language: {language}",
    "live.toast.errorLocal": "Live transcription on this computer failed",
    "live.toast.errorCloud": "Parlova Cloud live transcription failed",
  },
  es: {
    "cloud.token.missing":
      "Parlova Cloud necesita un token de dispositivo en este ordenador: ponlo en {file} o elige otro servicio.",
    "cloud.token.missingNoFile": "Parlova Cloud necesita un token de dispositivo en este ordenador, o elige otro servicio.",
    "cloud.token.log": "No se ha usado Parlova Cloud: este ordenador no tiene token de dispositivo.",
    "cloud.token.detector":
      "El detector de ayuda usa Parlova Cloud, que necesita un token de dispositivo en este ordenador: ponlo en {file} o elige JEV (TypeSafe) como detector de ayuda.",
    "cloud.token.detectorNoFile":
      "El detector de ayuda usa Parlova Cloud, que necesita un token de dispositivo en este ordenador, o elige JEV (TypeSafe) como detector de ayuda.",
    "cloud.token.short": "Parlova Cloud: sin token de dispositivo",
    "cloud.token.settings": "Configurar el token",
    "ob.stt.cloudNoToken": "Necesita un token de dispositivo en este ordenador. «En este ordenador» o tu propia clave funcionan ya.",
    "ob.wh.cloudNoToken": "El Zazaduzud usa Parlova Cloud, que aquí necesita un token de dispositivo. Elige otro servicio en sus ajustes.",
    "ob.test.sttFailed": "No se ha oído nada: {service} ha fallado. {reason}",
    "ob.test.zazaduzudFailed": "El Zazaduzud no ha respondido: {reason}",
    "browser.folderPath": "Ruta de la carpeta",
    "browser.folderPathPlaceholder": "/home/tu-usuario/Documentos/Notas",
    "browser.folderPathHint": "Una carpeta del ordenador donde se ejecuta Parlova.",
    "browser.cancel": "Cancelar",
    "browser.useFolder": "Usar esta carpeta",
    "err.soundServer": "No hay servidor de sonido (PulseAudio o PipeWire).",
    "err.unresolvedHost": "No se encontró la dirección del servidor. Comprueba que este ordenador está conectado a internet.",
    "err.unreachable": "El servidor no aceptó la conexión. Comprueba la conexión a internet e inténtalo de nuevo.",
    "err.checksumFetch": "No se instaló nada: no se pudo obtener la suma de comprobación de la descarga para verificarla. {cause}",
    "err.micDenied": "Parlova no tiene permiso para usar el micrófono. Permítelo en el navegador o en los ajustes de privacidad del sistema.",
    "err.micMissing": "No se encontró ningún micrófono. Conecta uno o elige otro en Ajustes → Grabación.",
    "err.micBusy": "No se pudo abrir el micrófono: puede que otro programa lo esté usando.",
    "err.micFailed": "No se pudo abrir el micrófono.",
    "err.fileNameControl":
      "El nombre del archivo contiene un carácter de control (como un salto de línea), que un nombre de archivo no puede tener. Cambia el nombre del archivo y vuelve a intentarlo.",
    "err.fileNameLong":
      "El nombre del archivo ocupa más de 255 bytes, lo máximo que puede ocupar un nombre de archivo. Cambia el nombre del archivo y vuelve a intentarlo.",
    "err.fileNameEncoding":
      "El nombre del archivo contiene caracteres que no son texto UTF-8 válido, como debe ser un nombre de archivo. Cambia el nombre del archivo y vuelve a intentarlo.",
    "err.wavHeader":
      "El archivo no es una grabación WAV que Parlova pueda leer: su cabecera está dañada o incompleta. No se ha importado nada.",
    "err.titleControl":
      "El título contiene un carácter de control (como un salto de línea), que un título no puede tener. Cambia el título y vuelve a intentarlo.",
    "err.systemFolder":
      "Esta carpeta pertenece al propio sistema y no contiene documentos, así que no se puede vincular. Elige otra carpeta.",
    "err.downloadDamaged": "La descarga llegó dañada; inténtalo de nuevo.",
    "err.pageToken": "Esta página se abrió sin su clave: abre Parlova en la dirección que mostró al arrancar, la que termina en ?token=…",
    "err.coreGone": "Parlova no responde. Comprueba que sigue en marcha y vuelve a cargar esta página.",
    "err.notFound": "Ese archivo o carpeta no existe.",
    "err.denied": "Parlova no tiene permiso para abrir ese archivo o carpeta.",
    "err.technical": "Algo ha fallado. Los detalles están en el registro de Parlova.",
    "err.diskFull": "El disco está lleno. Libera espacio y vuelve a intentarlo.",
    "err.documentType": "Parlova no puede leer documentos .{type}: usa Markdown, texto plano o PDF.",
    "err.pdfExtractor": "Parlova no ha podido empezar a leer el PDF. Reinicia Parlova y vuelve a intentarlo.",
    "err.closing": "Parlova se está cerrando, así que esto no se ha hecho.",
    "notice.recordingGoesOn":
      "Parlova sigue grabando: la ventana se ha minimizado para que la grabación siga. Detén la grabación y cierra la ventana para salir de Parlova.",
    "err.ai.noKey": "No hay ninguna API key guardada para este servicio. Escribe una y vuelve a intentarlo.",
    "err.ai.keyRefused": "El servicio no aceptó la API key. Compruébala y vuelve a intentarlo.",
    "err.ai.notFound": "El servicio no conoce ese modelo o esa dirección. Compruébalos y vuelve a intentarlo.",
    "err.ai.busy": "El servicio está ocupado o la cuenta ha llegado a su límite. Inténtalo de nuevo en un momento.",
    "err.ai.refused": "El servicio rechazó la petición. Comprueba el modelo y los demás ajustes.",
    "err.ai.serverFault": "El servicio tuvo un problema propio. Inténtalo de nuevo más tarde.",
    "err.ai.unreachable": "No se pudo contactar con el servicio. Comprueba su dirección y la conexión a internet.",
    "err.ai.plainHttp": "La API key solo se envía por https o a este equipo. Usa la dirección https del servidor.",
    "err.ai.brokeOff": "La respuesta del servicio se cortó. Inténtalo de nuevo.",
    "err.ai.noUrl": "Escribe primero la dirección del servidor.",
    "err.ai.noAnswer": "El servicio no respondió a tiempo. Inténtalo de nuevo.",
    "live.service.local": "La transcripción en este ordenador",
    "live.log.connected": "{service}: transcripción en directo iniciada",
    "live.log.connectedDetails": "La transcripción en directo está enviando audio a {service}.",
    "live.log.closed": "{service}: transcripción en directo terminada",
    "live.log.failedDetails": "{service} falló durante la grabación.",
    "live.log.final": "Texto final recibido ({count} caracteres)",
    "live.log.localDetails": "Idioma: {language}",
    "live.toast.errorLocal": "Ha fallado la transcripción en directo en este ordenador",
    "live.toast.errorCloud": "Ha fallado la transcripción en directo de Parlova Cloud",
  },
};

export default group;
