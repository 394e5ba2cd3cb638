#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/settings.h"
#include "support/test_core.h"

namespace parlova {
namespace {

// A settings file nested far too deep, as a damaged or hostile file may be, is an error
// for get_config and never brings the core down, at start or later.
TEST(SettingsDepth, ADeepSettingsFileIsAnErrorNotACrash) {
  testing::TestCore core;
  const auto dir = core.home.path() / "config" / "Parlova";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "appConfig.json") << R"({"appearance":{"locale":"es"},"x":)" << std::string(50'000, '[')
                                        << std::string(50'000, ']') << "}";
  auto r = core.invoke("get_config");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.value, Json("nesting deeper than 128 levels"));
  EXPECT_FALSE(tray_prefers_spanish());
  EXPECT_EQ(core.invoke("get_app_version").status, 200);
}

}  // namespace
}  // namespace parlova
