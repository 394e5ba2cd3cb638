// PipedChild as the local engine uses it: output handed over to the caller, the working
// folder kept when none is given, and an exit awaited from several threads at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/process.h"
#include "support/temp_home.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(PipedChild, RunsInTheGivenFolderOrOursAndHandsItsOutputOver) {
  testing::TempHome home;
  const fs::path ours = fs::current_path();
  struct Case {
    fs::path cwd;
    fs::path expected;
  };
  for (const auto& c : {Case{fs::path(), ours}, Case{home.path(), home.path()}}) {
    platform::PipedChild child("/bin/sh", {"-c", "pwd; echo apart >&2"}, c.cwd, kEnv);
    const int out = child.take_stdout_fd();
    EXPECT_EQ(child.stdout_fd(), -1);
    EXPECT_EQ(child.take_stdout_fd(), -1);  // handed over once
    EXPECT_EQ(read_to_end(out), fs::canonical(c.expected).string() + "\n") << c.cwd;
    EXPECT_EQ(read_to_end(child.take_stderr_fd()), "apart\n");
    auto status = child.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
}

TEST(PipedChild, EveryWaiterSeesTheSameEnd) {
  struct Case {
    const char* name;
    bool by_signal;
  };
  for (const auto& c : {Case{"input closed", false}, Case{"terminated", true}}) {
    platform::PipedChild child("/bin/cat", {}, fs::path(), kEnv);
    EXPECT_FALSE(child.wait_exit(20ms)) << c.name;  // cat runs until its input ends
    EXPECT_FALSE(child.exit_status()) << c.name;
    std::vector<std::future<std::optional<int>>> waiters;
    for (int i = 0; i < 4; ++i) waiters.push_back(std::async(std::launch::async, [&] { return child.wait_exit(30s); }));
    if (c.by_signal)
      ::kill(child.pid(), SIGTERM);
    else
      child.close_stdin();
    for (auto& w : waiters) {
      auto status = w.get();
      ASSERT_TRUE(status) << c.name;
      if (c.by_signal)
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << c.name;
      else
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.name;
      EXPECT_EQ(child.exit_status(), status) << c.name;
    }
  }
}

}  // namespace
}  // namespace parlova
