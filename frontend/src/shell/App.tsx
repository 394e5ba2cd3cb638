import { Suspense, lazy } from "react";
import { MainPage } from "./MainPage";
import { useHashRoute } from "./router";

// Only the widget window needs the widget, so it ships as its own chunk.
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
