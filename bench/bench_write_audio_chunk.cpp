// write_audio_chunk through the bridge with 100 ms blocks (4,800 16-bit samples), one call
// in flight at a time as the front end sends them. Prints the blocks per second sustained,
// the latency percentiles over all blocks and over the blocks that refreshed the header and
// flushed the file, what reading one block's JSON body costs, and the same append without the
// bridge for comparison.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/recording_sessions.h"
#include "updates/updater.h"
#include "support/test_core.h"

using namespace parlova;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBlockSamples = 4800;
constexpr std::size_t kBlockBytes = kBlockSamples * 2;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

std::vector<std::uint8_t> sine_block(std::size_t index) {
  std::vector<std::uint8_t> out;
  out.reserve(kBlockBytes);
  for (std::size_t i = 0; i < kBlockSamples; ++i) {
    double t = static_cast<double>(index * kBlockSamples + i) / 48000.0;
    auto s =
        static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * 440.0 * t))));
    out.push_back(static_cast<std::uint8_t>(s & 0xFF));
    out.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return out;
}

void print_latencies(const char* label, const std::vector<double>& ms) {
  std::printf("  %-28s n=%-5zu p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", label, ms.size(), percentile(ms, 50),
              percentile(ms, 99), percentile(ms, 100));
}

}  // namespace

int main(int argc, char** argv) {
  // Default: ten minutes of audio, about 110 header refreshes.
  const std::size_t blocks = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 6000;
  testing::TestCore core;
  const std::map<std::string, std::string> headers = {
      {"X-Parlova-Token", core.bridge->token()}, {"X-Parlova-Window", "main"}, {"Content-Type", "application/json"}};
  auto post = [&](const std::string& command, const std::string& body) {
    auto r = testing::http_request(core.port, "POST", "/ipc/" + command, headers, body);
    if (r.status != 200) {
      std::fprintf(stderr, "%s failed: %s\n", command.c_str(), r.body.c_str());
      std::exit(1);
    }
    return r.body;
  };

  // The bodies are built beforehand: the page has its JSON ready when it calls.
  std::string id =
      parse_json(post("start_recording_stream", R"({"sampleRate":48000,"channels":1})")).get<std::string>();
  std::vector<std::string> bodies;
  bodies.reserve(blocks);
  for (std::size_t i = 0; i < blocks; ++i) {
    bodies.push_back(to_json_text(Json{{"sessionId", id}, {"chunk", sine_block(i % 10)}}));
  }

  std::vector<double> all, flushing;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < blocks; ++i) {
    auto t = Clock::now();
    post("write_audio_chunk", bodies[i]);
    double ms = ms_since(t);
    all.push_back(ms);
    // The block whose append crossed the next 512 KiB mark refreshed the header and flushed.
    if ((i + 1) * kBlockBytes / kHeaderSyncBytes != i * kBlockBytes / kHeaderSyncBytes) flushing.push_back(ms);
  }
  const double total_s = ms_since(t0) / 1000.0;
  auto t_fin = Clock::now();
  post("finalize_recording",
       to_json_text(Json{{"sessionId", id}, {"duration", blocks / 10.0}, {"title", "bench"}, {"folderId", nullptr}}));
  const double finalize_ms = ms_since(t_fin);

  std::printf("write_audio_chunk through the bridge: %zu blocks of %zu bytes (%.0f s of 48 kHz mono audio)\n", blocks,
              kBlockBytes, blocks / 10.0);
  std::printf("  sustained: %.0f blocks/s (%.1f MB/s of PCM; the front end sends 10 blocks/s)\n",
              static_cast<double>(blocks) / total_s, static_cast<double>(blocks * kBlockBytes) / total_s / 1e6);
  std::printf("  request body: %zu bytes of JSON per block\n", bodies.front().size());
  print_latencies("all blocks", all);
  print_latencies("blocks that flushed", flushing);
  std::printf("  finalize_recording (header, flush, preview, row): %.2f ms\n", finalize_ms);

  // Reading one block's body, as the bridge does (noting repeated keys) and without the note:
  // the check for an argument named twice must cost nothing worth measuring.
  {
    double plain_ms = 0, noting_ms = 0;
    std::size_t sink = 0;
    const int rounds = 10, reps = 50;
    for (int round = 0; round < rounds; ++round) {
      auto t = Clock::now();
      for (int i = 0; i < reps; ++i) sink += parse_json(bodies[i % bodies.size()]).size();
      plain_ms += ms_since(t);
      t = Clock::now();
      for (int i = 0; i < reps; ++i) {
        RepeatedKeys repeated;
        sink += parse_json_noting_repeats(bodies[i % bodies.size()], repeated).size();
      }
      noting_ms += ms_since(t);
    }
    const double n = rounds * reps;
    std::printf("  reading a body: %.3f ms noting repeated keys, %.3f ms without (%+.1f%%, %zu values read)\n",
                noting_ms / n, plain_ms / n, (noting_ms / plain_ms - 1) * 100, sink);
  }

  // The same appends without the bridge: what the file work costs on its own.
  auto& sessions = core.app.state<RecordingSessions>();
  id = start_recording_session(sessions, *core.app.state<UpdatesManager>().gate, false, 48000, 1);
  const auto block = sine_block(0);
  std::vector<double> direct;
  t0 = Clock::now();
  for (std::size_t i = 0; i < blocks; ++i) {
    auto t = Clock::now();
    write_session_chunk(sessions, id, block);
    direct.push_back(ms_since(t));
  }
  const double direct_s = ms_since(t0) / 1000.0;
  abort_session(sessions, *core.app.state<UpdatesManager>().gate, id);
  std::printf("write_session_chunk without the bridge: %.0f blocks/s\n", static_cast<double>(blocks) / direct_s);
  print_latencies("all blocks", direct);
  return 0;
}
