// Waveform peaks of a one-hour 48 kHz mono 16-bit WAV (about 345 MB), against reading the
// same file with `cat > /dev/null`. Prints both times, their ratio and the growth of the
// resident set during the computation.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/waveform.h"

using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// On Linux ru_maxrss is a high-water mark in KiB that never falls, so two readings differ only by
// growth beyond the earlier peak.
long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Writes the low byte first whatever the host's byte order, as WAV requires: 48000 (0xBB80) in
// four bytes becomes 80 BB 00 00.
void put(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Written in blocks so that making the file does not raise the resident set itself.
void write_hour(const std::filesystem::path& path) {
  // 3600 * 48000 * 2 is 345,600,000 bytes, which still fits the 32-bit size fields of the header.
  const std::uint32_t rate = 48000, frames = 3600 * rate, data = frames * 2;
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 36 bytes of header remain after them, then the
  // samples.
  put(out, data + 36, 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 1, 2);
  put(out, rate, 4);
  put(out, rate * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out.write("data", 4);
  put(out, data, 4);
  std::vector<std::int16_t> block(rate);
  // A fixed start value makes the noise the same each time the file is written; the unsigned
  // arithmetic below wraps by definition.
  std::uint32_t noise = 12345;
  for (std::uint32_t s = 0; s < 3600; ++s) {
    double level = 0.2 + 0.7 * std::fabs(std::sin(s / 40.0));
    for (std::uint32_t i = 0; i < rate; ++i) {
      noise = noise * 1664525u + 1013904223u;
      // 220 whole cycles fit in a second, so restarting i for each block leaves no jump in the
      // tone. The level stays within 0.2 to 0.9 and the noise adds at most 0.05.
      double v = level * std::sin(2 * M_PI * 220 * i / rate) + 0.05 * ((noise >> 16) / 32768.0 - 1.0);
      block[i] = static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 32767);
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "parlova-bench-peaks";
  std::filesystem::create_directories(dir);
  auto path = dir / "hour.wav";
  // A file kept by an earlier run with --keep is used again instead of being written anew.
  if (!std::filesystem::exists(path)) write_hour(path);
  const double mb = std::filesystem::file_size(path) / 1e6;
  const std::string cat = "cat '" + path.string() + "' > /dev/null";

  if (std::system(cat.c_str()) != 0) return 1;  // both sides read from a warm page cache
  const int runs = 5;
  double best_cat = 1e9, best_peaks = 1e9;
  // RUSAGE_SELF leaves out child processes, so the memory of cat does not enter the figure.
  long rss_before = max_rss_kib();
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (std::system(cat.c_str()) != 0) return 1;
    // The fastest of the runs is kept for each side, which discounts runs slowed by other load on
    // the machine.
    best_cat = std::min(best_cat, seconds_since(t0));
    t0 = Clock::now();
    auto peaks = parlova::compute_waveform_peaks(path, 1000);
    best_peaks = std::min(best_peaks, seconds_since(t0));
    if (peaks.mins.size() != 1000) return 1;
  }
  long rss_after = max_rss_kib();
  std::printf("waveform peaks of %.1f MB (one hour, 48 kHz mono 16-bit), best of %d runs\n", mb, runs);
  std::printf("  cat > /dev/null: %.3f s (%.0f MB/s)\n", best_cat, mb / best_cat);
  std::printf("  peaks (1000 buckets): %.3f s (%.0f MB/s)\n", best_peaks, mb / best_peaks);
  std::printf("  ratio peaks / cat: %.2f (aim: at most 1.5)\n", best_peaks / best_cat);
  std::printf("  peak resident set grew by %ld KiB during the runs\n", rss_after - rss_before);
  if (argc < 2 || std::string(argv[1]) != "--keep") std::filesystem::remove_all(dir);
  return 0;
}
