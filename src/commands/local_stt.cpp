/*
 * Manages the speech models on this machine and transcribes with them, either a raw PCM window or
 * a recorded file. The commands share one LocalStt, whose model table, download list, base URL and
 * chunking settings are each reached through a lock and held only briefly. Both kinds of
 * transcription resolve a model, check the language and then pass the shared engine to the
 * transcriber. A running download is listed with a cancel flag, and deleting the same model sets
 * that flag.
 */
#include <algorithm>

#include "ai/engine/system_info.h"
#include "commands/command.h"
#include "local_stt/engine.h"
#include "local_stt/models.h"
#include "local_stt/transcribe.h"

namespace parlova {
namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// Returns a copy, so the lock is released before the caller uses the table and a long
// transcription does not block others from it.
SpeechModelTable model_table(LocalStt& stt) {
  auto table = stt.models.lock();
  if (!table) fail(kPoisoned);
  return **table;
}

// Picks the model from the table and the machine's total memory. It uses the full probe, not the
// no-wait one, so it belongs in Async commands only.
ResolvedModel resolve_model(LocalStt& stt) { return resolve_local_model(model_table(stt), read_system_info().total_ram_mb); }

// Only a header of tabs and visible ASCII is taken as a language; anything else means
// automatic detection.
std::optional<std::string> header_language(const Call& call) {
  auto it = call.headers.find("x-language");
  if (it == call.headers.end()) return std::nullopt;
  // One byte outside the range rejects the whole header. "es" passes, while "español" in UTF-8
  // contains the byte 195, which is above 126, and gives nullopt.
  for (unsigned char c : it->second)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return normalize_language(it->second);
}

Json segments_json(const std::vector<TranscriptSegment>& segments) {
  Json out = Json::array();
  for (const auto& s : segments) out.push_back(serialize_transcript_segment(s));
  return out;
}

Json local_stt_status(Invocation& inv) {
  auto& stt = inv.state<LocalStt>();
  const auto dir = stt_models_dir();
  // A synchronous command: the probe must not start a program on this thread.
  const auto ram = read_system_info_nowait(inv.app()).total_ram_mb;
  // The kinds are copied out and the list is unlocked before model_table takes its own lock, so
  // the two are not held together.
  std::vector<SpeechModelKind> downloading;
  {
    auto list = stt.downloads.lock();
    if (!list) fail(kPoisoned);
    for (const auto& d : **list) downloading.push_back(d.kind);
  }
  return local_stt_status_json(model_table(stt), dir, ram, downloading);
}

Json local_stt_download(Invocation& inv) {
  auto& stt = inv.state<LocalStt>();
  const std::string key = inv.arg<std::string>("model");
  const SpeechModelKind kind = speech_model_kind(key);

  // This flag is shared by the list entry, the cleanup below and the download options. Its address
  // also serves as the identity of this particular download.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  bool running = false;
  {
    // Nothing may throw while the list is locked: that would mark it poisoned for good.
    auto list = stt.downloads.lock();
    if (!list) fail(kPoisoned);
    // Searching and adding under a single lock means that two calls for the same model cannot both
    // find it free and start.
    for (const auto& d : **list) running = running || d.kind == kind;
    if (!running) (*list)->push_back({kind, cancel});
  }
  if (running) fail("already downloading");
  // However the download ends, the model is no longer being downloaded.
  struct Unlist {
    LocalStt& stt;
    std::shared_ptr<std::atomic<bool>> cancel;
    // Matches on the flag's pointer and not on the model, so only this call's own entry is
    // removed. A poisoned list is skipped, because throwing from a destructor during another
    // exception would end the program.
    ~Unlist() {
      if (auto list = stt.downloads.lock()) {
        auto& v = **list;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const ModelDownload& d) { return d.cancel == cancel; }), v.end());
      }
    }
  } unlist{stt, cancel};

  const auto dir = stt_models_dir();
  // Held in a local because the progress callback refers to it for as long as the download runs.
  const auto spec = speech_model(model_table(stt), kind);
  DownloadOptions options;
  {
    auto base = stt.model_base_url.lock();
    if (!base) fail(kPoisoned);
    options.base_url = **base;
  }
  options.cancel = cancel;
  App& app = inv.app();
  options.progress = [&app, &spec](std::uint64_t downloaded, std::uint64_t total) {
    Json payload = Json::object();
    payload["model"] = spec.key;
    payload["downloaded"] = downloaded;
    payload["total"] = total;
    app.emit("local-stt:progress", payload);
  };
  // Runs work while the download list is locked. local_stt_delete sets cancel flags under the same
  // lock, so a cancel comes either before work or after it, not in the middle. It returns false
  // without running work when the list is poisoned, and work must not throw, since that would
  // poison it.
  options.under_list_lock = [&stt](const std::function<void()>& work) {
    auto list = stt.downloads.lock();
    if (!list) return false;
    work();
    return true;
  };
  // The callbacks hold references to spec, app and stt, so the options must not be used once this
  // call is over. The entry is unlisted on return or on an exception.
  download_model(spec, dir, options);
  return nullptr;
}

Json local_stt_delete(Invocation& inv) {
  auto& stt = inv.state<LocalStt>();
  const SpeechModelKind kind = speech_model_kind(inv.arg<std::string>("model"));
  // Deleting wins over a download of the same model: it is stopped and never installed.
  if (auto list = stt.downloads.lock()) {
    for (const auto& d : **list)
      if (d.kind == kind) *d.cancel = true;
  }
  // Done before the file is removed, and without naming a model, so the slot is cleared whichever
  // one it holds.
  stt.engine->clear();
  const auto path = stt_models_dir() / speech_model(model_table(stt), kind).file_name;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // A file that is already gone counts as deleted.
  if (ec && ec != std::errc::no_such_file_or_directory) fail("cannot delete " + path.string() + ": " + ec.message());
  return nullptr;
}

Json local_stt_transcribe_pcm(Invocation& inv) {
  auto& stt = inv.state<LocalStt>();
  if (inv.call().args) fail("expected a raw PCM body");
  // Live windows are seconds long; a body of many minutes is a mistake, refused before it
  // costs gigabytes of samples.
  constexpr std::size_t kMaxWindowBytes = 2 * 16000 * 600;
  // The limit is 2 bytes × 16000 samples × 600 seconds = 19,200,000 bytes, and one second is 32000
  // bytes. A body of 19,232,000 bytes is refused and reported as 601 s; a body of exactly 600 s is
  // accepted.
  if (inv.call().bytes.size() > kMaxWindowBytes)
    fail("the PCM window is too long (" + std::to_string(inv.call().bytes.size() / 32000) + " s); at most 600 s");
  const auto pcm = pcm_bytes_to_samples(inv.call().bytes);
  std::vector<float> samples(pcm.size());
  // Scales 16-bit samples into the range from -1 up to just below 1: -32768 becomes -1.0 and 32767
  // becomes about 0.99997.
  for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
  const auto language = header_language(inv.call());
  const auto model = resolve_model(stt);
  check_language(language);
  auto engine = stt.engine;  // the slot outlives this call
  return segments_json(transcribe_pcm_window(model.kind, model.path, samples, language, *engine));
}

Json transcribe_audio_local(Invocation& inv) {
  auto& stt = inv.state<LocalStt>();
  const auto file_path = inv.arg<std::string>("filePath");
  const auto language_text = inv.arg<std::string>("language");
  // Resolved before the language is checked, so when both are wrong the model's error is the one
  // reported.
  const auto model = resolve_model(stt);
  const auto language = normalize_language(language_text);
  check_language(language);
  // From here on the path returned by confine_to_recordings is used, not the caller's text.
  const auto file = confine_to_recordings(file_path);
  // The settings are copied out, so the lock is not held through the transcription and a later
  // change does not affect this file.
  FileChunking chunking;
  {
    auto c = stt.chunking.lock();
    if (!c) fail(kPoisoned);
    chunking = **c;
  }
  auto engine = stt.engine;
  return transcribe_wav_locally(file, model.kind, model.path, language, *engine, chunking);
}

}  // namespace

// Only the status is Sync, which is why it alone uses the no-wait probe. The others may download,
// touch files or run a model.
void register_local_stt_commands(CommandTable& table) {
  table.add("local_stt_status", Mode::Sync, local_stt_status);
  table.add("local_stt_download", Mode::Async, local_stt_download);
  table.add("local_stt_delete", Mode::Async, local_stt_delete);
  table.add("local_stt_transcribe_pcm", Mode::Async, local_stt_transcribe_pcm);
  table.add("transcribe_audio_local", Mode::Async, transcribe_audio_local);
}

}  // namespace parlova
