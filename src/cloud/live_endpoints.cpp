/*
 * Reads the base address of each speech service from the environment and derives from it the
 * addresses the page connects to. A base is held in http or https form, whichever way it was
 * spelled, and socket_origin() turns it back into ws or wss. Stream addresses and the CSP list
 * share that path, so their origins agree.
 */
#include "cloud/live_endpoints.h"

#include <cstdlib>

#include "net/http_client.h"
#include "util/text_util.h"

namespace parlova {
namespace {

// The same address with ws/wss spelled as http/https, which the URL helpers understand.
std::string as_http(std::string url) {
  if (url.rfind("wss://", 0) == 0) return "https://" + url.substr(6);
  if (url.rfind("ws://", 0) == 0) return "http://" + url.substr(5);
  return url;
}

std::string setting(const char* name, const char* fallback) {
  const char* env = std::getenv(name);
  if (env && *env && is_valid_utf8(env)) {
    std::string url = as_http(env);
    if (net::transport_allowed(url)) return url;
  }
  return as_http(fallback);
}

std::string socket_origin(const std::string& http_base) {
  const std::string o = net::origin_of(http_base);  // "scheme://host:port", port explicit
  if (o.empty()) return {};
  const bool secure = o.starts_with("https://");
  const std::string host_port = o.substr(o.find("://") + 3);
  const bool default_port = host_port.ends_with(secure ? ":443" : ":80");
  // Cutting at the last colon spares those inside an IPv6 host: "[::1]:80" becomes "[::1]".
  return (secure ? "wss://" : "ws://") + (default_port ? host_port.substr(0, host_port.rfind(':')) : host_port);
}

}  // namespace

std::string deepgram_api_base() { return setting("PARLOVA_DEEPGRAM_BASE", kDefaultDeepgramBase); }
std::string cloud_stream_base() { return setting("PARLOVA_STREAM_BASE", kDefaultCloudStreamBase); }

std::string cloud_stream_url() { return socket_origin(cloud_stream_base()) + "/v1/stt/stream"; }
std::string deepgram_stream_url() { return socket_origin(deepgram_api_base()) + "/v1/listen"; }

std::string live_connect_sources() {
  std::string cloud = socket_origin(cloud_stream_base());
  std::string deepgram = socket_origin(deepgram_api_base());
  return cloud == deepgram ? cloud : cloud + " " + deepgram;
}

}  // namespace parlova
