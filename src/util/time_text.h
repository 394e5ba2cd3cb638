#pragma once
#include <chrono>
#include <string>

namespace parlova {

// RFC 3339 in UTC: "2024-05-01T09:30:00+00:00", with a fraction of 3, 6 or 9 digits
// (the fewest that hold it) only when the second has one. Sorts chronologically as text.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

// "%Y-%m-%d %H:%M" in UTC, as used inside default titles.
std::string utc_minute_text(std::chrono::system_clock::time_point t);
std::string now_utc_minute_text();

}  // namespace parlova
