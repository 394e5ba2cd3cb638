#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace parlova::testing {

// A fresh folder standing in for the user's home, with HOME and the XDG folders pointed
// into it for the life of the object; the real ones are never touched.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return root_; }
  // The environment a child process should get ("HOME=...", ...).
  std::map<std::string, std::string> env() const;

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace parlova::testing
