import { Suspense, lazy } from "react";
import { MainPage } from "./MainPage";
import { useHashRoute } from "./router";

// Only the widget window needs the widget, so it ships as its own chunk. The main page is
// the first thing the main window draws and comes with the entry script, without a second
// round trip.
const WidgetPage = lazy(() => import("./WidgetPage"));

export function App() {
  switch (useHashRoute()) {
    case "/":
      return <MainPage />;
    case "/widget":
      return (
        <Suspense fallback={null}>
          <WidgetPage />
        </Suspense>
      );
    default:
      return null;
  }
}
