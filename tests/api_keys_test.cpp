#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "ai/providers/api_keys.h"
#include "support/program.h"
#include "support/storage_fixtures.h"
#include "util/temp_file.h"

// The key stores: the owner-only key file, and the Secret Service with the file behind it.

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_bytes;
using testing::TempHome;
using testing::write_bytes;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string key_of(ai::ApiKeyStore& store, const std::string& choice) {
  auto key = store.get(choice);
  return key ? key->str() : "(none)";
}

TEST(KeyFile, IsOwnerOnlyInAFolderOfTheOwnersAlone) {
  TempHome home;
  const fs::path file = home.path() / "cfg" / "Parlova" / "api-keys.json";
  auto store = ai::file_key_store(file);
  store->set("openai", Secret("sk-1"));
  EXPECT_EQ(file_mode(file), 0600);
  EXPECT_EQ(file_mode(file.parent_path()), 0700);
  EXPECT_EQ(read_bytes(file), R"({"openai":"sk-1"})");
  store->set("gemini", Secret("g-2"));
  store->remove("openai");
  EXPECT_EQ(read_bytes(file), R"({"gemini":"g-2"})");
  EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"api-keys.json"});
}

// kill -9 during a save: the key file holds the old keys or the new ones, and what the save
// had under way is a hidden temporary of a unique name, readable by the owner alone, that
// the next start removes.
TEST(KeyFile, AKilledSaveLeavesOnlyAHiddenOwnerOnlyTemporaryThatTheStartRemoves) {
  TempHome home;
  const fs::path dir = home.path() / "cfg" / "Parlova";
  const fs::path file = dir / "api-keys.json";
  ai::file_key_store(file)->set("openai", Secret("sk-old"));
  const std::string big(8 * 1024 * 1024, 'k');
  auto saving = [&] {
    for (const auto& name : entries(dir)) {
      if (name != "api-keys.json") return true;
    }
    return false;
  };
  for (int round = 0; round < 3; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = ai::file_key_store(file);
      for (;;) store->set("openai", Secret(big));
    }
    // The child is stopped as soon as a save has its copy under way, and killed if the copy
    // is still there: the kill then surely lands in the middle of a save.
    bool cut_short = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !cut_short && std::chrono::steady_clock::now() < until;) {
      if (!saving()) continue;
      ::kill(child, SIGSTOP);
      ::waitpid(child, nullptr, WUNTRACED);
      if (saving()) {
        ::kill(child, SIGKILL);
        cut_short = true;
      } else {
        ::kill(child, SIGCONT);
      }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(cut_short);
    const std::string now = key_of(*ai::file_key_store(file), "openai");
    EXPECT_TRUE(now == "sk-old" || now == big) << now.size();
    for (const auto& name : entries(dir)) {
      if (name == "api-keys.json") continue;
      EXPECT_TRUE(is_replace_temporary(name, "api-keys.json")) << name;
      EXPECT_EQ(file_mode(dir / name), 0600) << name;
    }
    ai::sweep_key_file_leftovers(file);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"api-keys.json"});
  }
}

TEST(KeyFile, TheStartSweepRemovesOnlyTheKeyFilesTemporaries) {
  TempHome home;
  const fs::path dir = home.path() / "cfg" / "Parlova";
  const fs::path file = dir / "api-keys.json";
  write_bytes(file, R"({"openai":"sk-1"})");
  write_bytes(home.path() / "elsewhere", R"({"openai":"sk-1"})");
  struct Case {
    std::string name;
    bool swept;
  } cases[] = {
      {"api-keys.json.tmp", true},        // the fixed name earlier versions wrote
      {".api-keys.json.Ab12Cd", true},    // a hidden temporary of the file store
      {".api-keys.json.000000", true},
      {".api-keys.json.toolong", false},  // not a name the store gives
      {".appConfig.json.Xy12Zq", false},  // the settings' own sweep judges these
      {"api-keys.json.bak", false},       // the user's own copy
      {"notes.txt", false},
  };
  for (const auto& c : cases) write_bytes(dir / c.name, R"({"openai":"sk-1"})");
  // A link with a temporary's name is not followed or removed, nor is a folder.
  fs::create_symlink(home.path() / "elsewhere", dir / ".api-keys.json.Link00");
  fs::create_directory(dir / ".api-keys.json.Dir000");
  ai::sweep_key_file_leftovers(file);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.swept) << c.name;
  EXPECT_TRUE(fs::is_symlink(dir / ".api-keys.json.Link00"));
  EXPECT_TRUE(fs::exists(home.path() / "elsewhere"));
  EXPECT_TRUE(fs::is_directory(dir / ".api-keys.json.Dir000"));
  EXPECT_EQ(key_of(*ai::file_key_store(file), "openai"), "sk-1");
}

// The real program sweeps the key file's leftovers as it starts.
TEST(KeyFile, TheProgramSweepsTheLeftoversAtStart) {
  TempHome home;
  const fs::path dir = home.path() / "config" / "Parlova";
  write_bytes(dir / "api-keys.json", R"({"openai":"sk-1"})");
  write_bytes(dir / "api-keys.json.tmp", R"({"openai":"sk-1"})");
  write_bytes(dir / ".api-keys.json.Qw12Er", R"({"openai":"sk-1"})");
  testing::Program program(PARLOVA_BINARY, {"--headless"});
  const std::string ready = program.line(std::chrono::seconds(60));
  ASSERT_TRUE(std::regex_search(ready, std::regex("^Parlova is ready at "))) << ready << program.stderr_text();
  EXPECT_EQ(entries(dir), std::vector<std::string>{"api-keys.json"});
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0);
}

// A stand-in for the Secret Service: it holds keys in memory, and can fail or keep a call
// waiting until it is let go, as a locked keyring whose prompt nobody answers does.
class ScriptedStore final : public ai::ApiKeyStore {
 public:
  enum class Behaviour { Answer, Fail, Hold };
  explicit ScriptedStore(Behaviour b) : behaviour_(b), let_go_(release_.get_future().share()) {}
  ~ScriptedStore() override { let_go(); }

  std::optional<Secret> get(const std::string& choice) override {
    act();
    std::lock_guard lock(mutex_);
    auto it = keys_.find(choice);
    if (it == keys_.end()) return std::nullopt;
    return Secret(it->second);
  }
  void set(const std::string& choice, const Secret& key) override {
    act();
    std::lock_guard lock(mutex_);
    keys_[choice] = key.str();
  }
  void remove(const std::string& choice) override {
    act();
    std::lock_guard lock(mutex_);
    keys_.erase(choice);
  }
  const char* kind() const override { return "secret-service"; }

  void let_go() {
    if (!released_.exchange(true)) release_.set_value();
  }
  std::atomic<int> calls{0};
  std::map<std::string, std::string> keys_;

 private:
  void act() {
    ++calls;
    if (behaviour_ == Behaviour::Fail) throw std::runtime_error("the system key store is locked");
    if (behaviour_ == Behaviour::Hold) let_go_.wait();
  }
  Behaviour behaviour_;
  std::mutex mutex_;
  std::promise<void> release_;
  std::atomic<bool> released_{false};
  std::shared_future<void> let_go_;
};

using Clock = std::chrono::steady_clock;
// The key store's time limit in these tests, and how much later than it a store may be given
// up: a thread to start and to wake. A wait of even half a limit more shows.
constexpr std::chrono::milliseconds kLimit{300};
constexpr std::chrono::milliseconds kMargin{150};

// A busy machine may hold up one measurement past the margin, never each of several: the
// shortest of up to five runs of `timed` (each a fresh run that says how long its timed part
// took), stopping at the first under `bound`. A store that waits too long does so every time.
template <class F>
Clock::duration shortest_run(F timed, Clock::duration bound) {
  Clock::duration best = Clock::duration::max();
  for (int run = 0; run < 5 && best >= bound; ++run) best = std::min(best, Clock::duration(timed()));
  return best;
}

struct Fallback : ::testing::Test {
  TempHome home;
  fs::path file = home.path() / "cfg" / "Parlova" / "api-keys.json";
  std::atomic<int> told{0};
  std::string why;
  std::optional<Clock::time_point> given_up_at;  // when the listener heard it
  void SetUp() override {
    ai::on_key_store_fallback([this](const std::string& reason) {
      given_up_at = Clock::now();
      why = reason;
      ++told;
    });
  }
  void TearDown() override { ai::on_key_store_fallback({}); }
};

TEST_F(Fallback, AnAnsweringStoreKeepsTheKeysAndTheFileOnlyServesWhatItLacks) {
  auto primary = std::make_shared<ScriptedStore>(ScriptedStore::Behaviour::Answer);
  auto file_store = ai::file_key_store(file);
  file_store->set("gemini", Secret("g-from-an-earlier-run"));
  file_store->set("openai", Secret("sk-stale"));
  auto store = ai::key_store_with_fallback(primary, file_store, std::chrono::seconds(30));

  store->set("openai", Secret("sk-1"));
  EXPECT_EQ(primary->keys_["openai"], "sk-1");
  // The stale copy in the file went with the new key.
  EXPECT_EQ(key_of(*file_store, "openai"), "(none)");
  EXPECT_EQ(key_of(*store, "openai"), "sk-1");
  EXPECT_EQ(key_of(*store, "gemini"), "g-from-an-earlier-run");
  store->remove("gemini");
  EXPECT_EQ(key_of(*store, "gemini"), "(none)");
  EXPECT_STREQ(store->kind(), "secret-service");
  EXPECT_EQ(told.load(), 0);
}

TEST_F(Fallback, AFailingOrSilentStoreIsGivenUpForTheFileAndSaidOnce) {
  struct Case {
    ScriptedStore::Behaviour behaviour;
    std::string why;
  } cases[] = {
      {ScriptedStore::Behaviour::Fail, "the system key store is locked"},
      {ScriptedStore::Behaviour::Hold, "no answer within 300 ms"},
  };
  for (const auto& [behaviour, reason] : cases) {
    const bool silent = behaviour == ScriptedStore::Behaviour::Hold;
    std::shared_ptr<ScriptedStore> primary;
    std::shared_ptr<ai::ApiKeyStore> file_store, store;
    // The first call waits for the store at most the time limit, then the file answers: a
    // silent store for the whole limit, a failing one not even that long. Timed from the
    // call to its return, the file written: nothing after giving the store up may wait.
    const Clock::duration bound = silent ? kLimit + kMargin : kMargin;
    const auto took = shortest_run([&] {
      if (primary) primary->let_go();
      told = 0;
      given_up_at.reset();
      fs::remove_all(file.parent_path());
      primary = std::make_shared<ScriptedStore>(behaviour);
      file_store = ai::file_key_store(file);
      file_store->set("gemini", Secret("g-1"));
      store = ai::key_store_with_fallback(primary, file_store, kLimit);
      const auto start = Clock::now();
      store->set("openai", Secret("sk-1"));
      const auto whole = Clock::now() - start;
      if (!given_up_at) return Clock::duration::max();
      if (silent) {
        EXPECT_GE(*given_up_at - start, kLimit) << reason;
      }
      return whole;
    }, bound);
    EXPECT_LT(took, bound) << reason;
    EXPECT_EQ(primary->calls.load(), 1);
    EXPECT_EQ(key_of(*file_store, "openai"), "sk-1");
    EXPECT_STREQ(store->kind(), "file-fallback");
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(why, reason);
    // Every later call goes to the file alone.
    EXPECT_EQ(key_of(*store, "openai"), "sk-1");
    EXPECT_EQ(key_of(*store, "gemini"), "g-1");
    store->remove("gemini");
    EXPECT_EQ(key_of(*file_store, "gemini"), "(none)");
    EXPECT_EQ(primary->calls.load(), 1);
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(file_mode(file), 0600);
    primary->let_go();
  }
}

TEST_F(Fallback, ReadsThatWaitTogetherAllEndAtTheLimit) {
  // Each read is timed from its own call, so that a read that waited for another's limit
  // before its own shows.
  const auto slowest = shortest_run([&] {
    told = 0;
    fs::remove_all(file.parent_path());
    auto primary = std::make_shared<ScriptedStore>(ScriptedStore::Behaviour::Hold);
    auto file_store = ai::file_key_store(file);
    file_store->set("openai", Secret("sk-file"));
    auto store = ai::key_store_with_fallback(primary, file_store, kLimit);
    std::vector<std::future<std::pair<std::string, Clock::duration>>> reads;
    for (int i = 0; i < 4; ++i) {
      reads.push_back(std::async(std::launch::async, [&] {
        const auto start = Clock::now();
        auto key = key_of(*store, "openai");
        return std::pair{key, Clock::now() - start};
      }));
    }
    Clock::duration slowest{0};
    for (auto& r : reads) {
      auto [key, took] = r.get();
      EXPECT_EQ(key, "sk-file");
      slowest = std::max(slowest, took);
    }
    primary->let_go();
    return slowest;
  }, kLimit + kMargin);
  EXPECT_LT(slowest, kLimit + kMargin);
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(why, "no answer within 300 ms");
}

}  // namespace
}  // namespace parlova
