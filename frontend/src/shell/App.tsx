import { Suspense, lazy } from "react";
import { useHashRoute } from "./router";

// Each window loads only its own page: the widget, hidden most of the day, never parses or
// keeps the main screen's code, and the main window never loads the widget's.
const MainPage = lazy(() => import("./MainPage").then((m) => ({ default: m.MainPage })));
const WidgetPage = lazy(() => import("./WidgetPage"));

export function App() {
  switch (useHashRoute()) {
    case "/":
      return (
        <Suspense fallback={null}>
          <MainPage />
        </Suspense>
      );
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
