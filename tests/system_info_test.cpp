/*
 * Checks how memory and graphics figures are gathered, cached and refreshed, using a fake machine
 * in place of the real one. Its files, clock and program runner are handed to the probe, so a test
 * changes the machine by rewriting a file or a field and reads again. Counting the runs of
 * nvidia-smi shows whether a reading was fresh or reused. Only the last test starts real programs.
 */
#include <gtest/gtest.h>

#include "ai/engine/system_info.h"
#include "support/temp_home.h"
#include "support/wav_file.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;

// A fake machine: a meminfo file, DRM cards, an nvidia-smi that answers as told, a clock.
struct FakeMachine {
  testing::TempHome home;
  SystemProbeSources sources;
  std::chrono::steady_clock::time_point now{};
  int nvidia_runs = 0;
  int nvidia_exit = 0;
  bool nvidia_present = true;
  std::string nvidia_out;

  FakeMachine() {
    sources.meminfo = home.path() / "meminfo";
    sources.drm = home.path() / "drm";
    sources.pci_ids = {home.path() / "pci.ids"};
    fs::create_directories(sources.drm);
    // The values are in kB: 16777216 / 1024 gives the 16384 MB expected below, and 8388608 gives
    // 8192.
    testing::write_file(sources.meminfo, "MemTotal:       16777216 kB\nMemFree:  100 kB\nMemAvailable:    8388608 kB\n");
    // Both functions hold this object's address, so a test can change now or the nvidia fields
    // later and the probe sees it. The machine must therefore stay in place for as long as its
    // probe is used.
    sources.now = [this] { return now; };
    sources.run = [this](const std::string& program, const std::vector<std::string>& args) {
      ProgramResult r;
      // An untouched result stands for a program that did not start.
      if (program != "nvidia-smi" || !nvidia_present) return r;
      if (args.at(0) != "--query-gpu=memory.total,memory.used") return r;
      ++nvidia_runs;
      r.started = true;
      r.exit_code = nvidia_exit;
      r.out = nvidia_out;
      return r;
    };
  }

  // Lays out a card as the DRM directory does, each value in its own file with a line end. Without
  // vram_bytes the memory file is left out, which is how a card with no memory of its own looks.
  void add_card(const std::string& name, const std::string& vendor, const std::string& device,
                std::optional<std::uint64_t> vram_bytes) {
    const auto dev = sources.drm / name / "device";
    testing::write_file(dev / "vendor", vendor + "\n");
    testing::write_file(dev / "device", device + "\n");
    if (vram_bytes) testing::write_file(dev / "mem_info_vram_total", std::to_string(*vram_bytes) + "\n");
  }
};

TEST(SystemInfo, WithoutAGraphicsAdapterOnlyMemoryIsReported) {
  FakeMachine m;
  m.add_card("card0", "0x8086", "0x9a49", std::nullopt);  // integrated: no memory of its own
  SystemProbe probe(m.sources);
  EXPECT_EQ(to_json_text(probe.read().to_json()),
            R"({"totalRamMb":16384,"availableRamMb":8192,"vramMb":0,"vramUsedMb":0,"vramAvailableMb":0,)"
            R"("gpuName":null,"gpuActive":null,"unifiedMemory":false,"memoryKind":"dedicated"})");
  // With no card that has its own memory, nvidia-smi is not even asked.
  EXPECT_EQ(m.nvidia_runs, 0);
}

TEST(SystemInfo, PicksTheAdapterWithTheMostMemoryAndNamesIt) {
  FakeMachine m;
  // A vendor starts its line and its devices follow behind a tab; the name expected below joins
  // the two.
  testing::write_file(m.home.path() / "pci.ids", "# ids\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21\n8086  Intel\n");
  m.add_card("card0", "0x8086", "0x9a49", std::nullopt);
  m.add_card("card1", "0x1002", "0x73bf", 8589934592ull);
  // Given 99 GiB so that it would win over the real card's 8 GiB if it were counted.
  m.add_card("card1-DP-1", "0x1002", "0x73bf", 99ull << 30);  // a connector, not a card
  m.nvidia_present = false;
  SystemProbe probe(m.sources);
  auto info = probe.read();
  EXPECT_EQ(info.vram_mb, 8192u);
  EXPECT_EQ(info.gpu_name, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21");
  // No nvidia-smi: nothing known to be in use, all of it free.
  EXPECT_EQ(info.vram_used_mb, 0u);
  EXPECT_EQ(info.vram_available_mb, 8192u);
}

// The row with the largest total is used: 24576 - 3000 leaves 21576 free. Use above the total is
// cut to it, so 5000 of 4096 counts as 4096 with 0 free. Output that cannot be read, is empty or
// comes with a failing exit code leaves nothing in use and the card's whole 8192 free.
TEST(SystemInfo, ReadsGraphicsMemoryInUseFromNvidiaSmi) {
  struct Case {
    const char* out;
    int exit;
    std::uint32_t used, free;
  } cases[] = {
      {"8192, 1000\n24576, 3000\n", 0, 3000, 21576},
      {"4096, 5000\r\n", 0, 4096, 0},
      {"[N/A], [N/A]\n", 0, 0, 8192},
      {"+100, +40\n100, 30\n", 0, 30, 70},  // equal totals: the last wins
      {"8192, 1000\n", 9, 0, 8192},
      {"", 0, 0, 8192},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.add_card("card0", "0x1002", "0x73bf", 8589934592ull);
    m.nvidia_out = c.out;
    m.nvidia_exit = c.exit;
    SystemProbe probe(m.sources);
    auto info = probe.read();
    // The total still comes from the card's own file, even where nvidia-smi names another.
    EXPECT_EQ(info.vram_mb, 8192u) << c.out;
    EXPECT_EQ(info.vram_used_mb, c.used) << c.out;
    EXPECT_EQ(info.vram_available_mb, c.free) << c.out;
  }
}

TEST(SystemInfo, ReusesReadingsForTwoSecondsAndTheAdapterForever) {
  FakeMachine m;
  m.add_card("card0", "0x1002", "0x73bf", 8589934592ull);
  m.nvidia_out = "8192, 1000\n";
  SystemProbe probe(m.sources);
  probe.read();
  // 1.9 s is just inside the reuse time; the further 3 s below are well past it.
  m.now += std::chrono::milliseconds(1900);
  // 1024 kB is 1 MB, which cannot be confused with the 16384 of the first reading.
  testing::write_file(m.sources.meminfo, "MemTotal: 1024 kB\nMemAvailable: 1024 kB\n");
  auto second = probe.read();
  EXPECT_EQ(m.nvidia_runs, 1);
  EXPECT_EQ(second.total_ram_mb, 16384u);  // still the cached reading
  m.now += std::chrono::seconds(3);
  fs::remove_all(m.sources.drm);  // an adapter found once stays for the whole run
  auto third = probe.read();
  EXPECT_EQ(m.nvidia_runs, 2);
  EXPECT_EQ(third.total_ram_mb, 1u);
  EXPECT_EQ(third.vram_mb, 8192u);
}

TEST(SystemInfo, TheNonBlockingReadRunsNoProgramAndAsksForARefresh) {
  FakeMachine m;
  m.add_card("card0", "0x1002", "0x73bf", 8589934592ull);
  m.nvidia_out = "8192, 1000\n";
  SystemProbe probe(m.sources);
  std::vector<std::function<void()>> queued;
  // Keeps the work instead of running it, so the test decides when the refresh happens.
  auto queue = [&](std::function<void()> work) { queued.push_back(std::move(work)); };

  auto cold = probe.read_nowait(queue);
  EXPECT_EQ(cold.total_ram_mb, 16384u);
  EXPECT_EQ(cold.vram_mb, 0u);  // not probed yet
  EXPECT_EQ(m.nvidia_runs, 0);
  ASSERT_EQ(queued.size(), 1u);
  probe.read_nowait(queue);
  EXPECT_EQ(queued.size(), 1u);  // one refresh at a time
  // Runs the refresh, which is the only point in this test where nvidia-smi is called.
  queued.front()();
  queued.clear();

  // The clock has not moved since the refresh, so its figures are still fresh and no new one is
  // asked for.
  auto warm = probe.read_nowait(queue);
  EXPECT_EQ(warm.vram_mb, 8192u);
  EXPECT_EQ(warm.vram_used_mb, 1000u);
  EXPECT_TRUE(queued.empty());
  EXPECT_EQ(m.nvidia_runs, 1);
}

TEST(SystemInfo, RunsRealPrograms) {
  // A non-zero exit code still counts as started, and the output written before it is kept.
  auto ok = run_program("sh", {"-c", "printf 'a,b\\n'; exit 3"});
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.exit_code, 3);
  EXPECT_EQ(ok.out, "a,b\n");
  EXPECT_FALSE(run_program("parlova-no-such-program", {}).started);
  // The limit of 100 ms ends the five-second sleep early. The program did start, so only its exit
  // code tells that it did not finish.
  auto slow = run_program("sleep", {"5"}, std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.started);
  EXPECT_NE(slow.exit_code, 0);
}

}  // namespace
}  // namespace parlova
