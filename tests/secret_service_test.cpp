#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "ai/providers/api_keys.h"
#include "support/private_keyring.h"
#include "support/storage_fixtures.h"

// The Secret Service key store against a real one: GNOME Keyring on a private session bus,
// never the user's.

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::PrivateKeyring;
using testing::TempHome;

std::string key_of(ai::ApiKeyStore& store, const std::string& choice) {
  auto key = store.get(choice);
  return key ? key->str() : "(none)";
}

template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

struct SecretService : ::testing::Test {
  TempHome home;
  std::unique_ptr<PrivateKeyring> keyring;
  std::shared_ptr<ai::ApiKeyStore> store;
  std::atomic<int> told{0};
  std::string why;
  std::optional<std::chrono::steady_clock::time_point> given_up_at;  // when the listener heard it

  void SetUp() override {
    try {
      keyring = std::make_unique<PrivateKeyring>();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    store = ai::secret_service_key_store();
    ASSERT_TRUE(store) << "the private keyring was not found on its bus";
    ai::on_key_store_fallback([this](const std::string& reason) {
      given_up_at = std::chrono::steady_clock::now();
      why = reason;
      ++told;
    });
  }
  void TearDown() override {
    ai::on_key_store_fallback({});
    store.reset();
    keyring.reset();
  }
  std::shared_ptr<ai::ApiKeyStore> with_file_behind(std::chrono::milliseconds limit) {
    return ai::key_store_with_fallback(store, ai::file_key_store(ai::key_file_path()), limit);
  }
};

TEST_F(SecretService, StoresReadsReplacesAndDeletesKeys) {
  EXPECT_STREQ(store->kind(), "secret-service");
  EXPECT_EQ(key_of(*store, "openai"), "(none)");
  store->set("openai", Secret("sk-1"));
  store->set("gemini", Secret("g-1 with blanks and ñ"));
  EXPECT_EQ(key_of(*store, "openai"), "sk-1");
  EXPECT_EQ(key_of(*store, "gemini"), "g-1 with blanks and ñ");
  // A new key replaces the old one rather than standing beside it.
  store->set("openai", Secret("sk-2"));
  EXPECT_EQ(key_of(*store, "openai"), "sk-2");
  store->remove("openai");
  EXPECT_EQ(key_of(*store, "openai"), "(none)");
  EXPECT_EQ(key_of(*store, "gemini"), "g-1 with blanks and ñ");
  EXPECT_NO_THROW(store->remove("openai"));

  // Through the store the program uses, with the file behind it: the keyring keeps the keys.
  auto guarded = with_file_behind(std::chrono::seconds(30));
  guarded->set("mistral", Secret("m-1"));
  EXPECT_EQ(key_of(*store, "mistral"), "m-1");
  EXPECT_EQ(key_of(*guarded, "mistral"), "m-1");
  EXPECT_STREQ(guarded->kind(), "secret-service");
  EXPECT_FALSE(fs::exists(ai::key_file_path()));
  EXPECT_EQ(told.load(), 0);
}

// With nobody to ask for the password, a locked keyring refuses at once: a key it holds is
// out of reach, which must not read as "no key".
TEST_F(SecretService, ALockedKeyringFailsAndTheFileServesFromThen) {
  store->set("openai", Secret("sk-1"));
  keyring->lock();
  EXPECT_EQ(failure_of([&] { store->get("openai"); }), "the system key store is locked");
  EXPECT_EQ(failure_of([&] { store->remove("openai"); }), "the system key store is locked");
  EXPECT_NE(failure_of([&] { store->set("gemini", Secret("g-1")); }), "");

  auto guarded = with_file_behind(std::chrono::seconds(30));
  EXPECT_EQ(key_of(*guarded, "openai"), "(none)");
  EXPECT_STREQ(guarded->kind(), "file-fallback");
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(why, "the system key store is locked");
  guarded->set("openai", Secret("sk-typed-while-locked"));
  EXPECT_EQ(key_of(*ai::file_key_store(ai::key_file_path()), "openai"), "sk-typed-while-locked");
  EXPECT_EQ(key_of(*guarded, "openai"), "sk-typed-while-locked");
  EXPECT_EQ(told.load(), 1);
}

// A locked keyring whose unlock prompt stays open: the call is given up at the time limit
// and the file serves; the prompt left waiting never holds up a later call.
TEST_F(SecretService, AnUnlockPromptNobodyAnswersEndsAtTheTimeLimit) {
  store->set("openai", Secret("sk-1"));
  ai::file_key_store(ai::key_file_path())->set("openai", Secret("sk-file"));
  keyring->lock();
  keyring->hold_prompts();
  constexpr std::chrono::milliseconds limit{500};
  // How much later than the limit the keyring may be given up: a thread to start and to wake.
  // A busy machine may hold up one run past it, never each of five; a store that waits too
  // long does so every time. Timed from the call to its return: nothing after giving the
  // keyring up may wait.
  constexpr std::chrono::milliseconds margin{150};
  std::shared_ptr<ai::ApiKeyStore> guarded;
  auto took = std::chrono::steady_clock::duration::max();
  for (int run = 0; run < 5 && took >= limit + margin; ++run) {
    told = 0;
    given_up_at.reset();
    guarded = with_file_behind(limit);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(key_of(*guarded, "openai"), "sk-file");
    const auto whole = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(given_up_at);
    EXPECT_GE(*given_up_at - start, limit);
    took = std::min(took, whole);
  }
  EXPECT_LT(took, limit + margin);
  EXPECT_STREQ(guarded->kind(), "file-fallback");
  EXPECT_EQ(told.load(), 1);
  // Given up at the limit, not for a failure the keyring reported later.
  EXPECT_EQ(why, "no answer within 500 ms");
  guarded->set("gemini", Secret("g-1"));
  guarded->remove("openai");
  auto file = ai::file_key_store(ai::key_file_path());
  EXPECT_EQ(key_of(*file, "gemini"), "g-1");
  EXPECT_EQ(key_of(*file, "openai"), "(none)");
  EXPECT_EQ(told.load(), 1);
}

}  // namespace
}  // namespace parlova
