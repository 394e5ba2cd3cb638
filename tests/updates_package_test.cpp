/*
 * Builds small tar.gz packages in memory, unpacks or installs them in temporary folders, and
 * compares the resulting trees with what is expected. The helpers at the top make single archive
 * entries, including the extended headers that override the next entry's name. Unpacking is tested
 * first, with ordinary trees, hostile archives, size limits and archives from the real tar
 * program. Installing builds on it: the package must replace the whole program folder or leave it
 * as it was. The directory swap is then tested alone in both of its modes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_home.h"
#include "support/update_fixtures.h"
#include "updates/update_package.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::tar_archive;
using testing::tar_gz;
using testing::TarEntry;
using testing::TempHome;
using testing::tree_snapshot;
using testing::write_file;
using update_package::PackageError;

// The character in each entry is the tar type flag: '0' for a file, '5' for a folder, '2' for a
// symbolic link.
TarEntry file(std::string name, std::string data, unsigned mode = 0644) { return {std::move(name), '0', std::move(data), "", mode}; }
TarEntry folder(std::string name) { return {std::move(name), '5', "", "", 0755}; }
TarEntry link(std::string name, std::string target) { return {std::move(name), '2', "", std::move(target), 0777}; }
// A pax extended header that gives the next entry's `key` (path, linkpath) as `value`.
TarEntry pax(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  // Starts with a guess of one digit and repeats until the number agrees with itself. For
  // path=../evil the body is 14 bytes: the guess 15 has two digits, giving 16, and 16 also has two
  // digits, so the record starts with "16".
  std::size_t length = body.size() + 1;  // the record's length counts its own digits
  while (std::to_string(length).size() + body.size() != length) length = std::to_string(length).size() + body.size();
  return {"PaxHeader/x", 'x', std::to_string(length) + body, "", 0644};
}
// A GNU long-name header for the next entry.
TarEntry gnu_long_name(const std::string& name) { return {"././@LongLink", 'L', name + std::string(1, '\0'), "", 0644}; }

// Covers names with a leading "./", parent folders that have no entry of their own, and links that
// stay inside. "bin/parlova" may point to "../parlova" because that is counted from "bin" and
// still lands in the destination.
TEST(UpdatePackage, UnpacksFilesFoldersAndInnerLinks) {
  TempHome home;
  auto dest = home.path() / "dest";
  fs::create_directories(dest);
  update_package::unpack_tar_gz(tar_gz({folder("./"), file("./parlova", "program", 0755), folder("lib/"),
                                        file("lib/libx.so.1", "lib"), link("lib/libx.so", "libx.so.1"),
                                        file("share/deep/a.txt", "nested, parents implied"),
                                        link("bin/parlova", "../parlova"), link("here", ".")}),
                                dest);
  // The snapshot lists paths relative to the root. It says "program" for a file with execute
  // permission and "file" for others, so the map checks modes as well as contents.
  std::map<std::string, std::string> want = {
      {"parlova", "program: program"},
      {"lib", "folder"},
      {"lib/libx.so.1", "file: lib"},
      {"lib/libx.so", "link -> libx.so.1"},
      {"share", "folder"},
      {"share/deep", "folder"},
      {"share/deep/a.txt", "file: nested, parents implied"},
      {"bin", "folder"},
      {"bin/parlova", "link -> ../parlova"},
      {"here", "link -> ."},
  };
  EXPECT_EQ(tree_snapshot(dest), want);
}

TEST(UpdatePackage, RefusesArchivesThatReachOutsideOrHoldOtherKinds) {
  std::string valid = tar_archive({file("parlova", "p")});
  std::string bad_checksum = valid;
  // Changes the first byte of the name from 'p' to 'q' without updating the checksum stored in the
  // header.
  bad_checksum[0] = 'q';
  // Leaves the 512-byte header and 988 of the 2000 data bytes, so the archive ends in the middle
  // of a file.
  std::string truncated = tar_archive({file("parlova", std::string(2000, 'x'))}, false).substr(0, 1500);

  // Link targets cannot be judged by their text alone. With "s" pointing to ".", the target
  // "s/../outside" looks as if it stays inside, but following it goes through the destination
  // itself and then to its parent. The same trick is tried with "s" arriving after the link that
  // uses it, so a check against what is already on disk would come too early.
  struct Case {
    const char* name;
    std::string gz;
  } cases[] = {
      {"absolute path", tar_gz({file("/tmp/evil", "x")})},
      {"parent component", tar_gz({file("../evil", "x")})},
      {"parent component deeper down", tar_gz({file("a/b/../../../evil", "x")})},
      {"link to an absolute path", tar_gz({link("etc", "/etc")})},
      {"link climbing out", tar_gz({link("up", "../outside")})},
      {"link climbing out from a folder", tar_gz({link("sub/up", "../../outside")})},
      {"file written through a link", tar_gz({folder("sub/"), link("l", "sub"), file("l/f", "x")})},
      {"file replacing a link", tar_gz({link("l", "target"), file("l", "x")})},
      {"link that escapes through another link", tar_gz({link("s", "."), link("t", "s/../outside")})},
      {"link made harmless-looking before its helper exists", tar_gz({link("t", "s/../x"), folder("s2/"), link("s", ".")})},
      {"hard link", tar_gz({file("a", "x"), {"b", '1', "", "a", 0644}})},
      {"hard link leading out", tar_gz({{"b", '1', "", "../outside", 0644}})},
      {"named pipe", tar_gz({{"fifo", '6', "", "", 0644}})},
      {"character device", tar_gz({{"null", '3', "", "", 0644}})},
      {"block device", tar_gz({{"disk", '4', "", "", 0644}})},
      // The long forms of names replace the plain header's harmless one.
      {"pax path climbing out", tar_gz({pax("path", "../evil"), file("harmless", "x")})},
      {"pax absolute path", tar_gz({pax("path", "/tmp/evil"), file("harmless", "x")})},
      {"pax link target outside", tar_gz({pax("linkpath", "../outside"), link("l", "harmless")})},
      {"GNU long name climbing out", tar_gz({gnu_long_name("../evil"), file("harmless", "x")})},
      {"header checksum", testing::gzip(bad_checksum)},
      {"archive cut short", testing::gzip(truncated)},
      {"gzip cut short", tar_gz({file("parlova", std::string(100000, 'y'))}).substr(0, 200)},
      {"not gzip", valid},
      {"another compression", std::string("BZh91AY&SY") + std::string(64, '\0')},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    TempHome home;
    // Kept one level down in "box", so an entry such as "../evil" would land in a folder the test
    // can inspect. Entries written inside the destination before the refusal are not checked.
    auto dest = home.path() / "box" / "dest";
    fs::create_directories(dest);
    try {
      update_package::unpack_tar_gz(c.gz, dest);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const PackageError& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
    // Nothing was made beside the destination.
    EXPECT_EQ(tree_snapshot(home.path() / "box").count("evil"), 0u) << c.name;
    // symlink_status looks at the link itself, so a dangling link named "outside" would be noticed
    // too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / "box" / "outside"))) << c.name;
    // This path is shared with the rest of the machine, so a file of that name left by something
    // else makes the cases fail.
    EXPECT_FALSE(fs::exists("/tmp/evil")) << c.name;
  }
}

TEST(UpdatePackage, EnforcesTheUnpackedSizeLimit) {
  TempHome home;
  auto dest = home.path() / "dest";
  fs::create_directories(dest);
  auto gz = tar_gz({file("a", std::string(600, 'a')), file("b", std::string(600, 'b'))});
  // The files hold 600 bytes each, so either fits within 1000 and only their sum of 1200 is too
  // much. The limit covers the whole archive, not single files.
  EXPECT_THROW(update_package::unpack_tar_gz(gz, dest, {1000, 100}), PackageError);
  // Here the 1200 bytes are far below the byte limit, and the second limit, 1, is what two entries
  // exceed. A different destination keeps leftovers of the first call out of the result.
  EXPECT_THROW(update_package::unpack_tar_gz(gz, home.path(), {1 << 20, 1}), PackageError);
}

// Archives written by GNU tar in its own, pax and ustar forms, with a path longer than the
// 100 bytes of a plain header.
TEST(UpdatePackage, ReadsWhatGnuTarWrites) {
  TempHome home;
  auto src = home.path() / "src";
  // Comes to 151 bytes, which each format stores in its own way. The slash after the 'd' folder
  // lets ustar split it into a prefix of 66 bytes and a name of 84.
  std::string long_name = "share/" + std::string(60, 'd') + "/" + std::string(80, 'f') + ".txt";
  write_file(src / "parlova", "program");
  // Without execute permission the snapshot would call this a file, and the test would not show
  // that modes survive.
  fs::permissions(src / "parlova", fs::perms::owner_exec, fs::perm_options::add);
  write_file(src / "lib/libfoo.so.1", "lib");
  fs::create_symlink("libfoo.so.1", src / "lib/libfoo.so");
  write_file(src / long_name, "long");
  fs::create_directories(src / "empty");
  auto want = tree_snapshot(src);

  for (const char* format : {"gnu", "pax", "ustar"}) {
    auto archive = home.path() / (std::string(format) + ".tar.gz");
    // Archiving "." from inside the source gives names starting with "./" and an entry for the
    // root itself. The test needs a tar command on the path that knows these three formats.
    std::string cmd = "tar --format=" + std::string(format) + " -C '" + src.string() + "' -czf '" + archive.string() + "' .";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(archive, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto dest = home.path() / (std::string("out-") + format);
    fs::create_directories(dest);
    update_package::unpack_tar_gz(bytes, dest);
    EXPECT_EQ(tree_snapshot(dest), want) << format;
  }
}

// Lays out an installed copy with its marker, a program and an old library. "home" must stay
// declared before "dir", because members are initialised in that order and "dir" is built from it.
struct InstallFixture {
  TempHome home;
  fs::path dir = home.path() / "opt" / "parlova";
  InstallFixture() {
    write_file(dir / update_package::kInstallMarker, "");
    write_file(dir / "parlova", "old program");
    write_file(dir / "lib/old.so", "old lib");
  }
  // The parent holds the program folder and nothing else, before and after.
  std::vector<std::string> siblings() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.parent_path())) out.push_back(e.path().filename().string());
    return out;
  }
};

// The old library is absent from the expected tree: files the new package does not bring must
// disappear, not be merged. The sibling check shows that no working folder remains beside the
// program.
TEST(UpdatePackage, InstallReplacesTheWholeFolder) {
  InstallFixture f;
  update_package::install_archive(tar_gz({file("parlova", "new program", 0755), file("lib/new.so", "new lib")}),
                                  f.dir, "parlova");
  std::map<std::string, std::string> want = {
      {".parlova-install", "file: "},  // written when the package does not bring it
      {"parlova", "program: new program"},
      {"lib", "folder"},
      {"lib/new.so", "file: new lib"},
  };
  EXPECT_EQ(tree_snapshot(f.dir), want);
  EXPECT_EQ(f.siblings(), std::vector<std::string>{"parlova"});
}

// The program must be a regular file, so a link is refused even when its target is in the package.
// The marker is checked on both sides: the installed folder must have it, and a package may not
// bring a folder under that name.
TEST(UpdatePackage, RefusedInstallLeavesTheProgramUntouched) {
  struct Case {
    const char* name;
    std::string package;
    bool remove_marker = false;
  } cases[] = {
      {"folder not marked as an installed copy", tar_gz({file("parlova", "new")}), true},
      {"package without the program", tar_gz({file("lib/new.so", "x")})},
      {"program is a link", tar_gz({file("real", "x"), link("parlova", "real")})},
      {"package reaching outside", tar_gz({file("parlova", "new"), file("../evil", "x")})},
      {"damaged package", tar_gz({file("parlova", "new")}).substr(0, 30)},
      {"marker that is not a file", tar_gz({file("parlova", "new"), folder(".parlova-install/")})},
  };
  for (const auto& c : cases) {
    InstallFixture f;
    if (c.remove_marker) fs::remove(f.dir / update_package::kInstallMarker);
    // Taken after the marker is removed, so that case too is compared with the state the install
    // actually met.
    auto before = tree_snapshot(f.dir);
    EXPECT_THROW(update_package::install_archive(c.package, f.dir, "parlova"), PackageError) << c.name;
    EXPECT_EQ(tree_snapshot(f.dir), before) << c.name;
    EXPECT_EQ(f.siblings(), std::vector<std::string>{"parlova"}) << c.name;
  }
}

// Both modes must end alike: the two folders trade contents, and the old version stays under the
// update name, since the swap itself deletes nothing.
TEST(UpdatePackage, SwapWorksWithAndWithoutTheAtomicExchange) {
  for (bool exchange : {true, false}) {
    TempHome home;
    auto box = home.path() / "box";
    auto fresh = box / ".app.update";
    auto current = box / "app";
    write_file(fresh / "v", "2");
    write_file(current / "v", "1");
    update_package::swap_directories(fresh, current, exchange);
    EXPECT_EQ(tree_snapshot(current), (std::map<std::string, std::string>{{"v", "file: 2"}})) << exchange;
    EXPECT_EQ(tree_snapshot(fresh), (std::map<std::string, std::string>{{"v", "file: 1"}})) << exchange;
    // Counts what is in the box, so a temporary name left over from the swap would show up as a
    // third entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(box), fs::directory_iterator()), 2) << exchange;
  }
}

}  // namespace
}  // namespace parlova
