#pragma once
// The maker's own service, shared by the update check, the cloud speech and the cloud
// language model.

namespace parlova {

// The maker's API when PARLOVA_API_BASE does not name a usable one.
inline constexpr const char* kDefaultApiBase = "https://api.parlova.app/";

}  // namespace parlova
