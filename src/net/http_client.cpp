/*
 * Runs one HTTP request to its end on the calling thread, following redirects in its own loop so
 * that each target can be checked and the credential dropped between hops. http_fetch makes a new
 * handle and Transfer for every hop, and libcurl's callbacks record in that Transfer either the
 * reply or the reason for stopping. Exceptions from the caller's hooks are stored there and
 * rethrown once libcurl has returned. http_fetch reads those marks before libcurl's own result
 * code, then returns the reply or starts the next hop. Addresses are compared by scheme, host and
 * port, as parse_url splits them.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace parlova::net {
namespace {

// Several threads may make their first request together; call_once lets one do the setup while the
// others wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  // The cast matters for bytes above 0x7F: where char is signed they would be negative, which
  // std::tolower does not accept.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(h.get(), part, &text, flags) != CURLUE_OK) return false;
    out = text;
    curl_free(text);
    return true;
  };
  if (!get(CURLUPART_SCHEME, parts.scheme, 0) || !get(CURLUPART_HOST, parts.host, 0) ||
      !get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT))
    return std::nullopt;
  parts.scheme = lower(parts.scheme);
  parts.host = lower(parts.host);
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  return parts;
}

// What one transfer shares with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const BodySink* sink = nullptr;
  const HeadCallback* on_head = nullptr;
  HttpResponse response;
  // Set by the first begin_body of a hop, so that the caller's hook does not run again for later
  // pieces.
  bool head_done = false;
  bool is_redirect = false;
  // This and sink_stopped keep the reason for a stop, since libcurl's result code would just say
  // that a callback aborted.
  bool cancelled = false;
  bool sink_stopped = false;
  std::exception_ptr failure;  // thrown by a callback of the caller

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // Under RedirectPolicy::None a 302 counts as an ordinary reply, so its body reaches the caller.
  // Codes such as 300 and 304 are ordinary under every policy.
  bool redirect_status(long code) const {
    return request->redirects != RedirectPolicy::None && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
  }

  // Runs once per reply, before its body, to settle status, length and the caller's hook.
  bool begin_body() {
    if (head_done) return true;
    head_done = true;
    response.status = status();
    is_redirect = redirect_status(response.status);
    curl_off_t length = -1;
    // libcurl gives -1 when no length was announced; content_length then stays empty, which keeps
    // "unknown" apart from an announced 0.
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      response.content_length = static_cast<std::uint64_t>(length);
    if (is_redirect || !on_head || !*on_head) return true;
    try {
      (*on_head)(response);
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
    return true;
  }
};

// Turns "Content-Type: text/html\r\n" into the pair "content-type", "text/html". The blank line
// that ends the headers has no colon and is skipped. Returning anything but n would make libcurl
// fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply (after a 100 Continue or in a redirect chain): start its headers afresh.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response.headers.emplace_back(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return n;
}

// Returning 0 for a piece that is not empty makes libcurl stop with a write error. Each such
// return has first set failure or sink_stopped, from which http_fetch picks the exception to
// throw.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->begin_body()) return 0;
  if (t->is_redirect) return n;  // a redirect's own body is never the caller's
  if (t->sink && *t->sink) {
    bool keep_going = false;
    try {
      keep_going = (*t->sink)(std::string_view(data, n));
    } catch (...) {
      t->failure = std::current_exception();
      return 0;
    }
    if (!keep_going) {
      t->sink_stopped = true;
      return 0;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* file = static_cast<std::FILE*>(user);
  const std::size_t n = std::fread(buffer, 1, size * count, file);
  // A plain 0 would tell libcurl that the body ended normally, so a read error needs its own
  // return value.
  if (n == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
  return n;
}

// libcurl calls this regularly, even while no data moves, so a cancel is noticed on a silent
// connection too. A result other than 0 aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel && t->request->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// Header lines may carry a credential: their bytes are wiped before libcurl frees them.
struct HeaderLines {
  curl_slist* list = nullptr;
  HeaderLines() = default;
  // The list has one owner; a copy would free the same nodes twice.
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;
  ~HeaderLines() {
    for (auto* node = list; node; node = node->next) sodium_memzero(node->data, std::strlen(node->data));
    curl_slist_free_all(list);
  }
  void add(const std::string& line) {
    // libcurl copies the line into a new node. On failure it returns null and leaves the old list
    // as it was, so list is replaced after the check and the destructor can still wipe and free
    // the earlier nodes.
    auto* next = curl_slist_append(list, line.c_str());
    if (!next) throw HttpError(HttpError::Kind::Transport, "out of memory for the request headers");
    list = next;
  }
};

// An address that cannot be parsed is refused under every policy, Any included. Under Https, a
// request that began on plain http may still move within its own origin, because same is accepted
// before the scheme is looked at.
bool redirect_allowed(RedirectPolicy policy, const std::string& from, const std::string& to) {
  auto a = parse_url(from), b = parse_url(to);
  if (!a || !b) return false;
  bool same = a->scheme == b->scheme && a->host == b->host && a->port == b->port;
  switch (policy) {
    case RedirectPolicy::None:
      return false;
    case RedirectPolicy::SameOrigin:
      return same;
    case RedirectPolicy::Https:
      return same || b->scheme == "https";
    case RedirectPolicy::Any:
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // The comparison is exact and relies on on_header having stored names in lower case. For a
  // repeated header the earliest value wins.
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

std::string origin_of(const std::string& url) {
  auto p = parse_url(url);
  if (!p) return {};
  return p->scheme + "://" + p->host + ":" + p->port;
}

static bool is_loopback_host(std::string host) {
  // libcurl returns an IPv6 host in its brackets, so "[::1]" becomes "::1" before the comparison.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Encrypted transport anywhere; plain http only to this machine (a local test server).
bool transport_allowed(const std::string& url) {
  auto origin = origin_of(url);
  if (origin.starts_with("https://")) return true;
  if (!origin.starts_with("http://")) return false;
  auto host = origin.substr(7, origin.rfind(':') - 7);
  return is_loopback_host(host);
}

// Resolves `reference` against the absolute URL `base` as RFC 3986 does.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

HttpResponse http_fetch(const HttpRequest& request, const BodySink& sink, const HeadCallback& on_head) {
  global_init();
  if (!parse_url(request.url)) throw HttpError(HttpError::Kind::InvalidUrl, "invalid address: " + request.url);

  // Taken once, before the loop, so that all hops draw on the same time limit.
  const auto started = std::chrono::steady_clock::now();
  std::string url = request.url;
  const std::string credential_origin =
      request.authorization_origin.empty() ? origin_of(request.url) : origin_of(request.authorization_origin);
  // Lives outside the loop so that a hop which clears it clears it for the later ones too. An
  // authorization_origin that cannot be parsed gives an empty origin, and the credential is then
  // not sent at all.
  bool send_credential = request.authorization != nullptr && !credential_origin.empty();
  for (int hop = 0;; ++hop) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw HttpError(HttpError::Kind::Transport, "could not create an HTTP handle");
    Transfer t;
    t.curl = curl.get();
    t.request = &request;
    t.sink = &sink;
    t.on_head = &on_head;

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time limits, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Progress reports are off by default; without this on_progress would not run and cancel would
    // have no effect during a transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.timeout.count() > 0) {
      // With a timeout of 10000 ms and 4000 ms spent on earlier hops, this one gets 6000. Nothing
      // left must throw here, because libcurl reads a limit of 0 as no limit.
      auto left = request.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) throw HttpError(HttpError::Kind::Timeout, "the request timed out");
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (request.stall_timeout.count() > 0) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // libcurl counts this in whole seconds: 60000 ms gives 60, while 500 ms would give 0, which
      // switches the check off, and is raised to 1.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(request.stall_timeout.count() / 1000)));
    }

    HeaderLines headers;
    for (const auto& [k, v] : request.headers) headers.add(k + ": " + v);
    // Once the chain has left the credential's origin it never gets it back, so a host
    // elsewhere cannot bounce the request home to collect it.
    if (origin_of(url) != credential_origin) send_credential = false;
    if (send_credential) {
      Secret line("Authorization: " + request.authorization->str());
      headers.add(line.str());
    }
    if (headers.list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    // Declared outside the branches so that the file stays open until curl_easy_perform has read
    // it.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> body_file(nullptr, std::fclose);
    // Every hop repeats the request as it was: callers that post follow no redirects.
    if (request.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      // This changes just the method word; the options below decide whether a body goes out. A
      // DELETE with an empty body sends none, while an empty POST announces a length of 0.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.body_file) {
        body_file.reset(std::fopen(request.body_file->c_str(), "rbe"));
        if (!body_file) throw HttpError(HttpError::Kind::Transport, std::string("cannot read the request body: ") + std::strerror(errno));
        std::error_code ec;
        const auto size = std::filesystem::file_size(*request.body_file, ec);
        if (ec) throw HttpError(HttpError::Kind::Transport, "cannot read the request body: " + ec.message());
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(c, CURLOPT_READDATA, body_file.get());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        // libcurl keeps this pointer without copying, so the request's body must stay unchanged
        // until the transfer ends. The size given next lets the body hold zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      }
    }

    CURLcode rc = curl_easy_perform(c);
    // The stored causes come before rc, which would report them as a mere write error or abort. A
    // cancel flag raised just as the transfer finishes also wins over a complete reply.
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.cancelled || (request.cancel && request.cancel->load()))
      throw HttpError(HttpError::Kind::Cancelled, "cancelled");
    if (t.sink_stopped) throw HttpError(HttpError::Kind::Aborted, "stopped by the receiver");
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw HttpError(HttpError::Kind::Timeout, request.stall_timeout.count() > 0 ? "no data arrived in time" : "the request timed out");
    }
    if (rc != CURLE_OK) throw HttpError(HttpError::Kind::Transport, curl_easy_strerror(rc));
    if (!t.begin_body()) std::rethrow_exception(t.failure);  // a reply with no body at all

    if (!t.is_redirect || request.body_file) {
      t.response.url = url;
      return std::move(t.response);
    }
    char* next = nullptr;
    // With FOLLOWLOCATION off, libcurl reports here the absolute address it would have gone to.
    // The text belongs to the handle, which is freed at the end of this pass, hence the copy in
    // target.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (!next) {
      // A redirect status without a usable Location is returned as it is.
      t.response.url = url;
      return std::move(t.response);
    }
    std::string target = next;
    // With max_redirects at 10, hops 0 to 9 may each lead on and an eleventh redirect, met at hop
    // 10, throws. A limit of 0 refuses the first.
    if (hop + 1 > request.max_redirects) throw HttpError(HttpError::Kind::Redirect, "too many redirects");
    if (!redirect_allowed(request.redirects, url, target))
      throw HttpError(HttpError::Kind::Redirect, "redirect to another site refused: " + origin_of(target));
    url = target;
  }
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

}  // namespace parlova::net
