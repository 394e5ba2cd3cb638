/*
 * Tests how recordings are served over HTTP: whole files, byte ranges, refused paths, the token,
 * and reuse of a connection. Most tests go through AssetFixture, which writes a 1000-byte
 * recording and sends requests to a running core with the path encoded and the token in the query.
 * The bodies are compared with slices of the same generated pattern, so a wrong offset shows as
 * well as a wrong length. The last two tests call the range parser and the content type lookup
 * directly, without a server.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ipc/asset_route.h"
#include "platform/paths.h"
#include "support/test_core.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::http_request;
using testing::HttpResult;
using testing::TestCore;

// Encodes '/' too, so a whole path travels as a single URL segment: 0x2F becomes "%2F", from 0x2F
// >> 4 = 2 and 0x2F & 15 = 15. The loop variable is unsigned because isalnum must not get a
// negative value and the shift must stay within the 16 hex digits.
std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Without the i / 251 term the bytes would repeat every 256 positions, and a block sent from the
// wrong offset could look right. With it, positions 0 and 256 hold 0 and 1.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct AssetFixture : ::testing::Test {
  TestCore core;
  // Members are initialised in the order they are declared: the core first, then the folder, then
  // the file path built from it.
  fs::path dir = *platform::recordings_dir();
  std::string content = pattern_bytes(1000);
  fs::path wav = dir / "3f1c2a9e-0000-4000-8000-000000000001.wav";

  void SetUp() override { write_file(wav, content); }

  HttpResult get(const std::string& path, std::map<std::string, std::string> headers = {},
                 const std::string& method = "GET") {
    return http_request(core.port, method, "/asset/" + url_encode(path) + "?token=" + core.bridge->token(), headers);
  }
};

TEST_F(AssetFixture, ServesAWholeFileWithItsTypeAndLength) {
  auto r = get(wav.string());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.headers["content-type"], "audio/wav");
  EXPECT_EQ(r.headers["content-length"], "1000");
  EXPECT_EQ(r.headers["accept-ranges"], "bytes");
  EXPECT_FALSE(r.headers["content-security-policy"].empty());

  auto head = get(wav.string(), {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "1000");
  EXPECT_EQ(head.body, "");
}

// Three outcomes are told apart. A single range that overlaps the file gives 206, with its end cut
// to the last byte: 500-100000 becomes 500-999. A well-formed range with nothing to send gives
// 416. Anything else, such as several ranges, a reversed one or another unit, is ignored and the
// whole file comes with 200.
TEST_F(AssetFixture, AnswersRangeRequests) {
  struct Case {
    const char* range;
    int status;
    const char* content_range;  // "" when none is expected
    std::size_t first, count;
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/1000", 0, 4},
      {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=500-100000", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, 1000},
      {"bytes=7-3", 200, "", 0, 1000},
      {"items=0-3", 200, "", 0, 1000},
      {"bytes=abc", 200, "", 0, 1000},
  };
  for (const auto& c : cases) {
    auto r = get(wav.string(), {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    // Looking up an absent header yields an empty string, which is what the table's "" stands for.
    EXPECT_EQ(r.headers["content-range"], c.content_range) << c.range;
    // For a 416 the count is 0, so the body must be empty and its length given as "0".
    EXPECT_EQ(r.body, content.substr(c.first, c.count)) << c.range;
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.count)) << c.range;
  }
}

TEST_F(AssetFixture, SendsTheWholeFileWhenIfRangeNamesAnotherVersion) {
  auto first = get(wav.string());
  // The tag comes from a real reply and the file has not changed since, so the range is honoured.
  auto same = get(wav.string(), {{"Range", "bytes=0-1"}, {"If-Range", first.headers["etag"]}});
  EXPECT_EQ(same.status, 206);
  auto stale = get(wav.string(), {{"Range", "bytes=0-1"}, {"If-Range", "\"1-2.3\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, content);
}

TEST_F(AssetFixture, StreamsALargeFileIntact) {
  // The 17 extra bytes keep the size from being a multiple of any power-of-two buffer, so the
  // final, partly filled read is covered as well.
  std::string big = pattern_bytes(3 * 1024 * 1024 + 17);
  auto path = dir / "big.wav";
  write_file(path, big);
  auto r = get(path.string());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(r.body == big);
  auto tail = get(path.string(), {{"Range", "bytes=2000000-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == big.substr(2000000));
}

TEST_F(AssetFixture, RefusesWhatLiesOutsideTheRecordingsFolder) {
  // Two levels up, so that "Parlova/parlova.db" below it is the same file that "/../parlova.db"
  // reaches from the recordings folder.
  auto home = dir.parent_path().parent_path();
  write_file(home / "secret.txt", "secret");
  write_file(home / "Parlova" / "parlova.db", "db");
  fs::create_directories(dir / "sub");
  fs::create_symlink(home / "secret.txt", dir / "leak.wav");
  fs::create_directory_symlink(home, dir / "up");
  write_file(dir / "sub" / "inside.wav", "inside");
  fs::create_symlink(dir / "sub" / "inside.wav", dir / "alias.wav");

  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {(home / "secret.txt").string(), 403},
      {(home / "Parlova" / "parlova.db").string(), 403},
      {dir.string(), 403},                                   // the folder itself
      {dir.string() + "/../parlova.db", 403},                // climbing out
      {dir.string() + "/sub/../" + wav.filename().string(), 403},  // ".." even when it stays inside
      {dir.string() + "/./" + wav.filename().string(), 403},
      {(dir / "leak.wav").string(), 403},                    // a link leading out
      {(dir / "up" / "secret.txt").string(), 403},           // a linked folder leading out
      {(dir / "sub").string(), 403},                         // not a regular file
      {"Parlova/Recordings/" + wav.filename().string(), 403},  // relative
      {(dir / "missing.wav").string(), 404},
      {(dir / "alias.wav").string(), 200},                   // a link that stays inside
      {(dir / "sub" / "inside.wav").string(), 200},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status != 200) {
      // This also fails if a refusal repeats the requested path, since one of the refused files is
      // named secret.txt.
      EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
    }
  }
}

TEST_F(AssetFixture, RequiresTheToken) {
  const std::string target = "/asset/" + url_encode(wav.string());
  EXPECT_EQ(http_request(core.port, "GET", target).status, 401);
  EXPECT_EQ(http_request(core.port, "GET", target + "?token=wrong").status, 401);
  // The right token in a header is still refused; this route takes it from the query.
  EXPECT_EQ(http_request(core.port, "GET", target, {{"X-Parlova-Token", core.bridge->token()}}).status, 401);
  EXPECT_EQ(http_request(core.port, "GET", target + "?token=" + core.bridge->token()).status, 200);
}

// A reply of known length must leave the connection ready for the next request.
TEST_F(AssetFixture, KeepsTheConnectionForTheNextRangeRequest) {
  int fd = testing::connect_loopback(core.port);
  ASSERT_GE(fd, 0);
  const std::string target = "/asset/" + url_encode(wav.string()) + "?token=" + core.bridge->token();
  std::string pending;
  // Sends one request and reads exactly one reply. Bytes are gathered until the blank line ends
  // the headers, then until Content-Length more have come; for "bytes=0-9" that is 10 bytes after
  // the 4 of the blank line. A connection that closes early gives "<closed>", which matches no
  // expected body.
  auto exchange = [&](const std::string& range) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(core.port) + "\r\nRange: " + range + "\r\n\r\n";
    // MSG_NOSIGNAL turns a send on a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test program.
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char chunk[4096];
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::string("<closed>");
      pending.append(chunk, static_cast<std::size_t>(n));
    }
    auto at = pending.find("Content-Length: ");
    std::size_t length = std::stoul(pending.substr(at + 16));
    while (pending.size() < head_end + 4 + length) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::string("<closed>");
      pending.append(chunk, static_cast<std::size_t>(n));
    }
    std::string body = pending.substr(head_end + 4, length);
    // Removes just this reply, so the next exchange starts at the head of its own.
    pending.erase(0, head_end + 4 + length);
    return body;
  };
  EXPECT_EQ(exchange("bytes=0-9"), content.substr(0, 10));
  EXPECT_EQ(exchange("bytes=500-509"), content.substr(500, 10));
  ::close(fd);
}

// Both ends are inclusive, so "10-" of 100 bytes ends at 99 and "-1" is 99 to 99. An empty file
// can satisfy no range. A start at or past the end is Unsatisfiable, but a number too large for 64
// bits counts as malformed and gives Whole.
TEST(AssetRangeParsing, ReadsTheHeaderAgainstTheFileSize) {
  struct Case {
    const char* header;
    std::uint64_t size;
    AssetRange::Kind kind;
    std::uint64_t first, last;
  } cases[] = {
      {"", 100, AssetRange::Whole, 0, 0},
      {"bytes=0-0", 100, AssetRange::Part, 0, 0},
      {" bytes = 10 - 20 ", 100, AssetRange::Part, 10, 20},
      {"BYTES=10-", 100, AssetRange::Part, 10, 99},
      {"bytes=-1", 100, AssetRange::Part, 99, 99},
      {"bytes=0-", 0, AssetRange::Unsatisfiable, 0, 0},
      {"bytes=-10", 0, AssetRange::Unsatisfiable, 0, 0},
      {"bytes=100-200", 100, AssetRange::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", 100, AssetRange::Whole, 0, 0},
      {"bytes=-", 100, AssetRange::Whole, 0, 0},
      {"bytes=1-2-3", 100, AssetRange::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_asset_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == AssetRange::Part) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(AssetContentType, FollowsTheExtensionInAnyCase) {
  std::pair<const char*, const char*> cases[] = {
      {"/r/a.wav", "audio/wav"},   {"/r/a.WAV", "audio/wav"},    {"/r/a.mp3", "audio/mpeg"},
      {"/r/a.m4a", "audio/mp4"},   {"/r/a.opus", "audio/ogg"},   {"/r/a.webm", "audio/webm"},
      {"/r/a.flac", "audio/flac"}, {"/r/a", "application/octet-stream"}, {"/r/a.exe", "application/octet-stream"},
  };
  // None of these files is written here, so the type has to come from the path's text; unknown and
  // absent extensions share the generic type.
  for (const auto& [path, type] : cases) EXPECT_EQ(asset_content_type(path), type) << path;
}

}  // namespace
}  // namespace parlova
