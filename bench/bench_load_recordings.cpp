// load_recordings over a library of 5,000 recordings, each with a 20 KB transcript and 300
// utterances. Prints three figures beside their goals:
//   - the command through the bridge against `sqlite3 <db> 'select * from recordings'` on the
//     same file (goal: within 3x);
//   - the longest a quick command (folder_list) waited while listings ran (goal: 50 ms);
//   - the memory an answer needed at its peak against the size of the answer (goal: < 2x).
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/database.h"
#include "storage/recordings_table.h"
#include "storage/library.h"
#include "support/test_core.h"
#include "util/time_text.h"
#include "util/uuid.h"

using namespace parlova;
using Clock = std::chrono::steady_clock;

namespace {

// PARLOVA_BENCH_RECORDINGS overrides the count for a quicker look.
const int kRecordings = std::getenv("PARLOVA_BENCH_RECORDINGS") ? std::atoi(std::getenv("PARLOVA_BENCH_RECORDINGS")) : 5000;
constexpr int kUtterances = 300;
constexpr std::size_t kTranscriptBytes = 20 * 1024;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void fill_library(Db& db) {
  std::vector<float> preview(96);
  for (std::size_t i = 0; i < preview.size(); ++i) preview[i] = static_cast<float>(i % 17) / 17.0f;
  std::vector<Utterance> utterances;
  for (int k = 0; k < kUtterances; ++k) {
    utterances.push_back({static_cast<std::uint32_t>(k % 3), k * 4.0, k * 4.0 + 3.7,
                          "So the next step is to send the revised estimate to the client by Friday."});
  }
  std::string transcript;
  while (transcript.size() < kTranscriptBytes) transcript += "we agreed to \"ship\" it next week; ñandú. ";
  transcript.resize(kTranscriptBytes);
  auto base = std::chrono::system_clock::now();
  db.with([](sqlite3* c) { exec_sql(c, "BEGIN"); });
  for (int i = 0; i < kRecordings; ++i) {
    Recording r;
    r.id = new_uuid_v4();
    r.title = "Meeting " + std::to_string(i);
    r.date = rfc3339_utc(base - std::chrono::minutes(i));
    r.duration = 1200.0;
    r.file_path = "/library/" + r.id + ".wav";
    r.size = 115'200'044;
    r.preview_peaks = preview;
    r.utterances = utterances;
    r.transcription = transcript;
    upsert_recording(db, r);
  }
  db.with([](sqlite3* c) { exec_sql(c, "COMMIT"); });
}

// Resident memory and its high-water mark, in bytes.
std::size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::string(field).size(), nullptr, 10) * 1024;
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// load_recordings as a page reads it, its body taken as it arrives and let go, the way the
// sqlite3 baseline writes to /dev/null: what is measured is the core's answer, not the cost
// of keeping 300 MB in this process. Returns the bytes received, 0 on a bad answer.
std::size_t load_through_bridge(std::uint16_t port, const std::string& token) {
  int fd = testing::connect_loopback(port);
  if (fd < 0) return 0;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string request = "POST /ipc/load_recordings HTTP/1.1\r\nHost: " + host +
                              "\r\nConnection: close\r\nX-Parlova-Token: " + token +
                              "\r\nX-Parlova-Window: main\r\nContent-Type: application/json\r\n"
                              "Content-Length: 2\r\n\r\n{}";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return 0;
  }
  std::vector<char> buffer(1 << 20);
  std::string head, tail;
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (total < 64) head.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 64));
    total += static_cast<std::size_t>(n);
    tail.append(buffer.data(), static_cast<std::size_t>(n));
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
  }
  ::close(fd);
  // A complete answer: 200, and the chunked body's last chunk after the array's end.
  const bool ok = head.rfind("HTTP/1.1 200", 0) == 0 && tail.size() >= 8 && tail.find("]\r\n0\r\n\r\n") != std::string::npos;
  return ok ? total : 0;
}

}  // namespace

int main() {
  testing::TestCore core;
  auto& db = core.app.state<Db>();
  std::printf("filling %d recordings...\n", kRecordings);
  std::fflush(stdout);
  fill_library(db);
  const std::string db_path = db.path().string();

  const bool direct_only = std::getenv("PARLOVA_BENCH_DIRECT_ONLY") != nullptr;  // for profiling
  // 1. sqlite3 reading every column of every row, on the same file.
  std::vector<double> cli;
  const std::string cli_command = "sqlite3 '" + db_path + "' 'select * from recordings' > /dev/null";
  for (int i = 0; i < (direct_only ? 0 : 3); ++i) {
    auto t0 = Clock::now();
    if (std::system(cli_command.c_str()) != 0) {
      std::printf("sqlite3 is not available; no baseline\n");
      cli.clear();
      break;
    }
    cli.push_back(ms_since(t0));
  }

  // 2. The command through the bridge, with a quick command running beside it the whole time.
  std::atomic<bool> listing{true};
  std::atomic<double> longest_wait{0};
  std::atomic<int> quick_calls{0};
  // The database lock itself, taken and let go again and again beside the listings.
  std::atomic<double> longest_lock_wait{0};
  std::thread locker([&] {
    while (listing) {
      auto t0 = Clock::now();
      db.with([](sqlite3*) {});
      double waited = ms_since(t0);
      if (waited > longest_lock_wait) longest_lock_wait = waited;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread quick([&] {
    while (listing) {
      auto t0 = Clock::now();
      core.invoke("folder_list");
      double waited = ms_since(t0);
      if (waited > longest_wait) longest_wait = waited;
      ++quick_calls;
      // A page's pace, not a flood that would starve the listing it is measuring.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<double> bridge;
  std::size_t bytes = 0;
  for (int i = 0; i < (direct_only ? 0 : 3); ++i) {
    auto t0 = Clock::now();
    bytes = load_through_bridge(core.port, core.bridge->token());
    bridge.push_back(ms_since(t0));
    if (bytes == 0) std::printf("load_recordings failed\n");
  }
  listing = false;
  quick.join();
  locker.join();

  // 3. The memory one answer through the bridge needs at its peak, measured from just before.
  std::size_t peak = 0;
  if (!direct_only) {
    reset_peak();
    const std::size_t before = status_bytes("VmRSS:");
    load_through_bridge(core.port, core.bridge->token());
    peak = status_bytes("VmHWM:") - before;
  }

  // 4. The listing itself, collected whole in memory.
  auto none_open = [](const std::string&) { return false; };
  auto t0 = Clock::now();
  auto answer = load_recordings_json(db, none_open);
  const double direct = ms_since(t0);
  std::size_t answer_bytes = 0;
  for (const auto& p : answer.pieces) answer_bytes += p.size();

  const double mib = 1024.0 * 1024.0;
  std::printf("load_recordings: %zu recordings, %zu bytes answered (%.1f MiB)\n", answer.count, bytes, bytes / mib);
  if (!cli.empty() && !bridge.empty()) {
    std::printf("  time:   %.0f ms through the bridge (median of 3) vs sqlite3 select * %.0f ms: %.2fx (goal < 3x)\n",
                median(bridge), median(cli), median(bridge) / median(cli));
  }
  std::printf("          the listing alone, collected whole without the bridge: %.0f ms\n", direct);
  std::printf("  lock:   a concurrent folder_list waited at most %.1f ms over %d calls (goal < 50 ms);\n"
              "          taking the database lock itself waited at most %.1f ms\n",
              longest_wait.load(), quick_calls.load(), longest_lock_wait.load());
  std::printf("  memory: %.1f MiB at the peak of an answer through the bridge, for %.1f MiB: %.2fx (goal < 2x)\n", peak / mib,
              answer_bytes / mib, static_cast<double>(peak) / static_cast<double>(answer_bytes));
  return 0;
}
