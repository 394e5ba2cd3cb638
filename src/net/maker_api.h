#pragma once
// The maker's own service, shared by the update check, the cloud speech and the cloud
// language model.

#include <string_view>

namespace parlova {

// The maker's API when PARLOVA_API_BASE does not name a usable one.
inline constexpr const char* kDefaultApiBase = "https://api.parlova.app/";

// True when an answer's body is a JSON object whose "error" member is the text
// "cloud_paused": the maker has paused the cloud (a 503 that is not an outage).
bool cloud_paused_in_body(std::string_view body);

}  // namespace parlova
