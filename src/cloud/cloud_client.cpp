/*
 * Builds authorised requests to the cloud, sends them and turns failures into CloudException kinds
 * that the page receives as JSON. A caller takes the device token first, builds a request around
 * it, sends it and then checks the status itself, because send_cloud_request returns an answer
 * whatever its status is. Only a transport failure becomes an exception there; an answer the
 * caller did not want gets its kind from cloud_error_from_status.
 */
#include "cloud/cloud_client.h"

#include <cstdlib>

#include "net/device_token.h"
#include "net/http_client.h"
#include "util/text_util.h"

namespace parlova {

std::string_view cloud_error_kind_name(CloudErrorKind kind) {
  switch (kind) {
    case CloudErrorKind::Unauthorized: return "Unauthorized";
    case CloudErrorKind::NoCredits: return "NoCredits";
    case CloudErrorKind::TooManyStreams: return "TooManyStreams";
    case CloudErrorKind::Network: return "Network";
    case CloudErrorKind::Server: return "Server";
    case CloudErrorKind::Failed: return "Failed";
    case CloudErrorKind::Paused: return "Paused";
    case CloudErrorKind::Local: return "Local";
  }
  // Reached only by a value outside the enum. With no default case above, a compiler can warn when
  // a new kind has no name yet.
  return "Server";
}

Json cloud_error_json(const CloudError& error) {
  Json out = Json::object();
  out["kind"] = std::string(cloud_error_kind_name(error.kind));
  if (error.kind == CloudErrorKind::Local) out["detail"] = error.detail;
  return out;
}

std::string cloud_api_base() {
  const char* env = std::getenv("PARLOVA_API_BASE");
  // The null test must come first, since getenv returns null for an unset variable. A value that
  // fails a check is dropped silently in favour of the built-in address.
  if (env && *env && is_valid_utf8(env) && net::transport_allowed(env)) return env;
  return kDefaultCloudApiBase;
}

std::string cloud_endpoint(std::string_view path) {
  auto url = net::resolve_url(cloud_api_base(), std::string(path));
  // The base always parses and the paths are fixed absolute paths.
  if (!url) throw std::logic_error("valid path");
  return *url;
}

Secret require_device_token() {
  auto token = current_device_token();
  // An empty token counts as none, so no request leaves with a bare "Bearer " header.
  if (!token || token->empty()) throw CloudException({CloudErrorKind::Unauthorized, {}});
  return std::move(*token);
}

bool header_value_safe(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, UTF-8 bytes would be negative and fail the test below: 0xC3 is 195
    // here but would be -61, which is under 32.
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c == 127)) return false;
  }
  return true;
}

net::HttpRequest cloud_request(std::string method, std::string url, const Secret& token, std::chrono::milliseconds limit) {
  // A line break inside the token would end the header early, so the check comes before the
  // request is built.
  if (!header_value_safe(token.view())) throw CloudException({CloudErrorKind::Network, {}});
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", "Bearer " + token.str());
  req.timeout = limit;
  // The token goes to the cloud's own address only; a redirect answer is read as an answer.
  req.redirects = net::RedirectPolicy::None;
  return req;
}

net::HttpResponse send_cloud_request(const net::HttpRequest& request) {
  try {
    return net::http_fetch(request);
  } catch (const net::HttpError&) {
    throw CloudException({CloudErrorKind::Network, {}});
  }
}

CloudError cloud_error_from_status(const net::HttpResponse& response) {
  switch (response.status) {
    case 503:
      // 503 is the only status whose body is read, to tell a paused cloud from a failing one.
      if (cloud_paused_in_body(response.body)) return {CloudErrorKind::Paused, {}};
      return {CloudErrorKind::Server, {}};
    case 400:
    case 411:
    case 413:
    case 415:
    case 502:
      return {CloudErrorKind::Failed, {}};
    case 401:
      return {CloudErrorKind::Unauthorized, {}};
    case 402:
      return {CloudErrorKind::NoCredits, {}};
    case 429:
      return {CloudErrorKind::TooManyStreams, {}};
    // A 3xx lands here too, because cloud_request turns redirects off, and so does a 2xx the
    // caller did not expect.
    default:
      return {CloudErrorKind::Server, {}};
  }
}

// Works byte by byte, so one UTF-8 character can become several escapes: "é" is C3 A9 and gives
// %C3%A9, while "a b&c" gives a+b%26c.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static const char* hex = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' ||
          c == '_') {
        out.push_back(ch);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    // A finished pair leaves at least "=", so the separator is right even after an empty key with
    // an empty value.
    if (!out.empty()) out.push_back('&');
    encode(out, k);
    out.push_back('=');
    encode(out, v);
  }
  return out;
}

}  // namespace parlova
