#include "ipc/bridge.h"

#include <sys/random.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <stdexcept>

#include "cloud/live_endpoints.h"
#include "ipc/access.h"

namespace parlova {

std::string content_security_policy() {
  // Live transcription opens its sockets from the page, to these two services only.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "media-src 'self' blob:; connect-src 'self' " + live_connect_sources() +
         "; font-src 'self' data:; worker-src 'self' blob:; "
         "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
}

namespace {

constexpr const char* kPageCookie = "parlova_page";

HttpResponse json_response(int status, const Json& value) {
  return {status, {{"Content-Type", "application/json"}}, to_json_text(value)};
}

std::string gunzip(std::string_view gz, std::size_t expected) {
  std::string out(expected, '\0');
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("embedded asset is damaged");
  return out;
}

bool accepts_gzip(const HttpRequest& req) {
  std::string ae = req.header("accept-encoding");
  return ae.find("gzip") != std::string::npos;
}

// Compares in time independent of where the texts differ.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookie_value(const std::string& cookies, std::string_view name) {
  std::string_view rest = cookies;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    auto part = rest.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {};
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

Bridge::Bridge(App& app, CommandTable commands, std::vector<EmbeddedAsset> assets)
    : app_(app), commands_(std::move(commands)), token_(random_hex(32)), page_secret_(random_hex(32)) {
  for (auto& a : assets) assets_.emplace(std::string(a.path), a);
}

Bridge::~Bridge() { stop(); }

std::uint16_t Bridge::start(std::uint16_t port) {
  HttpServer::Options options;
  options.common_headers = {
      {"Content-Security-Policy", content_security_policy()},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  };
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& r, HttpExchange& e) { handle(r, e); }, options);
  port_ = server_->start(port);
  return port_;
}

void Bridge::stop() {
  app_.events().close_all();
  if (server_) server_->stop();
}

std::string Bridge::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Bridge::page_address(const std::string& window) const {
  std::string address = origin() + "/?token=" + token_;
  if (window != "main") address += "&window=" + window + "#/" + window;
  return address;
}

void Bridge::add_platform_operation(std::string name, CommandBody body) {
  auto key = name;
  platform_ops_.emplace(key, CommandSpec{std::move(name), Mode::Async, std::move(body)});
}

bool Bridge::token_matches(const std::string& candidate) const { return same_secret(candidate, token_); }

bool Bridge::page_cookie_matches(const HttpRequest& req) const {
  return same_secret(cookie_value(req.header("cookie"), kPageCookie), page_secret_);
}

void Bridge::handle(const HttpRequest& req, HttpExchange& ex) {
  // A page of another origin must not reach the core, even with a stolen token.
  std::string request_origin = req.header("origin");
  if (!request_origin.empty() && request_origin != origin()) {
    ex.respond(json_response(403, "Origin not allowed"));
    return;
  }
  const std::string& path = req.path;
  if (req.method == "POST" && path.rfind("/ipc/", 0) == 0) return handle_ipc(req, ex, path.substr(5));
  if (req.method == "POST" && path.rfind("/emit/", 0) == 0) return handle_emit(req, ex, path.substr(6));
  if (req.method == "GET" && path == "/events") return handle_events(req, ex);
  if ((req.method == "GET" || req.method == "HEAD") && path.rfind("/asset/", 0) == 0) return handle_asset(req, ex);
  if (req.method == "GET" || req.method == "HEAD") return handle_page(req, ex);
  ex.respond(json_response(405, "Method not allowed"));
}

void Bridge::handle_ipc(const HttpRequest& req, HttpExchange& ex, const std::string& name) {
  if (!token_matches(req.header("x-parlova-token"))) {
    ex.respond(json_response(401, "Missing or wrong token"));
    return;
  }
  std::string window = req.header("x-parlova-window");
  if (window.empty()) window = "main";
  if (!is_known_window(window)) {
    ex.respond(json_response(403, "Unknown window " + window));
    return;
  }

  const CommandSpec* spec = nullptr;
  if (name.rfind("plugin:", 0) == 0) {
    if (!access_table_admits(name, window)) {
      ex.respond(json_response(403, "Command " + name + " not allowed by ACL"));
      return;
    }
    auto it = platform_ops_.find(name);
    if (it != platform_ops_.end()) spec = &it->second;
  } else {
    spec = commands_.find(name);
  }
  if (!spec) {
    ex.respond(json_response(404, "Command " + name + " not found"));
    return;
  }

  Call call;
  call.command = name;
  call.window = window;
  call.headers = req.headers;
  std::string content_type = req.header("content-type");
  if (content_type.rfind("application/octet-stream", 0) == 0) {
    call.bytes = req.body;
  } else if (req.body.empty()) {
    call.args = Json::object();
  } else {
    try {
      call.args = parse_json(req.body);
    } catch (const JsonReadError& e) {
      ex.respond(json_response(400, std::string("invalid JSON payload for command `") + name + "`: " + e.what()));
      return;
    }
  }

  Answer answer;
  if (spec->mode == Mode::Sync) {
    answer = run_command(*spec, app_, call);
  } else {
    auto done = std::make_shared<std::promise<Answer>>();
    auto future = done->get_future();
    auto shared_call = std::make_shared<Call>(std::move(call));
    bool queued = app_.runtime().spawn([this, spec, shared_call, done] {
      done->set_value(run_command(*spec, app_, *shared_call));
    });
    if (!queued) {
      ex.respond(json_response(503, "The application is shutting down"));
      return;
    }
    answer = future.get();
  }
  if (answer.ok && answer.raw) {
    // Each piece is let go once sent, so the answer is never in memory twice.
    auto& pieces = answer.raw->pieces;
    bool ok = ex.begin_body(200, {{"Content-Type", "application/json"}}, answer.raw->size());
    for (auto& piece : pieces) {
      ok = ok && ex.write(piece);
      std::string().swap(piece);
    }
    return;
  }
  ex.respond(json_response(answer.ok ? 200 : 400, answer.value));
}

void Bridge::handle_emit(const HttpRequest& req, HttpExchange& ex, const std::string& name) {
  if (!token_matches(req.header("x-parlova-token"))) {
    ex.respond(json_response(401, "Missing or wrong token"));
    return;
  }
  if (!is_valid_event_name(name)) {
    ex.respond(json_response(400, "invalid event name"));
    return;
  }
  Json payload = nullptr;
  if (!req.body.empty()) {
    try {
      payload = parse_json(req.body);
    } catch (const JsonReadError& e) {
      ex.respond(json_response(400, std::string("invalid event payload: ") + e.what()));
      return;
    }
  }
  app_.emit(name, payload);
  ex.respond(json_response(200, nullptr));
}

void Bridge::handle_events(const HttpRequest& req, HttpExchange& ex) {
  if (!token_matches(req.query_param("token").value_or(""))) {
    ex.respond(json_response(401, "Missing or wrong token"));
    return;
  }
  std::string window = req.query_param("window").value_or("main");
  if (!is_known_window(window)) {
    ex.respond(json_response(403, "Unknown window " + window));
    return;
  }
  auto sub = app_.events().subscribe(window);
  bool ok = ex.begin_stream(200, {{"Content-Type", "text/event-stream; charset=utf-8"}, {"X-Accel-Buffering", "no"}});
  ok = ok && ex.write("retry: 1000\n: connected\n\n");
  while (ok) {
    auto event = sub->next(std::chrono::seconds(15));
    if (event) {
      ok = ex.write("event: " + event->name + "\ndata: " + event->data + "\n\n");
    } else if (sub->closed()) {
      break;
    } else {
      ok = !ex.peer_closed() && ex.write(": ping\n\n");
    }
  }
  app_.events().unsubscribe(sub);
}

void Bridge::handle_page(const HttpRequest& req, HttpExchange& ex) {
  std::string path = req.path == "/" ? "/index.html" : req.path;
  std::vector<std::pair<std::string, std::string>> headers;
  if (path == "/index.html") {
    // The page is opened with the token in its address; its scripts and styles then load
    // with a cookie that is good for nothing else.
    auto token = req.query_param("token");
    if (token && token_matches(*token)) {
      headers.push_back({"Set-Cookie", std::string(kPageCookie) + "=" + page_secret_ +
                                           "; Path=/; HttpOnly; SameSite=Strict"});
    } else if (!page_cookie_matches(req)) {
      ex.respond(json_response(401, "Missing or wrong token"));
      return;
    }
  } else if (!page_cookie_matches(req) && !token_matches(req.query_param("token").value_or(""))) {
    ex.respond(json_response(401, "Missing or wrong token"));
    return;
  }
  auto it = assets_.find(path);
  if (it == assets_.end()) {
    ex.respond(json_response(404, "Not found"));
    return;
  }
  const EmbeddedAsset& asset = it->second;
  headers.push_back({"Content-Type", std::string(asset.mime)});
  headers.push_back({"ETag", "\"" + std::string(asset.etag) + "\""});
  headers.push_back({"Vary", "Accept-Encoding"});
  HttpResponse response{200, std::move(headers), {}};
  if (accepts_gzip(req)) {
    response.headers.push_back({"Content-Encoding", "gzip"});
    response.body.assign(asset.gzip);
  } else {
    response.body = gunzip(asset.gzip, asset.raw_size);
  }
  if (req.method == "HEAD") response.body.clear();
  ex.respond(response);
}

}  // namespace parlova
