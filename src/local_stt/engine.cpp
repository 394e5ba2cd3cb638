/*
 * Runs speech recognition through whisper.cpp, one decoding at a time. run_whisper takes the
 * EngineSlot, loads the wanted model if the slot holds another or none, decodes with a state of
 * its own and copies the segments out before releasing the slot. A background run gives the slot
 * up from whisper's encoder callback while live runs wait; the mutex, the condition variable, the
 * busy flag and the count of waiting live runs carry that hand-over. The log hook fills
 * thread-local strings from which the error texts take their reason.
 */
#include "local_stt/engine.h"

#include <sched.h>

#include <whisper.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "local_stt/models.h"
#include "util/text_util.h"

namespace parlova {
namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
constexpr const char* kDefaultModelBase = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

// whisper.cpp reports why a load or run failed only through its log. Keep the last error
// line of each thread for the error text, and pass errors on to standard error.
thread_local std::string t_last_error;
// An error line still waiting for its newline, since the library may log one line in several
// pieces.
thread_local std::string t_partial_error;

// A continuation piece carries no severity of its own, so it is kept only while an error line is
// open. An error piece "failed to " followed by a continuation "open\n" becomes one line;
// continuations of other messages find the partial line empty and are ignored.
void on_whisper_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR && !(level == GGML_LOG_LEVEL_CONT && !t_partial_error.empty())) return;
  t_partial_error += text ? text : "";
  if (!t_partial_error.empty() && t_partial_error.back() == '\n') {
    t_partial_error.pop_back();
    t_last_error = t_partial_error;
    std::fprintf(stderr, "[whisper] %s\n", t_partial_error.c_str());
    t_partial_error.clear();
  }
}

void install_log_once() {
  // The library has one log hook for the whole process, so simultaneous first runs must not each
  // set it.
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(on_whisper_log, nullptr); });
}

// The library's reason with its "function: " prefix removed.
std::string last_library_error(const std::string& fallback) {
  std::string e = t_last_error;
  if (e.empty()) return fallback;
  auto colon = e.find(": ");
  // Only a colon before the first space ends a function name: "whisper_init: failed to open" loses
  // its prefix, while "cannot read: bad file" stays whole.
  if (colon != std::string::npos && e.find(' ') > colon) e = e.substr(colon + 2);
  return e;
}

// whisper.cpp trusts the sizes in a model file's header; a damaged header could make it
// divide by zero or ask for absurd memory. Check the header before handing the file over.
void check_model_header(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SttError("could not load the speech model: cannot open " + path.string() + ": " + std::strerror(errno));
  std::uint32_t magic = 0;
  std::int32_t h[11] = {};
  in.read(reinterpret_cast<char*>(&magic), sizeof magic);
  in.read(reinterpret_cast<char*>(h), sizeof h);
  // A file too short for the header fails the stream test and gets the same answer as a wrong
  // magic number.
  if (!in || magic != 0x67676d6c) throw SttError("could not load the speech model: not a ggml whisper model file");
  const std::int32_t n_vocab = h[0], audio_ctx = h[1], audio_state = h[2], audio_head = h[3], audio_layer = h[4],
                     text_ctx = h[5], text_state = h[6], text_head = h[7], text_layer = h[8], mels = h[9];
  auto in_range = [](std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; };
  // The order counts: each head count is proved to be at least 1 before it is used as a divisor.
  // The heads must share the state evenly, as 8 heads do with a state of 512.
  const bool sane = in_range(n_vocab, 51864, 51866) && in_range(audio_ctx, 1, 1500) && in_range(text_ctx, 1, 448) &&
                    in_range(audio_state, 1, 4096) && text_state == audio_state && in_range(audio_head, 1, 64) &&
                    in_range(text_head, 1, 64) && audio_state % audio_head == 0 && text_state % text_head == 0 &&
                    in_range(audio_layer, 1, 64) && in_range(text_layer, 1, 64) && (mels == 80 || mels == 128);
  if (!sane) throw SttError("could not load the speech model: the model file's header is damaged");
}

// Loads the model without a decoding state; run_whisper creates one for each run, so a run that
// has stepped aside shares no decoding data with the live run that takes its place. The shared
// pointer frees the model when its last user lets go.
std::shared_ptr<whisper_context> load_context(const std::filesystem::path& path) {
  check_model_header(path);
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  // Cleared so that a failure without a log line doesn't report the reason of an earlier one on
  // this thread.
  t_last_error.clear();
  whisper_context* raw = nullptr;
  try {
    raw = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  } catch (const std::exception& e) {
    throw SttError(std::string("could not load the speech model: ") + e.what());
  }
  if (!raw) throw SttError("could not load the speech model: " + last_library_error("the file could not be read"));
  return std::shared_ptr<whisper_context>(raw, whisper_free);
}

// Printable form of a language code for an error text.
std::string visible(std::string_view s) {
  // Bytes outside printable ASCII are written as hexadecimal escapes, so a NUL shows up as \x00
  // instead of cutting the message short.
  std::string out;
  for (unsigned char c : s) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Whisper calls this before it encodes each window, a point where the run can pause without losing
// work. Returning false would abort the run.
bool encoder_begins(whisper_context*, whisper_state*, void* user) {
  static_cast<EngineSlot::Hold*>(user)->yield_to_live();
  return true;
}

}  // namespace

std::string_view model_key(SpeechModelKind kind) { return kind == SpeechModelKind::Base ? "base" : "large-v3-turbo-q5_0"; }

Json serialize_transcript_segment(const TranscriptSegment& segment) {
  Json j = Json::object();
  j["start"] = segment.start;
  j["end"] = segment.end;
  j["text"] = segment.text;
  return j;
}

// Trims, cuts at the first underscore or hyphen, lowers ASCII letters and only then judges the
// length: "zh-Hant" gives "zh", while "auto" has four letters and gives nothing. The result need
// not be a real language; check_language decides that.
std::optional<std::string> normalize_language(std::string_view text) {
  // Unicode white space at both ends: ASCII space and controls, NEL, NBSP and the
  // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 spaces.
  auto space_at_front = [](std::string_view s) -> std::size_t {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) return 2;
    if (s.size() >= 3) {
      unsigned char b = static_cast<unsigned char>(s[1]), d = static_cast<unsigned char>(s[2]);
      if (c == 0xE1 && b == 0x9A && d == 0x80) return 3;
      if (c == 0xE2 && b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
      if (c == 0xE2 && b == 0x81 && d == 0x9F) return 3;
      if (c == 0xE3 && b == 0x80 && d == 0x80) return 3;
    }
    return 0;
  };
  auto space_at_back = [&](std::string_view s) -> std::size_t {
    // A suffix counts only when the whole of it is one space character. The last byte of U+3000,
    // 0x80, is no space by itself, so the match comes at three bytes.
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      if (s.size() >= n && space_at_front(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
  };
  while (auto n = space_at_front(text)) text.remove_prefix(n);
  while (auto n = space_at_back(text)) text.remove_suffix(n);
  auto cut = text.find_first_of("_-");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  if (text.empty()) return std::nullopt;
  std::string code(text);
  for (auto& c : code)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (code.size() == 2 || code.size() == 3) return code;
  return std::nullopt;
}

void check_language(const std::optional<std::string>& code) {
  if (!code) return;
  install_log_once();
  // Looked up in whisper's own list, which (unlike its lookup function) logs nothing.
  bool known = false;
  for (int id = 0; id <= whisper_lang_max_id() && !known; ++id) {
    const char* name = whisper_lang_str(id);
    // Compares the full length, so a code with a NUL after "en" doesn't pass as "en".
    known = name && *code == name;
  }
  if (!known) throw SttError("unsupported language: " + visible(*code));
}

// A moved-from hold has no slot and releases nothing. All waiters are woken because their
// conditions differ: waking just one could pick a background run that must go on waiting while a
// live one sleeps.
EngineSlot::Hold::~Hold() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex_);
    slot_->busy_ = false;
  }
  slot_->cv_.notify_all();
}

// Called while holding the slot, and returns holding it again. A live run stays in live_waiting_
// until it has the slot, so this run can't slip back in ahead of it. The slot may hold another
// model afterwards, which is why run_whisper keeps its own reference to the context.
void EngineSlot::Hold::yield_to_live() {
  std::unique_lock lock(slot_->mutex_);
  if (slot_->live_waiting_ == 0) return;
  slot_->busy_ = false;
  slot_->cv_.notify_all();
  slot_->cv_.wait(lock, [this] { return !slot_->busy_ && slot_->live_waiting_ == 0; });
  slot_->busy_ = true;
}

// Nothing in EngineSlot clears this mark, so later calls to acquire() return nothing.
void EngineSlot::Hold::poison() {
  std::lock_guard lock(slot_->mutex_);
  slot_->poisoned_ = true;
}

// A live caller registers before it waits, and that count is what holds back background callers
// and makes a running one yield. Live callers wait only for the slot to be free.
std::optional<EngineSlot::Hold> EngineSlot::acquire(RunPriority priority) {
  std::unique_lock lock(mutex_);
  if (priority == RunPriority::Live) {
    ++live_waiting_;
    cv_.wait(lock, [this] { return !busy_; });
    --live_waiting_;
  } else {
    cv_.wait(lock, [this] { return !busy_ && live_waiting_ == 0; });
  }
  // Tested after the wait, since the previous holder may have poisoned the slot meanwhile.
  if (poisoned_) {
    lock.unlock();
    // This caller leaves without taking the slot, so no Hold will wake the others later. A
    // background waiter may have become free to go just now, when live_waiting_ dropped.
    cv_.notify_all();
    return std::nullopt;
  }
  busy_ = true;
  return Hold(this);
}

int EngineSlot::thread_count() const {
  const int fixed = threads_.load();
  return fixed > 0 ? fixed : whisper_thread_count();
}

// Waits like a background run, so it never drops the model under a run that holds the slot. A run
// that has yielded keeps the model alive through its own pointer.
void EngineSlot::clear() {
  auto hold = acquire(RunPriority::Background);
  if (hold) hold->loaded().reset();
}

LocalStt::LocalStt() : model_base_url(kDefaultModelBase), models(default_speech_models()) {
  if (const char* base = std::getenv("PARLOVA_STT_MODEL_BASE"); base && *base) {
    std::string url = base;
    // The file name is appended directly to this address, so the slash must be there. The test for
    // an empty variable above makes back() valid.
    if (url.back() != '/') url += '/';
    **model_base_url.lock() = url;
  }
}

// One processor still gives 2 threads, 6 give 6 and 32 give 8; zero or less counts as unknown and
// gives 4.
int whisper_thread_count(int available) {
  if (available <= 0) available = 4;
  return std::clamp(available, 2, 8);
}

int whisper_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int available = 0;
  // Counts the processors this process is allowed to run on, which may be fewer than the machine
  // has. On failure the 0 stays and means unknown.
  if (sched_getaffinity(0, sizeof set, &set) == 0) available = CPU_COUNT(&set);
  return whisper_thread_count(available);
}

// The hold is declared first and therefore destroyed last, after the decoding state and this run's
// context reference. A throw at any point releases the slot the same way.
std::vector<TranscriptSegment> run_whisper(EngineSlot& slot, SpeechModelKind kind, const std::filesystem::path& model_path,
                                           std::span<const float> samples, const std::optional<std::string>& language,
                                           bool no_context, RunPriority priority) {
  install_log_once();
  auto hold = slot.acquire(priority);
  if (!hold) throw SttError(kPoisoned);

  auto& loaded = hold->loaded();
  if (!loaded || loaded->kind != kind) {
    if (!is_valid_utf8(model_path.native())) throw SttError("invalid model path");
    auto context = load_context(model_path);  // on failure the slot keeps what it held
    // The old model is let go only after the new one has loaded, so both can be in memory for a
    // moment.
    loaded.reset();
    loaded = EngineSlot::Loaded{kind, std::move(context)};
    slot.count_load();
  }
  // Ours for the whole run, even if a live window swaps the slot's model while we yield.
  std::shared_ptr<whisper_context> context = loaded->context;

  // Declared after the context so that it is freed before it.
  std::unique_ptr<whisper_state, decltype(&whisper_free_state)> state(whisper_init_state(context.get()), whisper_free_state);
  if (!state) throw SttError("Creating a state pointer failed.");

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = slot.thread_count();
  // The C interface would stop at the NUL and quietly take the part before it as the language.
  if (language && language->find('\0') != std::string::npos) throw SttError("unsupported language: " + visible(*language));
  // A null language makes whisper detect it and go on to transcribe; detect_language would end the
  // run after the detection, so it stays off.
  params.language = language ? language->c_str() : nullptr;
  params.detect_language = false;
  params.translate = false;
  params.no_context = no_context;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  params.no_speech_thold = 0.6f;
  // Live runs get no callback and keep the slot to the end. The pointer is to the local hold,
  // which outlives the decoding call.
  if (priority == RunPriority::Background) {
    params.encoder_begin_callback = encoder_begins;
    params.encoder_begin_callback_user_data = &*hold;
  }

  if (samples.empty()) throw SttError("Input sample buffer was empty.");
  // The library takes the count as an int; at 16 kHz the limit is about 37 hours.
  if (samples.size() > static_cast<std::size_t>(INT32_MAX)) throw SttError("the audio is too long for one run");
  t_last_error.clear();
  int rc;
  try {
    rc = whisper_full_with_state(context.get(), state.get(), params, samples.data(), static_cast<int>(samples.size()));
  } catch (const std::exception& e) {
    throw SttError(std::string("speech recognition failed: ") + e.what());
  }
  if (rc != 0) throw SttError("speech recognition failed (code " + std::to_string(rc) + "): " + last_library_error("no reason given"));

  std::vector<TranscriptSegment> segments;
  const int n = whisper_full_n_segments_from_state(state.get());
  segments.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
    if (!text) throw SttError("Whisper returned a null pointer.");
    // Whisper counts time in hundredths of a second, so 250 becomes 2.5.
    segments.push_back({static_cast<double>(whisper_full_get_segment_t0_from_state(state.get(), i)) / 100.0,
                        static_cast<double>(whisper_full_get_segment_t1_from_state(state.get(), i)) / 100.0,
                        lossy_utf8(text)});
  }
  return segments;
}

}  // namespace parlova
