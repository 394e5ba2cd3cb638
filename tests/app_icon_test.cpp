/*
 * Tests the icon images the program carries, their installation as an icon theme, and the login
 * entry that points at one of them. Sizes are read out of the PNG bytes by png_size, so an image
 * stored under the wrong size shows. The install test runs the installer twice on one folder, with
 * one file damaged and another back-dated in between.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/app_icon.h"
#include "platform/autostart.h"
#include "support/test_core.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Width and height from a PNG's header chunk; {0, 0} when the bytes are no PNG.
std::pair<unsigned, unsigned> png_size(const std::string& png) {
  // Eight signature bytes, a four-byte length and "IHDR" come first, so the width sits at 16 to 19
  // and the height at 20 to 23. The length test keeps every later read inside the string.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    unsigned v = 0;
    // The cast keeps a byte of 0x80 or more from being sign-extended over the higher bits; 0, 0,
    // 1, 0 gives 256.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(AppIcon, TheProgramCarriesItsIconInEverySize) {
  auto images = platform::app_icon_images(embedded_assets());
  for (int size : platform::kAppIconSizes) {
    auto s = static_cast<unsigned>(size);
    EXPECT_EQ(png_size(images.png.at(size)), std::make_pair(s, s)) << size;
  }
  EXPECT_NE(images.svg.find("<svg"), std::string::npos);
  EXPECT_THROW(platform::app_icon_images({}), std::runtime_error);
}

TEST(AppIcon, InstallsAsAnIconThemeAndRepairsOnlyWhatChanged) {
  testing::TempHome home;
  auto images = platform::app_icon_images(embedded_assets());
  auto theme = *platform::app_icon_theme_dir();
  EXPECT_EQ(theme, home.path() / "data" / "parlova" / "icons");
  platform::install_app_icons(images, theme);
  for (int size : platform::kAppIconSizes) {
    EXPECT_EQ(read_file(platform::app_icon_file(theme, size)), images.png.at(size)) << size;
  }
  EXPECT_EQ(read_file(theme / "hicolor/scalable/apps/com.parlova.app.svg"), images.svg);

  // An unchanged file is left alone; a damaged one is written again.
  auto small = platform::app_icon_file(theme, 16), large = platform::app_icon_file(theme, 512);
  auto large_time = fs::last_write_time(large);
  std::ofstream(small, std::ios::trunc) << "damaged";
  // The shift by an hour makes a rewrite show even when the bytes written equal the old ones.
  fs::last_write_time(large, large_time - std::chrono::hours(1));
  platform::install_app_icons(images, theme);
  EXPECT_EQ(read_file(small), images.png.at(16));
  EXPECT_EQ(fs::last_write_time(large), large_time - std::chrono::hours(1));
  for (const auto& e : fs::recursive_directory_iterator(theme)) EXPECT_NE(e.path().extension(), ".part") << e.path();
}

TEST(AppIcon, TheStartAtLoginEntryShowsIt) {
  testing::TestCore core;
  ASSERT_EQ(core.invoke("set_auto_launch", {{"enabled", true}}).status, 200);
  auto entry = read_file(platform::autostart_entry_path());
  auto icon = platform::app_icon_file(*platform::app_icon_theme_dir(), 256);
  // The newlines on both sides make this match a whole line of the entry.
  EXPECT_NE(entry.find("\nIcon=" + icon.string() + "\n"), std::string::npos) << entry;
  EXPECT_EQ(png_size(read_file(icon)), std::make_pair(256u, 256u));
}

}  // namespace
}  // namespace parlova
