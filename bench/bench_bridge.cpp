// Round trip of a trivial command through the bridge: idle, while thirty slow commands
// (each sleeping ten seconds) are in flight, and while 5,000 unauthenticated connections
// sit idle or trickle a head byte by byte beside 1,000 open event streams; then, under the
// usual desktop soft limit of 1,024 descriptors, beside 1,100 idle connections from another
// process. Prints p50 and p99 in microseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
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

using parlova::testing::connect_loopback;

void print(const char* label, const Figures& f) {
  std::printf("  %-34s p50 %8.1f us   p99 %8.1f us   max %8.1f us\n", label, f.p50, f.p99, f.max);
}

}  // namespace

int main() {
  // Each connection is a descriptor on both ends.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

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

  for (auto& f : slow) f.get();

  // Unauthenticated connections that never finish their head, half of them silent and half
  // sending one byte of it every half second, beside open event streams.
  const int idle_count = 5000, stream_count = 1000;
  std::vector<std::unique_ptr<testing::EventStream>> streams;
  const std::string events = "/events?token=" + core.bridge->token();
  try {
    for (int i = 0; i < stream_count; ++i) streams.push_back(std::make_unique<testing::EventStream>(core.port, events));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "event streams: %s\n", e.what());
  }
  std::vector<int> crowd;
  for (int i = 0; i < idle_count; ++i) {
    int fd = connect_loopback(core.port);
    if (fd < 0) break;
    crowd.push_back(fd);
  }
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(64, 'a');
    for (std::size_t at = 0; trickling && at < head.size(); ++at) {
      for (std::size_t i = 0; i < crowd.size(); i += 2) (void)!::send(crowd[i], &head[at], 1, MSG_NOSIGNAL);
      for (int w = 0; w < 50 && trickling; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Measured well within the server's head deadline, which would close them all.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t open_connections = core.bridge->connection_count();
  Figures crowded = measure(core, rounds);
  trickling = false;
  trickler.join();

  std::printf("bridge round trip of get_app_version, %d calls each\n", rounds);
  print("idle:", idle);
  print("30 slow commands running:", loaded);
  std::printf("  p99 difference: %+.1f us (slow commands still running during measurement: %s)\n",
              loaded.p99 - idle.p99, slow_still_running ? "yes" : "no");
  char label[96];
  std::snprintf(label, sizeof label, "%zu idle/trickling + %zu streams:", crowd.size(), streams.size());
  print(label, crowded);
  std::printf("  p99 difference: %+.1f us (%zu connections open during measurement)\n", crowded.p99 - idle.p99,
              open_connections);
  for (int fd : crowd) ::close(fd);
  crowd.clear();
  streams.clear();

  // The usual desktop soft limit of 1,024 descriptors in the core's process, with 1,100
  // idle connections from another process.
  const rlimit raised = files;
  rlimit desktop{1024, files.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &desktop);
  {
    testing::TestCore limited;
    measure(limited, 200);
    Figures limited_idle = measure(limited, rounds);
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(limited.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      ::setrlimit(RLIMIT_NOFILE, &raised);
      int opened = 0;
      for (int i = 0; i < 1100; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++opened;
      }
      (void)!::write(ready[1], &opened, sizeof opened);
      (void)!::read(hold[0], &opened, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    int opened = 0;
    (void)!::read(ready[0], &opened, sizeof opened);
    ::close(ready[0]);
    const std::size_t limited_open = limited.bridge->connection_count();
    Figures limited_crowded = measure(limited, rounds);
    ::close(hold[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::printf("under a soft limit of 1,024 descriptors (connection limit %u)\n",
                connection_limit_for(16384, 1024));
    print("idle:", limited_idle);
    std::snprintf(label, sizeof label, "%d idle connections:", opened);
    print(label, limited_crowded);
    std::printf("  p99 difference: %+.1f us (%zu connections open during measurement)\n",
                limited_crowded.p99 - limited_idle.p99, limited_open);
  }
  ::setrlimit(RLIMIT_NOFILE, &raised);
  return 0;
}
