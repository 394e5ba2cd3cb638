#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "local_stt/engine.h"
#include "local_stt/models.h"
#include "util/sha256.h"
#include "support/fake_http_server.h"
#include "support/test_core.h"
#include "support/wav_file.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::TestCore;

TEST(LocalSttModels, StatusFollowsMemoryAndInstalledFiles) {
  testing::TempHome home;
  const auto& table = default_speech_models();
  struct Case {
    std::uint32_t ram_mb;
    bool base, large;  // files present with the exact size
    const char* tier;
    const char* active;  // nullptr: none
  } cases[] = {
      {16383, false, false, "base", nullptr},
      {16384, false, false, "turbo", nullptr},
      {8192, false, true, "base", "large-v3-turbo-q5_0"},
      {8192, true, true, "base", "base"},
      {32768, true, false, "turbo", "base"},
      {32768, true, true, "turbo", "large-v3-turbo-q5_0"},
  };
  for (const auto& c : cases) {
    const fs::path dir = home.path() / ("models-" + std::to_string(&c - cases));
    fs::create_directories(dir);
    for (const auto& spec : table) {
      if ((spec.kind == SpeechModelKind::Base && c.base) || (spec.kind == SpeechModelKind::Large && c.large)) {
        std::ofstream(dir / spec.file_name).close();
        fs::resize_file(dir / spec.file_name, spec.size_bytes);  // sparse: takes no room
      }
    }
    auto status = local_stt_status_json(table, dir, c.ram_mb, {SpeechModelKind::Large});
    EXPECT_EQ(status["tier"], c.tier);
    EXPECT_EQ(status["activeModel"], c.active ? Json(c.active) : Json());
    EXPECT_EQ(status["models"][0]["installed"], c.base);
    EXPECT_EQ(status["models"][1]["installed"], c.large);
    EXPECT_EQ(status["models"][1]["recommended"], c.ram_mb >= 16384);
  }
  EXPECT_EQ(to_json_text(local_stt_status_json(table, home.path(), 1000, {SpeechModelKind::Large})),
            R"({"engineAvailable":true,"tier":"base","models":[)"
            R"({"key":"base","sizeBytes":147951465,"installed":false,"recommended":true,"downloading":false},)"
            R"({"key":"large-v3-turbo-q5_0","sizeBytes":574041195,"installed":false,"recommended":false,"downloading":true}],)"
            R"("activeModel":null})");
}

TEST(LocalSttModels, AFileOfAnotherSizeIsNotInstalled) {
  testing::TempHome home;
  const auto& table = default_speech_models();
  std::ofstream(home.path() / "ggml-base.bin").close();
  fs::resize_file(home.path() / "ggml-base.bin", 147951465 - 1);
  EXPECT_FALSE(is_model_installed(table, home.path(), SpeechModelKind::Base));
  EXPECT_EQ(choose_installed(table, home.path(), SpeechModelKind::Base), std::nullopt);
}

// The core with a loopback server standing in for the model hub, serving `body` as the base model.
struct LocalSttDownload : ::testing::Test {
  TestCore core;
  FakeHttpServer hub;
  std::string body = std::string(2'500'000, 'm') + "end";
  std::shared_ptr<EventSubscriber> events = core.app.events().subscribe("main");

  void SetUp() override {
    auto& stt = core.app.state<LocalStt>();
    **stt.model_base_url.lock() = hub.url("/models/");
    auto& row = (**stt.models.lock())[0];
    row.size_bytes = body.size();
    row.sha256 = sha256_hex(body);
  }
  fs::path models() { return stt_models_dir(); }
  TestCore::Reply download(const std::string& key = "base") { return core.invoke("local_stt_download", Json{{"model", key}}); }
  Json status() { return core.invoke("local_stt_status").value; }
  std::vector<Json> progress_events() {
    std::vector<Json> out;
    while (auto e = events->next(std::chrono::milliseconds(0)))
      if (e->name == "local-stt:progress") out.push_back(parse_json(e->data));
    return out;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST_F(LocalSttDownload, InstallsAVerifiedModelAndReportsProgress) {
  hub.serve("/models/ggml-base.bin", {.body = body});
  auto r = download();
  ASSERT_EQ(r.status, 200) << to_json_text(r.value);
  EXPECT_EQ(r.value, Json());
  EXPECT_EQ(read(models() / "ggml-base.bin"), body);
  EXPECT_FALSE(fs::exists(models() / "ggml-base.part"));
  auto s = status();
  EXPECT_EQ(s["models"][0]["installed"], true);
  EXPECT_EQ(s["models"][0]["downloading"], false);
  EXPECT_EQ(s["activeModel"], "base");

  auto events = progress_events();
  ASSERT_EQ(events.size(), 3u);  // at 1 MB, 2 MB and the announced end
  EXPECT_EQ(to_json_text(events.back()), R"({"model":"base","downloaded":2500003,"total":2500003})");
}

TEST_F(LocalSttDownload, RefusesAModelWithOneWrongByteAndKeepsTheOldOne) {
  std::string bad = body;
  bad[1234567] ^= 1;
  hub.serve("/models/ggml-base.bin", {.body = bad});
  const auto old = std::string(body.size(), 'o');
  testing::write_file(models() / "ggml-base.bin", old);  // an older complete file stays
  auto r = download();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.value, Json("model checksum mismatch (expected "
                          "580b2c8cda53709779e8f68024eb23f7e8f0a474f3874fbcc19cb7ee10920282, got "
                          "412a770ec13e7a0674fe6a555bce6cf5281b678b8d710f3c2636e18c9f73fe70); the file was discarded"));
  EXPECT_EQ(read(models() / "ggml-base.bin"), old);
  EXPECT_FALSE(fs::exists(models() / "ggml-base.part"));
  EXPECT_EQ(status()["models"][0]["downloading"], false);
}

TEST_F(LocalSttDownload, FailuresLeaveNoModelAndNoPartialFile) {
  struct Case {
    const char* name;
    FakeResponse response;
    std::string error_start;
  } cases[] = {
      {"missing", {.status = 404, .body = "nope"}, "download failed: HTTP 404 Not Found"},
      {"server error", {.status = 500, .body = "oops"}, "download failed: HTTP 500 Internal Server Error"},
      {"cut short", {.body = body, .cut_after = 1'500'000}, "download failed: "},
      {"short body", {.body = "tiny"}, "model checksum mismatch (expected "},
  };
  for (const auto& c : cases) {
    hub.serve("/models/ggml-base.bin", c.response);
    auto r = download();
    EXPECT_EQ(r.status, 400) << c.name;
    ASSERT_TRUE(r.value.is_string()) << c.name;
    EXPECT_EQ(r.value.get<std::string>().rfind(c.error_start, 0), 0u) << c.name << ": " << r.value;
    EXPECT_FALSE(fs::exists(models() / "ggml-base.bin")) << c.name;
    EXPECT_FALSE(fs::exists(models() / "ggml-base.part")) << c.name;
  }
  EXPECT_EQ(download("Base").value, Json("unknown model Base"));
  EXPECT_EQ(core.invoke("local_stt_delete", Json{{"model", "tiny"}}).value, Json("unknown model tiny"));
}

TEST_F(LocalSttDownload, WithoutALengthProgressCountsAgainstTheTableSize) {
  hub.serve("/models/ggml-base.bin", {.body = body, .send_length = false});
  ASSERT_EQ(download().status, 200);
  auto events = progress_events();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e["total"], body.size());
}

TEST_F(LocalSttDownload, FollowsTheHubsRedirect) {
  hub.redirect("/models/ggml-base.bin", "/store/blob-1");
  hub.serve("/store/blob-1", {.body = body});
  ASSERT_EQ(download().status, 200);
  EXPECT_EQ(hub.hits("/store/blob-1"), 1);
}

TEST_F(LocalSttDownload, ASecondDownloadOfTheSameModelIsRefused) {
  hub.serve("/models/ggml-base.bin", {.body = body, .pause_after = 100'000});
  auto first = std::async(std::launch::async, [&] { return download(); });
  ASSERT_TRUE(hub.wait_paused(std::chrono::seconds(10)));
  EXPECT_EQ(status()["models"][0]["downloading"], true);
  EXPECT_EQ(download().value, Json("already downloading"));
  hub.release();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(status()["models"][0]["installed"], true);
}

TEST_F(LocalSttDownload, DeletingDuringADownloadWins) {
  hub.serve("/models/ggml-base.bin", {.body = body, .pause_after = 100'000});
  auto first = std::async(std::launch::async, [&] { return download(); });
  ASSERT_TRUE(hub.wait_paused(std::chrono::seconds(10)));
  EXPECT_EQ(core.invoke("local_stt_delete", Json{{"model", "base"}}).value, Json());
  hub.release();
  auto r = first.get();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.value, Json("download failed: cancelled because the model was deleted"));
  EXPECT_FALSE(fs::exists(models() / "ggml-base.bin"));
  EXPECT_FALSE(fs::exists(models() / "ggml-base.part"));
  EXPECT_EQ(status()["models"][0]["downloading"], false);
  // A later download is not affected.
  hub.serve("/models/ggml-base.bin", {.body = body});
  EXPECT_EQ(download().status, 200);
}

TEST_F(LocalSttDownload, DeleteRemovesTheModelAndIgnoresAMissingFile) {
  EXPECT_EQ(core.invoke("local_stt_delete", Json{{"model", "large-v3-turbo-q5_0"}}).value, Json());
  testing::write_file(models() / "ggml-base.bin", body);
  EXPECT_EQ(status()["activeModel"], "base");
  EXPECT_EQ(core.invoke("local_stt_delete", Json{{"model", "base"}}).value, Json());
  EXPECT_FALSE(fs::exists(models() / "ggml-base.bin"));
  EXPECT_EQ(status()["activeModel"], Json());
}

}  // namespace
}  // namespace parlova
