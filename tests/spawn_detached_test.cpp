// Programs started for the user (a file manager, the sound settings) see the user's
// environment: what the program set for its own libraries stays out, what the user set stays in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/temp_home.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;

// The environment a detached child saw, as "NAME=value" lines.
std::string child_environment_text(const fs::path& out,
                                   const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  fs::path partial = out.string() + ".part";
  std::vector<std::string> argv = {"/bin/sh", "-c", "env > \"$0\" && mv \"$0\" \"$1\"", partial.string(), out.string()};
  if (extra.empty())
    platform::spawn_detached(argv);
  else
    platform::spawn_detached(argv, extra);
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return "\n" + text.str();
}

TEST(SpawnDetached, ChildrenSeeTheUsersEnvironmentNotTheProgramsOwnSettings) {
  testing::TempHome home;
  ::unsetenv("PARLOVA_TEST_OURS");
  ::setenv("PARLOVA_TEST_USERS", "theirs", 1);

  platform::set_own_environment("PARLOVA_TEST_OURS", "ours");
  platform::set_own_environment("PARLOVA_TEST_USERS", "ours");
  // This process's own libraries read them.
  EXPECT_STREQ(std::getenv("PARLOVA_TEST_OURS"), "ours");
  EXPECT_STREQ(std::getenv("PARLOVA_TEST_USERS"), "theirs");

  for (bool with_extra : {false, true}) {
    auto seen = child_environment_text(home.path() / (with_extra ? "extra.env" : "plain.env"),
                                       with_extra ? std::vector<std::pair<std::string, std::string>>{{"PARLOVA_TEST_ADDED", "1"}}
                                                  : std::vector<std::pair<std::string, std::string>>{});
    ASSERT_NE(seen, "\n") << "the child did not run";
    EXPECT_EQ(seen.find("\nPARLOVA_TEST_OURS="), std::string::npos) << seen;
    EXPECT_NE(seen.find("\nPARLOVA_TEST_USERS=theirs\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\nPARLOVA_TEST_ADDED=1\n") != std::string::npos, with_extra) << seen;
  }
}

}  // namespace
}  // namespace parlova
