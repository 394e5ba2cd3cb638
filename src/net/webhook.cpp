/*
 * Turns a saved recording into a JSON body and delivers it with one HTTP POST. The settings decide
 * first: without the switch and an address, the recording is not even looked up, so an unknown id
 * then gives false, not an error. Otherwise the body is built and handed to post_webhook, whose
 * exceptions are logged and passed on through fail.
 */
#include "net/webhook.h"

#include <cstdio>
#include <stdexcept>

#include "errors.h"
#include "net/http_client.h"
#include "storage/recordings_table.h"
#include "storage/settings.h"
#include "util/text_util.h"

namespace parlova::net {

void post_webhook(const std::string& url, const std::string& json_body, const WebhookOptions& options) {
  const std::string origin = origin_of(url);
  if (!origin.starts_with("http://") && !origin.starts_with("https://")) {
    throw std::runtime_error("the webhook address is not an http or https address");
  }
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json_body;
  request.timeout = options.timeout;
  request.redirects = RedirectPolicy::None;
  HttpResponse response;
  try {
    response = http_fetch(request);
  } catch (const HttpError& e) {
    throw std::runtime_error(e.what());
  }
  // Redirects are not followed, so a 3xx answer is a failure here just as 4xx and 5xx are.
  if (response.status < 200 || response.status > 299) {
    auto phrase = reason_phrase(response.status);
    throw std::runtime_error("the server answered HTTP " + std::to_string(response.status) +
                             (phrase.empty() ? std::string() : " " + std::string(phrase)));
  }
}

namespace {

// The recording's final text as the webhook sends it: the stored transcription, else the
// utterances' texts one per line.
std::string final_text(const Recording& r) {
  // A transcription of nothing but whitespace counts as missing; any other is sent untrimmed.
  if (r.transcription && !trim_unicode_whitespace(*r.transcription).empty()) return *r.transcription;
  std::string out;
  for (const auto& u : r.utterances.value_or(std::vector<Utterance>{})) {
    // Testing the output, not the position, keeps leading empty texts from adding line breaks: "",
    // "a", "b" gives "a\nb", while "a", "", "b" keeps its blank line.
    if (!out.empty()) out += "\n";
    out += u.text;
  }
  return out;
}

}  // namespace

bool send_recording_webhook(Db& db, const std::string& id) {
  Json config = load_app_config();
  Json group = config.is_object() ? config.value("recording", Json::object()) : Json::object();
  // The default above covers only an absent group; a stored null or string comes back as it is,
  // and value() throws on those.
  if (!group.is_object()) group = Json::object();
  // Only the JSON boolean true switches it on; the text "true" or the number 1 does not.
  const bool enabled = group.value("webhookEnabled", Json(false)) == Json(true);
  const Json url = group.value("webhookUrl", Json());
  if (!enabled || !url.is_string() || trim_unicode_whitespace(url.get_ref<const std::string&>()).empty()) {
    return false;
  }
  auto r = get_recording_by_id(db, id);
  if (!r) fail("Recording not found");
  Json body = Json::object();
  body["event"] = "recording.saved";
  body["recording"] = Json{{"id", r->id}, {"title", r->title}, {"date", r->date}, {"duration", r->duration}};
  body["text"] = final_text(*r);
  body["utterances"] = r->utterances ? to_json(*r->utterances) : Json::array();
  const std::string address(trim_unicode_whitespace(url.get_ref<const std::string&>()));
  try {
    post_webhook(address, to_json_text(body));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[webhook] recording %s: %s\n", id.c_str(), e.what());
    fail(e.what());
  }
  return true;
}

}  // namespace parlova::net
