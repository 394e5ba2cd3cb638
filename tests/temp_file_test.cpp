// Temporaries in a folder other copies of the program sweep at their start: a sweep takes
// what a crashed or killed holder left and never what a running one holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/storage_fixtures.h"
#include "support/temp_home.h"
#include "util/temp_file.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "parlova-work-";

// Another process that holds a folder of its own in `dir` until it is killed.
class OtherHolder {
 public:
  OtherHolder(const fs::path& dir, const std::string& name) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      try {
        TempFolder folder(dir / name);
        testing::write_bytes(folder.path() / "chunk-000.wav", "RIFF");
        [[maybe_unused]] auto n = ::write(ready[1], "y", 1);
        for (;;) ::pause();
      } catch (...) {
        ::_exit(1);
      }
    }
    ::close(ready[1]);
    char c = 0;
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~OtherHolder() { kill(); }
  bool held() const { return held_; }
  // As kill -9 or a crash ends it: no code of its own runs.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(HeldTemporaries, ASweepTakesWhatNoRunningHolderHolds) {
  testing::TempHome home;
  const fs::path dir = home.path() / "tmp";
  fs::create_directories(dir);

  // Held here, as the program's own work while it runs: a folder with a chunk in it, and a
  // spooled file renamed as an upload renames it.
  std::optional<TempFolder> folder(std::in_place, dir / (std::string(kPrefix) + "folder"));
  testing::write_bytes(folder->path() / "chunk-000.wav", "RIFF");
  std::optional<TempFile> file(TempFile::create(dir, kPrefix));
  ASSERT_EQ(file->path().filename().string().size(), std::string(kPrefix).size() + 6);
  ASSERT_EQ(::write(file->fd(), "half", 4), 4);
  file->rename(file->path().string() + ".wav");
  // Held by another running copy.
  OtherHolder other(dir, std::string(kPrefix) + "other");
  ASSERT_TRUE(other.held());
  // Left by copies that ended: nothing holds them.
  testing::write_bytes(dir / (std::string(kPrefix) + "stale") / "chunk-000.wav", "RIFF");
  testing::write_bytes(dir / (std::string(kPrefix) + "stale.wav"), "half an upload");

  remove_leftovers(dir, kPrefix);
  EXPECT_TRUE(fs::exists(folder->path() / "chunk-000.wav"));
  EXPECT_EQ(testing::read_bytes(file->path()), "half");
  EXPECT_TRUE(fs::exists(dir / (std::string(kPrefix) + "other") / "chunk-000.wav"));
  EXPECT_FALSE(fs::exists(dir / (std::string(kPrefix) + "stale")));
  EXPECT_FALSE(fs::exists(dir / (std::string(kPrefix) + "stale.wav")));

  // A holder killed outright holds nothing any more: the next sweep takes its folder.
  other.kill();
  remove_leftovers(dir, kPrefix);
  EXPECT_FALSE(fs::exists(dir / (std::string(kPrefix) + "other")));
  EXPECT_TRUE(fs::exists(folder->path()));
  EXPECT_TRUE(fs::exists(file->path()));

  // A holder that lets go removes its own.
  const fs::path folder_path = folder->path(), file_path = file->path();
  folder.reset();
  file.reset();
  EXPECT_FALSE(fs::exists(folder_path));
  EXPECT_FALSE(fs::exists(file_path));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(HeldTemporaries, WhatCannotBeMadeIsAClearError) {
  testing::TempHome home;
  const fs::path dir = home.path() / "tmp";
  fs::create_directories(dir / "taken");
  EXPECT_THROW(TempFolder(dir / "taken"), std::system_error);
  EXPECT_THROW(TempFolder(dir / "missing" / "x"), std::system_error);
  EXPECT_THROW(TempFile::create(dir / "missing", kPrefix), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
}

}  // namespace
}  // namespace parlova
