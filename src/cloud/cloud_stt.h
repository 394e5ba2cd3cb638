#pragma once
// Speech and credits on the maker's cloud: file transcription in 2400-second chunks, the
// preflight of a live stream, the credit balance and the packs on sale. Every function
// throws CloudException with the kind the page explains; none keeps state between calls.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_client.h"
#include "util/json.h"

namespace parlova {

// One utterance of a file answer.
struct Utt {
  std::optional<std::uint32_t> speaker;
  std::optional<std::string> transcript;
  double start = 0.0;
  double end = 0.0;
};

// A readable answer of a file transcription: the first channel's first transcript and the
// utterances. Throws JsonReadError for anything that is not that shape (duplicate keys,
// wrong types, a negative or fractional speaker, a null time).
struct FileAnswer {
  std::string text;
  std::vector<Utt> utterances;
};
FileAnswer parse_file_answer(std::string_view body);

// "[Speaker N]" above every run of one speaker, each utterance on its own line, a blank
// line between runs; blank utterances are skipped. Empty when nothing is left.
std::string speaker_labelled_text(const std::vector<Utt>& utterances);
// The labelled text when it is not empty, else the joined chunk texts trimmed.
std::string cloud_transcript_text(const std::vector<Utt>& utterances, const std::string& joined);

// model, language, diarize, utterances, punctuate, smart_format; in that order.
std::vector<std::pair<std::string, std::string>> cloud_file_query(const std::string& language, const std::string& model);

// "parlova-cloud-<uuid>" in the temporary folder; nothing is created.
std::filesystem::path cloud_temp_dir();
// Removes the working folders of file transcriptions that a crash cut short.
void sweep_cloud_leftovers();

// The whole file transcription of a WAV file in the recordings folder (any other path is
// refused with Local): {"text", "incomplete"} where incomplete is null or the CloudError of the chunk that
// stopped it. The first chunk's failure throws instead. The temporary chunks never
// outlive the call.
Json transcribe_file_with_cloud(const std::string& file_path, const std::string& language, const std::string& model,
                                std::uint32_t chunk_seconds = 2400);

// The lower-cased extension of a file name: after the last dot, unless that dot starts the
// name; empty when there is none.
std::string lower_extension(const std::filesystem::path& file);

// Null when the cloud would accept a stream with these parameters (answer 204).
void preflight_stream(const std::map<std::string, std::string>& query);

// The balance as the cloud reports it, re-written with its keys in order; Server when the
// answer is not a readable balance.
Json read_credits(const Json& answer);
Json fetch_credits();
// The `packs` list of the answer, each pack checked.
Json read_credit_packs(const Json& answer);
Json fetch_credit_packs();

}  // namespace parlova
