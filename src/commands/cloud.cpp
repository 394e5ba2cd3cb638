// The maker's cloud as commands: the device token for the page's live stream (and whether one
// is held at all), the stream preflight, the balance and the packs. The work lives in cloud/; failures reach the page
// as CloudError objects.
#include "cloud/cloud_stt.h"
#include "cloud/live_endpoints.h"
#include "commands/command.h"
#include "net/device_token.h"

namespace parlova {
namespace {

Json cloud_device_token(Invocation&) {
  auto token = require_device_token();
  return token.str();
}

// Whether a device token is held, and where one may be put, without handing the token out:
// the screens use it to say once that the cloud cannot work here instead of failing at every call.
Json cloud_token_status(Invocation&) {
  auto token = current_device_token();
  Json out{{"held", token.has_value() && !token->empty()}};
  auto file = device_token_file();
  out["file"] = file ? Json(file->string()) : Json(nullptr);
  return out;
}

Json cloud_stream_preflight(Invocation& inv) {
  const Json query = inv.arg<Json>("query");
  std::map<std::string, std::string> params;
  if (!query.is_object()) fail("invalid args `query` for command `cloud_stream_preflight`: " + describe_json(query) + ", expected a map");
  for (auto it = query.begin(); it != query.end(); ++it) {
    if (!it->is_string()) {
      fail("invalid args `query` for command `cloud_stream_preflight`: invalid type: " + describe_json(*it) + ", expected a string");
    }
    params[it.key()] = it->get<std::string>();
  }
  preflight_stream(params);
  return nullptr;
}

Json cloud_credits(Invocation&) { return fetch_credits(); }
Json cloud_credit_packs(Invocation&) { return fetch_credit_packs(); }

// Where the page opens its live sockets; the page's security policy admits only these.
Json transcription_live_endpoints(Invocation&) {
  return Json{{"cloud", cloud_stream_url()}, {"deepgram", deepgram_stream_url()}};
}

}  // namespace

void register_cloud_commands(CommandTable& table) {
  table.add("cloud_device_token", Mode::Sync, cloud_device_token);
  table.add("cloud_token_status", Mode::Sync, cloud_token_status);
  table.add("cloud_stream_preflight", Mode::Async, cloud_stream_preflight);
  table.add("cloud_credits", Mode::Async, cloud_credits);
  table.add("cloud_credit_packs", Mode::Async, cloud_credit_packs);
  table.add("transcription_live_endpoints", Mode::Sync, transcription_live_endpoints);
}

}  // namespace parlova
