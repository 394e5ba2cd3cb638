/*
 * Turns console entries into single bounded lines and hands them to a sink while holding one
 * mutex. Each call first starts a new time window if the current one has run out, which resets the
 * line allowance and reports what was dropped before. It then adds the page's own count of dropped
 * messages and writes entries until a limit is met.
 */
#include "util/page_log.h"

#include <cstdio>

namespace parlova {

bool is_page_log_level(std::string_view level) { return level == "error" || level == "warn" || level == "info"; }

std::string one_log_line(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 8);
  bool cut = false;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string_view piece;
    std::size_t len = 1;
    // A CR LF pair is consumed as one break, so it gives one mark and not two.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      piece = " \xE2\x8F\x8E ";
      len = 2;
    } else if (c == '\n' || c == '\r') {
      piece = " \xE2\x8F\x8E ";
    } else if (c < 0x20 || c == 0x7F) {
      piece = " ";
    } else {
      // A whole UTF-8 character, so a cut never splits one.
      len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
      // A character cut short at the end of the text takes just the bytes that are there.
      if (i + len > text.size()) len = text.size() - i;
      piece = text.substr(i, len);
    }
    // A piece goes in whole or ends the line: the five-byte break mark no longer fits when 6 of 10
    // bytes are used.
    if (out.size() + piece.size() > limit) {
      cut = true;
      break;
    }
    out += piece;
    i += len;
  }
  // The mark comes on top of the limit, so a limit of 2000 can give 2003 bytes.
  if (cut) out += "\xE2\x80\xA6";
  return out;
}

PageLog::PageLog(PageLogLimits limits, Sink sink, Clock clock)
    : limits_(limits), sink_(std::move(sink)), clock_(std::move(clock)) {
  if (!sink_) {
    sink_ = [](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    };
  }
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::size_t PageLog::write(std::string_view window, const std::vector<PageLogEntry>& entries, std::size_t left_out_by_page) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  const std::string from = one_log_line(window, 32);
  if (!started_ || now - window_start_ >= limits_.window) {
    started_ = true;
    window_start_ = now;
    written_in_window_ = 0;
    // No timer sends this report: it waits for the first call after the window has ended, and does
    // not use up the new allowance.
    if (left_out_ > 0) {
      sink_("[page][warn] " + std::to_string(left_out_) + " console messages of the pages were left out of the log");
      left_out_ = 0;
    }
  }
  left_out_ += left_out_by_page;
  std::size_t written = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With 290 of 300 lines used, a call with 60 entries writes 10 and counts the other 50 as left
    // out.
    if (i >= limits_.entries_per_call || written_in_window_ >= limits_.lines_per_window) {
      left_out_ += entries.size() - i;
      break;
    }
    const auto& e = entries[i];
    sink_("[page][" + e.level + "] " + from + ": " + one_log_line(e.text, limits_.text_bytes));
    ++written_in_window_;
    ++written;
  }
  return written;
}

PageLog& page_log() {
  static PageLog log;
  return log;
}

}  // namespace parlova
