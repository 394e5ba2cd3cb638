#pragma once
#include <optional>
#include <string>

#include "guarded.h"

namespace parlova {

struct LocalSttData {
  std::optional<std::string> loaded_model;
  std::optional<std::string> downloading;
};

// Local speech recognition: no model loaded, no download under way at start.
struct LocalStt {
  Guarded<LocalSttData> data;
};

}  // namespace parlova
