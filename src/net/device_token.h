#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "util/secret.h"

namespace parlova {

// The device token that authorises calls to the maker's cloud, or nothing when none is held.
// Looked up afresh at every call, first match wins:
//   1. a token handed to set_device_token by the program itself;
//   2. the environment variable PARLOVA_DEVICE_TOKEN, when set and not blank;
//   3. the file "device_token" in the settings folder, when it is a regular file of this
//      user that nobody else may read or write (any other file is ignored, with a notice).
// Surrounding blanks are trimmed. The token itself never reaches a log.
std::optional<Secret> current_device_token();
void set_device_token(std::optional<std::string> token);

// Where an administrator may put the token: <settings folder>/device_token.
std::optional<std::filesystem::path> device_token_file();

}  // namespace parlova
