/*
 * Tests system audio capture from start to stop against a fake sound system, first through the
 * capture functions and then through the commands the page calls. A test scripts the host, starts
 * a capture, delivers buffers to its stream, stops it and then reads the events that were emitted.
 * Gates in the script hold the capture thread at a chosen point, such as while it starts or
 * releases its stream, so that timeouts and cancellations can be met on purpose. The order
 * matters: events are counted only after the thread has released its stream or the capture has
 * stopped. The last test covers the listing of audio devices.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "audio/resampler.h"
#include "audio/system_audio.h"
#include "support/fake_audio_host.h"
#include "support/test_core.h"

namespace parlova {
namespace {

using namespace std::chrono_literals;

// The bus goes before the managed states when a core is torn down, so a test that fails
// half-way must still stop its capture first.
struct StopCaptureOnExit {
  // Only borrowed, so the guard must be declared after the core: locals are destroyed in reverse
  // order, and the stop then runs while the core still exists, even when an ASSERT leaves the test
  // early.
  testing::TestCore& core;
  ~StopCaptureOnExit() { core.app.state<SystemAudioCapture>().stop_all(); }
};
using testing::FakeAudioHost;
using testing::FakeBuffer;
using testing::Gate;

// Low byte first: -2 is 0xFFFE and gives 254, 255. The value goes through an unsigned type so that
// the shift brings in no sign bits.
std::vector<std::uint8_t> le_bytes(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (std::int16_t s : samples) {
    auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// Compared as text, so the order of the fields counts. The id is pasted in without escaping and
// must hold no quotes or backslashes.
std::string info_text(const std::string& id, std::uint32_t rate) {
  return R"({"captureId":")" + id + R"(","source":"wasapi","state":"active","inputSampleRate":)" +
         std::to_string(rate) + R"(,"outputSampleRate":48000,"channels":1})";
}

// Built with the same JSON writer as the real errors, so that special characters in a message are
// escaped alike on both sides. Each error expected in these tests is marked recoverable.
std::string error_text(const std::string& id, const std::string& phase, const std::string& code,
                       const std::string& message) {
  return to_json_text(Json::object(
      {{"captureId", id}, {"phase", phase}, {"code", code}, {"recoverable", true}, {"message", message}}));
}

class CaptureTest : public ::testing::Test {
 protected:
  App app;
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  // The first limit bounds the wait for a start to succeed, the second the wait for the capture
  // thread to end. At 10 seconds neither should run out in an ordinary test; those about timeouts
  // set shorter ones.
  SystemAudioCapture capture{host, CaptureTimings{10s, 10s, 5ms}};
  // Subscribed before any capture starts, so the info event of the first start is not missed.
  std::shared_ptr<EventSubscriber> events = app.events().subscribe("main");

  // Runs after a failed ASSERT too, and before the members that the capture thread uses are
  // destroyed.
  void TearDown() override { capture.stop_all(); }

  // Every event emitted so far. Emitting is synchronous, so once the capture thread has
  // ended nothing more can arrive.
  std::vector<EmittedEvent> drain() {
    std::vector<EmittedEvent> out;
    while (auto e = events->next(0ms)) out.push_back(*e);
    return out;
  }

  std::vector<Json> chunks(const std::vector<EmittedEvent>& all) {
    std::vector<Json> out;
    for (const auto& e : all)
      if (e.name == "system-audio-chunk") out.push_back(parse_json(e.data));
    return out;
  }

  SystemAudioInfo start_ok(const std::string& id) {
    auto result = start_system_capture(app, capture, id);
    if (auto* e = std::get_if<CaptureError>(&result)) ADD_FAILURE() << to_json_text(e->to_json());
    // After a failed start this throws, which ends the test at once instead of letting it go on
    // without a capture.
    return std::get<SystemAudioInfo>(result);
  }

  CaptureError start_err(const std::string& id) {
    auto result = start_system_capture(app, capture, id);
    if (std::holds_alternative<SystemAudioInfo>(result)) {
      ADD_FAILURE() << "start succeeded";
      // An empty error lets the caller continue; its comparisons with the expected code or message
      // then fail as well.
      return {};
    }
    return std::get<CaptureError>(result);
  }
};

TEST_F(CaptureTest, StreamsTheDeviceRateAs48kMonoChunks) {
  host->script().format = {44100, 2, SampleFormat::F32};
  auto info = start_ok("cap-1");
  EXPECT_EQ(to_json_text(info.to_json()), info_text("cap-1", 44100));
  EXPECT_EQ(capture.phase(), CapturePhase::Running);

  std::vector<FakeBuffer> buffers;
  buffers.push_back(FakeBuffer::floats({0.5f, 0.5f}));  // one frame: nothing to interpolate yet
  for (int b = 0; b < 2; ++b) {
    std::vector<float> v;
    // Left and right follow different ramps of opposite sign, so taking one channel instead of
    // mixing both would show. The 441 frames are 10 ms at 44100 Hz.
    for (int i = 0; i < 441; ++i) v.insert(v.end(), {(i % 50) / 50.0f, -(i % 30) / 30.0f});
    buffers.push_back(FakeBuffer::floats(v));
  }
  auto stream = host->wait_stream();
  // One resampler serves all buffers, because it carries samples over from one to the next; a
  // fresh one for each buffer would give other values at the seams. Blocks that come out empty are
  // left out of the expected list, as no chunk is sent for them.
  LoopbackResampler reference(44100);
  std::vector<std::vector<std::int16_t>> expected;
  for (const auto& b : buffers) {
    stream->deliver(b);
    auto out = resample_to_48k_mono(reference, b.f32, 2);
    if (!out.empty()) expected.push_back(out);
  }
  // Stopping comes before the events are read: once the capture thread has ended, the list is
  // complete.
  stop_system_capture(capture, "cap-1");
  EXPECT_EQ(capture.phase(), CapturePhase::Idle);
  EXPECT_EQ(host->released(), 1);

  auto all = drain();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].name, "system-audio-info");
  EXPECT_EQ(all[0].data, info_text("cap-1", 44100));
  auto got = chunks(all);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // The empty first buffer took no sequence number.
    EXPECT_EQ(got[i]["sequence"], i);
    EXPECT_EQ(got[i]["captureId"], "cap-1");
    EXPECT_EQ(got[i]["pcm"].get<std::vector<std::uint8_t>>(), le_bytes(expected[i]));
    EXPECT_EQ(got[i].begin().key(), "captureId");
  }
}

TEST_F(CaptureTest, ConvertsEachAcceptedSampleFormat) {
  // Each buffer is −1, 0, 0.5 and just under 1 in its own format.
  const struct {
    SampleFormat format;
    FakeBuffer buffer;
  } cases[] = {
      {SampleFormat::I16, FakeBuffer::shorts({-32768, 0, 16384, 32767})},
      {SampleFormat::U16, FakeBuffer::ushorts({0, 32768, 49152, 65535})},
      {SampleFormat::F32, FakeBuffer::floats({-1.0f, 0.0f, 0.5f, 1.0f})},
  };
  // Gives every capture its own id: fmt-0, fmt-1 and fmt-2.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sample_format_name(c.format)));
    host->script().format = {48000, 1, c.format};
    std::string id = "fmt-" + std::to_string(n++);
    start_ok(id);
    host->wait_stream()->deliver(c.buffer);
    stop_system_capture(capture, std::nullopt);
    auto got = chunks(drain());
    ASSERT_EQ(got.size(), 1u);
    // Four samples go in and three come out, since the last one waits for a successor to
    // interpolate towards. In all three formats -1 becomes -32767, not -32768, and 0.5 becomes
    // 16384.
    EXPECT_EQ(got[0]["pcm"].get<std::vector<std::uint8_t>>(), le_bytes({-32767, 0, 16384}));
  }
}

TEST_F(CaptureTest, StartFailuresReportAndReturnToIdle) {
  using Script = FakeAudioHost::Script;
  const struct {
    const char* name;
    // A plain function pointer is enough, as none of the lambdas captures anything.
    void (*setup)(Script&);
    const char* code;
    const char* message;
  } cases[] = {
      {"no output device", [](Script& s) { s.has_output = false; }, "no_output_device",
       "No default output device was found."},
      {"server unreachable", [](Script& s) { s.device_error = "Connection refused"; }, "stream_start_failed",
       "Connection refused"},
      {"format unreadable", [](Script& s) { s.format_error = "format gone"; }, "stream_start_failed", "format gone"},
      {"32-bit integer device", [](Script& s) { s.format = {48000, 2, SampleFormat::I32}; }, "stream_start_failed",
       "Formato de audio WASAPI no soportado: I32"},
      {"64-bit float device", [](Script& s) { s.format = {48000, 2, SampleFormat::F64}; }, "stream_start_failed",
       "Formato de audio WASAPI no soportado: F64"},
      {"8-bit device", [](Script& s) { s.format = {48000, 2, SampleFormat::U8}; }, "stream_start_failed",
       "Formato de audio WASAPI no soportado: U8"},
      {"stream cannot be built", [](Script& s) { s.build_error = "no loopback here"; }, "stream_start_failed",
       "no loopback here"},
      {"stream cannot start", [](Script& s) { s.play_error = "device busy"; }, "stream_start_failed", "device busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's fault, so that each start fails for a single reason.
    host->script() = {};
    c.setup(host->script());
    int built = host->built();
    auto error = start_err("cap-x");
    EXPECT_EQ(to_json_text(error.to_json()), error_text("cap-x", "startup", c.code, c.message));
    // The phase must be back at Idle here, or the next case would be answered with "busy" instead
    // of its own error.
    EXPECT_EQ(capture.phase(), CapturePhase::Idle);
    // A stream that was built is released again.
    EXPECT_EQ(host->released(), host->built());
    (void)built;
  }
  // Nothing was announced for any of them, and a start works afterwards.
  for (const auto& e : drain()) EXPECT_NE(e.name, "system-audio-info");
  // The last case's play error is still in the script and would make this start fail too.
  host->script() = {};
  start_ok("after");
}

TEST_F(CaptureTest, OneCaptureAtATimeAndStopsMatchTheirId) {
  start_ok("first");
  auto busy = start_err("second");
  EXPECT_EQ(to_json_text(busy.to_json()),
            error_text("second", "startup", "busy", "A system audio capture is already in progress."));

  // A stop that names another capture is ignored without an error, while one without an id ends
  // whatever is running.
  stop_system_capture(capture, "someone-else");
  EXPECT_EQ(capture.phase(), CapturePhase::Running);
  EXPECT_EQ(host->released(), 0);

  stop_system_capture(capture, std::nullopt);
  EXPECT_EQ(capture.phase(), CapturePhase::Idle);
  EXPECT_EQ(host->released(), 1);

  stop_system_capture(capture, std::nullopt);  // idle: nothing to do
  start_ok("third");
  stop_system_capture(capture, "third");
  EXPECT_EQ(capture.phase(), CapturePhase::Idle);
  // Two in total, the first and the third capture: the refused start and the idle stop released
  // nothing.
  EXPECT_EQ(host->released(), 2);
}

TEST_F(CaptureTest, StartWhileAStopIsEndingTheCaptureIsBusy) {
  auto gate = std::make_shared<Gate>();
  // Holds the capture thread while it releases the stream, which keeps the phase at Stopping for
  // as long as the test needs.
  host->script().release_gate = gate;
  start_ok("first");
  // The stop blocks until the thread has ended, so it needs a thread of its own while this one
  // tries another start.
  auto stopping = std::async(std::launch::async, [&] { stop_system_capture(capture, "first"); });
  while (capture.phase() != CapturePhase::Stopping) std::this_thread::sleep_for(1ms);

  EXPECT_EQ(start_err("second").code, "busy");
  // Must come before get(): the stop is waiting for the capture thread, and that thread is waiting
  // at this gate.
  gate->open();
  stopping.get();
  EXPECT_EQ(capture.phase(), CapturePhase::Idle);
}

TEST_F(CaptureTest, HungStartTimesOutWithoutWaitingForeverOnTheThread) {
  // Both waits are short here. The start gives up after about 50 ms, waits about as long again for
  // the thread to end, and then returns although the thread is still held at the gate.
  capture.set_timings({50ms, 50ms, 5ms});
  auto gate = std::make_shared<Gate>();
  host->script().play_gate = gate;

  auto error = start_err("hung");
  EXPECT_EQ(error.code, "stream_start_failed");
  EXPECT_EQ(error.message, "Native capture did not respond: timed out waiting on channel");
  EXPECT_EQ(capture.phase(), CapturePhase::Idle);

  // The abandoned thread ends by itself once the sound system lets go, announcing nothing.
  gate->open();
  // Waits for the abandoned thread to release its stream; reading the events earlier could miss
  // one it emitted late.
  ASSERT_TRUE(host->wait_released(1));
  for (const auto& e : drain()) EXPECT_NE(e.name, "system-audio-info");

  // The script still holds the play gate, but it is open now, so this start gets through within
  // the 50 ms limit.
  start_ok("next");
}

TEST_F(CaptureTest, TimedOutStartReturnsOnlyAfterASlowThreadEnded) {
  // The start limit runs out well before the gate opens, while the 10 seconds for the thread to
  // end leave ample room.
  capture.set_timings({50ms, 10s, 5ms});
  auto gate = std::make_shared<Gate>();
  host->script().play_gate = gate;
  std::thread opener([&] {
    // The 200 ms count from the moment play is reached, so the gate cannot open before the 50 ms
    // start limit has passed, however late the thread gets going.
    host->wait_played(1);
    std::this_thread::sleep_for(200ms);
    gate->open();
  });
  auto error = start_err("slow");
  opener.join();
  EXPECT_EQ(error.message, "Native capture did not respond: timed out waiting on channel");
  // Checked without waiting: the failed start may return only once the thread has ended, and the
  // stream is released by then.
  EXPECT_EQ(host->released(), 1);
}

TEST_F(CaptureTest, StopWhileStartingCancelsTheStart) {
  // The long start limit makes sure that the cancellation, not a timeout, ends the start. The
  // short second limit lets the stop return while the thread is still held at the gate.
  capture.set_timings({10s, 50ms, 5ms});
  auto gate = std::make_shared<Gate>();
  host->script().play_gate = gate;
  auto starting = std::async(std::launch::async, [&] { return start_system_capture(app, capture, "early"); });
  // Once play has been reached the start is surely under way, and the closed gate keeps the phase
  // at Starting.
  ASSERT_TRUE(host->wait_played(1));
  EXPECT_EQ(capture.phase(), CapturePhase::Starting);

  stop_system_capture(capture, "another");  // not this capture
  EXPECT_EQ(capture.phase(), CapturePhase::Starting);

  stop_system_capture(capture, "early");
  EXPECT_EQ(capture.phase(), CapturePhase::Idle);
  // The cancelled start reports the code "busy", the same as a refused second start; only the
  // message tells them apart.
  auto result = starting.get();
  ASSERT_TRUE(std::holds_alternative<CaptureError>(result));
  EXPECT_EQ(to_json_text(std::get<CaptureError>(result).to_json()),
            error_text("early", "startup", "busy", "The capture was cancelled before it finished starting."));

  gate->open();
  ASSERT_TRUE(host->wait_released(1));
  for (const auto& e : drain()) EXPECT_NE(e.name, "system-audio-info");
}

TEST_F(CaptureTest, StreamFailureIsReportedAndEndsTheChunks) {
  start_ok("live");
  auto stream = host->wait_stream();
  stream->deliver(FakeBuffer::floats({0.1f, 0.2f}));
  stream->fail("device unplugged");
  ASSERT_TRUE(host->wait_released(1));  // the thread let go of the stream by itself
  // Delivered after the failure, this buffer must leave no trace: the count of three below allows
  // for one info, one chunk and one error.
  stream->deliver(FakeBuffer::floats({0.3f, 0.4f}));
  // The failure ends the thread but not the capture's state, so a stop is still needed before the
  // phase returns to Idle.
  EXPECT_EQ(capture.phase(), CapturePhase::Running);

  auto all = drain();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "system-audio-info");
  EXPECT_EQ(all[1].name, "system-audio-chunk");
  EXPECT_EQ(all[2].name, "system-audio-error");
  EXPECT_EQ(all[2].data, error_text("live", "runtime", "stream_runtime_failed", "device unplugged"));

  stop_system_capture(capture, std::nullopt);
  EXPECT_EQ(capture.phase(), CapturePhase::Idle);
}

TEST_F(CaptureTest, BuffersBeforeTheInfoOrAfterAStopMakeNoChunk) {
  // One buffer arrives while the stream is being started, before the info event, and another while
  // it is being released, after the stop.
  host->script().during_play = {FakeBuffer::floats({0.9f, 0.9f, 0.9f})};
  host->script().during_release = FakeBuffer::floats({0.7f, 0.7f, 0.7f});
  start_ok("window");
  host->wait_stream()->deliver(FakeBuffer::floats({0.0f, 0.5f, 1.0f}));
  stop_system_capture(capture, std::nullopt);

  auto got = chunks(drain());
  ASSERT_EQ(got.size(), 1u);
  // Number 0 shows that the early buffer used up no sequence number. The samples 0 and 16384 show
  // that it left nothing in the resampler either, as its 0.9 would appear before them. The final
  // 1.0 is held back for a successor that never comes.
  EXPECT_EQ(got[0]["sequence"], 0);
  EXPECT_EQ(got[0]["pcm"].get<std::vector<std::uint8_t>>(), le_bytes({0, 16384}));
}

TEST(SystemAudioChunk, IsLittleEndianBytesInFieldOrder) {
  // The bytes come in pairs: -2 gives 254, 255; 256 gives 0, 1; 1 gives 1, 0; and -32768 gives 0,
  // 128. The quote in the id checks that it is escaped.
  std::vector<std::int16_t> block{-2, 256, 1, -32768};
  EXPECT_EQ(system_audio_chunk_text("c\"1", 7, block),
            R"({"captureId":"c\"1","sequence":7,"pcm":[254,255,0,1,1,0,0,128]})");
}

// The commands as the page calls them.
TEST(AudioCommands, StartAndStopThroughTheBridge) {
  testing::TestCore core;
  StopCaptureOnExit stop_on_exit{core};
  auto host = std::make_shared<FakeAudioHost>();
  host->script().format = {44100, 2, SampleFormat::F32};
  auto& capture = core.app.state<SystemAudioCapture>();
  // Swapped in before the first start, so that no command reaches the real sound system.
  capture.set_host(host);

  auto missing = core.invoke("start_system_audio_capture", Json::object());
  EXPECT_EQ(missing.status, 400);
  // A search anchored at position 0 tests only how the message begins, leaving the rest of its
  // wording free.
  EXPECT_EQ(missing.value.get<std::string>().rfind("invalid args `captureId`", 0), 0u) << missing.value;

  auto started = core.invoke("start_system_audio_capture", {{"captureId", "a"}});
  ASSERT_EQ(started.status, 200) << started.value;
  EXPECT_EQ(to_json_text(started.value), info_text("a", 44100));

  auto busy = core.invoke("start_system_audio_capture", {{"captureId", "b"}});
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(to_json_text(busy.value),
            error_text("b", "startup", "busy", "A system audio capture is already in progress."));

  // An id of the wrong type is rejected, not taken for an absent one, which would have stopped the
  // capture.
  auto wrong_type = core.invoke("stop_system_audio_capture", {{"captureId", 5}});
  EXPECT_EQ(wrong_type.status, 400);
  EXPECT_EQ(capture.phase(), CapturePhase::Running);

  auto other = core.invoke("stop_system_audio_capture", {{"captureId", "b"}});
  EXPECT_EQ(other.status, 200);
  EXPECT_TRUE(other.value.is_null());
  EXPECT_EQ(capture.phase(), CapturePhase::Running);

  // Null stands for no id and ends whichever capture is running.
  auto stopped = core.invoke("stop_system_audio_capture", {{"captureId", nullptr}});
  EXPECT_EQ(stopped.status, 200);
  EXPECT_TRUE(stopped.value.is_null());
  EXPECT_EQ(capture.phase(), CapturePhase::Idle);
  EXPECT_EQ(host->released(), 1);
}

// A failure costs only what it touches: an unreadable name drops that device, and a failed listing
// drops that direction while the other is still returned. Equal names are kept as separate
// entries, and the command answers 200 in every case.
TEST(AudioCommands, ListsInputsThenOutputsAndSkipsWhatCannotBeRead) {
  testing::TestCore core;
  auto in = [](const char* name) { return Json::object({{"name", name}, {"kind", "audioinput"}}); };
  auto out = [](const char* name) { return Json::object({{"name", name}, {"kind", "audiooutput"}}); };
  using Names = std::vector<std::string>;
  const struct {
    const char* name;
    Names inputs, outputs;  // "!" is a device whose name cannot be read
    std::optional<std::string> inputs_error, outputs_error;
    Json expected;
  } cases[] = {
      {"no devices", {}, {}, {}, {}, Json::array()},
      {"microphone and headset", {"Microphone"}, {"Headset"}, {}, {}, {in("Microphone"), out("Headset")}},
      {"same names twice", {}, {"USB Audio", "USB Audio"}, {}, {}, {out("USB Audio"), out("USB Audio")}},
      {"inputs cannot be listed", {"Microphone"}, {"Speakers"}, "no inputs", {}, {out("Speakers")}},
      {"outputs cannot be listed", {"Line in"}, {"Speakers"}, {}, "no outputs", {in("Line in")}},
      {"a name cannot be read", {"!", "Line in"}, {"Speakers", "!"}, {}, {}, {in("Line in"), out("Speakers")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioHost::Script script;
    script.inputs = c.inputs;
    script.outputs = c.outputs;
    script.inputs_error = c.inputs_error;
    script.outputs_error = c.outputs_error;
    // Each case gets a new host in the same core, so nothing carries over from the previous
    // script.
    core.app.state<SystemAudioCapture>().set_host(std::make_shared<FakeAudioHost>(script));
    auto r = core.invoke("get_audio_sources");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.value, c.expected);
  }
}

}  // namespace
}  // namespace parlova
