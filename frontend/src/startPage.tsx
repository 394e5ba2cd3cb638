import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { getLocale, loadTexts, t } from "./i18n/i18n";
import { appApi, ipcSession } from "./ipc";
import { forwardConsoleToLog } from "./ipc/consoleToLog";
import { keepFocusOnReplace } from "./shell/dialogFocus";
import { followThemeChanges } from "./shell/theme";

/**
 * A page opened without the address the program printed (a bookmark, the bare origin) holds
 * no key for the core: every call would be refused. It says how to open Parlova instead.
 */
function NoSessionPage() {
  return (
    <main className="no-session">
      <p role="alert">{t("err.pageToken")}</p>
    </main>
  );
}

/** What every window's page does first, then draws `page` once its language's texts are in. */
export function startPage(page: ReactNode): void {
  // Take the credentials out of the address before anything renders or links.
  const session = ipcSession();
  // Without the session's key the core would refuse the lines anyway.
  if (session.token !== "") forwardConsoleToLog({ send: (entries, leftOut) => appApi.logPageMessages(entries, leftOut) });
  const locale = getLocale();
  document.documentElement.lang = locale;
  followThemeChanges();
  keepFocusOnReplace();
  loadTexts(locale)
    .catch((error: unknown) => console.error(`The ${locale} texts could not be loaded`, error))
    .finally(() =>
      createRoot(document.getElementById("root")!).render(<StrictMode>{session.token === "" ? <NoSessionPage /> : page}</StrictMode>),
    );
}
