import type { TextGroup } from "../dictionary";

// Linked folders that could not be linked, read or kept up to date, said with what to do;
// the documents that no original file stands behind; what a Retry of the search model did.
const group: TextGroup = {
  en: {
    "rag.linkErr.relativePath": "Give the folder's full path, starting with / or with ~ for your home folder. “{path}” is not a full path.",
    "rag.linkErr.otherHome":
      "Paths like “{path}”, with ~ and a user name, are not supported. Give the folder's full path, starting with / or with ~/ for your own home folder.",
    "rag.linkErr.notFound": "There is no folder at {path}. Check the path and try again.",
    "rag.linkErr.denied": "Parlova may not open {path}. Give yourself permission to read it, or choose another folder.",
    "rag.linkErr.notFolder": "{path} is a file, not a folder. Choose the folder that holds it.",
    "rag.linkErr.symlink": "{path} is a shortcut to another folder. Link the folder it leads to instead.",
    "rag.linkErr.wikiGone": "This wiki no longer exists. Choose another wiki, then link the folder there.",
    "rag.linkErr.overlapInside":
      "This folder is inside “{folder}”, which this wiki already follows, so its documents are already in the wiki. To follow only this folder, unlink “{folder}” first.",
    "rag.linkErr.overlapHolds":
      "This folder holds “{folder}”, which this wiki already follows. To follow the whole folder, unlink “{folder}” first, then link this one.",
    "rag.linkErr.folderGone": "This folder is no longer linked to the wiki. The list shows the folders it has now.",
    "rag.linkErr.unreadable": "Parlova could not read {path}. Check that it is there and that you may open it, then try again.",
    "rag.linkErr.failed": "Something went wrong with this folder. Try again; if it keeps failing, the details are in Parlova's log.",
    "rag.rowErr.notFound": "The folder is no longer there. Put it back, or unlink it.",
    "rag.rowErr.denied": "Parlova may no longer open this folder. Give yourself permission to read it again, or unlink it.",
    "rag.rowErr.notFolder": "A file now stands where the folder was. Put the folder back, or unlink it.",
    "rag.rowErr.rootReplaced":
      "The folder was replaced by a shortcut to another place. Put the folder back, or unlink it and link the folder you want.",
    "rag.rowErr.rootMoved": "The folder now leads to another place than the one you linked. Put it back, or unlink it and link it again.",
    "rag.rowErr.unreadable":
      "Parlova cannot read this folder right now. Check that it is there and that you may open it; Parlova tries again every few seconds.",
    "rag.rowErr.files_one":
      "{count} file could not be read: it must be a text, Markdown or PDF file of at most 32 MiB that you may open. Fix it, then choose Update now.",
    "rag.rowErr.files_other":
      "{count} files could not be read: each must be a text, Markdown or PDF file of at most 32 MiB that you may open. Fix them, then choose Update now.",
    "rag.adv.refreshedAll":
      "{refreshed} documents updated · {unchanged} unchanged · {unavailable} originals unavailable · {withoutOriginal} with no original file to follow · {errors} errors",
    "rag.adv.demoOriginal": "Came with the demo wiki: no original file to follow",
    "rag.model.retrying": "Retrying…",
    "rag.model.triedFailed": "Tried again at {time}: the search model still could not be downloaded, so nothing new was indexed.",
    "rag.model.triedReady": "Tried again at {time}: the search model is ready.",
  },
  es: {
    "rag.linkErr.relativePath":
      "Escribe la ruta completa de la carpeta, que empiece por / o por ~ para tu carpeta personal. «{path}» no es una ruta completa.",
    "rag.linkErr.otherHome":
      "Las rutas como «{path}», con ~ y un nombre de usuario, no se admiten. Escribe la ruta completa de la carpeta, que empiece por / o por ~/ para tu carpeta personal.",
    "rag.linkErr.notFound": "No hay ninguna carpeta en {path}. Revisa la ruta y vuelve a intentarlo.",
    "rag.linkErr.denied": "Parlova no tiene permiso para abrir {path}. Date permiso de lectura o elige otra carpeta.",
    "rag.linkErr.notFolder": "{path} es un archivo, no una carpeta. Elige la carpeta que lo contiene.",
    "rag.linkErr.symlink": "{path} es un acceso directo a otra carpeta. Conecta la carpeta a la que lleva.",
    "rag.linkErr.wikiGone": "Esta wiki ya no existe. Elige otra wiki y conecta allí la carpeta.",
    "rag.linkErr.overlapInside":
      "Esta carpeta está dentro de «{folder}», que esta wiki ya sigue, así que sus documentos ya están en la wiki. Para seguir solo esta carpeta, desconecta antes «{folder}».",
    "rag.linkErr.overlapHolds":
      "Esta carpeta contiene «{folder}», que esta wiki ya sigue. Para seguir la carpeta entera, desconecta antes «{folder}» y luego conecta esta.",
    "rag.linkErr.folderGone": "Esta carpeta ya no está conectada a la wiki. La lista muestra las carpetas que tiene ahora.",
    "rag.linkErr.unreadable": "Parlova no pudo leer {path}. Comprueba que existe y que puedes abrirla, y vuelve a intentarlo.",
    "rag.linkErr.failed":
      "Algo ha fallado con esta carpeta. Vuelve a intentarlo; si sigue fallando, los detalles están en el registro de Parlova.",
    "rag.rowErr.notFound": "La carpeta ya no está. Vuelve a ponerla en su sitio o desconéctala.",
    "rag.rowErr.denied": "Parlova ya no tiene permiso para abrir esta carpeta. Vuelve a darte permiso de lectura o desconéctala.",
    "rag.rowErr.notFolder": "Ahora hay un archivo donde estaba la carpeta. Vuelve a poner la carpeta o desconéctala.",
    "rag.rowErr.rootReplaced":
      "La carpeta se ha sustituido por un acceso directo a otro sitio. Vuelve a ponerla o desconéctala y conecta la carpeta que quieras.",
    "rag.rowErr.rootMoved": "La carpeta lleva ahora a otro sitio distinto del que conectaste. Vuelve a ponerla o desconéctala y conéctala de nuevo.",
    "rag.rowErr.unreadable":
      "Parlova no puede leer esta carpeta ahora. Comprueba que existe y que puedes abrirla; Parlova lo vuelve a intentar cada pocos segundos.",
    "rag.rowErr.files_one":
      "No se pudo leer {count} archivo: debe ser un archivo de texto, Markdown o PDF de 32 MiB como mucho que puedas abrir. Corrígelo y pulsa Actualizar ahora.",
    "rag.rowErr.files_other":
      "No se pudieron leer {count} archivos: cada uno debe ser un archivo de texto, Markdown o PDF de 32 MiB como mucho que puedas abrir. Corrígelos y pulsa Actualizar ahora.",
    "rag.adv.refreshedAll":
      "{refreshed} documentos actualizados · {unchanged} sin cambios · {unavailable} originales no disponibles · {withoutOriginal} sin archivo original que seguir · {errors} errores",
    "rag.adv.demoOriginal": "Viene con la wiki de prueba: no hay archivo original que seguir",
    "rag.model.retrying": "Reintentando…",
    "rag.model.triedFailed": "Reintentado a las {time}: el modelo de búsqueda sigue sin poder descargarse, así que no se indexó nada nuevo.",
    "rag.model.triedReady": "Reintentado a las {time}: el modelo de búsqueda está listo.",
  },
};

export default group;
