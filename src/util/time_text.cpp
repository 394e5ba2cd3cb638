/*
 * Turns system clock times into UTC text, either a full timestamp or one cut to the minute. Both
 * go through split, which separates whole seconds from a nanosecond remainder that is never
 * negative and breaks the seconds into calendar fields.
 */
#include "util/time_text.h"

#include <cstdio>
#include <ctime>

namespace parlova {
namespace {

struct Split {
  std::tm tm{};
  long long nanos = 0;
};

Split split(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 ns gives 0
  // and -1, turned here into second -1 and 999,999,999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  Split s;
  std::time_t tt = static_cast<std::time_t>(secs);
  gmtime_r(&tt, &s.tm);
  s.nanos = frac;
  return s;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  Split s = split(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &s.tm);
  std::string out = buf;
  if (s.nanos != 0) {
    char frac[32];
    // 500,000,000 ns prints ".500", 250,000 prints ".000250" and 1,500 prints ".000001500".
    if (s.nanos % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", s.nanos / 1'000'000);
    } else if (s.nanos % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", s.nanos / 1000);
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", s.nanos);
    }
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::string utc_minute_text(std::chrono::system_clock::time_point t) {
  Split s = split(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &s.tm);
  return buf;
}

std::string now_utc_minute_text() { return utc_minute_text(std::chrono::system_clock::now()); }

}  // namespace parlova
