#pragma once
#include <memory>
#include <string>

#include "app.h"

namespace parlova {

inline constexpr const char* kProductName = "Parlova";
inline constexpr const char* kIdentifier = "com.parlova.app";

// Creates every managed state in start-up order; the database is opened here, so a
// failure to open it throws before anything else starts.
void create_managed_states(App& app);

// Stops what runs in the background before the process ends.
void shutdown_services(App& app);

// The program: start-up, serving, and the event loop until the process is asked to end.
int run(int argc, char** argv);

}  // namespace parlova
