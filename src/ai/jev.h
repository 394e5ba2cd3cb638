#pragma once
#include <optional>
#include <string>

#include "util/guarded.h"

namespace parlova {

// The help detector's decision in progress, if any.
struct JevState {
  Guarded<std::optional<std::string>> in_progress;
};

}  // namespace parlova
