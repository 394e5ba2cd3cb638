/*
 * Sends one POST and turns the reply into events through the line rule it is given. The head
 * callback stores the status, and the body sink uses it to send pieces either to the line buffer
 * or to the error text. After the fetch, stream_request settles which single ending applies:
 * stopped by the rule, cancelled, broken off, bad status or ended too early. The small helpers
 * prepare addresses and texts, and decide whether a key may go to an address.
 */
#include "ai/providers/stream_http.h"

#include <arpa/inet.h>

#include <cctype>

#include "ai/providers/cloud_ai.h"
#include "ai/providers/sse.h"
#include "net/http_client.h"
#include "util/text_util.h"

namespace parlova::ai {

namespace {

std::string host_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  auto rest = std::string_view(url).substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User info goes before the port is looked for, since it may hold a colon itself, as in
  // "user:word@host:80".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

std::string trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

Json widened(float value) { return Json(static_cast<double>(value)); }

std::string status_text(long status) {
  auto phrase = net::reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string_view trim_payload(std::string_view text) { return trim_unicode_whitespace(text); }

bool key_may_travel_to(const std::string& url) {
  std::string scheme = ascii_lowercase(url.substr(0, url.find("://")));
  if (scheme == "https") return true;
  if (scheme != "http") return true;  // the HTTP client refuses other schemes itself
  std::string host = ascii_lowercase(host_of(url));
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// An empty result means the outcome went out through `events`; a returned text is a failure for
// which no Error event was sent here.
ChatResult stream_request(const WireRequest& request, const StreamRules& rules, ChatSender& events,
                          const CancelReceiver& cancel) {
  const std::string unavailable = cloud_ai_error_for_status(503);
  if (request.carries_key && !key_may_travel_to(request.url)) {
    const std::string why = "refusing to send the API key over plain http to " + host_of(request.url);
    if (rules.cloud_errors) {
      events.send(ChatEvent::error(unavailable));
      return std::nullopt;
    }
    return rules.prefix + " http: " + why;
  }

  net::HttpRequest http;
  http.method = "POST";
  http.url = request.url;
  http.headers = request.headers;
  http.headers.emplace_back("Content-Type", "application/json");
  http.body = request.body;
  http.cancel = cancel.flag();

  long status = 0;
  bool got_head = false;
  bool stopped = false;
  std::string error_body;
  SseLineBuffer lines;

  auto handle = [&](const std::vector<std::string>& batch) {
    for (const auto& line : batch) {
      // Lines after the stopping one in the same batch are dropped, so nothing follows the rule's
      // own Done or Error.
      if (rules.on_line(line, events) == LineOutcome::Stop) {
        stopped = true;
        return;
      }
    }
  };

  // Must run before the first piece of the body: while `status` is still 0, the sink would collect
  // the answer as an error text.
  auto on_head = [&](const net::HttpResponse& head) {
    got_head = true;
    status = head.status;
  };
  auto sink = [&](std::string_view piece) {
    if (status < 200 || status > 299) {
      error_body.append(piece);
      return true;
    }
    handle(sse_push_chunk(lines, piece));
    // False ends the fetch early. `stopped` is checked in the catch and again after it, so the
    // result is the same whether the fetch then throws or returns.
    return !stopped;
  };

  try {
    net::http_fetch(http, sink, on_head);
  } catch (const net::HttpError& e) {
    // Tested before the cancel, so that a cancel arriving after a finished answer does not add a
    // second ending.
    if (stopped) return std::nullopt;  // our own stop after the end of the answer
    if (e.kind() == net::HttpError::Kind::Cancelled || cancel.fired()) {
      events.send(ChatEvent::error("cancelled"));
      return std::nullopt;
    }
    if (got_head && (status < 200 || status > 299)) {
      // The error body broke off: report the status with what arrived.
    } else if (rules.cloud_errors) {
      events.send(ChatEvent::error(unavailable));
      return std::nullopt;
    } else {
      return rules.prefix + (got_head ? " stream: " : " http: ") + e.what();
    }
  }

  if (status < 200 || status > 299) {
    if (rules.cloud_errors) {
      events.send(ChatEvent::error(cloud_ai_error_for_response(status, error_body)));
    } else {
      events.send(ChatEvent::error(rules.prefix + " " + status_text(status) + ": " + lossy_utf8(error_body)));
    }
    return std::nullopt;
  }
  if (stopped) return std::nullopt;
  handle(sse_take_rest(lines));
  if (stopped) return std::nullopt;
  events.send(ChatEvent::error(rules.cloud_errors ? unavailable
                                                  : rules.prefix + " stream ended before the answer was complete"));
  return std::nullopt;
}

}  // namespace parlova::ai
