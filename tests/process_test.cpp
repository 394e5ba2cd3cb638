#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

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

}  // namespace
}  // namespace parlova
