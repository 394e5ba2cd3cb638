/*
 * Turns start at login on or off by writing or deleting one desktop entry file in the user's
 * autostart folder. The entry is written whole to a temporary file and then renamed, so a login
 * never reads half of it. Exec is a command line and gets its own quoting, while the icon path
 * needs only the plain escaping of entry values.
 */
#include "platform/autostart.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/paths.h"

namespace parlova::platform {
namespace {

// Exec values are quoted as desktop entries require: quotes, backquotes, dollars and
// backslashes escaped inside double quotes.
std::string quote_exec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // Two backslashes are written because an entry is unescaped twice, first as a string value and
    // then as a quoted argument: a$b is stored as a\\$b, read as a\$b, and run as a$b.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    out.push_back(c);
  }
  out += "\"";
  return out;
}

// Other values of an entry escape backslashes and line breaks.
std::string escape_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  auto config = local_app_data_dir();
  if (!config) throw std::runtime_error("Cannot find home dir");
  return *config / "autostart" / "com.parlova.app.desktop";
}

void set_autostart(bool enabled, const std::filesystem::path& executable,
                   const std::optional<std::filesystem::path>& icon) {
  auto entry = autostart_entry_path();
  std::error_code ec;
  if (!enabled) {
    // Removing an entry that does not exist sets no error, so switching off twice succeeds.
    std::filesystem::remove(entry, ec);
    if (ec) throw std::runtime_error("cannot remove " + entry.string() + ": " + ec.message());
    return;
  }
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) throw std::runtime_error("cannot create " + entry.parent_path().string() + ": " + ec.message());
  auto tmp = entry;
  // Without the .desktop ending, a leftover temporary file is not taken for an autostart entry.
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=Parlova\nExec=" << quote_exec(executable.string()) << "\n";
    if (icon) out << "Icon=" << escape_value(icon->string()) << "\n";
    out << "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, entry, ec);
  if (ec) throw std::runtime_error("cannot write " + entry.string() + ": " + ec.message());
}

}  // namespace parlova::platform
