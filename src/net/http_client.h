#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/secret.h"

namespace parlova::net {

// A small blocking HTTP client over libcurl for the core's outgoing calls: one request per
// call, run on a worker thread (never on a request's or the UI's thread).
//
//   net::HttpRequest req;
//   req.url = "https://example.org/file.bin";
//   req.stall_timeout = std::chrono::seconds(60);
//   auto res = net::http_fetch(req, [&](std::string_view piece) { sink(piece); return true; });
//
// - The body either streams to a callback (`http_fetch` with a sink; return false from the
//   sink to stop the transfer) or is collected (`http_fetch` without one).
// - A reply with any status is a reply: 404 is not an exception; check `status`.
// - Failures that leave no reply (resolve, connect, TLS, broken or cut body, time limit,
//   cancellation, a refused redirect) throw `HttpError`, whose `kind` tells them apart.
// - Redirects are followed by the client itself, by `redirects`: by default only to the
//   same origin (scheme, host and port), so credentials never travel to another host.
// - A credential given as `authorization` goes only to one origin: it is sent while the
//   request is there and never again once a redirect has left it, whatever the policy.

enum class RedirectPolicy {
  None,        // a 3xx reply is returned as it is
  SameOrigin,  // follow only to the same scheme, host and port; otherwise fail
  Https,       // follow to the same origin, or to any https address (never down to http)
  Any,         // follow anywhere
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty (or when the method is POST or PUT)
  // Sent instead of `body` when set: the file is read piece by piece while it goes out, so
  // large uploads never sit in memory whole. A file that cannot be opened throws Transport.
  // Requests with a file body follow no redirects (the body could not be sent twice).
  std::optional<std::filesystem::path> body_file;

  // Whole request, redirects included; zero means none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Fails when no byte arrives for this long; zero means never. Long downloads with no
  // overall limit should set this, so that a dead connection does not hang forever.
  std::chrono::milliseconds stall_timeout{0};

  RedirectPolicy redirects = RedirectPolicy::SameOrigin;
  int max_redirects = 10;

  // The whole value of the "Authorization" header (for example "Bearer <token>"), sent only
  // to `authorization_origin`, or to the origin of `url` when that is empty, and dropped for
  // good at the first redirect that leaves it. The header lines are wiped after use.
  const Secret* authorization = nullptr;
  std::string authorization_origin;

  // Set to true from any thread to stop the transfer; the call then throws Cancelled.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::optional<std::uint64_t> content_length;               // as announced by the reply
  std::string url;                                           // after redirects
  std::string body;                                          // empty when a sink took it

  // The first header of that name (give it in lower case).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpError : public std::runtime_error {
 public:
  enum class Kind { Transport, Timeout, Cancelled, Aborted, Redirect, InvalidUrl };
  HttpError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Called once with the final reply's status and headers before its first body piece (or
// at the end when the body is empty). Throwing from it stops the transfer and propagates.
using HeadCallback = std::function<void(const HttpResponse&)>;
// Called with each piece of the final reply's body; return false to stop (HttpError Aborted).
using BodySink = std::function<bool(std::string_view)>;

HttpResponse http_fetch(const HttpRequest& request, const BodySink& sink = {}, const HeadCallback& on_head = {});

// "Not Found" for 404 and so on; empty for codes without a standard phrase.
std::string_view reason_phrase(long status);

// Encrypted transport anywhere; plain http only to this machine (a local test server).
bool transport_allowed(const std::string& url);

// `reference` resolved against the absolute address `base` as RFC 3986 does; nothing when
// either cannot be parsed.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

// "scheme://host:port" of an absolute http or https address, the port made explicit; empty
// when the address cannot be parsed.
std::string origin_of(const std::string& url);

}  // namespace parlova::net
