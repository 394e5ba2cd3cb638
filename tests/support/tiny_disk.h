#pragma once
// A real disk that runs out of room: a small tmpfs mounted over a folder, which `fill` fills
// to its last byte and its last file (tmpfs keeps room for new empty files after its bytes
// are gone, so those are used up too), and `make_room` empties again. Mounting needs the
// right to mount (root, with CAP_SYS_ADMIN: a container may withhold it even from root); a
// test checks `can_mount` first and skips, saying why, when it cannot.
//
//   if (!testing::TinyDisk::can_mount()) GTEST_SKIP() << testing::TinyDisk::why_not();
//   testing::TinyDisk disk(home / "Parlova");
//   ASSERT_TRUE(disk.fill()) << "the disk still takes writes";
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace parlova::testing {

class TinyDisk {
 public:
  // Whether this process may mount a tmpfs, found by mounting one once.
  static bool can_mount() { return why_not().empty(); }
  // Why it may not; empty when it may.
  static const std::string& why_not() {
    static const std::string why = probe();
    return why;
  }

  // Mounts a tmpfs of `bytes` with room for `files` files over `at` (created when missing).
  explicit TinyDisk(std::filesystem::path at, std::size_t bytes = 16u << 20, std::size_t files = 512) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + std::to_string(bytes) + ",nr_inodes=" + std::to_string(files) + ",mode=0700";
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TinyDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TinyDisk(const TinyDisk&) = delete;
  TinyDisk& operator=(const TinyDisk&) = delete;

  bool mounted() const { return mounted_; }

  // Leaves no byte and no file free; true when a one-byte write, to a new file or at the end
  // of an old one, is then refused.
  bool fill() {
    std::filesystem::create_directories(at_ / kFillers);
    const std::string block(64 * 1024, '\0');
    for (std::size_t size : {block.size(), std::size_t{1}}) {
      int fd = ::open(filler(count_++).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) break;
      while (::write(fd, block.data(), size) > 0) {
      }
      ::close(fd);
    }
    while (true) {
      int fd = ::open(filler(count_++).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
    int fd = ::open(filler(0).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool append_refused = fd >= 0 && ::write(fd, "x", 1) < 0 && errno == ENOSPC;
    if (fd >= 0) ::close(fd);
    const bool create_refused = ::open(filler(count_).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) < 0 &&
                                errno == ENOSPC;
    return append_refused && create_refused;
  }

  // Gives back everything `fill` took.
  void make_room() {
    std::error_code ignored;
    std::filesystem::remove_all(at_ / kFillers, ignored);
    count_ = 0;
  }

 private:
  static std::string probe() {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    std::string at = ((ec ? std::filesystem::path("/tmp") : base) / "parlova-mount-probe-XXXXXX").string();
    if (!::mkdtemp(at.data())) return std::string("no folder to try a mount on: ") + std::strerror(errno);
    std::string why;
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") == 0) {
      ::umount2(at.c_str(), MNT_DETACH);
    } else {
      why = std::string("this process may not mount a tmpfs (") + std::strerror(errno) +
            "): the full-disk tests need root with CAP_SYS_ADMIN, as the CI has";
    }
    ::rmdir(at.c_str());
    return why;
  }

  static constexpr const char* kFillers = ".fillers";
  std::filesystem::path filler(std::size_t n) const { return at_ / kFillers / std::to_string(n); }

  std::filesystem::path at_;
  bool mounted_ = false;
  std::size_t count_ = 0;
};

}  // namespace parlova::testing
