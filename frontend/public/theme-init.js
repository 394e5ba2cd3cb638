// Runs before the first paint so that neither window flashes the wrong theme.
(function () {
  var theme = "light";
  try {
    if (window.localStorage.getItem("parlova-theme") === "dark") theme = "dark";
  } catch (e) {
    theme = "light";
  }
  document.documentElement.setAttribute("data-theme", theme);
})();
