import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { getLocale, loadTexts } from "./i18n/i18n";
import { ipcSession } from "./ipc";
import { keepFocusOnReplace } from "./shell/dialogFocus";
import { followThemeChanges } from "./shell/theme";

/** What every window's page does first, then draws `page` once its language's texts are in. */
export function startPage(page: ReactNode): void {
  // Take the credentials out of the address before anything renders or links.
  ipcSession();
  const locale = getLocale();
  document.documentElement.lang = locale;
  followThemeChanges();
  keepFocusOnReplace();
  loadTexts(locale)
    .catch((error: unknown) => console.error(`The ${locale} texts could not be loaded`, error))
    .finally(() => createRoot(document.getElementById("root")!).render(<StrictMode>{page}</StrictMode>));
}
