// Speed of local speech recognition: the real-time factor (processing time / audio time) of
// file transcription and of live PCM windows, and what the file pipeline (splitting,
// resampling, reading chunks back, merging) adds to the whisper runs themselves.
//
// Runs on the generated test model; when a real ggml-base.bin is installed in the models
// folder, the same figures are printed for it too.
//
// Usage: bench_local_stt [TINY_MODEL] [FILE_SECONDS]
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local_stt/audio_prep.h"
#include "local_stt/engine.h"
#include "local_stt/models.h"
#include "local_stt/transcribe.h"
#include "platform/paths.h"

namespace fs = std::filesystem;
using namespace parlova;

namespace {

// A 48 kHz stereo 16-bit recording of a tone that comes and goes.
void write_recording(const fs::path& path, double seconds) {
  const std::uint32_t rate = 48000;
  const auto frames = static_cast<std::uint64_t>(seconds * rate);
  const std::uint32_t data = static_cast<std::uint32_t>(frames * 4);
  std::ofstream out(path, std::ios::binary);
  auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  put32(36 + data);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(2);
  put32(rate);
  put32(rate * 4);
  put16(4);
  put16(16);
  out.write("data", 4);
  put32(data);
  std::vector<std::int16_t> block;
  block.reserve(2 * rate);
  for (std::uint64_t i = 0; i < frames;) {
    block.clear();
    for (std::uint32_t k = 0; k < rate && i < frames; ++k, ++i) {
      const double t = static_cast<double>(i) / rate;
      const auto v = static_cast<std::int16_t>((std::fmod(t, 4.0) < 2.5 ? 8000.0 : 400.0) * std::sin(2 * M_PI * 220.0 * t));
      block.push_back(v);
      block.push_back(v);
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
  }
}

void bench_model(const char* label, const fs::path& model, const fs::path& recording, double file_seconds) {
  EngineSlot slot;
  // Load once outside the measurements: loading is paid once per process.
  std::vector<float> warm(16000, 0.0f);
  run_whisper(slot, SpeechModelKind::Base, model, warm, "en", true);

  FileTranscriptionStats stats;
  transcribe_wav_locally(recording, SpeechModelKind::Base, model, "en", slot, FileChunking{}, &stats);
  const double pipeline = stats.total_seconds - stats.whisper_seconds;
  std::printf("%-22s file   %7.1f s audio  %7.2f s total  RTF %.4f  (%zu chunk%s)\n", label, file_seconds, stats.total_seconds,
              stats.total_seconds / file_seconds, stats.chunks, stats.chunks == 1 ? "" : "s");
  std::printf("%-22s        whisper %.2f s, split/resample/read/merge %.3f s: pipeline adds %.2f%% to the whisper runs"
              " (%.2f s per hour of audio)\n",
              label, stats.whisper_seconds, pipeline, 100.0 * pipeline / stats.whisper_seconds, pipeline * 3600.0 / file_seconds);

  // Live windows: 5-second windows as the front end sends them, each decoded on its own.
  const int windows = 12;
  const std::size_t window_samples = 5 * 16000;
  std::vector<float> samples(window_samples);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * 220.0 * i / 16000.0));
  const auto started = std::chrono::steady_clock::now();
  for (int w = 0; w < windows; ++w) transcribe_pcm_window(SpeechModelKind::Base, model, samples, "en", slot);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double audio = windows * 5.0;
  std::printf("%-22s pcm    %7.1f s audio  %7.2f s total  RTF %.4f  (%d windows of 5 s, %.0f ms each)\n", label, audio, seconds,
              seconds / audio, windows, 1000.0 * seconds / windows);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path tiny = argc > 1 && *argv[1] ? fs::path(argv[1]) : fs::path(PARLOVA_TINY_WHISPER_MODEL);
  const double file_seconds = argc > 2 ? std::atof(argv[2]) : 1200.0;
  if (!fs::exists(tiny)) {
    std::fprintf(stderr, "no test model at %s (build the tests first)\n", tiny.c_str());
    return 1;
  }
  const fs::path work = platform::temp_dir() / ("parlova-bench-stt-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path recording = work / "recording.wav";
  write_recording(recording, file_seconds);
  std::printf("threads %d; recording %.0f s at 48 kHz stereo (%.1f MB)\n", whisper_thread_count(), file_seconds,
              static_cast<double>(fs::file_size(recording)) / 1e6);

  bench_model("generated test model", tiny, recording, file_seconds);

  try {
    const auto dir = stt_models_dir();
    if (is_model_installed(default_speech_models(), dir, SpeechModelKind::Base)) {
      const double real_seconds = std::min(file_seconds, 120.0);
      const fs::path short_recording = work / "short.wav";
      write_recording(short_recording, real_seconds);
      bench_model("ggml-base.bin", dir / "ggml-base.bin", short_recording, real_seconds);
    } else {
      std::printf("ggml-base.bin is not installed in %s: no figures for the real model\n", dir.c_str());
    }
  } catch (const std::exception& e) {
    std::printf("real model skipped: %s\n", e.what());
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
