#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/paths.h"
#include "support/test_core.h"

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

TEST_F(UploadFixture, ABodyThatCannotBeStoredIsAClearErrorAndImportsNothing) {
  // The body goes to the temporary folder as it arrives; here that folder cannot hold it.
  ::setenv("TMPDIR", (temp / "missing").c_str(), 1);
  auto r = upload(wav_bytes(16000), "call.wav");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.value, "Could not store the request body: No such file or directory");
  EXPECT_EQ(core.invoke("load_recordings").value, Json::array());
}

}  // namespace
}  // namespace parlova
