/*
 * Works out the cloud's addresses, turns HTTP failures into short error codes and fetches one
 * whole answer in a single request that is not streamed. cloud_ai_complete asks cloud_ai_base_url
 * for its address at each call and builds its failures with the two status functions, so callers
 * see one family of error texts. A std::exception from the fetch or from parsing the reply becomes
 * "unavailable" and does not reach the caller.
 */
#include "ai/providers/cloud_ai.h"

#include <cstdlib>

#include "ai/providers/provider.h"
#include "ai/providers/stream_http.h"
#include "net/maker_api.h"
#include "net/http_client.h"
#include "util/json.h"
#include "util/text_util.h"

namespace parlova::ai {

std::string cloud_ai_base_url() {
  const char* env = std::getenv("PARLOVA_API_BASE");
  // An unset variable, one that is not valid UTF-8 and a blank one all fall through to the
  // built-in origin.
  if (env && is_valid_utf8(env)) {
    auto trimmed = trim_unicode_whitespace(env);
    if (!trimmed.empty()) return trim_trailing_slashes(trimmed) + "/v1/ai";
  }
  return trim_trailing_slashes(kDefaultApiBase) + "/v1/ai";
}

std::string jev_url_from_base(std::string_view base) {
  // Slashes are cut first so that "host/v1/ai/" matches too: it becomes "host/v1/ai", loses its
  // last 6 characters and ends as "host/v1/jev". A base without that suffix just gains "/v1/jev".
  std::string b = trim_trailing_slashes(base);
  if (b.size() >= 6 && b.ends_with("/v1/ai")) b.resize(b.size() - 6);
  return b + "/v1/jev";
}

std::string cloud_ai_error_for_status(long status) {
  const char* kind = "failed";
  switch (status) {
    case 401: kind = "unauthorized"; break;
    case 402: kind = "no_credits"; break;
    case 413: kind = "too_large"; break;
    case 429: kind = "busy"; break;
    case 502:
    case 503: kind = "unavailable"; break;
    default: break;
  }
  return std::string(kCloudAiErrorPrefix) + kind;
}

std::string cloud_ai_error_for_response(long status, std::string_view body) {
  if (status == 503 && cloud_paused_in_body(body)) return std::string(kCloudAiErrorPrefix) + "paused";
  return cloud_ai_error_for_status(status);
}

CloudText cloud_ai_complete(std::string_view device_token, const std::string& prompt, unsigned max_tokens,
                            std::chrono::milliseconds timeout) {
  const std::string unavailable = cloud_ai_error_for_status(503);
  Json body = Json::object();
  body["max_tokens"] = max_tokens;
  body["messages"] = Json::array({Json{{"content", prompt}, {"role", "user"}}});
  body["model"] = kCloudModel;
  body["output_config"] = Json{{"effort", "low"}};

  net::HttpRequest req;
  req.method = "POST";
  req.url = trim_trailing_slashes(cloud_ai_base_url()) + "/messages";
  // Checked before the headers take the token; to the caller a refused address looks like an
  // unreachable service.
  if (!key_may_travel_to(req.url)) return {false, unavailable};
  req.headers = {{"Authorization", "Bearer " + std::string(device_token)},
                 {"anthropic-version", "2023-06-01"},
                 {"Content-Type", "application/json"}};
  req.body = to_json_text(body);
  req.timeout = timeout;
  net::HttpResponse res;
  try {
    res = net::http_fetch(req);
  } catch (const std::exception&) {
    return {false, unavailable};
  }
  if (res.status < 200 || res.status > 299) return {false, cloud_ai_error_for_response(res.status, res.body)};
  Json reply;
  try {
    reply = parse_json(res.body);
  } catch (const std::exception&) {
    return {false, unavailable};
  }
  std::string text;
  if (reply.is_object()) {
    auto content = reply.find("content");
    if (content != reply.end() && content->is_array()) {
      for (const auto& block : *content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        auto t = block.find("text");
        if (type != block.end() && type->is_string() && type->get<std::string>() == "text" && t != block.end() &&
            t->is_string()) {
          text += t->get<std::string>();
        }
      }
    }
  }
  // A 2xx reply whose JSON holds no text block still counts as ok, with empty text, so callers
  // must be ready for an empty answer.
  return {true, std::move(text)};
}

}  // namespace parlova::ai
