#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local_stt/engine.h"

namespace parlova {

// Whisper's segments of one chunk's window, with what it takes to place them in the file.
struct ChunkTranscript {
  std::vector<TranscriptSegment> segments;  // times relative to the window's start
  double offset = 0.0;                      // chunk start minus the leading context, seconds
  double lower = 0.0;                       // the chunk's start; minus infinity for the first
  double upper = 0.0;                       // the next chunk's start; plus infinity for the last
};

// The window of one chunk: up to `context` samples of the previous chunk's tail, the chunk,
// up to `context` samples of the next chunk's head; and the length of the leading part.
struct ChunkWindow {
  std::vector<float> samples;
  std::size_t leading = 0;
};
ChunkWindow build_chunk_window(std::span<const float> previous_tail, std::span<const float> chunk,
                               std::span<const float> next_head, std::size_t context = 240000);

// Keeps each stretch of audio once: a chunk's segments count from the end of what is already
// kept (less 0.3 s of tolerance) up to the next chunk's start.
std::vector<TranscriptSegment> merge_chunk_segments(const std::vector<ChunkTranscript>& chunks);

// The transcript text: trimmed segment texts, sound tags such as [Music], (laughs) or *sigh*
// left out, a blank line where the pause exceeds `gap_seconds`, else a space.
std::string join_segment_texts(const std::vector<TranscriptSegment>& segments, double gap_seconds = 3.0);

// Time spent, for the benchmark.
struct FileTranscriptionStats {
  double split_seconds = 0.0;
  double whisper_seconds = 0.0;
  double total_seconds = 0.0;
  double audio_seconds = 0.0;
  std::size_t chunks = 0;
};

// "parlova-stt-" + UUID in the temporary folder.
std::filesystem::path new_stt_temp_dir();

// The whole blocking file transcription: WAV only ("local-stt:wav-only"), split into
// chunks in a temporary folder that never outlives the call, each chunk decoded with its
// neighbours' context, segments merged and joined.
std::string transcribe_wav_locally(const std::filesystem::path& file, SpeechModelKind kind, const std::filesystem::path& model_path,
                                   const std::optional<std::string>& language, EngineSlot& slot, const FileChunking& chunking = {},
                                   FileTranscriptionStats* stats = nullptr);

// Same, returning the merged segments instead of the text.
std::vector<TranscriptSegment> transcribe_wav_segments(const std::filesystem::path& file, SpeechModelKind kind,
                                                       const std::filesystem::path& model_path,
                                                       const std::optional<std::string>& language, EngineSlot& slot,
                                                       const FileChunking& chunking = {}, FileTranscriptionStats* stats = nullptr);

// 16-bit little-endian samples from raw bytes; an odd last byte is ignored.
std::vector<std::int16_t> pcm_bytes_to_samples(std::string_view bytes);

// A live window: decoded without the text of earlier windows, ahead of file transcriptions.
std::vector<TranscriptSegment> transcribe_pcm_window(SpeechModelKind kind, const std::filesystem::path& model_path,
                                                     std::span<const float> samples, const std::optional<std::string>& language,
                                                     EngineSlot& slot);

// The file a transcription may read: inside the recordings folder (after resolving links),
// else a clear error.
std::filesystem::path confine_to_recordings(const std::string& file_path);

// Removes temporary folders and partial downloads that a crash left behind. Run it once at
// start-up, before any transcription or download can start.
void sweep_local_stt_leftovers();

}  // namespace parlova
