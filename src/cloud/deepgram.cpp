/*
 * Sends one recording to Deepgram with the user's own key and returns its text. The path, the
 * file's readability and the key are checked first; then the file is posted in a single request
 * and the answer is turned into text, preferring utterances with speaker labels over the plain
 * transcript. Failures of these steps go through fail as plain text, not as the cloud's error
 * kinds. The extension, form encoding, header check and speaker labels come from the cloud code,
 * so a change there also affects this path.
 */
#include "cloud/deepgram.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "cloud/cloud_client.h"
#include "cloud/cloud_stt.h"
#include "cloud/live_endpoints.h"
#include "errors.h"
#include "local_stt/transcribe.h"
#include "net/http_client.h"

namespace fs = std::filesystem;

namespace parlova {
namespace {

// Long enough for hours of audio on a slow line, short enough that a dead peer ends.
constexpr std::chrono::hours kDeepgramLimit{2};
constexpr std::chrono::minutes kDeepgramStall{5};

}  // namespace

std::string deepgram_content_type(const fs::path& file) {
  // lower_extension has already lowered the case, so "A.MP3" matches "mp3". A name without an
  // extension falls through to the last line.
  const std::string ext = lower_extension(file);
  if (ext == "wav") return "audio/wav";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "ogg") return "audio/ogg";
  return "audio/webm";
}

std::string deepgram_listen_url(const std::string& base, const std::string& language, const std::string& model) {
  auto url = net::resolve_url(base, "/v1/listen");
  if (!url) throw std::logic_error("valid path");
  return *url + "?" +
         form_encode({{"model", model},
                      {"language", language},
                      {"diarize", "true"},
                      {"utterances", "true"},
                      {"punctuate", "true"},
                      {"smart_format", "true"}});
}

// Reads the whole answer before choosing a text, so a wrong type in a part that is not used still
// fails. The utterances' times are not read, and their order is taken from the answer.
std::string deepgram_transcript_text(std::string_view body) {
  try {
    const Json root = parse_json(body);
    json_object_or_throw(root, "struct DeepgramResponse");
    const Json* results = json_member(root, "results");
    if (!results) return "";
    json_object_or_throw(*results, "struct DeepgramResults");
    std::optional<std::string> first;
    if (const Json* channels = json_member(*results, "channels")) {
      for (const auto& channel : json_array_or_throw(*channels)) {
        json_object_or_throw(channel, "struct DeepgramChannel");
        const Json* alternatives = json_member(channel, "alternatives");
        // Skipping is enough here, because the first text is recognised by its position and not by
        // a flag: a later channel cannot take the place of the first.
        if (!alternatives) continue;
        for (const auto& alt : json_array_or_throw(*alternatives)) {
          json_object_or_throw(alt, "struct DeepgramAlternative");
          const Json* t = json_member(alt, "transcript");
          // A missing transcript reads as "", so a first alternative without one gives empty text
          // and not that of the second.
          std::string text = t ? read_json<std::string>(*t) : "";
          // Compares addresses to find the first alternative of the first channel. This works only
          // while both loops bind references; a loop over copies would never match.
          if (!first && &channel == &channels->front() && &alt == &alternatives->front()) first = text;
        }
      }
    }
    std::vector<Utt> utterances;
    if (const Json* list = json_member(*results, "utterances")) {
      for (const auto& u : json_array_or_throw(*list)) {
        json_object_or_throw(u, "struct DeepgramUtterance");
        Utt utt;
        if (const Json* sp = json_member(u, "speaker")) utt.speaker = read_json<std::uint32_t>(*sp);
        if (const Json* t = json_member(u, "transcript")) utt.transcript = read_json<std::string>(*t);
        utterances.push_back(std::move(utt));
      }
    }
    if (!utterances.empty()) return speaker_labelled_text(utterances);
    return first.value_or("");
  } catch (const std::exception& e) {
    // Gives JSON and shape errors one common prefix; transcribe_with_deepgram passes the text on
    // unchanged.
    throw std::runtime_error(std::string("error decoding response body: ") + e.what());
  }
}

std::string transcribe_with_deepgram(const std::string& file_path, const std::string& api_key, const std::string& language,
                                     const std::string& model) {
  fs::path file;
  try {
    file = confine_to_recordings(file_path);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  // The read failure is the system's own text, before anything goes out.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is read at once, since a later library call could overwrite it. The file is opened only
  // to test that it can be read; the request gets the path.
  if (fd < 0) fail(std::strerror(errno));
  ::close(fd);
  // The key becomes part of a header line, where a line break would end the header early.
  if (!header_value_safe(api_key)) fail("the Deepgram key cannot be sent: it holds control characters");

  net::HttpRequest req;
  req.method = "POST";
  req.url = deepgram_listen_url(deepgram_api_base(), language, model);
  req.headers.emplace_back("Authorization", "Token " + api_key);
  req.headers.emplace_back("Content-Type", deepgram_content_type(file));
  req.body_file = file;
  // Two separate limits: the first bounds the whole request at two hours, the second is the
  // shorter five-minute stall limit.
  req.timeout = kDeepgramLimit;
  req.stall_timeout = kDeepgramStall;
  // The key is not carried on to another address. A 3xx comes back as an ordinary answer and fails
  // the status check below.
  req.redirects = net::RedirectPolicy::None;
  net::HttpResponse res;
  try {
    res = net::http_fetch(req);
  } catch (const net::HttpError& e) {
    fail(e.what());
  }
  if (res.status < 200 || res.status > 299) {
    std::string phrase(net::reason_phrase(res.status));
    // Keeps the message in one form when the status has no known phrase. A 404 reads "Deepgram API
    // error 404 Not Found: " followed by the answer's body.
    if (phrase.empty()) phrase = "<unknown status code>";
    fail("Deepgram API error " + std::to_string(res.status) + " " + phrase + ": " + res.body);
  }
  try {
    return deepgram_transcript_text(res.body);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

}  // namespace parlova
