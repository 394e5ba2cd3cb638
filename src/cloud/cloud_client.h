#pragma once
// What every call to the maker's cloud shares: where the service is, how a request is
// authorised and timed, and how each failure becomes one `CloudError` kind.
//
//   auto token = require_device_token();            // Unauthorized before any traffic
//   auto req = cloud_request("GET", cloud_endpoint("/v1/credits"), token, kShortCloudLimit);
//   auto res = send_cloud_request(req);             // Network on transport failures
//   if (res.status != 200) throw CloudException(cloud_error_from_status(res));
//
// Nothing is cached: the base address is read from the environment at every call, and each
// request owns its own transfer. Nothing is retried.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "net/http_client.h"
#include "net/maker_api.h"
#include "util/json.h"
#include "util/secret.h"

namespace parlova {

enum class CloudErrorKind { Unauthorized, NoCredits, TooManyStreams, Network, Server, Failed, Paused, Local };

struct CloudError {
  CloudErrorKind kind = CloudErrorKind::Server;
  std::string detail;  // only for Local

  static CloudError local(std::string detail) { return {CloudErrorKind::Local, std::move(detail)}; }
  bool operator==(const CloudError&) const = default;
};

std::string_view cloud_error_kind_name(CloudErrorKind kind);
// {"kind": name}, plus "detail" for Local only.
Json cloud_error_json(const CloudError& error);

// A cloud failure as a command error: the page receives the CloudError JSON.
class CloudException : public CommandError {
 public:
  explicit CloudException(CloudError error) : CommandError(cloud_error_json(error)), error_(std::move(error)) {}
  const CloudError& error() const { return error_; }

 private:
  CloudError error_;
};

// The built-in address of the maker's cloud API.
inline constexpr const char* kDefaultCloudApiBase = "https://api.parlova.app/";

// PARLOVA_API_BASE when it is valid UTF-8, an absolute http(s) address, and https unless it
// names a loopback host (a token must never travel in the clear); else the default.
std::string cloud_api_base();
// `path` (starting with "/") resolved against the base: only its scheme, host and port count.
std::string cloud_endpoint(std::string_view path);

// Overall limit of a cloud request, and the shorter one of the quick questions.
inline constexpr std::chrono::seconds kCloudRequestLimit{900};
inline constexpr std::chrono::seconds kShortCloudLimit{20};

// The held device token, or CloudException Unauthorized.
Secret require_device_token();

// A request with "Authorization: Bearer <token>"; a token that cannot be a header value
// fails with Network before anything is sent.
net::HttpRequest cloud_request(std::string method, std::string url, const Secret& token, std::chrono::milliseconds limit);

// Sends it; transport failures and time limits become CloudException Network.
net::HttpResponse send_cloud_request(const net::HttpRequest& request);

// The kind of an answer that is not the success its caller expected: 503 with the paused
// body is Paused; 400, 411, 413, 415 and 502 Failed; 401 Unauthorized; 402 NoCredits;
// 429 TooManyStreams; anything else Server.
CloudError cloud_error_from_status(const net::HttpResponse& response);

// application/x-www-form-urlencoded pairs, in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// True for texts that may go into a header value as they are (no control characters).
bool header_value_safe(std::string_view value);

}  // namespace parlova
