// load_recordings over a library of 1,000 recordings, 100 of which carry the utterances of
// a one-hour meeting (an utterance every four seconds). Prints the time of the listing
// itself and of the whole command through the bridge, and the bytes sent to the page.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "commands/db.h"
#include "commands/recordings.h"
#include "support/test_core.h"
#include "util/time_text.h"
#include "util/uuid.h"

using namespace parlova;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void fill_library(Db& db) {
  std::vector<float> preview(96);
  for (std::size_t i = 0; i < preview.size(); ++i) preview[i] = static_cast<float>(i % 17) / 17.0f;
  std::vector<Utterance> hour;
  for (int k = 0; k < 900; ++k) {
    hour.push_back({static_cast<std::uint32_t>(k % 3), k * 4.0, k * 4.0 + 3.7,
                    "So the next step is to send the revised estimate to the client by Friday."});
  }
  auto base = std::chrono::system_clock::now();
  db.with([](sqlite3* c) { exec_sql(c, "BEGIN"); });
  for (int i = 0; i < 1000; ++i) {
    Recording r;
    r.id = new_uuid_v4();
    r.title = "Meeting " + std::to_string(i);
    r.date = rfc3339_utc(base - std::chrono::minutes(i));
    r.duration = 3600.0;
    r.file_path = "/library/" + r.id + ".wav";
    r.size = 345'600'044;
    r.preview_peaks = preview;
    if (i % 10 == 0) {
      r.utterances = hour;
      r.transcription = std::string(900 * 75, 't');
    }
    upsert_recording(db, r);
  }
  db.with([](sqlite3* c) { exec_sql(c, "COMMIT"); });
}

}  // namespace

int main() {
  testing::TestCore core;
  auto& db = core.app.state<Db>();
  fill_library(db);

  const int runs = 15;
  std::vector<double> direct, bridge;
  std::size_t bytes = 0, count = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto list = load_recordings(db, [](const std::string&) { return false; });
    direct.push_back(ms_since(t0));
    count = list.size();

    t0 = Clock::now();
    auto r = testing::http_request(core.port, "POST", "/ipc/load_recordings",
                                   {{"X-Parlova-Token", core.bridge->token()},
                                    {"X-Parlova-Window", "main"},
                                    {"Content-Type", "application/json"}},
                                   "{}");
    bridge.push_back(ms_since(t0));
    bytes = r.body.size();
  }
  std::printf("load_recordings: %zu recordings (100 with one-hour utterance lists)\n", count);
  std::printf("  listing (recovery, query, backfill): median %.1f ms over %d runs\n", median(direct), runs);
  std::printf("  through the bridge: median %.1f ms, %zu bytes sent (%.1f MiB)\n", median(bridge), bytes,
              bytes / (1024.0 * 1024.0));
  return 0;
}
