#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/http_client.h"
#include "support/temp_home.h"

namespace parlova {
namespace {

// The real program, started as a child with the temporary home's environment.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv{const_cast<char*>(PARLOVA_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(PARLOVA_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // The first line on standard output, or "" when none came in time.
  std::string first_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char c;
      if (::read(out_, &c, 1) != 1) return text;
      text.push_back(c);
    }
    return text.substr(0, text.find('\n'));
  }
  std::string stderr_text() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  // The exit code, waiting up to the timeout; -1 when it did not end.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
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

}  // namespace
}  // namespace parlova
