#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "local_stt/engine.h"

namespace parlova {

// The published files with their pinned sizes and digests.
const SpeechModelTable& default_speech_models();
const SpeechModelSpec& speech_model(const SpeechModelTable& table, SpeechModelKind kind);
// Exactly "base" or "large-v3-turbo-q5_0"; anything else is "unknown model {key}".
SpeechModelKind speech_model_kind(std::string_view key);

// <roaming application data>/parlova/stt/models, created when missing.
std::filesystem::path stt_models_dir();

// The model's file exists with exactly the table's size.
bool is_model_installed(const SpeechModelTable& table, const std::filesystem::path& dir, SpeechModelKind kind);

// Large from 16384 MiB of memory on, else Base.
SpeechModelKind recommended_kind(std::uint32_t total_ram_mb);

// The recommended model when installed, else Base, else Large; nothing when none is.
std::optional<SpeechModelKind> choose_installed(const SpeechModelTable& table, const std::filesystem::path& dir,
                                                SpeechModelKind recommended);

struct ResolvedModel {
  SpeechModelKind kind;
  std::filesystem::path path;
};
// The model a transcription uses now; throws SttError "local-stt:no-model" when none is installed.
ResolvedModel resolve_local_model(const SpeechModelTable& table, std::uint32_t total_ram_mb);

// The reply of local_stt_status.
Json local_stt_status_json(const SpeechModelTable& table, const std::filesystem::path& dir, std::uint32_t total_ram_mb,
                           const std::vector<SpeechModelKind>& downloading);

// Downloads a model into `dir`: streamed to "<name>.part", hashed while it streams, and
// renamed over the model's file only when size and digest match. `progress(downloaded,
// total)` is called at most once per million bytes and at the announced end. Every failure
// throws SttError with the text for the user and leaves no ".part" file behind. When
// `cancel` becomes true the download stops and nothing is installed; the final check of it
// and the rename happen under `commit_lock`, so a deletion that sets it under the same lock
// either comes after the rename (and deletes the file) or stops it.
struct DownloadOptions {
  std::string base_url;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::function<void(std::uint64_t downloaded, std::uint64_t total)> progress;
  // Runs its argument under the download list's lock; false when the lock is unusable.
  std::function<bool(const std::function<void()>&)> under_list_lock;
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(120)};
};
void download_model(const SpeechModelSpec& spec, const std::filesystem::path& dir, const DownloadOptions& options);

// Removes ".part" files that a crash left in the models folder.
void sweep_partial_downloads(const std::filesystem::path& dir);

}  // namespace parlova
