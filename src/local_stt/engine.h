#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/guarded.h"
#include "util/json.h"

struct whisper_context;

namespace parlova {

// The two local speech models.
enum class SpeechModelKind : std::uint8_t { Base, Large };

// "base" or "large-v3-turbo-q5_0".
std::string_view model_key(SpeechModelKind kind);

// One downloadable model file.
struct SpeechModelSpec {
  std::string key;
  std::string file_name;
  std::uint64_t size_bytes;
  bool large;
  SpeechModelKind kind;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// The two models, in the order of every list shown to the user.
using SpeechModelTable = std::array<SpeechModelSpec, 2>;

// A failure of local speech recognition; its text is the command's error.
struct SttError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One timed piece of a transcript. Times in seconds from the start of the samples given to
// the run; the text exactly as whisper.cpp wrote it (callers trim).
struct TranscriptSegment {
  double start = 0.0;
  double end = 0.0;
  std::string text;
};
Json serialize_transcript_segment(const TranscriptSegment& segment);

// A language setting ("en-US", " ES ", "pt_BR") as a code whisper takes ("en", "es", "pt"),
// or nothing for automatic detection ("auto", "", full names).
std::optional<std::string> normalize_language(std::string_view text);

// Refuses a code whisper.cpp does not know (or that holds a NUL and cannot reach its C
// interface) with a clear error, before any work starts.
void check_language(const std::optional<std::string>& code);

// Who waits for the engine: a live window goes before a file transcription, which steps
// aside between whisper's 30-second windows whenever a live window is waiting.
enum class RunPriority { Live, Background };

// The loaded model and the lock that serialises every whisper run, shared by reference
// with the blocking tasks that use it.
class EngineSlot {
 public:
  struct Loaded {
    SpeechModelKind kind;
    std::shared_ptr<whisper_context> context;
  };

  // Exclusive use of the slot while it lives.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();
    std::optional<Loaded>& loaded() const { return slot_->loaded_; }
    // Lets waiting live windows run, then takes the slot back; the caller's own context
    // (kept by its shared pointer) is untouched meanwhile.
    void yield_to_live();
    // Marks the slot as unusable, for a holder that was left in an unknown state.
    void poison();

   private:
    friend class EngineSlot;
    explicit Hold(EngineSlot* slot) : slot_(slot) {}
    EngineSlot* slot_;
  };

  // Waits for the slot; nothing when it is poisoned.
  std::optional<Hold> acquire(RunPriority priority);

  // Drops the loaded model (skipped when poisoned).
  void clear();

  // Whether a run holds the slot now.
  bool busy() {
    std::lock_guard lock(mutex_);
    return busy_;
  }

  // Decoding threads: 0 (the default) follows the processors as whisper_thread_count()
  // does; a fixed number suits hosts that run many decoders side by side, such as tests.
  void set_thread_count(int threads) { threads_ = threads; }
  int thread_count() const;

  // How many models were loaded into the slot so far.
  std::uint64_t load_count() const { return loads_.load(); }
  void count_load() { ++loads_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool busy_ = false;
  bool poisoned_ = false;
  int live_waiting_ = 0;
  std::optional<Loaded> loaded_;
  std::atomic<std::uint64_t> loads_{0};
  std::atomic<int> threads_{0};
};

// A model download under way, which deleting the model cancels.
struct ModelDownload {
  SpeechModelKind kind;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// How a file is cut for transcription: 600-second chunks, 15 seconds of context each side.
struct FileChunking {
  std::uint32_t chunk_seconds = 600;
  std::size_t context_samples = 240000;
};

// The managed state of local speech recognition: no model loaded and no download at start.
struct LocalStt {
  LocalStt();

  std::shared_ptr<EngineSlot> engine = std::make_shared<EngineSlot>();
  Guarded<std::vector<ModelDownload>> downloads;

  // Where models are downloaded from: the base address followed by the file name. The
  // default is the public ggml whisper model repository; PARLOVA_STT_MODEL_BASE overrides it.
  Guarded<std::string> model_base_url;
  Guarded<FileChunking> chunking;
  // The downloadable models; tests put files of their own in place of the published ones.
  Guarded<SpeechModelTable> models;
};

// Decoding threads: the logical processors this process may use, 4 when unknown, kept in 2..8.
int whisper_thread_count(int available);
int whisper_thread_count();

// Turns 16 kHz mono samples into segments with the model of `kind` (loaded into the slot
// on first use or when the kind changes). Blocks for the whole decoding; call it on a
// worker thread. Throws SttError with the text for the user.
std::vector<TranscriptSegment> run_whisper(EngineSlot& slot, SpeechModelKind kind, const std::filesystem::path& model_path,
                                           std::span<const float> samples, const std::optional<std::string>& language,
                                           bool no_context, RunPriority priority = RunPriority::Live);

}  // namespace parlova
