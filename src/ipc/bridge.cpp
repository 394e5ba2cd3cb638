#include "ipc/bridge.h"

#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <new>
#include <stdexcept>

#include "cloud/live_endpoints.h"
#include "ipc/access.h"
#include "ipc/answer_stream.h"
#include "platform/paths.h"
#include "event_bus.h"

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

// Finds where a text stops being JSON without building anything, so that no nesting depth
// can run it off the stack.
class FaultFinder final : public nlohmann::json_sax<Json> {
 public:
  std::size_t position = 0;  // bytes read up to and including the fault
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) override {
    position = at;
    return false;
  }
};

// A body that does not read as JSON, in words for whoever sent it: the line and column
// (in characters) of the first fault; the JSON library's own text goes to the log.
std::string bad_json_text(const char* what, std::string_view body, const JsonReadError& error) {
  std::fprintf(stderr, "[ipc] %s is not valid JSON: %s\n", what, error.what());
  FaultFinder finder;
  if (Json::sax_parse(body.begin(), body.end(), &finder) || finder.position == 0) {
    // It reads, so the reader refused it for its depth.
    return std::string(what) + " nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  }
  // The end of the text counts as a character read; the fault is then at the last one.
  const std::size_t end = std::min(finder.position, body.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\n') {
      ++line;
      column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++column;  // a character starts here; continuation bytes belong to it
    }
  }
  if (column == 0) column = 1;
  return std::string(what) + " is not valid JSON (line " + std::to_string(line) + ", column " +
         std::to_string(column) + ")";
}

constexpr const char* kNoMemoryText = "There is not enough memory to read the request now";

// Reads a call's JSON arguments, noting keys named twice for the command to refuse where it
// reads them; answers 400 (503 when memory runs out) and returns false when they do not read.
bool read_arguments(std::string& text, Call& call, const HttpReply& reply) {
  try {
    call.args = parse_json_noting_repeats(text, call.repeated_keys);
  } catch (const JsonReadError& e) {
    reply.send(json_response(400, bad_json_text("the request body", text, e)));
    return false;
  } catch (const std::bad_alloc&) {
    reply.send(json_response(503, kNoMemoryText));
    return false;
  }
  text.clear();
  text.shrink_to_fit();
  return true;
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
    : app_(app), commands_(std::move(commands)), token_(random_hex(32)), page_secret_(random_hex(32)),
      ordered_(std::make_shared<OrderedLane>(app.runtime())),
      settings_(std::make_shared<OrderedLane>(app.runtime())),
      emits_(std::make_shared<OrderedLane>(app.runtime())) {
  for (auto& a : assets) assets_.emplace(std::string(a.path), a);
}

Bridge::~Bridge() { stop(); }

std::uint64_t body_limit_for_command(std::string_view name) {
  if (name == "write_audio_chunk") return kAudioChunkBodyLimit;
  if (name == "local_stt_transcribe_pcm") return kPcmWindowBodyLimit;
  if (name == "import_audio_upload" || name == "rag_import_upload") return kUploadBodyLimit;
  return kCommandBodyLimit;
}

namespace {

// The event stream of one window: every event, in order, as Server-Sent Events.
class EventSource : public HttpStream {
 public:
  EventSource(EventBus& bus, std::shared_ptr<EventSubscriber> sub) : bus_(bus), sub_(std::move(sub)) {}
  ~EventSource() override { bus_.unsubscribe(sub_); }

  bool read(std::string& out) override {
    if (!greeted_) {
      out += "retry: 1000\n: connected\n\n";
      greeted_ = true;
    }
    // Nothing is pushed once closed, so what is queued then is all there will be.
    const bool open = !sub_->closed();
    if (sub_->take_ping()) out += ": ping\n\n";
    while (out.size() < 256 * 1024) {
      auto event = sub_->try_next();
      if (!event) break;
      out += "event: " + event->name + "\ndata: " + event->data + "\n\n";
    }
    return open;
  }
  void set_waker(std::function<void()> wake) override { sub_->set_waker(std::move(wake)); }
  std::string keepalive() override { return ": ping\n\n"; }

 private:
  EventBus& bus_;
  std::shared_ptr<EventSubscriber> sub_;
  bool greeted_ = false;
};

}  // namespace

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
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return check_head(r); },
                                         [this](HttpRequest r, HttpReply reply) { handle(std::move(r), std::move(reply)); },
                                         options);
  port_ = server_->start(port);
  return port_;
}

void Bridge::stop(std::chrono::milliseconds grace) {
  app_.events().close_all();
  if (server_) server_->stop(grace);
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

bool Bridge::host_allowed(const std::string& host) const {
  // A page of another site that rebinds its name to 127.0.0.1 still sends its own name.
  const std::string port = ":" + std::to_string(port_);
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

const CommandSpec* Bridge::find_command(const std::string& name) const {
  if (name.rfind("plugin:", 0) == 0) {
    auto it = platform_ops_.find(name);
    return it == platform_ops_.end() ? nullptr : &it->second;
  }
  return commands_.find(name);
}

HeadDecision Bridge::check_head(const HttpRequest& req) const {
  auto refuse = [](int status, const std::string& text) { return HeadDecision::refuse(json_response(status, text)); };
  if (!host_allowed(req.header("host"))) return refuse(403, "Host not allowed");
  // A page of another origin must not reach the core, even with a stolen token.
  std::string request_origin = req.header("origin");
  if (!request_origin.empty() && request_origin != origin()) return refuse(403, "Origin not allowed");

  const std::string& path = req.path;
  if (req.method == "POST" && path.rfind("/ipc/", 0) == 0) {
    if (!token_matches(req.header("x-parlova-token"))) return refuse(401, "Missing or wrong token");
    std::string window = req.header("x-parlova-window");
    if (window.empty()) window = "main";
    if (!is_known_window(window)) return refuse(403, "Unknown window " + window);
    const std::string name = path.substr(5);
    if (name.rfind("plugin:", 0) == 0 && !access_table_admits(name, window)) {
      return refuse(403, "Command " + name + " not allowed by ACL");
    }
    if (!find_command(name)) return refuse(404, "Command " + name + " not found");
    // An uploaded recording goes to disk as it arrives: up to a gigabyte is never held here.
    if (name == "import_audio_upload" || name == "rag_import_upload") {
      return HeadDecision::admit_to_file(kUploadBodyLimit, platform::temp_dir().string());
    }
    return HeadDecision::admit(body_limit_for_command(name));
  }
  if (req.method == "POST" && path.rfind("/emit/", 0) == 0) {
    if (!token_matches(req.header("x-parlova-token"))) return refuse(401, "Missing or wrong token");
    if (!is_valid_event_name(path.substr(6))) return refuse(400, "invalid event name");
    return HeadDecision::admit(kCommandBodyLimit);
  }
  if (req.method == "GET" && path == "/events") {
    if (!token_matches(req.query_param("token").value_or(""))) return refuse(401, "Missing or wrong token");
    std::string window = req.query_param("window").value_or("main");
    if (!is_known_window(window)) return refuse(403, "Unknown window " + window);
    return HeadDecision::admit(0);
  }
  if ((req.method == "GET" || req.method == "HEAD") && path.rfind("/asset/", 0) == 0) {
    if (!token_matches(req.query_param("token").value_or(""))) return refuse(401, "Missing or wrong token");
    return HeadDecision::admit(0);
  }
  if (req.method == "GET" || req.method == "HEAD") {
    // The page is opened with the token in its address; its scripts and styles then load
    // with a cookie that is good for nothing else.
    if (!page_cookie_matches(req) && !token_matches(req.query_param("token").value_or(""))) {
      return refuse(401, "Missing or wrong token");
    }
    return HeadDecision::admit(0);
  }
  return refuse(405, "Method not allowed");
}

void Bridge::handle(HttpRequest req, HttpReply reply) {
  const std::string path = req.path;
  if (req.method == "POST" && path.rfind("/ipc/", 0) == 0) return handle_ipc(std::move(req), std::move(reply), path.substr(5));
  if (req.method == "POST" && path.rfind("/emit/", 0) == 0) return handle_emit(std::move(req), std::move(reply), path.substr(6));
  if (req.method == "GET" && path == "/events") return handle_events(req, reply);
  if (path.rfind("/asset/", 0) == 0) return handle_asset(req, reply);
  handle_page(req, reply);
}

void Bridge::handle_ipc(HttpRequest req, HttpReply reply, const std::string& name) {
  const CommandSpec* spec = find_command(name);
  if (!spec) {
    reply.send(json_response(404, "Command " + name + " not found"));
    return;
  }
  std::string window = req.header("x-parlova-window");
  if (window.empty()) window = "main";

  Call call;
  call.command = name;
  call.window = window;
  // A JSON body is read on the worker, not here: a large one must not hold one of the
  // server's few threads, and with it every call that thread would take next.
  auto text = std::make_shared<std::string>();
  std::string content_type = req.header("content-type");
  if (req.body_file) {
    call.body_file = std::move(req.body_file);
  } else if (content_type.rfind("application/octet-stream", 0) == 0) {
    call.bytes = std::move(req.body);
  } else if (req.body.empty()) {
    call.args = Json::object();
  } else {
    *text = std::move(req.body);
  }
  call.headers = std::move(req.headers);

  // Every command runs on a worker, so the server's threads never wait for one. The task
  // keeps its own copy of the command: it may outlive the bridge at shutdown. Synchronous
  // commands run one at a time in arrival order, and so do the settings documents' in a
  // lane of their own (a key-store call behind them must not hold up a cancel); the rest
  // run side by side.
  OrderedLane* lane = spec->mode == Mode::Sync            ? ordered_.get()
                      : spec->order == Order::Arrival ? settings_.get()
                                                      : nullptr;
  const bool in_order = lane != nullptr;
  auto shared_call = std::make_shared<Call>(std::move(call));
  auto task = [&app = app_, spec = *spec, shared_call, text, reply, in_order] {
    if (!text->empty() && !read_arguments(*text, *shared_call, reply)) return;
    Answer answer = run_command(spec, app, *shared_call);
    // A body kept in a file is gone before the caller hears the answer.
    shared_call->body_file.reset();
    if (answer.ok && answer.streamed) {
      auto send = [spec, reply, produce = std::move(answer.streamed)] {
        auto stream = std::make_shared<AnswerStream>();
        reply.send_stream(200, {{"Content-Type", "application/json"}}, stream->body());
        try {
          produce(*stream);
          stream->finish();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[ipc] command %s: answer cut short: %s\n", spec.name.c_str(), e.what());
          stream->fail();
        }
      };
      // A slow reader must not hold up the commands queued behind this one.
      if (!in_order || !app.runtime().spawn(send)) send();
      return;
    }
    reply.send(json_response(answer.ok ? 200 : 400, answer.value));
  };
  bool queued = lane ? lane->post(std::move(task)) : app_.runtime().spawn(std::move(task));
  if (!queued) reply.send(json_response(503, kShuttingDownText));
}

void Bridge::handle_emit(HttpRequest req, HttpReply reply, const std::string& name) {
  // Read and sent on by a worker, one at a time in arrival order: a page's events keep
  // their order, and a large payload holds none of the server's threads.
  auto text = std::make_shared<std::string>(std::move(req.body));
  auto task = [&app = app_, text, reply, name] {
    Json payload = nullptr;
    if (!text->empty()) {
      try {
        payload = parse_json(*text);
      } catch (const JsonReadError& e) {
        reply.send(json_response(400, bad_json_text("the event payload", *text, e)));
        return;
      } catch (const std::bad_alloc&) {
        reply.send(json_response(503, kNoMemoryText));
        return;
      }
    }
    text->clear();
    text->shrink_to_fit();
    app.emit(name, payload);
    reply.send(json_response(200, nullptr));
  };
  if (!emits_->post(std::move(task))) reply.send(json_response(503, kShuttingDownText));
}

void Bridge::handle_events(const HttpRequest& req, const HttpReply& reply) {
  std::string window = req.query_param("window").value_or("main");
  auto subscriber = app_.events().subscribe(window, kEventBacklogEvents, kEventBacklogBytes,
                                            req.query_param("load").value_or(""));
  auto source = std::make_shared<EventSource>(app_.events(), std::move(subscriber));
  reply.send_stream(200, {{"Content-Type", "text/event-stream; charset=utf-8"}, {"X-Accel-Buffering", "no"}},
                    std::move(source));
}

void Bridge::handle_page(const HttpRequest& req, const HttpReply& reply) {
  // The widget window has a page of its own, lighter than the main one, at the same address.
  std::string path = req.path;
  if (path == "/") path = req.query_param("window") == "widget" ? "/widget.html" : "/index.html";
  HttpHeaders headers;
  if (path == "/index.html" || path == "/widget.html") {
    auto token = req.query_param("token");
    if (token && token_matches(*token)) {
      headers.push_back({"Set-Cookie", std::string(kPageCookie) + "=" + page_secret_ +
                                           "; Path=/; HttpOnly; SameSite=Strict"});
    } else if (!page_cookie_matches(req)) {
      reply.send(json_response(401, "Missing or wrong token"));
      return;
    }
  }
  auto it = assets_.find(path);
  if (it == assets_.end()) {
    reply.send(json_response(404, "Not found"));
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
  reply.send(std::move(response));
}

}  // namespace parlova
