#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/autostart.h"
#include "platform/paths.h"
#include "support/fake_http_server.h"
#include "support/http_client.h"
#include "support/program.h"
#include "support/provider_double.h"
#include "support/rag_fixtures.h"
#include "support/temp_home.h"
#include "support/tiny_disk.h"
#include "support/wav_file.h"
#include "util/json.h"

// Start-up and shutdown of the real program, as a user and another copy of it meet them.

namespace parlova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: start-up is slow on a loaded machine, and every case here fails by hanging far
// longer (a stalled download keeps the old exit waiting for minutes).
constexpr auto kPatience = 60s;

struct Running {
  std::uint16_t port = 0;
  std::string token;
};

// Reads the ready line of a headless copy.
Running ready(testing::Program& program) {
  std::smatch m;
  std::string line = program.line(kPatience);
  static const std::regex pattern(R"(^Parlova is ready at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)$)");
  if (!std::regex_match(line, m, pattern)) {
    ADD_FAILURE() << "not ready: " << line << program.stderr_text();
    return {};
  }
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

TEST(Lifecycle, ADownloadSurvivesASecondLaunchAndSigtermEndsItsCopyAtOnce) {
  testing::TempHome home;
  testing::FakeHttpServer hub;
  // The hub sends a first megabyte and then nothing more, as a stalled download does.
  hub.serve("/models/ggml-base.bin", {.body = std::string(4'000'000, 'm'), .pause_after = 1'000'000});
  const fs::path tmp = home.path() / "tmp";
  fs::create_directories(tmp);
  const std::map<std::string, std::string> env = {{"PARLOVA_STT_MODEL_BASE", hub.url("/models/")},
                                                  {"TMPDIR", tmp.string()}};
  const fs::path part = home.path() / "data" / "parlova" / "stt" / "models" / "ggml-base.part";
  const fs::path work = tmp / "parlova-stt-in-use";

  testing::Program first(PARLOVA_BINARY, {"--headless"}, env);
  Running core = ready(first);
  ASSERT_NE(core.port, 0);
  fs::create_directories(work);  // a transcription's working folder of the running copy
  std::thread download([&] {
    try {
      testing::http_request(core.port, "POST", "/ipc/local_stt_download", {{"X-Parlova-Token", core.token}},
                            R"({"model":"base"})");
    } catch (const std::exception&) {
      // The copy ends under the request: no answer is expected.
    }
  });
  ASSERT_TRUE(hub.wait_paused(kPatience));
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !(fs::exists(part) && fs::file_size(part) > 0) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(part));

  // A second launch ends at once and leaves the running copy's files alone.
  testing::Program second(PARLOVA_BINARY, {"--headless"}, env);
  EXPECT_EQ(second.wait(kPatience), 0);
  EXPECT_TRUE(fs::exists(part));
  EXPECT_TRUE(fs::exists(work));
  EXPECT_EQ(testing::http_request(core.port, "POST", "/ipc/get_app_version", {{"X-Parlova-Token", core.token}}, "{}")
                .status,
            200);

  // SIGTERM while the download hangs: the copy ends without waiting for it (the download
  // itself would wait two minutes for its stall limit).
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(kPatience), 0);
  download.join();
  EXPECT_TRUE(fs::exists(part));

  // The next start sweeps what the ended copy left.
  testing::Program third(PARLOVA_BINARY, {"--headless"}, env);
  ASSERT_NE(ready(third).port, 0);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(work));
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(kPatience), 0);
}

// Without XDG_RUNTIME_DIR the lock lives in a folder of ours in the temporary folder, which
// must be ours alone; otherwise start-up stops before touching anything.
TEST(Lifecycle, TheFallbackRuntimeFolderMustBeOursAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    const char* message;  // empty: starts
  } cases[] = {
      {"absent", [](const fs::path&) {}, ""},
      {"ours, 0700", [](const fs::path& d) { fs::create_directory(d); ::chmod(d.c_str(), 0700); }, ""},
      {"open to others", [](const fs::path& d) { fs::create_directory(d); ::chmod(d.c_str(), 0755); },
       "is open to other users (mode 0755)"},
      {"not a folder", [](const fs::path& d) { std::ofstream(d) << "x"; }, "is not a folder"},
      {"a link to a folder", [](const fs::path& d) { fs::create_directory_symlink("/tmp", d); }, "is not a folder"},
      {"another user's", [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         if (::chown(d.c_str(), 65534, 65534) != 0) fs::permissions(d, fs::perms::owner_all);
       },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    if (std::string(c.message) == "belongs to another user" && ::geteuid() != 0) continue;  // needs root to make
    testing::TempHome home;
    const fs::path tmp = home.path() / "tmp";
    fs::create_directories(tmp);
    const fs::path dir = tmp / ("parlova-" + std::to_string(::getuid()));
    c.prepare(dir);
    testing::Program p(PARLOVA_BINARY, {"--headless"}, {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp.string()}});
    if (*c.message == '\0') {
      EXPECT_NE(ready(p).port, 0) << c.name;
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
      p.signal(SIGTERM);
      EXPECT_EQ(p.wait(kPatience), 0) << c.name;
    } else {
      EXPECT_EQ(p.wait(kPatience), 1) << c.name;
      EXPECT_NE(p.stderr_text().find(c.message), std::string::npos) << c.name;
      EXPECT_FALSE(fs::exists(home.path() / "home" / "Parlova")) << c.name;  // nothing touched
    }
  }
}

// Holds `path` as a running copy holds its temporaries, for the life of the object.
class Hold {
 public:
  explicit Hold(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
  }
  ~Hold() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Another copy with a runtime folder of its own (and so a lock of its own) may share the
// temporary folder: a start sweeps there what ended copies left, and nothing a running copy
// holds, whatever it works on: a transcription's chunks, a spooled upload, a document
// being imported.
TEST(Lifecycle, AStartSweepsTheTemporariesOfEndedCopiesAndNoneOfARunningOne) {
  testing::TempHome home;
  const fs::path tmp = home.path() / "tmp";
  struct Kind {
    std::string prefix;
    bool folder;
  } kinds[] = {{"parlova-cloud-", true}, {"parlova-stt-", true}, {"parlova-doc-", true}, {"parlova-body-", false}};
  std::vector<std::unique_ptr<Hold>> holds;
  for (const auto& k : kinds) {
    for (const std::string whose : {"held", "left"}) {
      const fs::path path = tmp / (k.prefix + whose);
      fs::create_directories(k.folder ? path : tmp);
      std::ofstream(k.folder ? path / "chunk-000.wav" : path) << "RIFF";
      if (whose == "held") {
        holds.push_back(std::make_unique<Hold>(path));
        ASSERT_TRUE(holds.back()->held()) << path;
      }
    }
  }
  testing::Program program(PARLOVA_BINARY, {"--headless"}, {{"TMPDIR", tmp.string()}});
  ASSERT_NE(ready(program).port, 0);
  for (const auto& k : kinds) {
    EXPECT_TRUE(fs::exists(k.folder ? tmp / (k.prefix + "held") / "chunk-000.wav" : tmp / (k.prefix + "held")))
        << k.prefix;
    EXPECT_FALSE(fs::exists(tmp / (k.prefix + "left"))) << k.prefix;
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(kPatience), 0);
}

// A command of a running copy, as the page calls it; its status and JSON value.
std::pair<int, Json> call(const Running& core, const std::string& command, const Json& args = Json::object()) {
  auto r = testing::http_request(core.port, "POST", "/ipc/" + command,
                                 {{"X-Parlova-Token", core.token}, {"Content-Type", "application/json"}},
                                 to_json_text(args));
  return {r.status, r.body.empty() ? Json() : parse_json(r.body)};
}

// One 100 ms block of 48 kHz mono audio, as the page sends it.
Json audio_block(std::uint8_t level) {
  Json block = Json::array();
  for (int i = 0; i < 9600; ++i) block.push_back(level);
  return block;
}

// A start on a disk without a byte free still opens: an up-to-date database needs no write to
// open, and the recording a killed copy left is listed as waiting for room.
TEST(Lifecycle, AStartOnADiskWithNoByteFreeOpensAndSaysTheDiskIsFull) {
  if (!testing::TinyDisk::can_mount()) GTEST_SKIP() << testing::TinyDisk::why_not();
  testing::TempHome home;
  testing::TinyDisk disk(home.path() / "home" / "Parlova");
  ASSERT_TRUE(disk.mounted());
  std::string id;
  {
    testing::Program first(PARLOVA_BINARY, {"--headless", "--port", "0"});
    Running core = ready(first);
    ASSERT_NE(core.port, 0);
    auto started = call(core, "start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
    ASSERT_EQ(started.first, 200) << to_json_text(started.second);
    id = started.second.get<std::string>();
    ASSERT_EQ(call(core, "write_audio_chunk", {{"sessionId", id}, {"chunk", audio_block(7)}}).first, 200);
    first.signal(SIGKILL);
    first.wait(kPatience);
  }
  ASSERT_TRUE(disk.fill()) << "the disk still takes writes";

  testing::Program second(PARLOVA_BINARY, {"--headless", "--port", "0"});
  Running core = ready(second);
  ASSERT_NE(core.port, 0) << "exit " << second.wait(1s);
  auto listed = call(core, "load_recordings");
  EXPECT_EQ(listed.first, 200) << to_json_text(listed.second);
  EXPECT_EQ(listed.second, Json::array());
  EXPECT_EQ(call(core, "waiting_recordings").second,
            Json::array({{{"id", id}, {"title", nullptr}, {"noSpace", true}}}));
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(kPatience), 0);

  // Once there is room, the next start lists it.
  disk.make_room();
  testing::Program third(PARLOVA_BINARY, {"--headless", "--port", "0"});
  Running again = ready(third);
  ASSERT_NE(again.port, 0);
  listed = call(again, "load_recordings");
  ASSERT_EQ(listed.second.size(), 1u) << to_json_text(listed.second);
  EXPECT_EQ(listed.second[0]["id"], id);
  EXPECT_EQ(listed.second[0]["size"], 44 + 9600);
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(kPatience), 0);
}

// A file-size limit is a full disk: the block that meets it is refused as a full disk's is,
// the copy goes on running, and the recording is kept with what came before.
TEST(Lifecycle, AFileSizeLimitStopsARecordingAsAFullDiskDoes) {
  testing::TempHome home;
  // The program starts with a limit that the database and its first blocks stay under.
  constexpr rlim_t kLimit = 44 + 30 * 9600;
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited{kLimit, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The child takes the test's ignored SIGXFSZ with it: put back as a user's shell gives it.
  ::signal(SIGXFSZ, SIG_DFL);
  testing::Program program(PARLOVA_BINARY, {"--headless", "--port", "0"});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  Running core = ready(program);
  ASSERT_NE(core.port, 0);
  auto started = call(core, "start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
  ASSERT_EQ(started.first, 200) << to_json_text(started.second);
  const std::string id = started.second.get<std::string>();
  std::size_t written = 0;
  std::pair<int, Json> refused;
  for (int i = 0; i < 40; ++i) {
    auto r = call(core, "write_audio_chunk", {{"sessionId", id}, {"chunk", audio_block(9)}});
    if (r.first != 200) {
      refused = r;
      break;
    }
    ++written;
  }
  EXPECT_EQ(written, 30u);
  EXPECT_EQ(refused.first, 400);
  EXPECT_EQ(refused.second, "recording-kept:no-space");
  auto saved_row = call(core, "finalize_recording",
                        {{"sessionId", id}, {"duration", 3.0}, {"title", "Standup"}, {"folderId", nullptr}});
  EXPECT_EQ(saved_row.first, 200) << to_json_text(saved_row.second);
  EXPECT_EQ(saved_row.second["size"], kLimit);
  EXPECT_EQ(program.wait(100ms), -1) << "the program ended";
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(kPatience), 0);
}

// An upgrade replaces the program's file while it runs: the PDF text extractor, which runs
// the program again, still starts, and the document is indexed.
TEST(Lifecycle, APdfIsIndexedAfterTheProgramFileWasReplaced) {
  testing::TempHome home;
  const fs::path models = *platform::parlova_home() / "ModelCache" / "parlova-onnx" /
                          "intfloat-multilingual-e5-small-614241f622f53c4eeff9890bdc4f31cfecc418b3";
  fs::create_directories(models);
  for (const char* file : {"model.onnx", "tokenizer.json", "sentencepiece.bpe.model"}) {
    fs::copy_file(fs::path(PARLOVA_TINY_E5_DIR) / file, models / file);
  }
  const fs::path installed = home.path() / "bin" / "parlova";
  fs::create_directories(installed.parent_path());
  fs::copy_file(PARLOVA_BINARY, installed);

  testing::Program program(installed.string(), {"--headless"});
  Running core = ready(program);
  ASSERT_NE(core.port, 0);
  // As a package manager does: the new file is written beside the old one and renamed over it.
  testing::write_bytes(installed.string() + ".new", "#!/bin/sh\nexit 3\n");
  fs::permissions(installed.string() + ".new", fs::perms::owner_all);
  fs::rename(installed.string() + ".new", installed);

  const fs::path pdf = home.path() / "manual.pdf";
  testing::write_bytes(pdf, testing::make_pdf({{"The warranty lasts 36 months."}}));
  auto [created, project] = call(core, "rag_create_project", {{"input", {{"name", "Manuals"}}}});
  ASSERT_EQ(created, 200) << to_json_text(project);
  const std::string id = project["id"].get<std::string>();
  auto [imported, doc] = call(core, "rag_import_document", {{"projectId", id}, {"sourcePath", pdf.string()}});
  ASSERT_EQ(imported, 200) << to_json_text(doc);
  EXPECT_EQ(doc["status"], "indexed") << to_json_text(doc);
  auto [searched, hits] = call(core, "rag_search", {{"projectId", id}, {"query", "warranty"}});
  ASSERT_EQ(searched, 200) << to_json_text(hits);
  EXPECT_EQ(hits.size(), 1u) << to_json_text(hits);

  // Start-at-login names the installed program, which is there again after the upgrade.
  ASSERT_EQ(call(core, "set_auto_launch", {{"enabled", true}}).first, 200);
  std::ifstream entry(platform::autostart_entry_path());
  const std::string launcher((std::istreambuf_iterator<char>(entry)), {});
  EXPECT_NE(launcher.find("Exec=\"" + installed.string() + "\""), std::string::npos) << launcher;

  // And with the file removed outright.
  fs::remove(installed);
  testing::write_bytes(home.path() / "second.pdf", testing::make_pdf({{"Returns are accepted for 30 days."}}));
  auto [second, second_doc] =
      call(core, "rag_import_document", {{"projectId", id}, {"sourcePath", (home.path() / "second.pdf").string()}});
  ASSERT_EQ(second, 200) << to_json_text(second_doc);
  EXPECT_EQ(second_doc["status"], "indexed") << to_json_text(second_doc);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(kPatience), 0);
}

// Told to quit while a summary streams from a provider that has stopped sending: the call is
// answered 503 with a sentence rather than cut off, and the copy ends at once, with no work
// left running beside the objects it uses.
TEST(Lifecycle, QuittingInTheMiddleOfAStreamedAnswerAnswersTheCallAndEndsCleanly) {
  testing::TempHome home;
  testing::ProviderDouble provider;
  testing::ScriptedReply stalled;
  stalled.content_type = "application/x-ndjson";
  stalled.pieces = {testing::wire::ollama_ndjson({"The meeting"}, false)};
  stalled.stall = true;
  provider.script("/api/chat", stalled);

  testing::Program program(PARLOVA_BINARY, {"--headless"});
  Running core = ready(program);
  ASSERT_NE(core.port, 0);
  const fs::path wav = home.path() / "standup.wav";
  testing::write_bytes(wav, testing::wav_bytes(16000, 1, 16, std::string(32000, '\0')));
  auto [imported, recording] = call(core, "import_audio_file", {{"sourcePath", wav.string()}});
  ASSERT_EQ(imported, 200) << to_json_text(recording);
  const std::string id = recording["id"].get<std::string>();
  ASSERT_EQ(call(core, "update_recording_transcription", {{"id", id}, {"transcription", "We ship on Friday."}}).first, 200);

  std::optional<std::pair<int, Json>> answer;
  std::string failure;
  std::thread summary([&] {
    try {
      answer = call(core, "generate_meeting_summary",
                    {{"recordingId", id},
                     {"providerCfg", {{"kind", "ollama"}, {"url", provider.base()}, {"model", "m"}}},
                     {"promptTemplate", "Summarise: {{transcript}}"}});
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  ASSERT_TRUE(provider.wait_stalled(kPatience));
  program.signal(SIGTERM);
  const int code = program.wait(kPatience);
  summary.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(answer) << "the call was cut off: " << failure;
  EXPECT_EQ(answer->first, 503);
  EXPECT_EQ(answer->second, "Parlova is shutting down.");
  const std::string log = program.stderr_text();
  EXPECT_EQ(log.find("abandoned"), std::string::npos) << log;
}

}  // namespace
}  // namespace parlova
