// Reading a whole regular file of bounded size: what is read, what is refused and why, and
// that nothing but an examined regular file is ever opened.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_home.h"
#include "util/bounded_read.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The fault and text of a read that must fail; "read: <content>" when it did not.
std::string outcome(const fs::path& path, std::uint64_t limit, const FileReadOptions& options = {}) {
  try {
    return "read: " + read_regular_file(path, limit, options);
  } catch (const FileReadError& e) {
    static const char* names[] = {"Missing", "Folder", "NotRegular", "TooLarge", "Changed", "System"};
    return std::string(names[static_cast<int>(e.fault)]) + ": " + e.what();
  }
}

TEST(BoundedRead, ReadsOrSaysWhyNot) {
  testing::TempHome home;
  const fs::path d = home.path();
  write(d / "ten", "0123456789");
  write(d / "empty", "");
  fs::create_directory(d / "folder");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);  // opened, it would wait for a writer
  fs::create_symlink(d / "ten", d / "link");
  struct Case {
    fs::path path;
    std::uint64_t limit;
    bool follow;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {d / "ten", 10, true, "read: 0123456789"},
      {d / "empty", 0, true, "read: "},
      {d / "ten", 9, true, "TooLarge: the file is larger than the limit of 9 bytes"},
      {d / "ten", 1, true, "TooLarge: the file is larger than the limit of 1 bytes"},
      {d / "missing", 10, true, "Missing: the file does not exist"},
      {d / "ten" / "below", 10, true, "Missing: the file does not exist"},
      {d / "folder", 10, true, "Folder: this is a folder, not a file"},
      {d / "pipe", 10, true, "NotRegular: this is not an ordinary file"},
      {"/dev/zero", 10, true, "NotRegular: this is not an ordinary file"},
      {d / "link", 10, true, "read: 0123456789"},
      {d / "link", 10, false, "NotRegular: this is not an ordinary file"},
      {d / std::string(300, 'n'), 10, true, "System: the file could not be read: File name too long"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.path, c.limit, {.follow_links = c.follow}), c.outcome) << c.path << " " << c.limit;
  try {
    read_regular_file(d / "ten", 4);
    ADD_FAILURE();
  } catch (const FileReadError& e) {
    EXPECT_EQ(e.size, 10u);
  }
}

TEST(BoundedRead, LimitsAreSaidInWholeUnits) {
  testing::TempHome home;
  const fs::path p = home.path() / "big";
  write(p, std::string(2 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(outcome(p, 2 * 1024 * 1024), "TooLarge: the file is larger than the limit of 2 MiB");
  EXPECT_EQ(outcome(p, 256 * 1024), "TooLarge: the file is larger than the limit of 256 KiB");
  EXPECT_EQ(outcome(p, 1000), "TooLarge: the file is larger than the limit of 1000 bytes");
}

TEST(BoundedRead, TheOpenedFileIsCheckedAndNeverReadPastTheLimit) {
  testing::TempHome home;
  const fs::path p = home.path() / "growing";
  write(p, "1234");
  // The caller's check sees the opened file, and its refusal is the read's.
  int checked = -1;
  EXPECT_EQ(read_regular_file(p, 4, {.check_opened = [&](int fd) { checked = fd; }}), "1234");
  EXPECT_GE(checked, 0);
  EXPECT_THROW(read_regular_file(p, 4, {.check_opened = [](int) { throw std::logic_error("not this one"); }}),
               std::logic_error);
  // Nothing is opened for a path that is refused on sight.
  bool called = false;
  EXPECT_THROW(read_regular_file(home.path(), 4, {.check_opened = [&](int) { called = true; }}), FileReadError);
  EXPECT_FALSE(called);

  // A file that grows after it was examined is refused once it passes the limit: one byte
  // past it is all that is read.
  try {
    read_regular_file(p, 4, {.check_opened = [&](int) { write(p, std::string(1 << 20, 'x')); }});
    ADD_FAILURE();
  } catch (const FileReadError& e) {
    EXPECT_EQ(e.fault, FileFault::TooLarge);
    EXPECT_EQ(e.size, 5u);
  }
}

}  // namespace
}  // namespace parlova
