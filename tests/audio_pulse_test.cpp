// Capture through a real sound server. Runs when PARLOVA_PULSE_TEST=1, with the server that
// scripts/test-audio-server.sh starts: a null sink "Parlova Test Sink" at 44.1 kHz stereo
// as the default output. With the variable set, a missing server is a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include "audio/system_audio.h"
#include "support/test_core.h"

namespace parlova {
namespace {

using namespace std::chrono_literals;

// The bus goes before the managed states when a core is torn down, so a test that fails
// half-way must still stop its capture first.
struct StopCaptureOnExit {
  // Declare the guard after the core it refers to: locals are destroyed in reverse order, so the
  // destructor then runs while the core is still whole.
  testing::TestCore& core;
  ~StopCaptureOnExit() { core.app.state<SystemAudioCapture>().stop_all(); }
};

// At 48 kHz one cycle is 48 samples, so the 24,000 samples measured below hold 500 cycles.
constexpr double kToneHz = 1000.0;
constexpr double kToneLevel = 0.5;  // of full scale

bool requested() {
  const char* v = std::getenv("PARLOVA_PULSE_TEST");
  return v && std::string(v) == "1";
}

// A null pointer cannot be appended to a std::string, so a variable that is not set is shown as
// "unset".
std::string server_hint() {
  const char* s = std::getenv("PULSE_SERVER");
  return std::string("no sound server answered (PULSE_SERVER=") + (s ? s : "unset") +
         "); start one with scripts/test-audio-server.sh";
}

// Writes the low byte first, as WAV requires, whatever the host's byte order: 48000 (0xBB80) in
// four bytes becomes 80 BB 00 00.
void put_le(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A mono 48 kHz 16-bit sine.
void write_tone(const std::string& path, double seconds) {
  const std::uint32_t rate = 48000;
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  // The RIFF size counts all that follows this field: 36 bytes of headers plus two per frame. A
  // tone of 1.5 s has 72,000 frames, giving 144,036.
  put_le(out, 36 + frames * 2, 4);
  out.write("WAVEfmt ", 8);
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, 1, 2);
  put_le(out, rate, 4);
  put_le(out, rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out.write("data", 4);
  put_le(out, frames * 2, 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    double v = kToneLevel * std::sin(2.0 * M_PI * kToneHz * i / rate);
    put_le(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0))), 2);
  }
}

std::vector<std::int16_t> samples_of(const Json& pcm) {
  std::vector<std::int16_t> out;
  // Testing i + 1 drops an odd last byte and also copes with an empty array, where size() - 1
  // would wrap around.
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    auto lo = pcm[i].get<unsigned>(), hi = pcm[i + 1].get<unsigned>();
    // The bytes are joined unsigned and only then read as signed: 0 and 192 give 0xC000, which is
    // -16384.
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
  }
  return out;
}

// Ends this process's recording streams from the server side, as the server does when their
// device goes away (removing a sink is not enough: the server moves its streams elsewhere).
// Returns how many it ended, or -1 when the server could not be asked.
int kill_our_recordings() {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "parlova test");
  // One deadline covers connecting, listing and every kill together, not ten seconds for each.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto run_until = [&](auto done) {
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A failed or terminated connection ends the wait at once. A context that has not begun to
      // connect is not "good" either, but is no failure.
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
          pa_context_get_state(context) != PA_CONTEXT_UNCONNECTED) {
        return false;
      }
      // The timeout is in microseconds: polling wakes at least every 0.1 s, so the deadline is
      // checked even when the server is silent.
      pa_mainloop_prepare(loop, 100000);
      pa_mainloop_poll(loop);
      pa_mainloop_dispatch(loop);
    }
    return true;
  };
  // True means the operation is no longer running, not that the server agreed to it; the callbacks
  // report that. They run on this thread inside run_until, so `found` needs no lock. A null
  // operation, one that could not be issued, counts as failure.
  auto finish = [&](pa_operation* op) {
    bool ok = op && run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (op) pa_operation_unref(op);
    return ok;
  };

  struct Found {
    std::string pid = std::to_string(::getpid());
    std::vector<std::uint32_t> ids;
    int killed = 0;
  } found;
  int result = -1;
  // Without NOAUTOSPAWN the client library might start a server of its own instead of reporting
  // that none is there.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
      run_until([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; })) {
    // The lambda captures nothing so that it converts to a C callback; its state travels through
    // `raw`. The list ends with a call whose eol is not zero and which carries no stream.
    auto on_output = [](pa_context*, const pa_source_output_info* info, int eol, void* raw) {
      auto* f = static_cast<Found*>(raw);
      if (eol != 0 || !info) return;
      const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
      if (pid && f->pid == pid) f->ids.push_back(info->index);
    };
    if (finish(pa_context_get_source_output_info_list(context, on_output, &found))) {
      // From here zero means the server answered but nothing was killed, as distinct from -1.
      result = 0;
      for (std::uint32_t id : found.ids) {
        // The server reports success as 1 or 0, so the sum is the number of streams ended.
        auto on_killed = [](pa_context*, int success, void* raw) { static_cast<Found*>(raw)->killed += success; };
        if (finish(pa_context_kill_source_output(context, id, on_killed, &found))) result = found.killed;
      }
    }
  }
  // The context uses the loop's API, so the loop is freed last.
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return result;
}

class AudioPulseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!requested()) GTEST_SKIP() << "set PARLOVA_PULSE_TEST=1 with a server from scripts/test-audio-server.sh";
  }
};

TEST_F(AudioPulseServer, ListsTheNullSinkButNotItsMonitorAsAnInput) {
  testing::TestCore core;
  StopCaptureOnExit stop_on_exit{core};
  auto r = core.invoke("get_audio_sources");
  ASSERT_EQ(r.status, 200) << r.value;
  ASSERT_FALSE(r.value.empty()) << server_hint();

  Json output = {{"name", "Parlova Test Sink"}, {"kind", "audiooutput"}};
  Json monitor = {{"name", "Monitor of Parlova Test Sink"}, {"kind", "audioinput"}};
  // The list's size stands for "not found": below, an index less than it means present and one
  // equal to it means absent.
  std::size_t last_input = 0, first_output = r.value.size(), at_output = r.value.size(), at_monitor = r.value.size();
  for (std::size_t i = 0; i < r.value.size(); ++i) {
    if (r.value[i] == output) at_output = i;
    if (r.value[i] == monitor) at_monitor = i;
    if (r.value[i]["kind"] == "audioinput") last_input = i;
    if (r.value[i]["kind"] == "audiooutput" && first_output == r.value.size()) first_output = i;
  }
  EXPECT_LT(at_output, r.value.size()) << r.value;
  // The sink's monitor records what is played; it is no microphone.
  EXPECT_EQ(at_monitor, r.value.size()) << r.value;
  for (const auto& source : r.value) {
    EXPECT_EQ(source["name"].get<std::string>().rfind("Monitor of ", 0), std::string::npos) << r.value;
  }
  // With no inputs, last_input would stay 0 and equal first_output, failing the comparison for no
  // reason.
  if (r.value[0]["kind"] == "audioinput") {
    EXPECT_LT(last_input, first_output) << "inputs come before outputs: " << r.value;
  }
}

TEST_F(AudioPulseServer, CapturesAPlayedToneAs48kMono) {
  testing::TestCore core;
  StopCaptureOnExit stop_on_exit{core};
  // Subscribing before the capture starts keeps the first chunks, so the numbering can be checked
  // from 0.
  auto events = core.app.events().subscribe("main");
  auto started = core.invoke("start_system_audio_capture", {{"captureId", "tone"}});
  ASSERT_EQ(started.status, 200) << started.value << "\n" << server_hint();
  EXPECT_EQ(started.value["inputSampleRate"], 44100);
  EXPECT_EQ(started.value["outputSampleRate"], 48000);
  EXPECT_EQ(started.value["channels"], 1);

  std::string tone = (core.home.path() / "tone.wav").string();
  write_tone(tone, 1.5);
  int played = -1;
  // std::system blocks until paplay ends, so it gets its own thread while this one drains the
  // events. `played` is read only after the join.
  std::thread player([&] { played = std::system(("paplay '" + tone + "'").c_str()); });

  // Gather chunks until a second of the tone is in, or give up after a while.
  std::vector<std::int16_t> captured;
  std::uint64_t next_sequence = 0;
  std::size_t tone_start = 0;
  bool heard = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = events->next(200ms);
    if (!e || e->name != "system-audio-chunk") continue;
    auto chunk = parse_json(e->data);
    if (chunk["captureId"] != "tone") continue;
    EXPECT_EQ(chunk["sequence"], next_sequence) << "chunks arrive numbered without gaps";
    // Counting on from the number received reports a gap once: after 0, 1, 3 the next expected is
    // 4.
    next_sequence = chunk["sequence"].get<std::uint64_t>() + 1;
    for (std::int16_t s : samples_of(chunk["pcm"])) {
      // Skips the silence before playback; the tone peaks near 16,384, well above this threshold.
      if (!heard && std::abs(s) > 3000) {
        heard = true;
        tone_start = captured.size();
      }
      captured.push_back(s);
    }
    if (heard && captured.size() - tone_start >= 48000) break;
  }
  // Join before any ASSERT: one that fails returns from the test, and destroying a joinable thread
  // ends the process.
  player.join();
  EXPECT_EQ(played, 0) << "paplay failed";
  auto stopped = core.invoke("stop_system_audio_capture", {{"captureId", "tone"}});
  EXPECT_EQ(stopped.status, 200);
  ASSERT_TRUE(heard) << "no tone in " << captured.size() << " captured samples";
  ASSERT_GE(captured.size() - tone_start, 48000u) << "the tone was cut short";

  // Half a second from the steady part of the tone.
  const std::size_t from = tone_start + 4800, length = 24000;
  double energy = 0;
  int rising = 0;
  for (std::size_t i = from; i < from + length; ++i) {
    energy += static_cast<double>(captured[i]) * captured[i];
    // Each cycle crosses zero upwards once. Reading captured[i - 1] is in range because the window
    // starts 4,800 samples after the tone.
    if (captured[i - 1] < 0 && captured[i] >= 0) ++rising;
  }
  const double rms = std::sqrt(energy / length);
  // A sine's RMS is its peak over the square root of two, here about 11,585.
  const double expected_rms = kToneLevel * 32767.0 / std::sqrt(2.0);
  const double frequency = rising / (length / 48000.0);
  std::printf("captured tone: rms %.0f (played %.0f), %.1f Hz\n", rms, expected_rms, frequency);
  EXPECT_NEAR(rms, expected_rms, expected_rms * 0.1);
  // Allows 980 to 1,020 Hz. Samples left at 44.1 kHz but labelled 48 kHz would measure about 1,088
  // Hz and fail.
  EXPECT_NEAR(frequency, kToneHz, kToneHz * 0.02);
}

TEST_F(AudioPulseServer, AKilledStreamIsARuntimeError) {
  testing::TestCore core;
  StopCaptureOnExit stop_on_exit{core};
  auto events = core.app.events().subscribe("main");
  auto started = core.invoke("start_system_audio_capture", {{"captureId", "doomed"}});
  ASSERT_EQ(started.status, 200) << started.value << "\n" << server_hint();

  // What the server does to a recording when its device goes away for good.
  EXPECT_EQ(kill_our_recordings(), 1);

  std::optional<Json> error;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!error && std::chrono::steady_clock::now() < deadline) {
    auto e = events->next(200ms);
    if (e && e->name == "system-audio-error") error = parse_json(e->data);
  }
  ASSERT_TRUE(error) << "no system-audio-error after the stream was killed";
  EXPECT_EQ((*error)["captureId"], "doomed");
  EXPECT_EQ((*error)["phase"], "runtime");
  EXPECT_EQ((*error)["code"], "stream_runtime_failed") << *error;
  // A dead stream does not end the capture by itself: the phase stays Running until a stop is
  // asked for.
  EXPECT_EQ(core.app.state<SystemAudioCapture>().phase(), CapturePhase::Running);

  // This stop names no captureId and must still succeed although the stream is already gone.
  EXPECT_EQ(core.invoke("stop_system_audio_capture", Json::object()).status, 200);
  EXPECT_EQ(core.app.state<SystemAudioCapture>().phase(), CapturePhase::Idle);
}

}  // namespace
}  // namespace parlova
