/*
 * Turns recorded WAV files and live sample windows into timed text through run_whisper. A file is
 * split into chunks in a temporary folder; each chunk is decoded with some audio of its neighbours
 * around it, and the overlapping segments are shifted to file time, merged and joined into text.
 * The loop carries the previous chunk's tail forward, so chunks must be handled in order. Path
 * confinement for recordings and the start-up clean-up live here as well.
 */
#include "local_stt/transcribe.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "local_stt/audio_prep.h"
#include "local_stt/models.h"
#include "platform/paths.h"
#include "util/temp_file.h"

namespace parlova {
namespace fs = std::filesystem;

namespace {

constexpr double kMergeTolerance = 0.3;
// new_stt_temp_dir names folders with this prefix and the start-up sweep finds them by it.
constexpr const char* kTempPrefix = "parlova-stt-";

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string uuid_v4() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // Version and variant bits of a random UUID: the high half of byte 6 becomes 4 (0xab turns into
  // 0x4b) and the top two bits of byte 8 become 10 (0xff turns into 0xbf).
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
                b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

bool is_sound_tag(std::string_view t) {
  // At least one character must stand between the marks; without this a lone "*" would be its own
  // opening and closing mark.
  if (t.size() < 3) return false;
  const char a = t.front(), z = t.back();
  return (a == '(' && z == ')') || (a == '[' && z == ']') || (a == '*' && z == '*');
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

ChunkWindow build_chunk_window(std::span<const float> previous_tail, std::span<const float> chunk, std::span<const float> next_head,
                               std::size_t context) {
  ChunkWindow w;
  // The first chunk has no previous tail, so lead is 0 and its window starts at the chunk itself.
  // With the default context a full lead is 240000 samples, 15 s at 16 kHz.
  const std::size_t lead = std::min(context, previous_tail.size());
  const std::size_t trail = std::min(context, next_head.size());
  w.samples.reserve(lead + chunk.size() + trail);
  w.samples.insert(w.samples.end(), previous_tail.end() - static_cast<std::ptrdiff_t>(lead), previous_tail.end());
  w.samples.insert(w.samples.end(), chunk.begin(), chunk.end());
  w.samples.insert(w.samples.end(), next_head.begin(), next_head.begin() + static_cast<std::ptrdiff_t>(trail));
  w.leading = lead;
  return w;
}

std::vector<TranscriptSegment> merge_chunk_segments(const std::vector<ChunkTranscript>& chunks) {
  std::vector<TranscriptSegment> kept;
  for (const auto& chunk : chunks) {
    // The floor is fixed once per chunk. If the last kept segment runs from 595 to 603 s, the next
    // chunk's segments count from 602.7 s: one at 600.5 is a repeat and is dropped, one at 602.8
    // stays. If nothing is kept yet, the chunk's own start is the limit, so text from its leading
    // context is left out.
    const double floor = kept.empty() ? chunk.lower : kept.back().end - kMergeTolerance;
    for (const auto& s : chunk.segments) {
      TranscriptSegment shifted{s.start + chunk.offset, s.end + chunk.offset, s.text};
      if (floor <= shifted.start && shifted.start < chunk.upper) kept.push_back(std::move(shifted));
    }
  }
  return kept;
}

std::string join_segment_texts(const std::vector<TranscriptSegment>& segments, double gap_seconds) {
  std::string out;
  const TranscriptSegment* previous = nullptr;
  for (const auto& s : segments) {
    std::string_view text = trim(s.text);
    if (text.empty() || is_sound_tag(text)) continue;
    if (previous) out += (s.start - previous->end > gap_seconds) ? "\n\n" : " ";
    out += text;
    // Only segments that were written move this on, so a skipped tag counts as pause: speech
    // ending at 2 s, [Music], then speech at 6 s gives a gap of 4 s and a blank line.
    previous = &s;
  }
  return out;
}

fs::path new_stt_temp_dir() { return platform::temp_dir() / (kTempPrefix + uuid_v4()); }

std::vector<TranscriptSegment> transcribe_wav_segments(const fs::path& file, SpeechModelKind kind, const fs::path& model_path,
                                                       const std::optional<std::string>& language, EngineSlot& slot,
                                                       const FileChunking& chunking, FileTranscriptionStats* stats) {
  const auto started = std::chrono::steady_clock::now();
  const auto ext = file.extension().native();
  // Setting bit 0x20 folds ASCII capitals to small letters, so ".WAV" and ".Wav" pass too.
  const bool wav = ext.size() == 4 && ext[0] == '.' && (ext[1] | 0x20) == 'w' && (ext[2] | 0x20) == 'a' && (ext[3] | 0x20) == 'v';
  if (!wav) throw SttError("local-stt:wav-only");

  // The temporary folder of this call, held while it runs and removed however it ends.
  TempFolder temp(new_stt_temp_dir());
  auto split_started = std::chrono::steady_clock::now();
  const auto chunks = split_wav_for_transcription(file, temp.path(), chunking.chunk_seconds);
  double split_seconds = seconds_since(split_started), whisper_seconds = 0.0;

  std::vector<ChunkTranscript> transcripts;
  transcripts.reserve(chunks.size());
  std::vector<float> tail;
  const double inf = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto read_started = std::chrono::steady_clock::now();
    std::vector<float> samples = read_chunk_samples(chunks[i].path);
    std::vector<float> head;
    // Only the start of the next chunk is read here; the chunk is read in full on its own turn.
    // Thus the samples of one chunk and its context are in memory, not those of the whole file.
    if (i + 1 < chunks.size()) head = read_chunk_samples(chunks[i + 1].path, chunking.context_samples);
    ChunkWindow window = build_chunk_window(tail, samples, head, chunking.context_samples);
    split_seconds += seconds_since(read_started);

    auto run_started = std::chrono::steady_clock::now();
    auto segments = run_whisper(slot, kind, model_path, window.samples, language, false, RunPriority::Background);
    whisper_seconds += seconds_since(run_started);

    // Segment times count from the window's start, so the leading context is taken off the chunk's
    // start. For a chunk at 600 s with 240000 leading samples the offset is 585 s, and a segment
    // at 17 s lands at 602 s. The infinite bounds keep the file's first and last segments from
    // being cut.
    transcripts.push_back({std::move(segments), chunks[i].start - static_cast<double>(window.leading) / 16000.0,
                           i == 0 ? -inf : chunks[i].start, i + 1 < chunks.size() ? chunks[i + 1].start : inf});
    // Taken from the chunk's own samples, not from the window, whose end already belongs to the
    // next chunk. It must come after the window is built, which still needs the older tail.
    const std::size_t keep = std::min(chunking.context_samples, samples.size());
    tail.assign(samples.end() - static_cast<std::ptrdiff_t>(keep), samples.end());
  }
  auto merged = merge_chunk_segments(transcripts);
  if (stats) {
    stats->split_seconds = split_seconds;
    stats->whisper_seconds = whisper_seconds;
    stats->total_seconds = seconds_since(started);
    stats->chunks = chunks.size();
    stats->audio_seconds = chunks.empty() ? 0.0 : chunks.back().start + chunks.back().duration;
  }
  return merged;
}

std::string transcribe_wav_locally(const fs::path& file, SpeechModelKind kind, const fs::path& model_path,
                                   const std::optional<std::string>& language, EngineSlot& slot, const FileChunking& chunking,
                                   FileTranscriptionStats* stats) {
  auto started = std::chrono::steady_clock::now();
  auto text = join_segment_texts(transcribe_wav_segments(file, kind, model_path, language, slot, chunking, stats), 3.0);
  // Replaces the total set by the inner call, so that joining the text is counted too.
  if (stats) stats->total_seconds = seconds_since(started);
  return text;
}

std::vector<std::int16_t> pcm_bytes_to_samples(std::string_view bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Going through unsigned char stops a byte above 0x7f from spreading its sign over the high
    // byte. The bytes fe ff give 0xfffe, which is -2.
    const auto lo = static_cast<unsigned char>(bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return out;
}

std::vector<TranscriptSegment> transcribe_pcm_window(SpeechModelKind kind, const fs::path& model_path, std::span<const float> samples,
                                                     const std::optional<std::string>& language, EngineSlot& slot) {
  return run_whisper(slot, kind, model_path, samples, language, true, RunPriority::Live);
}

fs::path confine_to_recordings(const std::string& file_path) {
  auto recordings = platform::recordings_dir();
  if (!recordings) throw SttError("the recordings folder cannot be determined");
  if (file_path.empty()) throw SttError("no file given");
  // System calls end a path at the first NUL, so the file opened would not be the one compared
  // below.
  if (file_path.find('\0') != std::string::npos) throw SttError("invalid file path");
  std::error_code ec;
  fs::path root = fs::weakly_canonical(*recordings, ec);
  if (ec) throw SttError("the recordings folder cannot be read: " + ec.message());
  // A relative path is taken from the recordings folder, not from the working directory. Resolving
  // comes before the comparison, so that "../x.wav" or a link is judged by where it leads; callers
  // must use the returned path for the same reason.
  fs::path given(file_path);
  if (given.is_relative()) given = *recordings / given;
  fs::path resolved = fs::weakly_canonical(given, ec);
  if (ec) throw SttError("cannot read " + file_path + ": " + ec.message());
  auto r = resolved.begin();
  // Compared component by component: as plain text "recordings-old" would seem to begin with
  // "recordings". The folder itself is refused after the loop, since no component is left.
  for (auto it = root.begin(); it != root.end(); ++it, ++r) {
    if (r == resolved.end() || *r != *it) {
      throw SttError("refused: " + file_path + " is not inside the recordings folder");
    }
  }
  if (r == resolved.end()) throw SttError("refused: " + file_path + " is not inside the recordings folder");
  return resolved;
}

void sweep_local_stt_leftovers() {
  remove_leftovers(platform::temp_dir(), kTempPrefix);
  // The same folder as in stt_models_dir, spelled out because that function would create it; a
  // change there must be repeated here.
  if (auto data = platform::roaming_app_data_dir()) sweep_partial_downloads(*data / "parlova" / "stt" / "models");
}

}  // namespace parlova
