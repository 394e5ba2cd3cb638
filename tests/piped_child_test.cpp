// PipedChild as the local engine uses it: output handed over to the caller, the working
// folder kept when none is given, and an exit awaited from several threads at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// The program raises its own descriptor limit for the bridge's connections; what it starts
// (the local engine, a wiki's server, a file manager) gets the limit the program was given.
TEST(PipedChild, ProgramsStartedGetTheDescriptorLimitTheProgramWasGiven) {
  rlimit given{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &given), 0);
  ASSERT_GT(given.rlim_max, 600u);
  rlimit lowered{512, given.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::uint64_t raised = platform::raise_descriptor_limit();
  if (given.rlim_max != RLIM_INFINITY) EXPECT_EQ(raised, given.rlim_max);

  platform::PipedChild child("/bin/sh", {"-c", "ulimit -Sn"}, fs::path(), kEnv);
  EXPECT_EQ(read_to_end(child.take_stdout_fd()), "512\n");
  ASSERT_TRUE(child.wait_exit(30s));

  // A detached program has its limit set back just after it starts, so a command it runs
  // a moment later sees the given limit.
  testing::TempHome home;
  const fs::path out = home.path() / "limit.txt", partial = home.path() / "limit.part";
  platform::spawn_detached({"/bin/sh", "-c", "sleep 0.3; /bin/sh -c 'ulimit -Sn' > \"$0\" && mv \"$0\" \"$1\"",
                            partial.string(), out.string()});
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(out);
  std::string seen;
  std::getline(in, seen);
  EXPECT_EQ(seen, "512");
  ::setrlimit(RLIMIT_NOFILE, &given);
}

}  // namespace
}  // namespace parlova
