/*
 * Measures main and graphics memory from /proc, sysfs and nvidia-smi and turns the figures into a
 * SystemInfo. SystemProbe wraps the plain readers in caches: the memory and usage readings expire,
 * while the adapter is looked up once and kept. read() fetches whatever is out of date on the
 * calling thread, whereas read_nowait() answers from the cached graphics figures and passes a full
 * read() to the caller's scheduler. Both end in assemble(). Each cache has its own mutex, which is
 * not held while a file is read or a program runs.
 */
#include "ai/engine/system_info.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "app.h"
#include "util/text_util.h"

extern char** environ;

namespace parlova {
namespace {

constexpr auto kReuse = std::chrono::seconds(1);  // ages of 0 and 1 whole seconds are reused

// duration_cast drops the fraction, so a reading 1.9 s old is reused while one of 2.0 s is not. An
// empty time is never fresh.
bool fresh(const std::optional<std::chrono::steady_clock::time_point>& at, std::chrono::steady_clock::time_point now) {
  return at && std::chrono::duration_cast<std::chrono::seconds>(now - *at) <= kReuse;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole view must be a number: from_chars skips no leading blanks and the end check refuses a
// tail, so the newline of a sysfs file has to be trimmed first. Overflow gives nothing as well.
std::optional<std::uint64_t> parse_u64(std::string_view s, int base = 10) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal unsigned 32-bit number with an optional leading "+".
std::optional<std::uint32_t> parse_u32_plus(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Rounds down, and caps at the largest 32-bit value instead of wrapping: 8589934592 bytes become
// 8192.
std::uint32_t mib(std::uint64_t bytes) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes >> 20, UINT32_MAX)); }

// MemTotal and MemAvailable of /proc/meminfo, in MiB; sysinfo when the file is unusable.
std::pair<std::uint32_t, std::uint32_t> read_memory(const std::filesystem::path& meminfo) {
  std::optional<std::uint64_t> total, available;
  if (auto text = read_small_file(meminfo)) {
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      // The stream skips the padding before the number and leaves the unit after it unread.
      // "MemTotal:  16384000 kB" gives 16384000 * 1024 bytes, which mib() turns into 16000.
      std::istringstream rest(line.substr(colon + 1));
      std::uint64_t kib = 0;
      if (!(rest >> kib)) continue;
      if (key == "MemTotal") total = kib * 1024;
      if (key == "MemAvailable") available = kib * 1024;
    }
  }
  if (!total) {
    struct sysinfo si {};
    if (::sysinfo(&si) == 0) {
      total = static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
      // An available figure that the file did give is kept; free plus buffer memory stands in only
      // when it is missing.
      if (!available) available = static_cast<std::uint64_t>(si.freeram + si.bufferram) * si.mem_unit;
    }
  }
  return {mib(total.value_or(0)), mib(available.value_or(0))};
}

// "vendor device" ids to a name through the system's PCI id list, when there is one.
std::optional<std::string> pci_name(const std::vector<std::filesystem::path>& lists, std::string_view vendor,
                                    std::string_view device) {
  // Vendor lines start at the left edge, their devices follow after one tab and subsystems after
  // two. For ids 1234 and 5678, the line "1234  Some Vendor" opens the block and a tab with "5678
  // Some Card" inside it gives "Some Vendor Some Card".
  for (const auto& path : lists) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line, vendor_name;
    bool in_vendor = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // The next unindented line ends the block, so the same device id under another vendor
        // cannot match.
        if (in_vendor) break;
        if (line.size() > 6 && line.compare(0, 4, vendor) == 0 && line[4] == ' ') {
          in_vendor = true;
          vendor_name = trim(std::string_view(line).substr(4));
        }
      } else if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device) == 0 && line[5] == ' ') {
        return vendor_name + " " + trim(std::string_view(line).substr(5));
      }
    }
    // A known vendor with an unknown device still gives the vendor's name; the next list is tried
    // only when this one lacks the vendor.
    if (in_vendor) return vendor_name;
  }
  return std::nullopt;
}

// Brings a sysfs id to the form used in the id list and in the vendor comparison: "0x10DE" with
// its newline becomes "10de".
std::string hex4(std::string text) {
  text = trim(text);
  if (text.rfind("0x", 0) == 0) text = text.substr(2);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

Json SystemInfo::to_json() const {
  Json j = Json::object();
  j["totalRamMb"] = total_ram_mb;
  j["availableRamMb"] = available_ram_mb;
  j["vramMb"] = vram_mb;
  j["vramUsedMb"] = vram_used_mb;
  j["vramAvailableMb"] = vram_available_mb;
  // An absent optional is written as null, so the object has the same keys on every machine.
  j["gpuName"] = gpu_name ? Json(*gpu_name) : Json();
  j["gpuActive"] = gpu_active ? Json(*gpu_active) : Json();
  j["unifiedMemory"] = unified_memory;
  j["memoryKind"] = memory_kind;
  return j;
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  ProgramResult result;
  int out_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the program; the duplicate made below as
  // descriptor 1 does not carry the flag and survives the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Returns an error number instead of setting errno. The program inherits this process's
  // environment.
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    // The remaining time is worked out anew on each pass, so interrupted polls and trickling
    // output cannot stretch the limit. Less than a whole millisecond rounds to zero and counts as
    // expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of output. It can arrive only because this process closed its own copy of
    // the write end after the spawn.
    if (got <= 0) break;
    // Past 1 MiB the output is still read but dropped, since a full pipe would block the program
    // until the limit. The size is checked before appending, so the result can exceed 1 MiB by
    // less than one buffer.
    if (result.out.size() < (1u << 20)) result.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out_pipe[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // The child is reaped after a kill too, so that no zombie stays behind; an interrupted wait is
  // simply repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timeout and death by a signal both read as -1, so a caller that tests for 0 ignores the
  // partial output left in the result.
  result.exit_code = (!timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_nvidia_memory(std::string_view out) {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> best;  // (total, used)
  std::size_t pos = 0;
  while (pos <= out.size()) {
    auto end = out.find('\n', pos);
    std::string_view line = out.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // A position past the end stops the loop after the last line. Text that ends in a newline
    // yields one more empty line, which is skipped for want of a comma.
    pos = end == std::string_view::npos ? out.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    auto second_end = line.find(',', comma + 1);
    auto total = parse_u32_plus(trim(line.substr(0, comma)));
    auto used = parse_u32_plus(trim(line.substr(comma + 1, second_end == std::string_view::npos ? std::string_view::npos
                                                                                                  : second_end - comma - 1)));
    if (!total || !used) continue;
    if (!best || *total >= best->first) best = std::make_pair(*total, *used);
  }
  if (!best) return std::nullopt;
  // Capping first keeps the subtraction from wrapping below zero: "8192, 1024" gives (1024, 7168)
  // and "100, 200" gives (100, 0).
  std::uint32_t used = std::min(best->second, best->first);
  return std::make_pair(used, best->first - used);
}

// Goes through the cards in path order and keeps the one with the most memory, the earlier one
// when two are equal. Without dedicated graphics the result is an adapter with zero memory, not an
// empty optional.
std::optional<GpuAdapter> query_gpu_adapter(const SystemProbeSources& sources) {
  namespace fs = std::filesystem;
  static const std::regex card("card[0-9]+");
  std::vector<fs::path> cards;
  std::error_code ec;
  for (fs::directory_iterator it(sources.drm, ec), end; !ec && it != end; it.increment(ec)) {
    // The whole name must match, which leaves out connector entries such as "card0-HDMI-A-1".
    if (std::regex_match(it->path().filename().string(), card)) cards.push_back(it->path());
  }
  std::sort(cards.begin(), cards.end());

  std::optional<GpuAdapter> best;
  bool asked_nvidia = false;
  for (const auto& c : cards) {
    const fs::path dev = c / "device";
    std::string vendor = hex4(read_small_file(dev / "vendor").value_or(""));
    std::string device = hex4(read_small_file(dev / "device").value_or(""));
    GpuAdapter found;
    if (auto total = read_small_file(dev / "mem_info_vram_total")) {
      if (auto bytes = parse_u64(trim(*total))) found.vram_mb = mib(*bytes);
    }
    if (found.vram_mb == 0 && vendor == "10de" && !asked_nvidia) {
      // The NVIDIA driver publishes no memory size under sysfs; its own tool knows it.
      asked_nvidia = true;
      auto r = sources.run("nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
      if (r.started && r.exit_code == 0) {
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
          // Splitting at the last comma leaves a comma inside the adapter's name with the name.
          auto comma = line.rfind(',');
          if (comma == std::string::npos) continue;
          auto total = parse_u32_plus(trim(std::string_view(line).substr(comma + 1)));
          if (total && *total > found.vram_mb) {
            found.vram_mb = *total;
            found.name = lossy_utf8(trim(std::string_view(line).substr(0, comma)));
          }
        }
      }
    }
    if (found.vram_mb == 0) continue;  // integrated graphics: no memory of its own
    if (!found.name) {
      if (auto product = read_small_file(dev / "product_name"); product && !trim(*product).empty())
        found.name = lossy_utf8(trim(*product));
      else if (vendor.size() == 4 && device.size() == 4)
        found.name = pci_name(sources.pci_ids, vendor, device);
    }
    if (!best || found.vram_mb > best->vram_mb) best = found;
  }
  if (!best) return GpuAdapter{};
  return best;
}

SystemProbe::SystemProbe(SystemProbeSources sources) : sources_(std::move(sources)) {}

// The lock is dropped during the file read, so two threads that find the reading stale may both
// read; the later store wins and each returns its own values.
std::pair<std::uint32_t, std::uint32_t> SystemProbe::memory() {
  {
    std::lock_guard lock(memory_mutex_);
    if (memory_ && fresh(memory_->at, sources_.now())) return {memory_->a, memory_->b};
  }
  auto values = read_memory(sources_.meminfo);
  std::lock_guard lock(memory_mutex_);
  memory_ = Reading{sources_.now(), values.first, values.second};
  return values;
}

// Concurrent first callers wait for the one lookup, which may run nvidia-smi. The reference can be
// used without the mutex because adapter_ is not written again once call_once has succeeded.
const GpuAdapter& SystemProbe::adapter() {
  std::call_once(adapter_once_, [this] {
    auto found = query_gpu_adapter(sources_).value_or(GpuAdapter{});
    // read_nowait does not pass through call_once, so the value and its flag are set together
    // under the mutex that it takes.
    std::lock_guard lock(adapter_mutex_);
    adapter_ = std::move(found);
    adapter_known_ = true;
  });
  return adapter_;
}

std::pair<std::uint32_t, std::uint32_t> SystemProbe::nvidia_usage(std::uint32_t vram_mb) {
  if (vram_mb == 0) return {0, 0};
  {
    std::lock_guard lock(nvidia_mutex_);
    if (nvidia_ && fresh(nvidia_->at, sources_.now())) return {nvidia_->a, nvidia_->b};
  }
  // This fallback is cached like a real reading, so a machine without the tool does not try to
  // start it again on every call.
  std::pair<std::uint32_t, std::uint32_t> usage{0, vram_mb};
  auto r = sources_.run("nvidia-smi", {"--query-gpu=memory.total,memory.used", "--format=csv,noheader,nounits"});
  if (r.started && r.exit_code == 0) {
    if (auto parsed = parse_nvidia_memory(r.out)) usage = *parsed;
  }
  std::lock_guard lock(nvidia_mutex_);
  nvidia_ = Reading{sources_.now(), usage.first, usage.second};
  return usage;
}

SystemInfo SystemProbe::assemble(std::pair<std::uint32_t, std::uint32_t> mem, const GpuAdapter& gpu,
                                 std::pair<std::uint32_t, std::uint32_t> usage) {
  SystemInfo info;
  info.total_ram_mb = mem.first;
  info.available_ram_mb = mem.second;
  info.vram_mb = gpu.vram_mb;
  info.vram_used_mb = gpu.vram_mb == 0 ? 0 : usage.first;
  info.vram_available_mb = gpu.vram_mb == 0 ? 0 : usage.second;
  info.gpu_name = gpu.name;
  return info;
}

SystemInfo SystemProbe::read() {
  auto mem = memory();
  // The adapter comes before the usage because its size decides whether nvidia-smi is asked and
  // serves as the free amount when that fails.
  const auto& gpu = adapter();
  return assemble(mem, gpu, nvidia_usage(gpu.vram_mb));
}

SystemInfo SystemProbe::read_nowait(const std::function<void(std::function<void()>)>& refresh) {
  auto mem = memory();
  GpuAdapter gpu;
  bool known;
  {
    std::lock_guard lock(adapter_mutex_);
    known = adapter_known_;
    if (known) gpu = adapter_;
  }
  std::pair<std::uint32_t, std::uint32_t> usage{0, gpu.vram_mb};
  // Until the first lookup ends, the answer shows no adapter and zero graphics memory. A known
  // adapter without memory of its own never needs a refresh.
  bool stale = !known;
  if (known && gpu.vram_mb > 0) {
    std::lock_guard lock(nvidia_mutex_);
    if (nvidia_) usage = {nvidia_->a, nvidia_->b};
    stale = !nvidia_ || !fresh(nvidia_->at, sources_.now());
  }
  // The exchange stands last, so the flag is raised only when work is really handed over; while it
  // is up, no second refresh starts. The work captures this, so the probe must outlive it.
  if (stale && refresh && !refreshing_.exchange(true)) {
    refresh([this] {
      read();
      refreshing_ = false;
    });
  }
  return assemble(mem, gpu, usage);
}

SystemProbe& system_probe() {
  static SystemProbe probe;
  return probe;
}

SystemInfo read_system_info() { return system_probe().read(); }

SystemInfo read_system_info_nowait(App& app) {
  // Capturing app by reference is enough for the outer callback, as read_nowait calls it before
  // returning.
  return system_probe().read_nowait([&app](std::function<void()> work) { app.runtime().spawn(std::move(work)); });
}

void warm_system_info(App& app) {
  // The result is dropped; what counts is that read() has filled the caches.
  app.runtime().spawn([] { read_system_info(); });
}

}  // namespace parlova
