// Round trip of a trivial command through the bridge, idle and while thirty slow commands
// (each sleeping ten seconds) are in flight. Prints p50 and p99 in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "support/test_core.h"

using namespace parlova;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double p50, p99, max;
};

Figures measure(testing::TestCore& core, int rounds) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto r = core.invoke("get_app_version");
    auto t1 = Clock::now();
    if (r.status != 200) {
      std::fprintf(stderr, "unexpected status %d\n", r.status);
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
  return {at(0.50), at(0.99), us.back()};
}

}  // namespace

int main() {
  auto table = build_command_table();
  table.add("bench_sleep", Mode::Async, [](Invocation&) -> Json {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return nullptr;
  });
  testing::TestCore core(std::move(table));
  const int rounds = 2000;
  measure(core, 200);  // warm up
  Figures idle = measure(core, rounds);

  std::vector<std::future<testing::TestCore::Reply>> slow;
  for (int i = 0; i < 30; ++i) {
    slow.push_back(std::async(std::launch::async, [&core] { return core.invoke("bench_sleep"); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Figures loaded = measure(core, rounds);
  bool slow_still_running = slow.front().wait_for(std::chrono::seconds(0)) != std::future_status::ready;

  std::printf("bridge round trip of get_app_version, %d calls each\n", rounds);
  std::printf("  idle:                     p50 %8.1f us   p99 %8.1f us   max %8.1f us\n", idle.p50, idle.p99, idle.max);
  std::printf("  30 slow commands running: p50 %8.1f us   p99 %8.1f us   max %8.1f us\n", loaded.p50, loaded.p99,
              loaded.max);
  std::printf("  p99 difference: %+.1f us (slow commands still running during measurement: %s)\n",
              loaded.p99 - idle.p99, slow_still_running ? "yes" : "no");
  for (auto& f : slow) f.get();
  return 0;
}
