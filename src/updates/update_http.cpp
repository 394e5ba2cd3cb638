/*
 * Fetches one address over libcurl within a size limit and a deadline, and answers questions about
 * URLs with libcurl's own parser. get() runs one transfer per address and follows redirects
 * itself, so that each new address passes transport_allowed and the origin test before a request
 * or a credential goes out. on_write receives the body during the transfer and leaves failures in
 * Transfer, which get() turns into exceptions once libcurl has returned.
 */
#include "updates/update_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace parlova::update_http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

UrlHandle parse_url(const std::string& text) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header lists may hold the authorization value; they are wiped before being freed.
struct HeaderList {
  curl_slist* list = nullptr;
  void add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so the destructor
    // can still wipe and free it.
    if (auto* next = curl_slist_append(list, line.c_str())) list = next;
    else throw HttpError("out of memory");
  }
  ~HeaderList() {
    for (auto* node = list; node; node = node->next) sodium_memzero(node->data, std::strlen(node->data));
    curl_slist_free_all(list);
  }
};

struct Transfer {
  CURL* curl;
  const Request* request;
  std::string body;
  std::uint64_t received = 0;
  std::exception_ptr error;
  bool too_large = false;
};

// Returning 0 for a non-empty chunk makes libcurl end the transfer with a write error; too_large
// or error then tells get() the real cause.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return n;  // bodies of other answers are not used
  // Compares with the room left instead of adding, so no sum can overflow: with max_body 100 and
  // 90 received, 11 more bytes are refused.
  if (n > t->request->max_body - std::min(t->received, t->request->max_body)) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  try {
    if (t->request->on_chunk) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      std::optional<std::uint64_t> total;
      if (length >= 0) total = static_cast<std::uint64_t>(length);
      t->request->on_chunk(std::string_view(data, n), total);
    } else {
      t->body.append(data, n);
    }
  } catch (...) {
    // An exception must not cross libcurl's C frames, so it is kept here and thrown again by
    // get().
    t->error = std::current_exception();
    return 0;
  }
  return n;
}

}  // namespace

std::optional<Origin> origin_of(const std::string& url) {
  auto u = parse_url(url);
  if (!u) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{lower(*scheme), lower(*host), std::strtol(port->c_str(), nullptr, 10)};
}

bool transport_allowed(const std::string& url) {
  auto o = origin_of(url);
  if (!o) return false;
  return o->scheme == "https" || (o->scheme == "http" && is_loopback_host(o->host));
}

std::optional<std::string> resolve(const std::string& base, const std::string& reference) {
  auto u = parse_url(base);
  // Setting a URL on a handle that already holds one makes libcurl resolve it against the old one.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return url_part(u.get(), CURLUPART_URL);
}

Response get(const Request& request) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw HttpError("the HTTP client cannot start");
  CURL* h = curl.get();

  std::string url = request.url;
  bool may_authorize = request.authorization && request.authorized_origin;
  for (int visited = 0;; ++visited) {
    if (!transport_allowed(url)) throw HttpError("refused address " + url);
    auto origin = origin_of(url);
    if (!origin || origin != request.authorized_origin) may_authorize = false;

    // The deadline covers the whole chain: if the first address used 12 of 30 seconds, the next
    // transfer gets 18.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline -
                                                                        std::chrono::steady_clock::now());
    // Must stop at zero too, because libcurl reads a timeout of 0 as no limit.
    if (left.count() <= 0) throw HttpError("time limit reached");

    HeaderList headers;
    headers.add("Accept: " + request.accept);
    if (may_authorize) {
      std::string line = "Authorization: " + *request.authorization;
      headers.add(line);
      // curl_slist_append made its own copy, which HeaderList wipes; this one is wiped here.
      sodium_memzero(line.data(), line.size());
    }

    Transfer transfer{h, &request, {}, 0, nullptr, false};
    // Drops the options of the previous round, which point to a header list and a Transfer that no
    // longer exist, but keeps open connections for reuse.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "parlova-updater/" PARLOVA_VERSION);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Keeps a loopback request from leaving through a proxy set in the environment.
    if (is_loopback_host(origin->host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

    CURLcode rc = curl_easy_perform(h);
    // Looked at before rc, since a stop by on_write also shows up as a libcurl error, which would
    // hide the cause.
    if (transfer.error) std::rethrow_exception(transfer.error);
    if (transfer.too_large) throw HttpError("the answer is larger than allowed");
    if (rc != CURLE_OK) throw HttpError(curl_easy_strerror(rc));

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (is_redirect(status)) {
      char* location = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      // visited counts the addresses before this one; with this one it is visited + 1.
      if (location && visited + 1 <= 10 && transport_allowed(location)) {
        url = location;
        continue;
      }
    }
    return Response{status, std::move(transfer.body)};
  }
}

}  // namespace parlova::update_http
