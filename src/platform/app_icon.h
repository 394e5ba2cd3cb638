#pragma once
// The program's own icon: drawn once as an SVG and rendered to the PNG sizes desktops ask for,
// all shipped inside the executable with the front end (under /icons/). Desktops find icons
// only in files, so at start the images are written to a folder of the program's data, laid
// out as an icon theme; the windows, the tray and the start-at-login entry use them from there.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/embedded_assets.h"

namespace parlova::platform {

// The icon's name in the theme folder.
inline constexpr const char* kAppIconName = "com.parlova.app";
// The PNG sizes shipped, in pixels.
inline constexpr int kAppIconSizes[] = {16, 24, 32, 48, 64, 128, 256, 512};

struct AppIconImages {
  std::map<int, std::string> png;  // size -> PNG bytes
  std::string svg;
};

// The icon images among the embedded assets; throws std::runtime_error when one is missing.
AppIconImages app_icon_images(const std::vector<EmbeddedAsset>& assets);

// <data>/parlova/icons; nothing when the data folder is unknown.
std::optional<std::filesystem::path> app_icon_theme_dir();
// hicolor/<size>x<size>/apps/com.parlova.app.png below the theme folder.
std::filesystem::path app_icon_file(const std::filesystem::path& theme_dir, int size);

// Writes the images below `theme_dir`, each file replaced whole and only when its content
// differs. Throws std::runtime_error on a file system failure.
void install_app_icons(const AppIconImages& images, const std::filesystem::path& theme_dir);

// The embedded icon installed into app_icon_theme_dir(): the theme folder, or nothing after
// a line "[icon] ..." on standard error when that failed.
std::optional<std::filesystem::path> ensure_app_icons();

}  // namespace parlova::platform
