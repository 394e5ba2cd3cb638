// The pages' console lines in the core's log: bounded per call, per line and per window of
// time, with what was left out said once; and every failed command's own text beside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_core.h"
#include "util/page_log.h"

namespace parlova {
namespace {

using namespace std::chrono_literals;

struct Lines {
  std::vector<std::string> lines;
  std::chrono::steady_clock::time_point now{};
  PageLog log;
  explicit Lines(PageLogLimits limits)
      : log(limits, [this](const std::string& line) { lines.push_back(line); }, [this] { return now; }) {}
};

std::vector<PageLogEntry> warnings(std::size_t n) {
  std::vector<PageLogEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"warn", "w" + std::to_string(i)});
  return out;
}

TEST(PageLog, BoundsEachCallEachLineAndEachWindow) {
  Lines l({.entries_per_call = 3, .text_bytes = 12, .lines_per_window = 5, .window = 10s});
  EXPECT_EQ(l.log.write("main", {{"error", "first\nsecond\tend"}, {"info", "ñandú ñandú ñandú"}}), 2u);
  EXPECT_EQ(l.lines[0], "[page][error] main: first ⏎ se\xE2\x80\xA6");
  // Cut at a character, never inside one.
  EXPECT_EQ(l.lines[1], "[page][info] main: ñandú ñan\xE2\x80\xA6");

  // A call of seven gives three; the window's allowance then has none left.
  EXPECT_EQ(l.log.write("widget", warnings(7)), 3u);
  EXPECT_EQ(l.lines.back(), "[page][warn] widget: w2");
  EXPECT_EQ(l.log.write("main", warnings(2), 4), 0u);
  ASSERT_EQ(l.lines.size(), 5u);

  // The next window says what was left out (4 + 2 here, 4 by the page), once, then logs again.
  l.now += 10s;
  EXPECT_EQ(l.log.write("main", warnings(1)), 1u);
  ASSERT_EQ(l.lines.size(), 7u);
  EXPECT_EQ(l.lines[5], "[page][warn] 10 console messages of the pages were left out of the log");
  EXPECT_EQ(l.lines[6], "[page][warn] main: w0");
  l.now += 10s;
  l.log.write("main", warnings(1));
  EXPECT_EQ(l.lines.size(), 8u);
}

TEST(PageLog, TheCommandWritesTheLinesAndRefusesWhatIsNoEntry) {
  testing::TestCore core;
  ::testing::internal::CaptureStderr();
  auto ok = core.invoke("log_page_messages", {{"entries", Json::array({{{"level", "warn"}, {"text", "the page saw x"}}})}}, "widget");
  auto bad = core.invoke("log_page_messages", {{"entries", Json::array({{{"level", "debug"}, {"text", "y"}}})}});
  auto not_a_list = core.invoke("log_page_messages", {{"entries", "z"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(not_a_list.status, 400);
  EXPECT_NE(err.find("[page][warn] widget: the page saw x\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("] main: y"), std::string::npos) << err;
  // A failed command leaves its own text in the log, whatever the screen made of it.
  EXPECT_NE(err.find("[ipc][warn] log_page_messages failed: invalid args `entries`"), std::string::npos) << err;
}

}  // namespace
}  // namespace parlova
