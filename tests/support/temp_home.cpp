/*
 * Creates a uniquely named temporary folder, points the home variables at subfolders of it, and on
 * destruction restores the old values before deleting the tree.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>

namespace parlova::testing {

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "parlova-test-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so it needs a writable string.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const auto& [k, v] : env()) {
    const char* old = std::getenv(k.c_str());
    // An empty optional records that the variable was unset, which differs from set but empty.
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    std::filesystem::create_directories(v);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
}

TempHome::~TempHome() {
  for (const auto& [k, v] : saved_) {
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

std::map<std::string, std::string> TempHome::env() const {
  return {{"HOME", (root_ / "home").string()},
          {"XDG_CONFIG_HOME", (root_ / "config").string()},
          {"XDG_DATA_HOME", (root_ / "data").string()},
          {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
}

}  // namespace parlova::testing
