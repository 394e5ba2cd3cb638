#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "util/guarded.h"

namespace parlova {

struct LocalEngineProcess {
  std::optional<int> pid;
  std::optional<std::string> active_model;
  std::optional<std::uint16_t> port;
};

// The local language-model engine: no child process, no active model, no port at start.
struct LocalEngine {
  Guarded<LocalEngineProcess> process;
};

}  // namespace parlova
