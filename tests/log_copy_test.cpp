// A window started from the desktop keeps its log in a file as well as on standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/log_copy.h"
#include "support/temp_home.h"

namespace parlova {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `body` in a child whose standard error is a pipe; returns what came through the pipe.
template <class Body>
std::string in_child(const std::filesystem::path& state, Body body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    body();
    std::exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST(LogCopy, StandardErrorGoesToTheTerminalAndTheFileAndTheFileStaysBounded) {
  testing::TempHome home;
  const auto dir = home.path() / "state";
  const auto file = dir / "parlova" / "parlova.log";
  std::string seen = in_child(dir, [] {
    auto where = platform::copy_standard_error_to_log();
    if (!where) std::exit(3);
    std::fprintf(stderr, "[engine] first line\n");
    // Written just before a normal exit: the copy still gets it.
    std::fprintf(stderr, "[shutdown] last line\n");
  });
  EXPECT_EQ(seen, "[engine] first line\n[shutdown] last line\n");
  EXPECT_EQ(read_all(file), seen);

  // Past 8 MiB the file starts again, the older part kept beside it.
  const std::string line(1023, 'x');
  seen = in_child(dir, [&line] {
    platform::copy_standard_error_to_log();
    for (int i = 0; i < 9 * 1024; ++i) std::fprintf(stderr, "%s\n", line.c_str());
    std::fprintf(stderr, "after\n");
  });
  EXPECT_EQ(seen.size(), 9u * 1024 * 1024 + 6);
  EXPECT_LT(std::filesystem::file_size(file), 8u * 1024 * 1024);
  EXPECT_TRUE(read_all(file).ends_with("after\n"));
  EXPECT_TRUE(std::filesystem::exists(dir / "parlova" / "parlova.log.1"));
}

}  // namespace
}  // namespace parlova
