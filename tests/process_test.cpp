#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/http_client.h"
#include "support/program.h"
#include "support/temp_home.h"

namespace parlova {
namespace {

class Program : public testing::Program {
 public:
  explicit Program(std::vector<std::string> args) : testing::Program(PARLOVA_BINARY, std::move(args)) {}
  std::string first_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) { return line(timeout); }
};

TEST(Program, HeadlessServesTheCoreAndASecondLaunchEndsAtOnce) {
  testing::TempHome home;
  Program first({"--headless", "--port", "0"});
  std::smatch m;
  std::string line = first.first_line();
  std::regex ready(R"(^Parlova is ready at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32,})$)");
  ASSERT_TRUE(std::regex_match(line, m, ready)) << line;
  auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  std::string token = m[2];

  auto r = testing::http_request(port, "POST", "/ipc/get_app_version", {{"X-Parlova-Token", token}}, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"1.8.3\"");
  EXPECT_TRUE(std::filesystem::exists(home.path() / "home" / "Parlova" / "parlova.db"));

  Program second({"--headless"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.first_line(std::chrono::milliseconds(100)), "");
  // The first copy is untouched and still answers.
  r = testing::http_request(port, "POST", "/ipc/get_app_version", {{"X-Parlova-Token", token}}, "{}");
  EXPECT_EQ(r.status, 200);

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(first.stderr_text().find(token), std::string::npos);  // the secret is never logged
  // Once it has ended, a new copy may start.
  Program third({"--headless"});
  EXPECT_NE(third.first_line(), "");
}

// After an update the new copy is started before the old one has ended; it must wait for it
// instead of ending at once as a second launch.
TEST(Program, ACopyStartedByAnUpdateWaitsForTheOneItReplaces) {
  testing::TempHome home;
  Program first({"--headless", "--port", "0"});
  ASSERT_NE(first.first_line(), "");
  testing::Program successor(PARLOVA_BINARY, {"--headless", "--port", "0"},
                             {{"PARLOVA_RESTART_AFTER", std::to_string(first.pid())}});
  EXPECT_EQ(successor.line(std::chrono::milliseconds(300)), "");  // still waiting
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_NE(successor.line(), "");  // now the one running copy
}

TEST(Program, UnopenableDatabaseStopsStartUp) {
  testing::TempHome home;
  // The Parlova folder is a plain file, so the database cannot be created.
  std::ofstream(home.path() / "home" / "Parlova") << "not a folder";
  Program p({"--headless"});
  EXPECT_EQ(p.first_line(std::chrono::seconds(5)), "");
  EXPECT_NE(p.wait(), 0);
  EXPECT_EQ(p.stderr_text().rfind("open DB", 0), 0u);
}

TEST(Program, BadOptionsAreRefused) {
  testing::TempHome home;
  Program p({"--port", "70000"});
  EXPECT_EQ(p.wait(), 2);
  EXPECT_NE(p.stderr_text().find("--port"), std::string::npos);
}

// The program ignores SIGPIPE and SIGXFSZ (a write past the file-size limit must fail as a
// full disk does) and blocks its termination signals on every thread but one. A child it
// starts, through either way of starting one, gets neither: it sees the dispositions and mask
// of a program started by hand, and is ended by a write past its file-size limit.
TEST(ChildProcesses, StartWithTheSignalsOfAProgramStartedByHand) {
  testing::TempHome home;
  // What the child reports, in `report` once complete: its blocked and ignored signals, and
  // how a write past a limit of one block ended ("limit 153" is 128 + SIGXFSZ, the shell's
  // word for a program the signal ended). The shell clears its mask when it starts, so
  // the mask is read by awk, the program started. Under the limit the shell writes only to
  // files of its own: a detached child shares this process's standard streams, which may
  // be files already past the limit.
  const std::string script =
      "BEGIN {"
      "  while ((getline line < \"/proc/self/status\") > 0) if (line ~ /^Sig(Blk|Ign):/) print line > part;"
      "  close(part);"
      "  system(\"exec > '\" said \"' 2>&1 < /dev/null; ulimit -f 1; head -c 65536 /dev/zero > '\" big \"'; "
      "echo limit $? >> '\" part \"'; mv '\" part \"' '\" report \"'\");"
      "}";
  auto awk = [&](const std::filesystem::path& dir) {
    return std::vector<std::string>{"/usr/bin/awk", "-v", "part=" + (dir / "report.part").string(),
                                    "-v", "big=" + (dir / "big").string(),
                                    "-v", "said=" + (dir / "said").string(),
                                    "-v", "report=" + (dir / "report").string(), script};
  };
  struct Case {
    const char* how;
    std::function<void(const std::filesystem::path& dir)> start;
  } cases[] = {
      {"piped", [&](const std::filesystem::path& dir) {
         auto argv = awk(dir);
         platform::PipedChild child(argv[0], {argv.begin() + 1, argv.end()}, {}, {"PATH=/usr/bin:/bin"});
         child.wait_exit(std::chrono::seconds(30));
       }},
      {"detached", [&](const std::filesystem::path& dir) { platform::spawn_detached(awk(dir)); }},
  };
  // This process stands as the program does.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto old_xfsz = ::signal(SIGXFSZ, SIG_IGN);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  for (const auto& c : cases) {
    const auto dir = home.path() / c.how;
    std::filesystem::create_directories(dir);
    c.start(dir);
    const auto report = dir / "report";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    const std::string seen = text.str();
    std::smatch m;
    if (!std::regex_search(seen, m, std::regex("SigBlk:\\s*([0-9a-f]+)\\nSigIgn:\\s*([0-9a-f]+)\\n"))) {
      ADD_FAILURE() << c.how << ": the child did not report: " << seen;
      continue;
    }
    const unsigned long long ignored = std::stoull(m[2], nullptr, 16);
    const unsigned long long pipe_bit = 1ull << (SIGPIPE - 1), xfsz_bit = 1ull << (SIGXFSZ - 1);
    EXPECT_EQ(ignored & pipe_bit, 0u) << c.how << ": SIGPIPE stays ignored";
    EXPECT_EQ(ignored & xfsz_bit, 0u) << c.how << ": SIGXFSZ stays ignored";
    EXPECT_EQ(std::stoull(m[1], nullptr, 16), 0u) << c.how << ": signals stay blocked";
    EXPECT_NE(seen.find("limit " + std::to_string(128 + SIGXFSZ) + "\n"), std::string::npos) << c.how << ": " << seen;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGXFSZ, old_xfsz);
  ::signal(SIGPIPE, old_pipe);
}

}  // namespace
}  // namespace parlova
