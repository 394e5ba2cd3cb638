#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace parlova {

class App;

// What the machine offers a local model, in MiB.
struct SystemInfo {
  std::uint32_t total_ram_mb = 0;
  std::uint32_t available_ram_mb = 0;
  std::uint32_t vram_mb = 0;            // dedicated memory of the largest graphics adapter
  std::uint32_t vram_used_mb = 0;       // in use according to nvidia-smi
  std::uint32_t vram_available_mb = 0;
  std::optional<std::string> gpu_name;
  std::optional<bool> gpu_active;       // never known here
  bool unified_memory = false;
  std::string memory_kind = "dedicated";

  Json to_json() const;
};

struct GpuAdapter {
  std::uint32_t vram_mb = 0;
  std::optional<std::string> name;
};

struct ProgramResult {
  bool started = false;
  int exit_code = -1;
  std::string out;  // standard output
};

// Runs a program found on PATH with no standard input, captures its standard output and
// waits for it, at most `limit`; a program still running then is killed and counts as failed.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

// Where the probe reads from; tests point it at a fake machine.
struct SystemProbeSources {
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path drm = "/sys/class/drm";
  std::vector<std::filesystem::path> pci_ids = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
  std::function<ProgramResult(const std::string&, const std::vector<std::string>&)> run =
      [](const std::string& p, const std::vector<std::string>& a) { return run_program(p, a); };
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The hardware probe with its three caches: memory and nvidia-smi readings reused while
// less than two whole seconds old, the adapter looked up once. It never fails: a source
// that cannot be read gives zeros (or the whole adapter memory as free).
class SystemProbe {
 public:
  explicit SystemProbe(SystemProbeSources sources = {});

  // May read files and run nvidia-smi; call it on a worker thread.
  SystemInfo read();

  // Never runs a program: uses the adapter and nvidia-smi figures already cached (even
  // stale ones) and hands `refresh` the work of renewing them in the background. Memory is
  // read at once (a file read).
  SystemInfo read_nowait(const std::function<void(std::function<void()>)>& refresh);

 private:
  std::pair<std::uint32_t, std::uint32_t> memory();
  const GpuAdapter& adapter();
  std::pair<std::uint32_t, std::uint32_t> nvidia_usage(std::uint32_t vram_mb);
  static SystemInfo assemble(std::pair<std::uint32_t, std::uint32_t> mem, const GpuAdapter& gpu,
                             std::pair<std::uint32_t, std::uint32_t> usage);

  SystemProbeSources sources_;

  struct Reading {
    std::chrono::steady_clock::time_point at;
    std::uint32_t a = 0, b = 0;
  };
  std::mutex memory_mutex_;
  std::optional<Reading> memory_;
  std::once_flag adapter_once_;
  std::mutex adapter_mutex_;  // guards adapter_known_ for read_nowait
  bool adapter_known_ = false;
  GpuAdapter adapter_;
  std::mutex nvidia_mutex_;
  std::optional<Reading> nvidia_;  // used, free
  std::atomic<bool> refreshing_{false};
};

// The graphics adapter with the most dedicated memory under the DRM class folder, or nothing.
std::optional<GpuAdapter> query_gpu_adapter(const SystemProbeSources& sources);

// Parses "total, used" lines of nvidia-smi; the line with the largest total (the last of
// equals) as (used, free) with used capped at total; nothing when no line parses.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_nvidia_memory(std::string_view out);

// The process-wide probe.
SystemProbe& system_probe();
SystemInfo read_system_info();
// For synchronous commands: never runs a program on the calling thread.
SystemInfo read_system_info_nowait(App& app);
// Fills the caches on a worker, so that the first request does not pay for the slow sources.
void warm_system_info(App& app);

}  // namespace parlova
