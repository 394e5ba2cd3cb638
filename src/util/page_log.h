#pragma once
// What the pages' consoles say (warnings, errors, unhandled failures) goes to the core's log,
// standard error, so that a screen which says "the details are in Parlova's log" is true. A
// page that floods its console must not flood the log nor hold the core up: each call takes a
// bounded number of lines of bounded length, and the lines of all pages share one allowance per
// window of time; what is left out is counted and said in one line.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace parlova {

struct PageLogEntry {
  std::string level;  // "error", "warn" or "info"
  std::string text;
};

struct PageLogLimits {
  std::size_t entries_per_call = 50;
  std::size_t text_bytes = 2000;
  std::size_t lines_per_window = 300;
  std::chrono::milliseconds window{60000};
};

// Whether `level` is one the pages may send.
bool is_page_log_level(std::string_view level);

// `text` on one line (line breaks shown as " ⏎ ", other control characters as spaces), cut to
// at most `limit` bytes at a character boundary, with "…" when it was cut.
std::string one_log_line(std::string_view text, std::size_t limit);

class PageLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(const std::string& line)>;

  // By default the lines go to standard error and time is the steady clock.
  explicit PageLog(PageLogLimits limits = {}, Sink sink = {}, Clock clock = {});

  // Writes the entries of one call from `window` as lines "[page][level] window: text" and
  // returns how many it wrote. `left_out_by_page` counts what the page itself left out.
  // Safe to call from any thread.
  std::size_t write(std::string_view window, const std::vector<PageLogEntry>& entries, std::size_t left_out_by_page = 0);

 private:
  PageLogLimits limits_;
  Sink sink_;
  Clock clock_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_start_{};
  bool started_ = false;
  std::size_t written_in_window_ = 0;
  std::size_t left_out_ = 0;
};

// The one log of the process's pages.
PageLog& page_log();

}  // namespace parlova
