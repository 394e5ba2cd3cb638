#pragma once
#include <optional>
#include <string>

#include "util/secret.h"

namespace parlova {

// The device token that authorises calls to the maker's cloud, or nothing when none is held.
// Obtaining, storing and renewing it belongs to the cloud client; until that exists the
// token is whatever was last handed to set_device_token (none at start).
std::optional<Secret> current_device_token();
void set_device_token(std::optional<std::string> token);

}  // namespace parlova
