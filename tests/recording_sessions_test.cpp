// Recording sessions through the bridge, as the front end drives them: start, chunks,
// finalize or abort, with the update gate and the files on disk checked at each step.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "storage/database.h"
#include "storage/library.h"
#include "audio/recording_sessions.h"
#include "updates/updater.h"
#include "support/full_disk.h"
#include "support/program.h"
#include "support/storage_fixtures.h"
#include "support/test_core.h"
#include "support/tiny_disk.h"
#include "util/uuid.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;

constexpr std::size_t kBlockSamples = 4800;

// One 100 ms block of a 440 Hz tone, continuing the phase from block `index`.
std::string sine_block(std::size_t index) {
  std::string out;
  for (std::size_t i = 0; i < kBlockSamples; ++i) {
    double t = static_cast<double>(index * kBlockSamples + i) / 48000.0;
    auto s = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * 440.0 * t)));
    testing::put_le(out, static_cast<std::uint16_t>(s), 2);
  }
  return out;
}

Json byte_array(const std::string& bytes) {
  Json a = Json::array();
  for (unsigned char c : bytes) a.push_back(c);
  return a;
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The header of a finished 48 kHz mono file holding `data` bytes.
std::string canonical_header(std::uint32_t data) {
  return testing::wav_bytes({.riff_size = data + 36, .data_size = data}, std::string());
}

std::string read_head(const fs::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Lowers the largest file this process may write, so the next write stops part-way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

struct RecordingSessionsTest : ::testing::Test {
  testing::TestCore core;

  fs::path recordings() const { return core.home.path() / "home" / "Parlova" / "Recordings"; }
  fs::path wav(const std::string& id) const { return recordings() / (id + ".wav"); }
  GateFlags gate() { return core.app.state<UpdatesManager>().gate->flags(); }
  std::size_t files_in_recordings() {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(recordings(), ec), end; !ec && it != end; it.increment(ec))
      n += it->is_regular_file();
    return n;
  }

  Json call(const std::string& command, const Json& args = Json::object()) {
    auto r = core.invoke(command, args);
    EXPECT_EQ(r.status, 200) << command << ": " << to_json_text(r.value);
    return r.value;
  }
  std::string refused(const std::string& command, const Json& args) {
    auto r = core.invoke(command, args);
    EXPECT_EQ(r.status, 400) << command << " " << to_json_text(args).substr(0, 200) << " gave "
                             << to_json_text(r.value);
    return r.value.is_string() ? r.value.get<std::string>() : to_json_text(r.value);
  }
  std::string start() { return call("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}}); }
  Json write_args(const std::string& id, const std::string& bytes) {
    return {{"sessionId", id}, {"chunk", byte_array(bytes)}};
  }
  void write(const std::string& id, const std::string& bytes) { call("write_audio_chunk", write_args(id, bytes)); }
  Json finalize(const std::string& id, const std::string& title = "Standup", Json folder = nullptr) {
    return call("finalize_recording", {{"sessionId", id}, {"duration", 1.5}, {"title", title}, {"folderId", folder}});
  }
};

// The same, with a database whose disk can fill up (installed before the core opens it).
struct FullDiskBase {
  testing::FullDisk disk;
};
struct FullDiskSessionsTest : FullDiskBase, RecordingSessionsTest {};

TEST_F(RecordingSessionsTest, OneMinuteOfSineBecomesAnExactWavAndARow) {
  const std::string id = start();
  EXPECT_TRUE(is_canonical_uuid(id)) << id;
  EXPECT_TRUE(gate().capture_saving);
  EXPECT_EQ(read_bytes(wav(id)), testing::wav_bytes({.riff_size = 0, .data_size = 0}, std::string()));

  std::string sent;
  for (std::size_t i = 0; i < 600; ++i) {
    auto block = sine_block(i);
    write(id, block);
    sent += block;
  }
  Json folder = call("folder_create", {{"name", "Team"}});
  Json r =
      call("finalize_recording",
           {{"sessionId", id}, {"duration", 60.0}, {"title", "  Weekly sync.webm.wav "}, {"folderId", folder["id"]}});

  const std::string file = read_bytes(wav(id));
  ASSERT_EQ(file.size(), 44u + 5'760'000u);
  EXPECT_EQ(file.substr(0, 44), canonical_header(5'760'000));
  EXPECT_TRUE(file.compare(44, std::string::npos, sent) == 0) << "the samples differ from those sent";

  EXPECT_EQ(r["id"], id);
  EXPECT_EQ(r["title"], "Weekly sync");
  EXPECT_EQ(r["duration"], 60.0);
  EXPECT_EQ(r["size"], 5'760'044);
  EXPECT_EQ(r["filePath"], wav(id).string());
  EXPECT_EQ(r["folderId"], folder["id"]);
  EXPECT_EQ(r["previewPeaks"].size(), 96u);
  EXPECT_TRUE(std::regex_match(r["date"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << r["date"];
  EXPECT_TRUE(r["transcription"].is_null());
  EXPECT_FALSE(r.contains("utterances"));
  EXPECT_FALSE(r.contains("meetingSummary"));
  Json listed = call("load_recordings");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], r);

  GateFlags after = gate();
  EXPECT_FALSE(after.capture_active || after.capture_saving);
  // The session is gone: every later call on it says so, and an abort does nothing.
  EXPECT_EQ(refused("write_audio_chunk", write_args(id, "ab")), "Unknown session");
  EXPECT_EQ(refused("finalize_recording", {{"sessionId", id}, {"duration", 1.0}, {"title", ""}, {"folderId", nullptr}}),
            "Unknown session");
  EXPECT_TRUE(call("abort_recording", {{"sessionId", id}}).is_null());
  EXPECT_EQ(read_bytes(wav(id)).size(), 44u + 5'760'000u);
  EXPECT_EQ(call("load_recordings").size(), 1u);
}

TEST_F(RecordingSessionsTest, HeaderSizesAreRefreshedOncePer512KiB) {
  const std::string id = start();
  write(id, std::string(524'286, '\x01'));
  std::string file = read_bytes(wav(id));
  EXPECT_EQ(file.size(), 44u + 524'286u);
  EXPECT_EQ(u32_at(file, 4), 0u);
  EXPECT_EQ(u32_at(file, 40), 0u);

  write(id, "\x02\x02");
  file = read_bytes(wav(id));
  EXPECT_EQ(u32_at(file, 4), 524'324u);
  EXPECT_EQ(u32_at(file, 40), 524'288u);

  // The next refresh is a further 512 KiB away; the shutdown brings it up to date anyway.
  write(id, std::string(9600, '\x03'));
  EXPECT_EQ(u32_at(read_bytes(wav(id)), 40), 524'288u);
  flush_open_sessions(core.app.state<RecordingSessions>());
  file = read_bytes(wav(id));
  EXPECT_EQ(u32_at(file, 4), 524'288u + 9600u + 36u);
  EXPECT_EQ(u32_at(file, 40), 524'288u + 9600u);
  write(id, "\x04\x04");  // still open
  EXPECT_EQ(finalize(id)["size"], 44 + 524'288 + 9600 + 2);
}

// The program ends while a start still waits for its first sound: the next start finds
// nothing to recover, neither the header-only file nor the copy reserved beside it.
TEST_F(RecordingSessionsTest, AnExitBeforeTheFirstSoundLeavesNothingToRecover) {
  start();
  EXPECT_EQ(files_in_recordings(), 2u);
  flush_open_sessions(core.app.state<RecordingSessions>());
  EXPECT_EQ(files_in_recordings(), 0u);
  core.app.state<RecordingSessions>().sessions.write().value()->clear();  // as after a restart
  EXPECT_TRUE(call("load_recordings").empty());
}

// The flush to the disk may take seconds on a busy disk; the chunks behind it must not wait.
TEST_F(RecordingSessionsTest, ASlowOrFailingDiskFlushNeitherHoldsUpNorHidesFromTheWrites) {
  struct Flushes {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
    int fail_with = 0;
    bool waited_out = false;
  };
  auto flushes = std::make_shared<Flushes>();
  core.app.state<RecordingSessions>().disk_flush = [flushes](int) {
    std::unique_lock lock(flushes->m);
    ++flushes->started;
    flushes->cv.notify_all();
    // Bounded, so that a write waiting for this flush fails the test instead of hanging it.
    if (!flushes->cv.wait_for(lock, std::chrono::seconds(20), [&] { return flushes->release; })) flushes->waited_out = true;
    if (flushes->fail_with == 0) return 0;
    errno = flushes->fail_with;
    return -1;
  };
  const std::string id = start();
  for (std::size_t i = 0; i < 70; ++i) write(id, sine_block(i));  // the refresh falls at block 55
  {
    std::lock_guard lock(flushes->m);
    EXPECT_FALSE(flushes->waited_out) << "the writes waited for the flush";
    EXPECT_EQ(flushes->started, 1);  // one flush at a time, however many chunks pass meanwhile
  }
  // The header is already brought up to date while the flush runs.
  EXPECT_EQ(u32_at(read_bytes(wav(id)), 40), 55u * 9600u);

  // A flush that fails is the next chunk's error; the one after that flushes again.
  {
    std::lock_guard lock(flushes->m);
    flushes->fail_with = EIO;
    flushes->release = true;
    flushes->cv.notify_all();
  }
  std::string error;
  for (int i = 0; i < 200 && error.empty(); ++i) {
    auto r = core.invoke("write_audio_chunk", write_args(id, sine_block(70 + i)));
    if (r.status != 200) error = r.value.get<std::string>();
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(error, std::strerror(EIO));
  {
    std::lock_guard lock(flushes->m);
    flushes->fail_with = 0;
  }
  write(id, "\x01\x01");
  std::unique_lock lock(flushes->m);
  EXPECT_TRUE(flushes->cv.wait_for(lock, std::chrono::seconds(10), [&] { return flushes->started == 2; }));
  lock.unlock();
  // Nothing written was lost on the way.
  const auto saved = finalize(id);
  EXPECT_EQ(read_bytes(wav(id)).size(), saved["size"].get<std::size_t>());
}

TEST_F(RecordingSessionsTest, RefusedStartsCreateNothing) {
  auto& gate_ref = *core.app.state<UpdatesManager>().gate;
  struct Case {
    const char* name;
    Json args;
    std::function<std::function<void()>()> arrange;  // returns the undo
    std::string error;
  };
  auto nothing = [] { return std::function<void()>([] {}); };
  const Json good = {{"sampleRate", 48000}, {"channels", 1}};
  std::vector<Case> cases = {
      {"mirror shows a recording", good,
       [&] {
         call("broadcast_recording_state",
              {{"state", {{"isRecording", false}, {"isPaused", true}, {"duration", 3.0}}}});
         return std::function<void()>([&] {
           call("broadcast_recording_state",
                {{"state", {{"isRecording", false}, {"isPaused", false}, {"duration", 0.0}}}});
         });
       },
       kCaptureInProgress},
      {"update being installed", good,
       [&] {
         auto guard = std::make_shared<UpdateGate::InstallGuard>(gate_ref.begin_install(false, false));
         return std::function<void()>([guard]() mutable { guard.reset(); });
       },
       kCaptureInProgress},
      {"zero channels",
       {{"sampleRate", 48000}, {"channels", 0}},
       nothing,
       "Unsupported recording format: 48000 Hz, 0 channels"},
      {"zero rate", {{"sampleRate", 0}, {"channels", 1}}, nothing, "Unsupported recording format: 0 Hz, 1 channels"},
      {"channels beyond 16 bits",
       {{"sampleRate", 48000}, {"channels", 70000}},
       nothing,
       "invalid args `channels` for command `start_recording_stream`: invalid value: integer `70000`, expected u16"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto undo = c.arrange();
    EXPECT_EQ(refused("start_recording_stream", c.args), c.error);
    EXPECT_EQ(files_in_recordings(), 0u);
    GateFlags f = gate();
    EXPECT_FALSE(f.capture_active || f.capture_saving);
    undo();
  }

  // While one session is open a second start is refused, and the first is unharmed.
  const std::string id = start();
  EXPECT_EQ(refused("start_recording_stream", good), "A recording is already in progress");
  // Its audio, and the room kept beside it for the title and folder of its stop.
  EXPECT_EQ(files_in_recordings(), 2u);
  EXPECT_TRUE(fs::is_regular_file(recordings() / ("." + id + ".pending")));
  write(id, "\x01\x02");
  EXPECT_EQ(finalize(id)["size"], 46);
}

TEST_F(RecordingSessionsTest, BadChunksAreRefusedAndLoseNothing) {
  const std::string id = start();
  write(id, "\x10\x20\x30\x40");
  struct Case {
    const char* name;
    Json args;
    Json answer;  // null for success, else the error text
  };
  std::vector<Case> cases = {
      {"unknown session", write_args("6f1c4a52-0000-4000-8000-000000000000", "ab"), "Unknown session"},
      {"odd length", write_args(id, "abc"), "Chunk length must be even (16-bit PCM)"},
      {"one byte", write_args(id, "a"), "Chunk length must be even (16-bit PCM)"},
      {"not bytes",
       {{"sessionId", id}, {"chunk", {1, 256}}},
       "invalid args `chunk` for command `write_audio_chunk`: invalid value: integer `256`, expected u8"},
      {"empty chunk, even for an unknown session", write_args("nobody", ""), nullptr},
      {"path in the id", write_args("../../Parlova/parlova", "ab"), "Unknown session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer.is_null()) {
      EXPECT_TRUE(call("write_audio_chunk", c.args).is_null());
    } else {
      EXPECT_EQ(refused("write_audio_chunk", c.args), c.answer.get<std::string>());
    }
    EXPECT_EQ(read_bytes(wav(id)).size(), 48u);
  }
  write(id, "\x50\x60");
  Json r = finalize(id);
  EXPECT_EQ(r["size"], 50);
  EXPECT_EQ(read_bytes(wav(id)).substr(44), "\x10\x20\x30\x40\x50\x60");
  // Unknown ids at finalize or abort touch neither the files nor the gate.
  const std::string other = start();
  EXPECT_EQ(refused("finalize_recording",
                    {{"sessionId", "nobody"}, {"duration", 1.0}, {"title", "x"}, {"folderId", nullptr}}),
            "Unknown session");
  EXPECT_TRUE(call("abort_recording", {{"sessionId", "nobody"}}).is_null());
  EXPECT_TRUE(gate().capture_saving);
  EXPECT_TRUE(fs::exists(wav(other)));
  EXPECT_EQ(call("load_recordings").size(), 1u);
}

TEST_F(RecordingSessionsTest, AbortDeletesTheFileAndFreesTheGate) {
  const std::string id = start();
  write(id, sine_block(0));
  EXPECT_TRUE(call("abort_recording", {{"sessionId", id}}).is_null());
  EXPECT_FALSE(fs::exists(wav(id)));
  GateFlags f = gate();
  EXPECT_FALSE(f.capture_active || f.capture_saving);
  EXPECT_EQ(refused("write_audio_chunk", write_args(id, "ab")), "Unknown session");
  EXPECT_TRUE(call("load_recordings").empty());
  // The next recording starts as if none had been.
  const std::string next = start();
  EXPECT_NE(next, id);
  EXPECT_EQ(finalize(next)["size"], 44);
}

TEST_F(RecordingSessionsTest, ListingsDuringStartsAndAbortsNeverRecoverASessionsFile) {
  // Listings that run while sessions open and close must never take a session's file for a
  // lost recording: such a row would outlive the aborted session without audio.
  std::atomic<bool> done{false};
  std::vector<std::thread> listers;
  for (int t = 0; t < 3; ++t) {
    listers.emplace_back([&] {
      while (!done) core.invoke("load_recordings");
    });
  }
  for (int i = 0; i < 150; ++i) {
    const std::string id = start();
    if (i % 3 == 0) write(id, sine_block(0));
    call("abort_recording", {{"sessionId", id}});
  }
  done = true;
  for (auto& t : listers) t.join();
  EXPECT_TRUE(call("load_recordings").empty());
  EXPECT_EQ(files_in_recordings(), 0u);
}

TEST_F(RecordingSessionsTest, AnOpenSessionLeftByAPageThatWentAwayIsSavedAndFreesTheGate) {
  // No page sends blocks after this long: the session's page is gone.
  core.app.state<RecordingSessions>().page_absence_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(call("finalize_open_sessions"), Json::array());
  const std::string id = start();
  for (std::size_t b = 0; b < 3; ++b) write(id, sine_block(b));
  auto saved = call("finalize_open_sessions");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["id"], id);
  EXPECT_DOUBLE_EQ(saved[0]["duration"].get<double>(), 0.3);
  EXPECT_EQ(saved[0]["size"], 44 + 3 * 9600);
  EXPECT_EQ(saved[0]["title"].get<std::string>().rfind("Recording ", 0), 0u);
  EXPECT_EQ(read_head(wav(id), 44), canonical_header(3 * 9600));
  GateFlags f = gate();
  EXPECT_FALSE(f.capture_active || f.capture_saving);
  EXPECT_EQ(refused("write_audio_chunk", write_args(id, "ab")), "Unknown session");
  // A new recording can start at once, and the saved one is in the library.
  const std::string next = start();
  EXPECT_NE(next, id);
  auto listed = call("load_recordings");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(finalize(next)["size"], 44);
}

// A page gone for good (its process ended, or it went away before its first sound): a session
// with audio becomes a recording of what it holds; one with none leaves nothing behind, not its
// file, not the copy kept beside it, not a row, and the gate is free again either way.
TEST_F(RecordingSessionsTest, SessionsOfAPageThatIsGoneAreSavedWithTheirAudioOrLeaveNothing) {
  auto lost_page = [](RecordingSessionsTest& t) {
    auto& app = t.core.app;
    std::vector<std::string> ids;
    for (const auto& r : close_sessions_of_lost_page(app.state<RecordingSessions>(), *app.state<UpdatesManager>().gate,
                                                     app.state<Db>())) {
      ids.push_back(r.id);
    }
    return ids;
  };
  struct Case {
    const char* what;
    std::size_t blocks;
    std::function<std::vector<std::string>(RecordingSessionsTest&)> close;
  } cases[] = {
      {"the page's process ended, with audio", 4, lost_page},
      {"the page's process ended before the first sound", 0, lost_page},
      {"a reload before the first sound", 0,
       [](RecordingSessionsTest& t) {
         std::vector<std::string> ids;
         for (const auto& r : t.call("finalize_open_sessions", {{"pageId", "PA"}, {"loadId", "LA2"}})) {
           ids.push_back(r["id"].get<std::string>());
         }
         return ids;
       }},
  };
  for (const auto& c : cases) {
    const std::string id =
        call("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}, {"pageId", "PA"}, {"loadId", "LA"}});
    for (std::size_t b = 0; b < c.blocks; ++b) write(id, sine_block(b));
    auto& sessions = core.app.state<RecordingSessions>();
    EXPECT_TRUE(sessions_receiving(sessions)) << c.what;

    const auto saved = c.close(*this);
    EXPECT_EQ(active_session_count(sessions), 0u) << c.what;
    EXPECT_FALSE(sessions_receiving(sessions)) << c.what;
    GateFlags f = gate();
    EXPECT_FALSE(f.capture_active || f.capture_saving) << c.what;
    auto listed = call("load_recordings");
    if (c.blocks > 0) {
      ASSERT_EQ(saved, std::vector<std::string>{id}) << c.what;
      EXPECT_EQ(read_head(wav(id), 44), canonical_header(static_cast<std::uint32_t>(c.blocks * 9600))) << c.what;
      ASSERT_EQ(listed.size(), 1u) << c.what;
      EXPECT_DOUBLE_EQ(listed[0]["duration"].get<double>(), 0.1 * static_cast<double>(c.blocks)) << c.what;
      call("delete_recording", {{"id", id}});
    } else {
      EXPECT_TRUE(saved.empty()) << c.what;
      EXPECT_TRUE(listed.empty()) << c.what;
    }
    EXPECT_EQ(files_in_recordings(), 0u) << c.what;
  }
}

template <class Condition>
bool eventually(Condition done, std::chrono::seconds cap = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A session counts as taking audio while blocks come, or while its start may still be
// waiting for the first; one that gets nothing for longer does not.
TEST_F(RecordingSessionsTest, ASessionThatGetsNoAudioIsNotOneThatRecords) {
  auto& sessions = core.app.state<RecordingSessions>();
  EXPECT_FALSE(sessions_receiving(sessions, std::chrono::milliseconds(200)));
  const std::string id = start();
  EXPECT_TRUE(sessions_receiving(sessions, std::chrono::milliseconds(200)));
  ASSERT_TRUE(eventually([&] { return !sessions_receiving(sessions, std::chrono::milliseconds(200)); }));
  write(id, sine_block(0));
  EXPECT_TRUE(sessions_receiving(sessions, std::chrono::milliseconds(200)));
  ASSERT_TRUE(eventually([&] { return !sessions_receiving(sessions, std::chrono::milliseconds(200)); }));
  // Still open all the while: only whether it records has changed.
  EXPECT_EQ(active_session_count(sessions), 1u);
  call("abort_recording", {{"sessionId", id}});
}

TEST_F(RecordingSessionsTest, APageSavesOnlyItsOwnEarlierSessionsOrThoseOfPagesThatWentAway) {
  // Page A records; another call of finalize_open_sessions comes as some page loads.
  struct Case {
    const char* what;
    const char* page;
    const char* load;
    bool a_still_open;
    bool saved;
  } cases[] = {
      {"a second tab", "PB", "LB", true, false},
      {"a page that does not say who it is", "", "", true, false},
      {"page A's own load", "PA", "LA", true, false},
      {"a reload of page A, its old stream not yet gone", "PA", "LA2", true, true},
      {"a second tab once page A was closed", "PB", "LB", false, true},
  };
  const std::string events = "/events?token=" + core.bridge->token() + "&window=main&load=";
  core.app.state<RecordingSessions>().page_absence_limit = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    auto stream_a = std::make_unique<testing::EventStream>(core.port, events + "LA");
    testing::EventStream stream_b(core.port, events + "LB");
    const std::string id = call("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}, {"pageId", "PA"}, {"loadId", "LA"}});
    write(id, sine_block(0));
    if (!c.a_still_open) stream_a.reset();  // the tab is closed: its connection ends

    Json caller = Json::object();
    if (*c.page) caller = {{"pageId", c.page}, {"loadId", c.load}};
    auto saved = call("finalize_open_sessions", caller);
    ASSERT_EQ(saved.size(), c.saved ? 1u : 0u) << c.what;
    if (c.saved) {
      EXPECT_EQ(saved[0]["id"], id) << c.what;
      EXPECT_EQ(refused("write_audio_chunk", write_args(id, sine_block(1))), "Unknown session") << c.what;
    } else {
      // Page A goes on recording and saves its recording itself.
      write(id, sine_block(1));
      EXPECT_EQ(finalize(id)["size"], 44 + 2 * 9600) << c.what;
    }
    GateFlags f = gate();
    EXPECT_FALSE(f.capture_active || f.capture_saving) << c.what;
  }
}

// Page A records; its event stream is cut for a full backlog (the page stalled) and is not
// back yet when page B loads, but A's audio keeps coming. B leaves A's recording alone, and A
// saves it whole once its stream is back.
TEST_F(RecordingSessionsTest, ARecordingWhoseStreamIsCutGoesOnWhileAnotherPageLoads) {
  const std::string events = "/events?token=" + core.bridge->token() + "&window=main&load=";
  auto stream_a = std::make_unique<testing::EventStream>(core.port, events + "LA");
  const std::string id =
      call("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}, {"pageId", "PA"}, {"loadId", "LA"}});
  std::string sent = sine_block(0);
  write(id, sent);

  // A reads nothing more; the core cuts its stream once too much is queued for it.
  auto& bus = core.app.events();
  const std::string payload(256 * 1024, 'x');
  for (int i = 0; i < 400 && bus.page_load_connected("LA", std::chrono::milliseconds(0)); ++i) {
    core.app.emit("probe:big", payload);
  }
  ASSERT_FALSE(bus.page_load_connected("LA", std::chrono::milliseconds(0)));
  stream_a.reset();

  std::atomic<bool> b_loading{true};
  std::thread page_a([&] {
    for (std::size_t b = 1; b_loading; ++b) {
      const std::string block = sine_block(b);
      write(id, block);
      sent += block;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto saved = call("finalize_open_sessions", {{"pageId", "PB"}, {"loadId", "LB"}});
  b_loading = false;
  page_a.join();
  EXPECT_EQ(saved, Json::array());

  testing::EventStream back(core.port, events + "LA");
  const std::string last = sine_block(1000);
  write(id, last);
  sent += last;
  Json r = finalize(id);
  EXPECT_EQ(r["size"], 44 + sent.size());
  const std::string file = read_bytes(wav(id));
  EXPECT_EQ(file.substr(0, 44), canonical_header(static_cast<std::uint32_t>(sent.size())));
  EXPECT_TRUE(file.compare(44, std::string::npos, sent) == 0);
  GateFlags f = gate();
  EXPECT_FALSE(f.capture_active || f.capture_saving);
}

TEST(RecordingTitle, SuffixesAndWhiteSpace) {
  struct Case {
    const char* given;
    const char* kept;
  };
  const Case cases[] = {
      {"  Standup.wav  ", "Standup"},
      {"Standup.wav.wav", "Standup"},
      {"Standup.webm.wav", "Standup"},
      {"Standup.wav.webm", "Standup.wav"},
      {"Standup.WAV", "Standup.WAV"},
      {"Plan .wav", "Plan "},  // not trimmed again
      {"\u00a0Reunión\u3000", "Reunión"},
      {".wav", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_recording_title(c.given), c.kept) << '"' << c.given << '"';
}

TEST_F(RecordingSessionsTest, DefaultTitleFollowsTheInterfaceLanguageAndBadFoldersAreDropped) {
  const std::regex english(R"(Recording \d{4}-\d\d-\d\d \d\d:\d\d)");
  const std::regex spanish(R"(Grabación \d{4}-\d\d-\d\d \d\d:\d\d)");
  Json r = finalize(start(), " .wav ", "   ");
  EXPECT_TRUE(std::regex_match(r["title"].get<std::string>(), english)) << r["title"];
  EXPECT_FALSE(r.contains("folderId"));

  call("save_config", {{"config", {{"appearance", {{"locale", "es"}}}}}});
  r = finalize(start(), "", "6f1c4a52-0000-4000-8000-000000000000");
  EXPECT_TRUE(std::regex_match(r["title"].get<std::string>(), spanish)) << r["title"];
  EXPECT_FALSE(r.contains("folderId"));
  EXPECT_EQ(r["duration"], 1.5);
}

TEST_F(RecordingSessionsTest, FailedSaveReleasesTheGateAndKeepsACompleteFile) {
  const std::string id = start();
  for (std::size_t i = 0; i < 3; ++i) write(id, sine_block(i));
  core.app.state<Db>().conn().poison();
  EXPECT_EQ(
      refused("finalize_recording", {{"sessionId", id}, {"duration", 0.3}, {"title", "x"}, {"folderId", nullptr}}),
      "db poisoned");
  GateFlags f = gate();
  EXPECT_FALSE(f.capture_active || f.capture_saving);
  // The file is whole, with its sizes written, for orphan recovery to pick up.
  const std::string file = read_bytes(wav(id));
  EXPECT_EQ(file.size(), 44u + 3 * 9600u);
  EXPECT_EQ(file.substr(0, 44), canonical_header(3 * 9600));
  // And recording can go on.
  EXPECT_TRUE(is_canonical_uuid(start()));
}

// A full disk hides no recording: the stop is told in a form the page can put into words,
// the recording is listed as waiting to be saved, and once there is room the next listing
// stores it with the title and folder it was stopped with, by this run or (from the copy
// beside its audio) by the next. When not even that copy can be written, this run still has it.
TEST_F(FullDiskSessionsTest, AFullDiskKeepsTheRecordingWaitingWithItsTitleAndFolder) {
  const std::string folder = call("folder_create", {{"name", "Team"}})["id"];
  struct Case {
    const char* what;
    bool copy_blocked;  // the copy beside the audio cannot be written either
    bool restart;       // the program ends before there is room again
  } cases[] = {
      {"room comes back in the same run", false, false},
      {"room comes back after a restart", false, true},
      {"not even the copy fits", true, false},
  };
  for (const auto& c : cases) {
    const std::string id = start();
    std::string sent;
    for (std::size_t b = 0; b < 3; ++b) {
      sent += sine_block(b);
      write(id, sine_block(b));
    }
    const fs::path copy = recordings() / ("." + id + ".pending");
    if (c.copy_blocked) {
      fs::remove(copy);  // the room taken at the start is gone, and something else is in its place
      fs::create_directory(copy);
      testing::write_bytes(copy / "in-the-way", "x");
    }
    disk.fill();

    EXPECT_EQ(refused("finalize_recording", {{"sessionId", id}, {"duration", 0.25}, {"title", "Standup"}, {"folderId", folder}}),
              "recording-kept:no-space")
        << c.what;
    GateFlags f = gate();
    EXPECT_FALSE(f.capture_active || f.capture_saving) << c.what;
    const std::string file = read_bytes(wav(id));
    EXPECT_EQ(file.substr(0, 44), canonical_header(3 * 9600)) << c.what;
    EXPECT_TRUE(file.compare(44, std::string::npos, sent) == 0) << c.what;

    // Waiting, by name, at once: the page asks right after the stop, before any listing.
    EXPECT_EQ(call("waiting_recordings"), Json::array({{{"id", id}, {"title", "Standup"}, {"noSpace", true}}}))
        << c.what << ", right after the stop";
    // Still full: not in the list, but waiting, by name.
    EXPECT_EQ(call("load_recordings"), Json::array()) << c.what;
    EXPECT_EQ(call("waiting_recordings"), Json::array({{{"id", id}, {"title", "Standup"}, {"noSpace", true}}})) << c.what;

    disk.make_room();
    if (c.copy_blocked) fs::remove_all(copy);
    std::vector<Recording> listed;
    if (c.restart) {
      // A new run has nothing in memory: only what lies beside the audio.
      auto next_run = open_database_at(core.home.path() / "home" / "Parlova" / "parlova.db");
      listed = load_recordings(*next_run, [](const std::string&) { return false; });
    } else {
      listed = read_json<std::vector<Recording>>(call("load_recordings"));
      EXPECT_EQ(call("waiting_recordings"), Json::array()) << c.what;
    }
    ASSERT_EQ(listed.size(), 1u) << c.what;
    EXPECT_EQ(listed[0].id, id) << c.what;
    EXPECT_EQ(listed[0].title, "Standup") << c.what;
    EXPECT_EQ(listed[0].folder_id, std::optional<std::string>(folder)) << c.what;
    EXPECT_EQ(listed[0].duration, 0.25) << c.what;
    EXPECT_EQ(listed[0].size, 44u + 3 * 9600u) << c.what;
    EXPECT_FALSE(fs::exists(copy)) << c.what;
    call("delete_recording", {{"id", id}});
  }
}

// A run that starts while the disk is still full lists the recording from the copy beside
// its audio, and that copy outlives the listing even when nothing more can be written.
TEST_F(FullDiskSessionsTest, TheCopyBesideTheAudioOutlivesARunStartedOnAFullDisk) {
  const std::string folder = call("folder_create", {{"name", "Team"}})["id"];
  const std::string id = start();
  write(id, sine_block(0));
  auto next_run = open_database_at(core.home.path() / "home" / "Parlova" / "parlova.db");
  auto none_open = [](const std::string&) { return false; };
  disk.fill();
  EXPECT_EQ(refused("finalize_recording", {{"sessionId", id}, {"duration", 0.1}, {"title", "Standup"}, {"folderId", folder}}),
            "recording-kept:no-space");
  {
    FileSizeLimit nothing_fits(44);  // the audio's header fits, nothing more
    EXPECT_TRUE(load_recordings(*next_run, none_open).empty());
  }
  disk.make_room();
  auto third_run = open_database_at(core.home.path() / "home" / "Parlova" / "parlova.db");
  auto listed = load_recordings(*third_run, none_open);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "Standup");
  EXPECT_EQ(listed[0].folder_id, std::optional<std::string>(folder));
}

// A file left by a killed recording while the disk is full is listed as waiting too, until
// it can be recovered.
TEST_F(FullDiskSessionsTest, AnOrphanThatCannotBeStoredWaitsWithoutATitle) {
  const std::string id = new_uuid_v4();
  fs::create_directories(recordings());
  testing::write_bytes(wav(id), testing::wav_bytes({.riff_size = 0, .data_size = 0}, sine_block(0)));
  disk.fill();
  EXPECT_EQ(call("load_recordings"), Json::array());
  EXPECT_EQ(call("waiting_recordings"), Json::array({{{"id", id}, {"title", nullptr}, {"noSpace", true}}}));
  disk.make_room();
  auto listed = call("load_recordings");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(call("waiting_recordings"), Json::array());
}

TEST_F(RecordingSessionsTest, ChunkWrittenPartWayIsCutBack) {
  const std::string id = start();
  write(id, std::string(9600, '\x11'));
  {
    FileSizeLimit limit(44 + 9600 + 1000);
    auto r = core.invoke("write_audio_chunk", write_args(id, std::string(9600, '\x22')));
    EXPECT_EQ(r.status, 400);
    // A file-size limit is a full disk to the page.
    EXPECT_EQ(r.value, "recording-kept:no-space") << to_json_text(r.value);
  }
  EXPECT_EQ(read_bytes(wav(id)).size(), 44u + 9600u);
  write(id, std::string(9600, '\x33'));
  EXPECT_EQ(finalize(id)["size"], 44 + 2 * 9600);
  const std::string file = read_bytes(wav(id));
  EXPECT_EQ(file.substr(44), std::string(9600, '\x11') + std::string(9600, '\x33'));
}

// A chunk the disk has no room for is refused in a form the page can put into words, and
// what came before it is kept whole.
TEST_F(RecordingSessionsTest, AChunkTheDiskHasNoRoomForSaysSoAndKeepsWhatCameBefore) {
  const std::string id = start();
  write(id, std::string(9600, '\x11'));
  auto session = get_session(core.app.state<RecordingSessions>(), id);
  ASSERT_TRUE(session);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int file = -1;
  {
    std::lock_guard lock(session->writer_mutex);
    file = std::exchange(session->writer.fd, full);
  }
  EXPECT_EQ(refused("write_audio_chunk", write_args(id, std::string(9600, '\x22'))), "recording-kept:no-space");
  {
    std::lock_guard lock(session->writer_mutex);
    session->writer.fd = file;
  }
  ::close(full);
  session.reset();
  EXPECT_EQ(finalize(id)["size"], 44 + 9600);
  EXPECT_EQ(read_bytes(wav(id)).substr(44), std::string(9600, '\x11'));
}

TEST_F(RecordingSessionsTest, StartThatCannotWriteTheHeaderRemovesItsFile) {
  fs::create_directories(recordings());
  {
    FileSizeLimit limit(20);
    EXPECT_EQ(refused("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}}), "database or disk is full");
  }
  EXPECT_EQ(files_in_recordings(), 0u);
  GateFlags f = gate();
  EXPECT_FALSE(f.capture_active || f.capture_saving);
  EXPECT_EQ(active_session_count(core.app.state<RecordingSessions>()), 0u);
  EXPECT_EQ(finalize(start())["size"], 44);
}

// The WAV format cannot describe more data: chunks past it are refused before a byte is
// written and the recording can still be saved. The file is made sparse to get there.
TEST_F(RecordingSessionsTest, FourGibLimitRefusesChunksButStillFinalizes) {
  const std::string id = start();
  auto session = get_session(core.app.state<RecordingSessions>(), id);
  ASSERT_TRUE(session);
  {
    std::lock_guard lock(session->writer_mutex);
    session->writer.data_len = kMaxWavDataBytes - 2;
    ASSERT_EQ(::ftruncate(session->writer.fd, static_cast<off_t>(44 + kMaxWavDataBytes - 2)), 0);
  }
  write(id, "\x7f\x7f");
  std::string head = read_head(wav(id), 44);
  EXPECT_EQ(u32_at(head, 4), 4'294'967'295u);
  EXPECT_EQ(u32_at(head, 40), 4'294'967'259u);

  EXPECT_EQ(refused("write_audio_chunk", write_args(id, "\x01\x01")), "Recording too large (>4 GB data chunk)");
  EXPECT_EQ(fs::file_size(wav(id)), 44 + kMaxWavDataBytes);
  session.reset();
  Json r = finalize(id);
  EXPECT_EQ(r["size"], 44 + kMaxWavDataBytes);
  GateFlags f = gate();
  EXPECT_FALSE(f.capture_active || f.capture_saving);
}

TEST(RecordingSessionsProgram, KilledMidStreamKeepsEveryAnsweredBlock) {
  testing::TempHome home;
  const std::regex ready(R"(^Parlova is ready at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)$)");
  auto launch = [&](std::unique_ptr<testing::Program>& p, std::uint16_t& port, std::string& token) {
    p = std::make_unique<testing::Program>(PARLOVA_BINARY, std::vector<std::string>{"--headless", "--port", "0"});
    std::smatch m;
    std::string line = p->line();
    ASSERT_TRUE(std::regex_match(line, m, ready)) << line;
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
    token = m[2];
  };
  auto invoke = [](std::uint16_t port, const std::string& token, const std::string& command, const Json& args) {
    auto r =
        testing::http_request(port, "POST", "/ipc/" + command,
                              {{"X-Parlova-Token", token}, {"Content-Type", "application/json"}}, to_json_text(args));
    EXPECT_EQ(r.status, 200) << command << ": " << r.body;
    return parse_json(r.body);
  };

  std::unique_ptr<testing::Program> first;
  std::uint16_t port = 0;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(launch(first, port, token));
  const std::string id = invoke(port, token, "start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
  // 70 blocks: past the first header refresh (at 55) and 15 blocks beyond it.
  std::string sent;
  for (std::size_t i = 0; i < 70; ++i) {
    auto block = sine_block(i);
    invoke(port, token, "write_audio_chunk", {{"sessionId", id}, {"chunk", byte_array(block)}});
    sent += block;
  }
  first->signal(SIGKILL);
  first->wait();
  first.reset();

  std::unique_ptr<testing::Program> second;
  ASSERT_NO_FATAL_FAILURE(launch(second, port, token));
  Json list = invoke(port, token, "load_recordings", Json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["size"], 44 + 70 * 9600);
  EXPECT_EQ(list[0]["duration"], 7.0);
  const std::string file = read_bytes(home.path() / "home" / "Parlova" / "Recordings" / (id + ".wav"));
  EXPECT_EQ(file.substr(0, 44), canonical_header(70 * 9600));
  EXPECT_TRUE(file.compare(44, std::string::npos, sent) == 0);
  // The fresh process has no session and a free gate.
  EXPECT_TRUE(is_canonical_uuid(
      invoke(port, token, "start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}}).get<std::string>()));
}

// A copy of the program with its home in `home`, started and ready, and its commands.
struct RunningCopy {
  std::unique_ptr<testing::Program> program;
  std::uint16_t port = 0;
  std::string token;

  RunningCopy() {
    program = std::make_unique<testing::Program>(PARLOVA_BINARY, std::vector<std::string>{"--headless", "--port", "0"});
    static const std::regex ready(R"(^Parlova is ready at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)$)");
    std::smatch m;
    std::string line = program->line();
    if (!std::regex_match(line, m, ready)) {
      ADD_FAILURE() << "not ready: " << line << program->stderr_text();
      return;
    }
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
    token = m[2];
  }
  std::pair<int, Json> call(const std::string& command, const Json& args = Json::object()) {
    auto r = testing::http_request(port, "POST", "/ipc/" + command,
                                   {{"X-Parlova-Token", token}, {"Content-Type", "application/json"}},
                                   to_json_text(args));
    return {r.status, r.body.empty() ? Json() : parse_json(r.body)};
  }
  void quit() {
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(), 0);
  }
};

// A stop that finds the disk without a byte free keeps the title and folder beside the
// audio all the same: their room was taken when the recording started. After a quit, once
// there is room, the next run lists the recording with them and with all of its audio.
TEST(RecordingSessionsProgram, ATitleAndFolderOutliveAStopOnADiskWithNoByteFree) {
  if (!testing::TinyDisk::can_mount()) GTEST_SKIP() << testing::TinyDisk::why_not();
  testing::TempHome home;
  const fs::path parlova = home.path() / "home" / "Parlova";
  testing::TinyDisk disk(parlova);
  ASSERT_TRUE(disk.mounted());
  std::string id, folder, sent;
  {
    RunningCopy first;
    ASSERT_NE(first.port, 0);
    folder = first.call("folder_create", {{"name", "Team"}}).second["id"];
    auto started = first.call("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
    ASSERT_EQ(started.first, 200) << to_json_text(started.second);
    id = started.second.get<std::string>();
    for (std::size_t b = 0; b < 3; ++b) {
      sent += sine_block(b);
      ASSERT_EQ(first.call("write_audio_chunk", {{"sessionId", id}, {"chunk", byte_array(sine_block(b))}}).first, 200);
    }
    ASSERT_TRUE(disk.fill()) << "the disk still takes writes";
    auto stopped = first.call("finalize_recording",
                              {{"sessionId", id}, {"duration", 0.3}, {"title", "Standup"}, {"folderId", folder}});
    EXPECT_EQ(stopped.first, 400);
    EXPECT_EQ(stopped.second, "recording-kept:no-space");
    EXPECT_EQ(first.call("load_recordings").second, Json::array());
    EXPECT_EQ(first.call("waiting_recordings").second,
              Json::array({{{"id", id}, {"title", "Standup"}, {"noSpace", true}}}));
    const std::string log = first.program->stderr_text();
    EXPECT_EQ(log.find("kept in memory only"), std::string::npos) << log;
    first.quit();
  }
  disk.make_room();

  RunningCopy next;
  ASSERT_NE(next.port, 0);
  auto listed = next.call("load_recordings").second;
  ASSERT_EQ(listed.size(), 1u) << to_json_text(listed);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["title"], "Standup");
  EXPECT_EQ(listed[0]["folderId"], folder);
  EXPECT_EQ(listed[0]["size"], 44 + 3 * 9600);
  const std::string file = read_bytes(parlova / "Recordings" / (id + ".wav"));
  EXPECT_EQ(file.substr(0, 44), canonical_header(3 * 9600));
  EXPECT_TRUE(file.compare(44, std::string::npos, sent) == 0);
  EXPECT_FALSE(fs::exists(parlova / "Recordings" / ("." + id + ".pending")));
  next.quit();
}

// The start-up sweep leaves a running recording's room alone: the recording has no row yet.
TEST_F(RecordingSessionsTest, TheSweepOfCopiesLeavesARunningRecordingsRoom) {
  const std::string id = start();
  write(id, sine_block(0));
  sweep_unsaved_leftovers(core.app.state<Db>());
  EXPECT_EQ(fs::file_size(recordings() / ("." + id + ".pending")), 64u * 1024);
  EXPECT_EQ(finalize(id)["title"], "Standup");
  EXPECT_FALSE(fs::exists(recordings() / ("." + id + ".pending")));
}

// A copy of the program cut off between storing a recording's row and removing the room
// beside its audio leaves the room behind; the next start removes it, and the row is as it was.
TEST(RecordingSessionsProgram, TheNextStartRemovesTheRoomOfARecordingThatHasItsRow) {
  testing::TempHome home;
  const fs::path recordings = home.path() / "home" / "Parlova" / "Recordings";
  std::string id;
  {
    RunningCopy first;
    ASSERT_NE(first.port, 0);
    auto started = first.call("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
    ASSERT_EQ(started.first, 200) << to_json_text(started.second);
    id = started.second.get<std::string>();
    ASSERT_EQ(first.call("write_audio_chunk", {{"sessionId", id}, {"chunk", byte_array(sine_block(0))}}).first, 200);
    auto stopped = first.call("finalize_recording",
                              {{"sessionId", id}, {"duration", 0.1}, {"title", "Standup"}, {"folderId", nullptr}});
    ASSERT_EQ(stopped.first, 200) << to_json_text(stopped.second);
    first.program->signal(SIGKILL);
    first.program->wait();
  }
  // The room as the start left it.
  testing::write_bytes(recordings / ("." + id + ".pending"), std::string(64 * 1024, '\0'));

  RunningCopy next;
  ASSERT_NE(next.port, 0);
  EXPECT_FALSE(fs::exists(recordings / ("." + id + ".pending")));
  auto listed = next.call("load_recordings").second;
  ASSERT_EQ(listed.size(), 1u) << to_json_text(listed);
  EXPECT_EQ(listed[0]["title"], "Standup");
  next.quit();
}

}  // namespace
}  // namespace parlova
