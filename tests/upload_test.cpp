#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ipc/http_server.h"
#include "platform/paths.h"
#include "util/temp_file.h"
#include "support/test_core.h"
#include "support/wav_file.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::http_request;
using testing::TestCore;

// A 16-bit mono WAV of `samples` samples at 8 kHz.
std::string wav_bytes(std::uint32_t samples) {
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::uint32_t data = samples * 2;
  std::string out = "RIFF" + u32(36 + data) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(8000) + u32(16000) +
                    u16(2) + u16(16) + "data" + u32(data);
  for (std::uint32_t i = 0; i < samples; ++i) out += u16(static_cast<std::uint16_t>((i % 64) * 256));
  return out;
}

struct UploadFixture : ::testing::Test {
  TestCore core;
  fs::path temp = core.home.path() / "tmp";
  std::optional<std::string> saved_tmpdir;

  void SetUp() override {
    if (const char* v = std::getenv("TMPDIR")) saved_tmpdir = v;
    fs::create_directories(temp);
    ::setenv("TMPDIR", temp.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  TestCore::Reply upload(const std::string& bytes, const std::string& encoded_name) {
    auto r = http_request(core.port, "POST", "/ipc/import_audio_upload",
                          {{"X-Parlova-Token", core.bridge->token()},
                           {"Content-Type", "application/octet-stream"},
                           {"x-file-name", encoded_name}},
                          bytes);
    return {r.status, r.body.empty() ? Json() : parse_json(r.body)};
  }

  bool temp_is_empty() const { return fs::is_empty(temp); }
};

TEST_F(UploadFixture, ImportsTheBytesUnderTheOriginalNameAndLeavesNoTemporaryFile) {
  auto r = upload(wav_bytes(16000), "Reuni%C3%B3n%20semanal.WAV");
  ASSERT_EQ(r.status, 200) << to_json_text(r.value);
  EXPECT_EQ(r.value["title"], "Reunión semanal");
  EXPECT_DOUBLE_EQ(r.value["duration"].get<double>(), 2.0);
  fs::path stored = r.value["filePath"].get<std::string>();
  EXPECT_EQ(stored.parent_path(), *platform::recordings_dir());
  EXPECT_EQ(stored.extension(), ".wav");
  EXPECT_EQ(fs::file_size(stored), wav_bytes(16000).size());
  EXPECT_TRUE(temp_is_empty());

  auto listed = core.invoke("load_recordings");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["id"], r.value["id"]);
}

TEST_F(UploadFixture, TakesOnlyTheLastComponentOfTheName) {
  auto r = upload("ID3 not really audio", "..%2F..%2Fetc%2Fnotes.mp3");
  ASSERT_EQ(r.status, 200) << to_json_text(r.value);
  EXPECT_EQ(r.value["title"], "notes");
  EXPECT_EQ(fs::path(r.value["filePath"].get<std::string>()).parent_path(), *platform::recordings_dir());
}

TEST_F(UploadFixture, RefusesWhatTheImportRefusesAndCleansUp) {
  auto r = upload("plain text", "notes.txt");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.value.get<std::string>().rfind("formato no soportado: .txt", 0), 0u) << to_json_text(r.value);
  EXPECT_TRUE(temp_is_empty());

  auto json = core.invoke("import_audio_upload", Json{{"sourcePath", "/etc/passwd"}});
  EXPECT_EQ(json.status, 400);
  EXPECT_EQ(json.value, "command import_audio_upload expects the file's bytes as its payload");
  EXPECT_TRUE(temp_is_empty());
}

// A name no file may have is refused in words that name the rule, for both uploads, and
// nothing is imported or left behind; the longest name a file may have still imports.
TEST_F(UploadFixture, NamesNoFileMayHaveAreRefusedWithTheRule) {
  const std::string control =
      "The file name holds a control character (such as a line break), which a file name may not hold. Rename the "
      "file and try again.";
  const std::string too_long =
      "The file name is longer than 255 bytes, the most a file name can have. Rename the file and try again.";
  const std::string not_utf8 =
      "The file name holds characters that are not valid UTF-8 text, which a file name must be. Rename the file and "
      "try again.";
  struct Case {
    std::string encoded_name;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"call%00.wav", control},
      {"%00", control},
      {"call%0A.wav", control},
      {"call%09.wav", control},
      {"call%7F.wav", control},
      {"call%C2%85.wav", control},  // NEXT LINE, a C1 control in UTF-8
      {"..%2Fcall%0D%2F.wav", control},  // anywhere in what was sent, not only the last part
      {std::string(252, 'a') + "%C3%A9.wav", too_long},  // 256 bytes, 253 characters
      {std::string(251, 'a') + ".wav", ""},           // 255 bytes
      {"%FF%FE.wav", not_utf8},
      {"caf%E9.wav", not_utf8},                       // Latin-1
      {"caf%C3.wav", not_utf8},                       // a character cut short
      {"%ED%A0%80.wav", not_utf8},                    // a UTF-16 surrogate
      {"notes%2F%E9%2Fcall.wav", not_utf8},           // anywhere in what was sent
  };
  for (const auto& c : cases) {
    for (const char* command : {"import_audio_upload", "rag_import_upload"}) {
      auto r = http_request(core.port, "POST", std::string("/ipc/") + command,
                            {{"X-Parlova-Token", core.bridge->token()},
                             {"Content-Type", "application/octet-stream"},
                             {"x-project-id", "p"},
                             {"x-file-name", c.encoded_name}},
                            wav_bytes(800));
      Json value = r.body.empty() ? Json() : parse_json(r.body);
      if (c.refusal.empty()) {
        if (std::string(command) == "import_audio_upload") EXPECT_EQ(r.status, 200) << to_json_text(value);
        else {
          // The name passes and the document reaches the import, which finds no such project.
          EXPECT_EQ(r.status, 400) << to_json_text(value);
          EXPECT_EQ(value, Json("FOREIGN KEY constraint failed"));
        }
      } else {
        EXPECT_EQ(r.status, 400) << command << " " << c.encoded_name;
        EXPECT_EQ(value, Json(c.refusal)) << command << " " << c.encoded_name;
      }
      EXPECT_TRUE(temp_is_empty()) << command << " " << c.encoded_name;
    }
  }
  EXPECT_EQ(core.invoke("load_recordings").value.size(), 1u);
}

// A WAV whose header gives no way to read its samples is refused in words, whatever its
// name's letter case, and nothing reaches the library.
TEST_F(UploadFixture, AWavWhoseHeaderCannotBeUsedIsRefused) {
  const std::string refusal =
      "The file is not a WAV recording Parlova can read: its header is damaged or incomplete. Nothing was imported.";
  const std::string samples(1600, '\x01');
  std::string no_data = testing::wav_bytes(8000, 1, 16, "");
  no_data.resize(no_data.size() - 8);  // the fmt chunk and nothing after it
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no channels", testing::wav_bytes(8000, 0, 16, samples)},
      {"no bits", testing::wav_bytes(8000, 1, 0, samples)},
      {"65,535 channels", testing::wav_bytes(8000, 65535, 16, samples)},
      {"a sample rate of 0", testing::wav_bytes(0, 1, 16, samples)},
      {"no data chunk", no_data},
      {"an empty file", ""},
      {"no header at all", "ID3 not a wave"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"call.wav", "CALL.WAV"}) {
      auto r = upload(c.bytes, name);
      EXPECT_EQ(r.status, 400) << c.what << " " << to_json_text(r.value);
      EXPECT_EQ(r.value, Json(refusal)) << c.what;
      EXPECT_TRUE(temp_is_empty()) << c.what;
    }
  }
  EXPECT_EQ(core.invoke("load_recordings").value, Json::array());
  EXPECT_TRUE(!fs::exists(*platform::recordings_dir()) || fs::is_empty(*platform::recordings_dir()));
  // The same samples under a usable header import.
  EXPECT_EQ(upload(testing::wav_bytes(8000, 2, 16, samples), "call.wav").status, 200);
}

// A WAV header written field by field, whatever it describes.
struct WavHeader {
  std::uint16_t format = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 8000;
  std::uint32_t byte_rate = 16000;
  std::uint16_t block_align = 2;
  std::uint16_t bits = 16;
  bool extensible = false;                    // WAVE_FORMAT_EXTENSIBLE, `format` in its sub-format
  std::optional<std::uint32_t> data_size{};  // what the data chunk claims; the bytes given by default
  std::string before_data{};                  // chunks written between the fmt chunk and the data
};

std::string le32(std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

std::string wav_with(const WavHeader& h, const std::string& data) {
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string fmt = u16(h.extensible ? 0xFFFE : h.format) + u16(h.channels) + u32(h.rate) + u32(h.byte_rate) +
                    u16(h.block_align) + u16(h.bits);
  if (h.extensible) {
    // cbSize, valid bits, channel mask, then the sub-format GUID, whose first field is the tag.
    fmt += u16(22) + u16(h.bits) + u32(0) + u16(h.format) +
           std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVEfmt " + u32(static_cast<std::uint32_t>(fmt.size())) + fmt + h.before_data + "data" +
                     u32(h.data_size.value_or(static_cast<std::uint32_t>(data.size()))) + data;
  return "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
}

// A WAV is judged by one rule whether the page sends its bytes or names it on disk. A header
// that describes a recording is taken even when its samples are in a format Parlova does not
// decode: it gets the length its header gives and no preview. A header that cannot describe
// any recording is refused in words, and nothing reaches the library.
TEST_F(UploadFixture, AWavIsJudgedByOneRuleWhetherSentOrPicked) {
  const std::string refusal =
      "The file is not a WAV recording Parlova can read: its header is damaged or incomplete. Nothing was imported.";
  std::string no_data = wav_with({.format = 7, .byte_rate = 8000, .block_align = 1, .bits = 8}, "");
  no_data.resize(no_data.size() - 8);  // the fmt chunk and nothing after it
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<double> duration;  // none: refused
    bool preview = false;
  } cases[] = {
      {"16-bit PCM", wav_with({}, std::string(16000, '\x01')), 1.0, true},
      {"µ-law", wav_with({.format = 7, .byte_rate = 8000, .block_align = 1, .bits = 8}, std::string(16000, '\x7f')), 2.0},
      {"ten minutes of µ-law",
       wav_with({.format = 7, .byte_rate = 8000, .block_align = 1, .bits = 8}, std::string(4'800'000, '\x7f')), 600.0},
      {"A-law stereo", wav_with({.format = 6, .channels = 2, .block_align = 2, .bits = 8}, std::string(16000, '\xd5')),
       1.0},
      {"64-bit float",
       wav_with({.format = 3, .rate = 48000, .byte_rate = 384000, .block_align = 8, .bits = 64}, std::string(96000, 0)),
       0.25},
      {"µ-law in an extensible header",
       wav_with({.format = 7, .byte_rate = 8000, .block_align = 1, .bits = 8, .extensible = true},
                std::string(4000, '\x7f')),
       0.5},
      {"µ-law promising more than the file holds",
       wav_with({.format = 7, .byte_rate = 8000, .block_align = 1, .bits = 8, .data_size = 80'000'000},
                std::string(8000, '\x7f')),
       1.0},
      {"a codec at its byte rate (MP3 in WAV)",
       wav_with({.format = 0x55, .rate = 44100, .byte_rate = 16000, .block_align = 1, .bits = 0}, std::string(32000, 'm')),
       2.0},
      {"a codec whose header gives no byte rate",
       wav_with({.format = 0x31, .byte_rate = 0, .block_align = 65, .bits = 0}, std::string(650, 'g')), 0.0},
      {"1,024 channels of 8 bits",
       wav_with({.channels = 1024, .byte_rate = 8000 * 1024, .block_align = 1024, .bits = 8}, std::string(960 * 1024, 'x')),
       0.12, true},
      {"an odd chunk of an odd length before the samples",
       wav_with({.before_data = "junk" + le32(3) + "abc" + std::string(1, '\0')}, std::string(16000, '\x01')), 1.0, true},
      {"samples of a streaming writer that never came back to the header",
       wav_with({.data_size = 0xFFFFFFFFu}, std::string(8000, '\x01')), 0.5, true},

      // A chunk of 4 GiB whose inside looks like chunks: read as a size, it lies past the end.
      {"an odd chunk claiming 4 GiB over chunks of its own",
       wav_with({.before_data = "LIST" + le32(0xFFFFFFFFu) + "data" + le32(160) + std::string(160, '\x01')},
                std::string(16000, '\x01')),
       {}},
      {"an odd chunk claiming 4 GiB less one past the end of the file",
       wav_with({.before_data = "LIST" + le32(0xFFFFFFFEu)}, std::string(160, '\x01')), {}},

      {"no channels", wav_with({.format = 7, .channels = 0, .byte_rate = 0, .block_align = 0, .bits = 8}, "abcd"), {}},
      {"a sample rate of 0", wav_with({.format = 7, .rate = 0, .byte_rate = 0, .block_align = 1, .bits = 8}, "abcd"), {}},
      {"no data chunk", no_data, {}},
      {"65,535 channels of 8 bits",
       wav_with({.channels = 65535, .byte_rate = 8000u * 65535u, .block_align = 65535, .bits = 8}, std::string(65535, 'x')),
       {}},
      {"65,535 channels of µ-law",
       wav_with({.format = 7, .channels = 65535, .byte_rate = 8000u * 65535u, .block_align = 65535, .bits = 8},
                std::string(65535, 'x')),
       {}},
      {"1,025 channels of 8 bits",
       wav_with({.channels = 1025, .byte_rate = 8000 * 1025, .block_align = 1025, .bits = 8}, std::string(1025, 'x')), {}},
      {"µ-law stereo in blocks of one byte",
       wav_with({.format = 7, .channels = 2, .byte_rate = 8000, .block_align = 1, .bits = 8}, "abcd"), {}},
      {"16-bit PCM in blocks of three bytes", wav_with({.block_align = 3}, "abcdef"), {}},
      {"PCM of 0 bits", wav_with({.byte_rate = 0, .block_align = 0, .bits = 0}, "abcd"), {}},
      {"float of 72 bits", wav_with({.format = 3, .block_align = 9, .bits = 72}, std::string(18, 0)), {}},
      {"a codec in blocks of 0 bytes", wav_with({.format = 0x55, .block_align = 0, .bits = 0}, "abcd"), {}},
      {"an empty file", "", {}},
      {"no header at all", "ID3 not a wave", {}},
  };
  const fs::path recordings = core.home.path() / "home" / "Parlova" / "Recordings";
  auto files_in_library = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec)) n += it->is_regular_file();
    return n;
  };
  std::size_t imported = 0;
  for (const auto& c : cases) {
    const fs::path picked = core.home.path() / "incoming" / "call.wav";
    testing::write_file(picked, c.bytes);
    const TestCore::Reply replies[] = {
        core.invoke("import_audio_file", {{"sourcePath", picked.string()}}),
        upload(c.bytes, "call.wav"),
    };
    for (const auto& r : replies) {
      if (!c.duration) {
        EXPECT_EQ(r.status, 400) << c.what << " " << to_json_text(r.value);
        EXPECT_EQ(r.value, Json(refusal)) << c.what;
        continue;
      }
      ASSERT_EQ(r.status, 200) << c.what << " " << to_json_text(r.value);
      ++imported;
      EXPECT_NEAR(r.value["duration"].get<double>(), *c.duration, 1e-9) << c.what;
      EXPECT_EQ(r.value.contains("previewPeaks"), c.preview) << c.what;
      EXPECT_EQ(r.value["size"], c.bytes.size()) << c.what;
      EXPECT_EQ(r.value["title"], "call") << c.what;
    }
    EXPECT_EQ(files_in_library(), imported) << c.what;
    EXPECT_TRUE(temp_is_empty()) << c.what;
  }
  // Listed as imported: the rows are kept, and the listing computes no preview for the others.
  auto listed = core.invoke("load_recordings");
  ASSERT_EQ(listed.value.size(), imported);
  std::size_t with_preview = 0;
  for (const auto& r : listed.value) with_preview += r.contains("previewPeaks");
  EXPECT_EQ(with_preview, 8u);
}

TEST_F(UploadFixture, ABodyThatCannotBeStoredIsAClearErrorAndImportsNothing) {
  // The body goes to the temporary folder as it arrives; here that folder cannot hold it.
  ::setenv("TMPDIR", (temp / "missing").c_str(), 1);
  auto r = upload(wav_bytes(16000), "call.wav");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.value, "Could not store the request body: No such file or directory");
  EXPECT_EQ(core.invoke("load_recordings").value, Json::array());
}

// Another copy of the program starting meanwhile sweeps the temporary folder: the part of
// an upload already stored stays, and the whole file is imported.
TEST_F(UploadFixture, AStartSweepOfAnotherCopyLeavesAnUploadThatArrives) {
  const std::string bytes = wav_bytes(16000);
  const std::size_t half = bytes.size() / 2;
  int fd = testing::connect_loopback(core.port);
  ASSERT_GE(fd, 0);
  auto send_all = [fd](const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  };
  ASSERT_TRUE(send_all("POST /ipc/import_audio_upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(core.port) +
                       "\r\nConnection: close\r\nX-Parlova-Token: " + core.bridge->token() +
                       "\r\nContent-Type: application/octet-stream\r\nx-file-name: call.wav\r\nContent-Length: " +
                       std::to_string(bytes.size()) + "\r\n\r\n" + bytes.substr(0, half)));
  // Once the first half is on disk, the sweep runs.
  auto stored = [&] {
    for (const auto& e : fs::directory_iterator(temp)) {
      if (e.path().filename().string().starts_with(kSpooledBodyPrefix) && fs::file_size(e.path()) >= half) return true;
    }
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !stored() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(stored());
  remove_leftovers(temp, kSpooledBodyPrefix);
  ASSERT_TRUE(send_all(bytes.substr(half)));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  ASSERT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  auto listed = core.invoke("load_recordings");
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(fs::file_size(listed.value[0]["filePath"].get<std::string>()), bytes.size());
  EXPECT_TRUE(temp_is_empty());
}

}  // namespace
}  // namespace parlova
