/*
 * Transcribes WAV recordings through the cloud and reads the credit balance and the packs on sale.
 * A file is split into temporary chunks that are posted one after another; the answers are parsed,
 * shifted to the time of the whole recording, sorted and written out as speaker-labelled text. The
 * credit calls share one GET helper and copy the fields they know into fresh JSON, so extra fields
 * do not reach the page. Functions that talk to the cloud take the device token before their other
 * work, and an answer that cannot be read is reported as Server.
 */
#include "cloud/cloud_stt.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "local_stt/audio_prep.h"
#include "local_stt/transcribe.h"
#include "platform/paths.h"
#include "util/temp_file.h"
#include "util/uuid.h"

namespace fs = std::filesystem;

namespace parlova {
namespace {

std::optional<std::string> optional_text(const Json& object, const char* key) {
  const Json* v = json_member(object, key);
  if (!v) return std::nullopt;
  return read_json<std::string>(*v);
}

// A time: absent is 0, null or anything but a number is unreadable.
double seconds(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0.0;
  return read_json<double>(*it);
}

std::string trim(std::string_view s) {
  // isspace is undefined for negative values other than EOF, hence the cast to unsigned char.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Must be given a caught exception. A CloudException keeps its kind, while other standard
// exceptions become Local with their own text; one not derived from std::exception passes through
// to the caller.
CloudError failure_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const CloudException& c) {
    return c.error();
  } catch (const std::exception& other) {
    return CloudError::local(other.what());
  }
}

struct ChunkResult {
  FileAnswer answer;
  double start = 0.0;
};

FileAnswer send_chunk(const ChunkFile& chunk, const std::string& url, const Secret& token) {
  {
    // Only the error matters here, not the size: a chunk that has vanished is reported as Local
    // with the system's text before a request is made.
    std::error_code ec;
    (void)fs::file_size(chunk.path, ec);
    if (ec) throw CloudException(CloudError::local(ec.message()));
  }
  auto req = cloud_request("POST", url, token, kCloudRequestLimit);
  req.headers.emplace_back("Content-Type", "audio/wav");
  // The request names the file instead of holding its bytes, so the chunk must stay on disk until
  // the send returns.
  req.body_file = chunk.path;
  auto res = send_cloud_request(req);
  if (res.status < 200 || res.status > 299) throw CloudException(cloud_error_from_status(res));
  try {
    return parse_file_answer(res.body);
  } catch (const std::exception&) {
    throw CloudException({CloudErrorKind::Server, {}});
  }
}

// Checks presence only. A key that holds null passes here and is judged later by whoever reads its
// value.
void require_object_keys(const Json& v, std::initializer_list<const char*> keys) {
  json_object_or_throw(v, "a map");
  for (const char* k : keys)
    if (v.find(k) == v.end()) throw JsonReadError(std::string("missing field `") + k + "`");
}

Json get_json(const std::string& path) {
  auto token = require_device_token();
  auto req = cloud_request("GET", cloud_endpoint(path), token, kShortCloudLimit);
  auto res = send_cloud_request(req);
  if (res.status < 200 || res.status > 299) throw CloudException(cloud_error_from_status(res));
  // Only the parsing is inside this try, so the Unauthorized, Network and status errors raised
  // above keep their own kinds.
  try {
    return parse_json_strict(res.body);
  } catch (const std::exception&) {
    throw CloudException({CloudErrorKind::Server, {}});
  }
}

}  // namespace

FileAnswer parse_file_answer(std::string_view body) {
  const Json root = parse_json_strict(body);
  json_object_or_throw(root, "struct FileResponse");
  FileAnswer out;
  const Json* results = json_member(root, "results");
  // An answer without results is valid and gives empty text with no utterances.
  if (!results) return out;
  json_object_or_throw(*results, "struct FileResults");
  if (const Json* channels = json_member(*results, "channels")) {
    bool first_channel = true;
    for (const auto& channel : json_array_or_throw(*channels)) {
      json_object_or_throw(channel, "struct FileChannel");
      const Json* alternatives = json_member(channel, "alternatives");
      if (!alternatives) {
        // A first channel without alternatives still uses up the first place, so the text is not
        // borrowed from the second channel: {} followed by a channel saying "b" gives "".
        first_channel = false;
        continue;
      }
      bool first_alt = true;
      for (const auto& alt : json_array_or_throw(*alternatives)) {
        json_object_or_throw(alt, "struct FileAlt");
        // Read for later channels and alternatives as well, although their text is not kept, so a
        // wrong type there rejects the whole answer.
        auto transcript = optional_text(alt, "transcript");
        if (first_channel && first_alt && transcript) out.text = *transcript;
        first_alt = false;
      }
      first_channel = false;
    }
  }
  if (const Json* utterances = json_member(*results, "utterances")) {
    for (const auto& u : json_array_or_throw(*utterances)) {
      json_object_or_throw(u, "struct Utt");
      Utt utt;
      if (const Json* sp = json_member(u, "speaker")) utt.speaker = read_json<std::uint32_t>(*sp);
      utt.transcript = optional_text(u, "transcript");
      utt.start = seconds(u, "start");
      utt.end = seconds(u, "end");
      out.utterances.push_back(std::move(utt));
    }
  }
  return out;
}

// Collects labels and texts as separate items and joins them with line breaks. Speaker 0 saying
// "Hi" and "there", then speaker 1 saying "Yes", gives the lines [Speaker 0], Hi, there, an empty
// line, [Speaker 1], Yes.
std::string speaker_labelled_text(const std::vector<Utt>& utterances) {
  std::vector<std::string> items;
  std::optional<std::uint32_t> last;
  for (const auto& u : utterances) {
    std::string text = trim(u.transcript.value_or(""));
    // Skipped before the speaker is compared, so a blank utterance by someone else does not split
    // a run or leave a label without text.
    if (text.empty()) continue;
    // An utterance without a speaker counts as speaker 0 and joins that speaker's run.
    const std::uint32_t speaker = u.speaker.value_or(0);
    if (!last || *last != speaker) {
      // The leading line break plus the one added by the join makes the blank line between runs;
      // the final trim removes the one before the first label.
      items.push_back("\n[Speaker " + std::to_string(speaker) + "]");
      last = speaker;
    }
    items.push_back(std::move(text));
  }
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += items[i];
  }
  return trim(joined);
}

std::string cloud_transcript_text(const std::vector<Utt>& utterances, const std::string& joined) {
  auto labelled = speaker_labelled_text(utterances);
  return labelled.empty() ? trim(joined) : labelled;
}

std::vector<std::pair<std::string, std::string>> cloud_file_query(const std::string& language, const std::string& model) {
  return {{"model", model},           {"language", language},   {"diarize", "true"},
          {"utterances", "true"},     {"punctuate", "true"},    {"smart_format", "true"}};
}

namespace {
// Shared by the folder name and the sweep. If the two differed, leftover folders would no longer
// be found.
constexpr const char* kCloudTempPrefix = "parlova-cloud-";
}  // namespace

fs::path cloud_temp_dir() { return platform::temp_dir() / (kCloudTempPrefix + new_uuid_v4()); }

void sweep_cloud_leftovers() { remove_leftovers(platform::temp_dir(), kCloudTempPrefix); }

std::string lower_extension(const fs::path& file) {
  const std::string name = file.filename().string();
  auto dot = name.rfind('.');
  // "Take.WAV" gives "wav", ".wav" gives nothing because its dot starts the name, and "take."
  // gives nothing because no text follows the dot.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Token, file type and folder are checked in that order before audio is split or sent, so these
// refusals cost no traffic.
Json transcribe_file_with_cloud(const std::string& file_path, const std::string& language, const std::string& model,
                                std::uint32_t chunk_seconds) {
  auto token = require_device_token();
  if (lower_extension(fs::path(file_path)) != "wav") {
    throw CloudException(CloudError::local(
        "Cloud transcription accepts WAV files only. Convert this file to WAV, or transcribe it locally."));
  }
  fs::path file;
  try {
    file = confine_to_recordings(file_path);
  } catch (const std::exception& e) {
    throw CloudException(CloudError::local(e.what()));
  }
  // Built once, so all chunks are transcribed with the same language, model and options.
  const std::string url = cloud_endpoint("/v1/stt/file") + "?" + form_encode(cloud_file_query(language, model));

  // The chunk folder of this call, held while it runs and removed on every way out.
  std::optional<TempFolder> temp;
  std::vector<ChunkFile> chunks;
  try {
    // Created inside the try so that a failure here becomes Local, but declared outside it so that
    // the folder lasts until the chunks have been sent.
    temp.emplace(cloud_temp_dir());
    chunks = split_wav_for_transcription(file, temp->path(), chunk_seconds);
  } catch (const std::exception& e) {
    throw CloudException(CloudError::local(e.what()));
  }

  std::vector<ChunkResult> done;
  std::optional<CloudError> incomplete;
  for (const auto& chunk : chunks) {
    try {
      // The chunk's start is kept beside its answer because the answer's times count from the
      // start of the chunk.
      done.push_back({send_chunk(chunk, url, token), chunk.start});
    } catch (...) {
      CloudError error = failure_of(std::current_exception());
      // With nothing transcribed yet there is no partial text to return, so the error itself is
      // thrown.
      if (done.empty()) throw CloudException(std::move(error));
      incomplete = std::move(error);
      // Later chunks are not tried: the result covers the recording up to the failure, without a
      // hole in the middle.
      break;
    }
  }

  std::vector<Utt> utterances;
  std::string joined;
  for (std::size_t i = 0; i < done.size(); ++i) {
    for (auto u : done[i].answer.utterances) {
      // Moves chunk time to recording time: 12.5 in a chunk that starts at 2400 becomes 2412.5.
      u.start += done[i].start;
      u.end += done[i].start;
      utterances.push_back(std::move(u));
    }
    // This plain text is used only when the utterances give no labelled text.
    if (i > 0) joined.push_back(' ');
    joined += done[i].answer.text;
  }
  // Stable, so utterances with the same start keep the order of their chunks and of their answer.
  // Sorting needs the shifted times from above.
  std::stable_sort(utterances.begin(), utterances.end(), [](const Utt& a, const Utt& b) { return a.start < b.start; });

  Json out = Json::object();
  out["text"] = cloud_transcript_text(utterances, joined);
  out["incomplete"] = incomplete ? cloud_error_json(*incomplete) : Json(nullptr);
  return out;
}

void preflight_stream(const std::map<std::string, std::string>& query) {
  auto token = require_device_token();
  // The map yields its pairs sorted by key, so the query order does not depend on how the caller
  // filled it.
  std::vector<std::pair<std::string, std::string>> pairs(query.begin(), query.end());
  std::string url = cloud_endpoint("/v1/stt/preflight");
  if (!pairs.empty()) url += "?" + form_encode(pairs);
  auto res = send_cloud_request(cloud_request("GET", url, token, kShortCloudLimit));
  // Only 204 means yes. Even a 200 is refused, and cloud_error_from_status makes it Server.
  if (res.status != 204) throw CloudException(cloud_error_from_status(res));
}

// Checks the keys of the answer and of both nested objects before reading them. One missing or
// unreadable field fails the whole balance, so the page never gets half of one.
Json read_credits(const Json& answer) {
  try {
    require_object_keys(answer, {"balance_mc", "balance_credits", "rates_mc_per_sec", "estimate"});
    const Json& rates = answer.at("rates_mc_per_sec");
    require_object_keys(rates, {"live", "live_multi", "file", "file_multi"});
    const Json& estimate = answer.at("estimate");
    require_object_keys(estimate, {"live_seconds", "file_seconds"});
    Json out = Json::object();
    out["balance_mc"] = read_json<std::int64_t>(answer.at("balance_mc"));
    out["balance_credits"] = read_json<double>(answer.at("balance_credits"));
    Json r = Json::object();
    for (const char* k : {"live", "live_multi", "file", "file_multi"}) r[k] = read_json<std::uint64_t>(rates.at(k));
    out["rates_mc_per_sec"] = r;
    Json e = Json::object();
    for (const char* k : {"live_seconds", "file_seconds"}) e[k] = read_json<std::uint64_t>(estimate.at(k));
    out["estimate"] = e;
    // May be absent, which counts as not paused. Unlike the next field, null is not treated as
    // absent.
    auto paused = answer.find("cloud_paused");
    out["cloud_paused"] = paused == answer.end() ? false : read_json<bool>(*paused);
    auto jev = answer.find("jev_mc_per_call");
    // Absent and null both become null, so a reported price of 0 stays distinct from no price.
    out["jev_mc_per_call"] = jev == answer.end() || jev->is_null() ? Json(nullptr) : Json(read_json<std::uint64_t>(*jev));
    return out;
  } catch (const std::exception&) {
    throw CloudException({CloudErrorKind::Server, {}});
  }
}

Json fetch_credits() { return read_credits(get_json("/v1/credits")); }

Json read_credit_packs(const Json& answer) {
  try {
    require_object_keys(answer, {"packs"});
    Json out = Json::array();
    // Keeps the order of the answer. One unreadable pack rejects the whole list, while an empty
    // list is a valid result.
    for (const auto& pack : json_array_or_throw(answer.at("packs"))) {
      require_object_keys(pack, {"id", "credits", "price_eur", "live_seconds", "checkout_url"});
      Json p = Json::object();
      p["id"] = read_json<std::string>(pack.at("id"));
      p["credits"] = read_json<std::uint64_t>(pack.at("credits"));
      p["price_eur"] = read_json<double>(pack.at("price_eur"));
      p["live_seconds"] = read_json<std::uint64_t>(pack.at("live_seconds"));
      p["checkout_url"] = read_json<std::string>(pack.at("checkout_url"));
      out.push_back(std::move(p));
    }
    return out;
  } catch (const std::exception&) {
    throw CloudException({CloudErrorKind::Server, {}});
  }
}

Json fetch_credit_packs() { return read_credit_packs(get_json("/v1/credits/packs")); }

}  // namespace parlova
