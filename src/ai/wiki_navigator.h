#pragma once
#include <map>
#include <memory>
#include <string>

#include "util/guarded.h"

namespace parlova {

struct WikiConnection;

// Connections to the companion tool's servers, by project key; empty at start.
struct WikiNavigatorState {
  Guarded<std::map<std::string, std::shared_ptr<WikiConnection>>> connections;
};

}  // namespace parlova
