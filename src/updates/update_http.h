#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace parlova::update_http {

// Scheme, host and port of an address: where a credential may go.
struct Origin {
  std::string scheme;
  std::string host;
  long port = 0;
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute URL; nothing when the text is not one.
std::optional<Origin> origin_of(const std::string& url);

// Encrypted transport anywhere; plain http only to a loopback address.
bool transport_allowed(const std::string& url);

// Resolves `reference` against the absolute URL `base` (RFC 3986); nothing when `base` is
// not an absolute URL or the result is not one.
std::optional<std::string> resolve(const std::string& base, const std::string& reference);

struct HttpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One GET, following redirects by hand: a redirect is followed only to an address that
// transport_allowed accepts and while no more than ten addresses were visited before it;
// otherwise the redirect answer itself is returned. The authorization value goes only to
// `authorized_origin`, and once a redirect leaves that origin it is not sent again.
struct Request {
  std::string url;
  std::string accept;
  const std::string* authorization = nullptr;  // the whole header value
  std::optional<Origin> authorized_origin;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t max_body = 8u << 20;
  // With a handler, each body chunk of a 2xx answer goes to it with the announced length
  // (when the server gave one) instead of being kept. It may throw to stop the transfer.
  std::function<void(std::string_view chunk, std::optional<std::uint64_t> total)> on_chunk;
};

struct Response {
  long status = 0;
  std::string body;  // kept for 2xx answers without a chunk handler
};

// Throws HttpError on a refused address, a transport failure, the deadline or an
// oversized body; any HTTP status is an answer.
Response get(const Request& request);

}  // namespace parlova::update_http
