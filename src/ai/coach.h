#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "util/guarded.h"

namespace parlova {

struct CoachRuns {
  std::map<std::string, std::uint64_t> active;  // run id -> generation
  std::set<std::string> pre_cancelled;
  std::uint64_t generation = 0;
};

// The coach's runs: none active, none cancelled ahead, generation 0 at start.
struct CoachState {
  Guarded<CoachRuns> runs;
};

}  // namespace parlova
