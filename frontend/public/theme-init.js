// Runs before the first paint so that neither window flashes the wrong theme.
(function () {
  var theme = "light";
  var locale = "en";
  try {
    if (window.localStorage.getItem("parlova-theme") === "dark") theme = "dark";
    if (window.localStorage.getItem("parlova.locale") === "es") locale = "es";
  } catch (e) {
    theme = "light";
  }
  document.documentElement.setAttribute("data-theme", theme);
  // The page's texts come in a chunk per language, asked for by the entry script once it
  // runs; asked for here, the chunk arrives alongside the entry script instead of after it.
  var texts = document.createElement("link");
  texts.rel = "modulepreload";
  texts.href = "/assets/texts-" + locale + ".js";
  document.head.appendChild(texts);
})();
