#include "ipc/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "util/text_util.h"

namespace parlova {

namespace {

using Clock = std::chrono::steady_clock;

// How long the answers of a stopping server may take to go out.
constexpr auto kFlushLimit = std::chrono::seconds(1);

HttpResponse shutting_down() { return {503, {{"Content-Type", "application/json"}}, "\"" + std::string(kShuttingDownText) + "\""}; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

const char* http_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

unsigned connection_limit_for(unsigned wanted, std::uint64_t descriptors) {
  const std::uint64_t reserve = std::max<std::uint64_t>(256, descriptors / 4);
  const std::uint64_t usable = descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2;
  return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, usable)));
}

std::string HttpRequest::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> HttpRequest::query_param(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    std::string k = percent_decode(part.substr(0, eq));
    if (k == key) {
      std::string v(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      for (auto& c : v)
        if (c == '+') c = ' ';
      return percent_decode(v);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

namespace detail {

// What a handler answered, kept until the server thread can queue it.
struct Answer {
  enum Kind { Whole, File, Stream } kind = Whole;
  HttpResponse whole;
  int status = 200;
  HttpHeaders headers;
  int fd = -1;
  std::uint64_t offset = 0, length = 0;
  std::shared_ptr<HttpStream> stream;
};

// A connection that waits suspended: for its command's answer, or for its stream's next
// bytes. Guarded by Hub::mutex.
struct Parked {
  MHD_Connection* connection = nullptr;
  bool suspended = false;
  bool abandoned = false;  // the server stopped: answer 503, end the stream
};

// What outlives the server: workers may answer after it stopped.
struct Hub {
  std::mutex mutex;
  std::condition_variable settled;  // a dispatched request ended
  bool closing = false;  // the server is stopping: new requests are answered 503 at once
  bool stopped = false;
  // Requests handed to the handler whose connection has not finished with them yet.
  std::size_t dispatched = 0;
  std::unordered_set<Parked*> parked;
  std::unordered_set<Parked*> streams;  // every event stream, for keep-alives and stop

  // Holding `mutex`.
  void resume(Parked& p) {
    if (!p.suspended) return;
    p.suspended = false;
    parked.erase(&p);
    if (!stopped) MHD_resume_connection(p.connection);
  }
  void suspend(Parked& p) {
    p.suspended = true;
    parked.insert(&p);
    MHD_suspend_connection(p.connection);
  }
};

struct PendingRequest : Parked {
  std::shared_ptr<Hub> hub;
  bool delivered = false;
  std::optional<Answer> answer;

  void deliver(Answer a) {
    std::lock_guard lock(hub->mutex);
    if (delivered || abandoned) {
      if (a.fd >= 0) ::close(a.fd);
      return;
    }
    delivered = true;
    answer = std::move(a);
    hub->resume(*this);
  }
};

struct StreamState : Parked {
  std::shared_ptr<Hub> hub;
  std::shared_ptr<HttpStream> stream;
  std::string buffer;
  std::size_t sent = 0;
  bool ended = false;
  bool ready = true;          // woken since the last read
  bool keepalive_due = false;
  Clock::time_point last_sent = Clock::now();
  int fd = -1;       // the connection's socket, to cut a peer that stopped reading
  bool cut = false;
};

// Per connection, for the head deadline.
struct ConnInfo {
  int fd = -1;
  Clock::time_point since = Clock::now();
  bool in_request = false;
  bool cut = false;
  bool admitted = false;  // a request of it passed the head check
};

// Per request, from its first line to its end.
struct RequestContext {
  enum Stage { Head, Body, Dispatched } stage = Head;
  HttpRequest request;
  std::uint64_t limit = 0;
  bool overflow = false;
  std::shared_ptr<PendingRequest> pending;
  // A body written to a file as it arrives; the file is removed with the request unless the
  // handler keeps it.
  int spool_fd = -1;
  std::uint64_t spooled = 0;
  int spool_error = 0;

  ~RequestContext() {
    if (spool_fd >= 0) ::close(spool_fd);
  }

  // Appends to the body, in memory or in its file. False once it is past the limit.
  bool take(const char* data, std::size_t size) {
    const std::uint64_t so_far = request.body_file ? spooled : request.body.size();
    if (so_far + size > limit) return false;
    if (!request.body_file) {
      request.body.append(data, size);
      return true;
    }
    spooled += size;
    while (size > 0 && spool_error == 0) {
      ssize_t n = ::write(spool_fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        spool_error = n < 0 ? errno : ENOSPC;
        // What has been written is of no use now; the rest is read and dropped.
        [[maybe_unused]] const int ignored = ::ftruncate(spool_fd, 0);
        break;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
};

class MhdServer {
 public:
  MhdServer(HttpServer::HeadCheck check, HttpServer::Handler handler, HttpServer::Options options)
      : check_(std::move(check)), handler_(std::move(handler)), options_(std::move(options)),
        hub_(std::make_shared<Hub>()) {}

  ~MhdServer() { stop(std::chrono::milliseconds(0)); }

  std::uint16_t start(std::uint16_t port);
  void stop(std::chrono::milliseconds grace);
  std::size_t connection_count() {
    std::lock_guard lock(conns_mutex_);
    return conns_.size();
  }

 private:
  static void* on_uri(void* cls, const char* uri, MHD_Connection* c);
  static MHD_Result on_access(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char* version, const char* upload_data, size_t* upload_data_size,
                              void** con_cls);
  static void on_completed(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode toe);
  static void on_connection(void* cls, MHD_Connection* c, void** socket_context,
                            MHD_ConnectionNotificationCode code);
  static ssize_t read_stream(void* cls, std::uint64_t pos, char* buf, size_t max);
  static void free_stream(void* cls);

  MHD_Result head(MHD_Connection* c, RequestContext& ctx);
  MHD_Result answer_or_park(MHD_Connection* c, RequestContext& ctx);
  MHD_Result queue(MHD_Connection* c, Answer& a);
  MHD_Result queue_whole(MHD_Connection* c, HttpResponse r);
  void add_headers(MHD_Response* r, const HttpHeaders& headers);
  void janitor();
  // One round of the janitor's checks; answers when the next one can be due.
  Clock::time_point tidy(Clock::time_point now);
  // A connection began, or began waiting for its next head: it has a deadline now.
  void poke_janitor();
  // Closes the oldest connections never admitted that wait for a head, beyond their cap.
  // Holding conns_mutex_.
  void limit_waiting_heads();

  HttpServer::HeadCheck check_;
  HttpServer::Handler handler_;
  HttpServer::Options options_;
  std::shared_ptr<Hub> hub_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;

  std::mutex conns_mutex_;
  std::unordered_set<ConnInfo*> conns_;

  std::mutex janitor_mutex_;
  std::condition_variable janitor_cv_;
  bool janitor_stop_ = false;
  bool janitor_poked_ = false;
  std::thread janitor_;
};

std::uint16_t MhdServer::start(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listen_fd_, 1024) < 0) {
    std::string msg = std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + msg);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);

  // Descriptors are what idle connections exhaust first: the limits follow the process's.
  rlimit nofile{};
  const std::uint64_t descriptors = ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY
                                        ? static_cast<std::uint64_t>(nofile.rlim_cur)
                                        : std::uint64_t{1} << 20;
  options_.max_connections = connection_limit_for(options_.max_connections, descriptors);
  if (options_.max_waiting_heads == 0) options_.max_waiting_heads = std::max(1u, options_.max_connections / 4);

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  std::vector<MHD_OptionItem> opts = {
      {MHD_OPTION_LISTEN_SOCKET, listen_fd_, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(options_.max_connections), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options_.max_header_bytes), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options_.idle_timeout.count()), nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&MhdServer::on_uri), this},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&MhdServer::on_completed), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&MhdServer::on_connection), this},
  };
  if (options_.threads > 1) opts.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(options_.threads), nullptr});
  opts.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &MhdServer::on_access, this, MHD_OPTION_ARRAY, opts.data(),
                             MHD_OPTION_END);
  if (!daemon_) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw std::runtime_error("cannot start the HTTP server on 127.0.0.1:" + std::to_string(port));
  }
  janitor_ = std::thread([this] { janitor(); });
  return ntohs(addr.sin_port);
}

void MhdServer::stop(std::chrono::milliseconds grace) {
  if (!daemon_) return;
  // The listening socket is ours (passed in), so quiescing hands it back: close it.
  MHD_socket quiesced = MHD_quiesce_daemon(daemon_);
  {
    // Requests under way may still finish and be answered with their results; any that
    // comes now is answered 503 at once.
    std::unique_lock lock(hub_->mutex);
    hub_->closing = true;
    hub_->settled.wait_until(lock, Clock::now() + grace, [this] { return hub_->dispatched == 0; });
  }
  {
    std::lock_guard lock(janitor_mutex_);
    janitor_stop_ = true;
  }
  janitor_cv_.notify_all();
  if (janitor_.joinable()) janitor_.join();
  {
    // Requests still waiting for their commands are let go: they answer 503 and the
    // streams end. No connection may stay suspended when the daemon stops.
    std::unique_lock lock(hub_->mutex);
    for (Parked* p : hub_->parked) {
      p->abandoned = true;
      p->suspended = false;
      MHD_resume_connection(p->connection);
    }
    hub_->parked.clear();
    for (Parked* s : hub_->streams) s->abandoned = true;
    hub_->stopped = true;
    // Stopping the daemon closes every connection at once: the answers just queued go out
    // first, each to a peer that reads it (one that does not is cut at the limit).
    hub_->settled.wait_until(lock, Clock::now() + kFlushLimit, [this] { return hub_->dispatched == 0; });
  }
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  if (quiesced != MHD_INVALID_SOCKET) ::close(quiesced);
  listen_fd_ = -1;
}

void* MhdServer::on_uri(void*, const char* uri, MHD_Connection*) {
  auto* ctx = new RequestContext();
  ctx->request.target = uri ? uri : "";
  auto q = ctx->request.target.find('?');
  ctx->request.path = percent_decode(std::string_view(ctx->request.target).substr(0, q));
  if (q != std::string::npos) ctx->request.query = ctx->request.target.substr(q + 1);
  return ctx;
}

void MhdServer::on_connection(void* cls, MHD_Connection* c, void** socket_context,
                              MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<MhdServer*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* info = new ConnInfo();
    if (const auto* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) info->fd = ci->connect_fd;
    *socket_context = info;
    {
      std::lock_guard lock(self->conns_mutex_);
      self->conns_.insert(info);
      self->limit_waiting_heads();
    }
    self->poke_janitor();
  } else {
    // Called before the socket is closed, so the janitor never cuts a reused descriptor.
    auto* info = static_cast<ConnInfo*>(*socket_context);
    if (!info) return;
    {
      std::lock_guard lock(self->conns_mutex_);
      self->conns_.erase(info);
    }
    delete info;
    *socket_context = nullptr;
  }
}

void MhdServer::on_completed(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode) {
  auto* self = static_cast<MhdServer*>(cls);
  if (auto* ctx = static_cast<RequestContext*>(*con_cls); ctx && ctx->pending) {
    {
      std::lock_guard lock(self->hub_->mutex);
      --self->hub_->dispatched;
    }
    self->hub_->settled.notify_all();
  }
  delete static_cast<RequestContext*>(*con_cls);
  *con_cls = nullptr;
  if (const auto* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
    if (auto* info = static_cast<ConnInfo*>(ci->socket_context)) {
      std::lock_guard lock(self->conns_mutex_);
      info->in_request = false;
      info->since = Clock::now();
    }
    self->poke_janitor();
  }
}

MHD_Result MhdServer::on_access(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                                const char* upload_data, size_t* upload_data_size, void** con_cls) {
  auto* self = static_cast<MhdServer*>(cls);
  auto* ctx = static_cast<RequestContext*>(*con_cls);
  if (!ctx) return MHD_NO;
  try {
    switch (ctx->stage) {
      case RequestContext::Head:
        ctx->request.method = method ? method : "";
        return self->head(c, *ctx);
      case RequestContext::Body:
        if (*upload_data_size > 0) {
          // Past the limit the rest is dropped as it arrives; 413 once it is all in.
          if (!ctx->overflow && !ctx->take(upload_data, *upload_data_size)) {
            ctx->overflow = true;
            std::string().swap(ctx->request.body);
            ctx->request.body_file.reset();
          }
          *upload_data_size = 0;
          return MHD_YES;
        }
        if (ctx->overflow) return self->queue_whole(c, {413, {{"Content-Type", "application/json"}}, "\"Request body too large\""});
        if (ctx->spool_fd >= 0) {
          const int closed = ::close(ctx->spool_fd);
          ctx->spool_fd = -1;
          if (ctx->spool_error == 0 && closed != 0) ctx->spool_error = errno;
        }
        if (ctx->spool_error != 0) {
          ctx->request.body_file.reset();
          return self->queue_whole(c, {400, {{"Content-Type", "application/json"}},
                                       "\"Could not store the request body: " + std::string(std::strerror(ctx->spool_error)) + "\""});
        }
        {
          std::lock_guard lock(self->hub_->mutex);
          if (self->hub_->closing) return self->queue_whole(c, shutting_down());
          ++self->hub_->dispatched;
        }
        ctx->stage = RequestContext::Dispatched;
        ctx->pending = std::make_shared<PendingRequest>();
        ctx->pending->connection = c;
        ctx->pending->hub = self->hub_;
        try {
          self->handler_(std::move(ctx->request), HttpReply(ctx->pending));
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[ipc] request failed: %s\n", e.what());
          HttpReply(ctx->pending).send({500, {{"Content-Type", "text/plain; charset=utf-8"}}, http_reason(500)});
        }
        return self->answer_or_park(c, *ctx);
      case RequestContext::Dispatched:
        return self->answer_or_park(c, *ctx);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[ipc] request failed: %s\n", e.what());
  }
  return MHD_NO;
}

MHD_Result MhdServer::head(MHD_Connection* c, RequestContext& ctx) {
  struct Reading {
    HttpRequest* request;
    bool repeated_framing = false;
  } reading{&ctx.request};
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto* r = static_cast<Reading*>(cls);
        if (!key) return MHD_YES;
        std::string name = lower(key);
        // The host and the body's length must be said once: with two, which one counts
        // depends on who reads the request (RFC 9110, 9112).
        if ((name == "host" || name == "content-length") && r->request->headers.count(name)) r->repeated_framing = true;
        r->request->headers[std::move(name)] = value ? value : "";
        return MHD_YES;
      },
      &reading);
  if (const auto* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
    if (auto* info = static_cast<ConnInfo*>(ci->socket_context)) {
      std::lock_guard lock(conns_mutex_);
      info->in_request = true;
    }
  }
  const auto text = [](int status) {
    return HttpResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, http_reason(status)};
  };
  {
    std::lock_guard lock(hub_->mutex);
    if (hub_->closing) return queue_whole(c, shutting_down());
  }
  if (ctx.request.headers.count("transfer-encoding")) return queue_whole(c, text(501));
  if (reading.repeated_framing) return queue_whole(c, text(400));

  HeadDecision decision = check_(ctx.request);
  if (decision.refusal) return queue_whole(c, *decision.refusal);
  if (const auto* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
    if (auto* info = static_cast<ConnInfo*>(ci->socket_context)) {
      std::lock_guard lock(conns_mutex_);
      info->admitted = true;
    }
  }

  std::uint64_t length = 0;
  if (auto it = ctx.request.headers.find("content-length"); it != ctx.request.headers.end()) {
    const std::string& v = it->second;
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return queue_whole(c, text(400));
    length = std::stoull(v);
  }
  if (length > decision.body_limit) {
    return queue_whole(c, {413, {{"Content-Type", "application/json"}}, "\"Request body too large\""});
  }
  ctx.limit = decision.body_limit;
  if (!decision.spool_dir.empty()) {
    try {
      auto spool = std::make_shared<TempFile>(TempFile::create(decision.spool_dir, kSpooledBodyPrefix));
      ctx.spool_fd = ::fcntl(spool->fd(), F_DUPFD_CLOEXEC, 0);
      if (ctx.spool_fd < 0) throw std::system_error(errno, std::generic_category());
      ctx.request.body_file = std::move(spool);
    } catch (const std::system_error& e) {
      return queue_whole(c, {500, {{"Content-Type", "application/json"}},
                             "\"Could not store the request body: " + e.code().message() + "\""});
    }
  } else {
    // Reserved only up to a point: the announced length is the client's word.
    ctx.request.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, 16u << 20)));
  }
  ctx.stage = RequestContext::Body;
  return MHD_YES;
}

MHD_Result MhdServer::answer_or_park(MHD_Connection* c, RequestContext& ctx) {
  std::unique_lock lock(hub_->mutex);
  PendingRequest& p = *ctx.pending;
  if (p.answer) {
    Answer a = std::move(*p.answer);
    p.answer.reset();
    lock.unlock();
    return queue(c, a);
  }
  if (p.abandoned || hub_->stopped) {
    lock.unlock();
    return queue_whole(c, shutting_down());
  }
  hub_->suspend(p);
  return MHD_YES;
}

void MhdServer::add_headers(MHD_Response* r, const HttpHeaders& headers) {
  for (const auto& [k, v] : options_.common_headers) MHD_add_response_header(r, k.c_str(), v.c_str());
  for (const auto& [k, v] : headers) MHD_add_response_header(r, k.c_str(), v.c_str());
}

MHD_Result MhdServer::queue_whole(MHD_Connection* c, HttpResponse response) {
  // The body is handed over, not copied: copying a large answer (a whole library) would hold
  // this connection thread, and every connection it serves, for as long as the copy takes.
  auto* body = new std::string(std::move(response.body));
  MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), [](void* owned) { delete static_cast<std::string*>(owned); }, body);
  if (!r) {
    delete body;
    return MHD_NO;
  }
  add_headers(r, response.headers);
  MHD_Result result = MHD_queue_response(c, static_cast<unsigned>(response.status), r);
  MHD_destroy_response(r);
  return result;
}

MHD_Result MhdServer::queue(MHD_Connection* c, Answer& a) {
  if (a.kind == Answer::Whole) return queue_whole(c, std::move(a.whole));
  MHD_Response* r = nullptr;
  if (a.kind == Answer::File && a.length == 0) {
    ::close(a.fd);
    a.fd = -1;
    return queue_whole(c, {a.status, std::move(a.headers), {}});
  }
  if (a.kind == Answer::File) {
    // The kernel sends the file; the descriptor is the response's from here on.
    r = MHD_create_response_from_fd_at_offset64(a.length, a.fd, static_cast<int64_t>(a.offset));
    if (!r) ::close(a.fd);
    a.fd = -1;
  } else {
    auto* s = new std::shared_ptr<StreamState>(std::make_shared<StreamState>());
    StreamState& state = **s;
    state.connection = c;
    state.hub = hub_;
    state.stream = a.stream;
    if (const auto* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) state.fd = ci->connect_fd;
    const bool finite = a.stream->finite();
    r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, finite ? 256 * 1024 : 16 * 1024,
                                          &MhdServer::read_stream, s, &MhdServer::free_stream);
    if (!r) {
      delete s;
      return MHD_NO;
    }
    if (!finite) {
      // A body that ends with the connection, as event streams have always been sent.
      MHD_set_response_options(r, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
      MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    }
    {
      std::lock_guard lock(hub_->mutex);
      hub_->streams.insert(&state);
      if (hub_->stopped) state.abandoned = true;
    }
    poke_janitor();  // its keep-alives are due from now on
    std::weak_ptr<StreamState> weak = *s;
    std::shared_ptr<Hub> hub = hub_;
    state.stream->set_waker([weak, hub] {
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard lock(hub->mutex);
      st->ready = true;
      hub->resume(*st);
    });
  }
  if (!r) return MHD_NO;
  add_headers(r, a.headers);
  MHD_Result result = MHD_queue_response(c, static_cast<unsigned>(a.status), r);
  MHD_destroy_response(r);
  return result;
}

namespace {

// A finite body stopped before its end must not look complete; an endless one simply ends.
ssize_t cut_short(const StreamState& s) {
  return s.stream->finite() ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
}

}  // namespace

ssize_t MhdServer::read_stream(void* cls, std::uint64_t, char* buf, size_t max) {
  auto& s = **static_cast<std::shared_ptr<StreamState>*>(cls);
  for (;;) {
    if (s.sent < s.buffer.size()) {
      std::size_t n = std::min(max, s.buffer.size() - s.sent);
      std::memcpy(buf, s.buffer.data() + s.sent, n);
      s.sent += n;
      std::lock_guard lock(s.hub->mutex);
      s.last_sent = Clock::now();
      return static_cast<ssize_t>(n);
    }
    s.buffer.clear();
    s.sent = 0;
    if (s.ended) return s.stream->failed() ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
    bool keepalive = false;
    {
      std::lock_guard lock(s.hub->mutex);
      if (s.abandoned) return cut_short(s);
      s.ready = false;
      keepalive = std::exchange(s.keepalive_due, false);
    }
    if (!s.stream->read(s.buffer)) s.ended = true;
    if (s.buffer.empty() && keepalive && !s.ended) s.buffer = s.stream->keepalive();
    if (!s.buffer.empty() || s.ended) continue;
    std::lock_guard lock(s.hub->mutex);
    if (s.ready) continue;  // woken while reading
    if (s.abandoned) return cut_short(s);
    s.hub->suspend(s);
    return 0;
  }
}

void MhdServer::free_stream(void* cls) {
  auto* s = static_cast<std::shared_ptr<StreamState>*>(cls);
  StreamState& state = **s;
  {
    std::lock_guard lock(state.hub->mutex);
    state.hub->parked.erase(&state);
    state.hub->streams.erase(&state);
  }
  delete s;
}

void MhdServer::limit_waiting_heads() {
  std::size_t waiting = 0;
  ConnInfo* oldest = nullptr;
  for (ConnInfo* info : conns_) {
    if (info->cut || info->in_request || info->admitted || info->fd < 0) continue;
    ++waiting;
    if (!oldest || info->since < oldest->since) oldest = info;
  }
  // One connection arrives at a time, so cutting the oldest keeps the count at the cap.
  if (waiting > options_.max_waiting_heads && oldest) {
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->cut = true;
  }
}

void MhdServer::poke_janitor() {
  {
    std::lock_guard lock(janitor_mutex_);
    janitor_poked_ = true;
  }
  janitor_cv_.notify_one();
}

// The janitor sleeps until the earliest moment something can be due, so a program at rest
// is not woken for nothing.
void MhdServer::janitor() {
  auto next = Clock::now();
  std::unique_lock wait_lock(janitor_mutex_);
  for (;;) {
    janitor_cv_.wait_until(wait_lock, next, [this] { return janitor_stop_ || janitor_poked_; });
    if (janitor_stop_) return;
    janitor_poked_ = false;
    wait_lock.unlock();
    next = tidy(Clock::now());
    wait_lock.lock();
  }
}

Clock::time_point MhdServer::tidy(Clock::time_point now) {
  auto next = now + std::chrono::hours(1);
  {
    std::lock_guard lock(conns_mutex_);
    // Heads that take too long, and, when the connections run short, the oldest ones
    // still without a head: they are the ones that cost a real client its place.
    std::vector<ConnInfo*> waiting;
    for (ConnInfo* info : conns_) {
      if (info->cut || info->in_request || info->fd < 0) continue;
      const auto deadline = info->since + options_.header_timeout;
      if (now > deadline) {
        ::shutdown(info->fd, SHUT_RDWR);
        info->cut = true;
      } else {
        waiting.push_back(info);
        // Just after the deadline, so that it has passed when looked at again.
        next = std::min(next, deadline + std::chrono::milliseconds(1));
      }
    }
    const std::size_t high = options_.max_connections / 10 * 9, low = options_.max_connections / 10 * 8;
    if (conns_.size() > high) {
      std::sort(waiting.begin(), waiting.end(), [](ConnInfo* a, ConnInfo* b) { return a->since < b->since; });
      std::size_t open = conns_.size();
      for (ConnInfo* info : waiting) {
        if (open <= low) break;
        ::shutdown(info->fd, SHUT_RDWR);
        info->cut = true;
        --open;
      }
    }
  }
  std::lock_guard lock(hub_->mutex);
  for (Parked* p : hub_->streams) {
    auto* s = static_cast<StreamState*>(p);
    // A stream that is not waiting for something to send has something it cannot send: a
    // peer that stopped reading. It is cut once that lasts the idle timeout, so it holds
    // neither its socket nor its backlog for good (a page reconnects).
    if (!s->suspended && !s->cut && s->fd >= 0 && now - s->last_sent > options_.idle_timeout) {
      ::shutdown(s->fd, SHUT_RDWR);
      s->cut = true;
      continue;
    }
    const auto due = s->last_sent + options_.stream_keepalive;
    if (s->suspended && now >= due) {
      s->keepalive_due = true;
      hub_->resume(*s);
      next = std::min(next, now + options_.stream_keepalive);
    } else {
      // A stream busy sending now is looked at again a whole interval later, or when its
      // peer would have been still for the idle timeout.
      next = std::min(next, s->suspended ? due
                                         : std::min<Clock::time_point>(now + options_.stream_keepalive,
                                                                       s->last_sent + options_.idle_timeout +
                                                                           std::chrono::milliseconds(1)));
    }
  }
  return next;
}

}  // namespace detail

void HttpReply::send(HttpResponse response) const {
  detail::Answer a;
  a.kind = detail::Answer::Whole;
  a.whole = std::move(response);
  pending_->deliver(std::move(a));
}

void HttpReply::send_file(int status, HttpHeaders headers, int fd, std::uint64_t offset, std::uint64_t length) const {
  detail::Answer a;
  a.kind = detail::Answer::File;
  a.status = status;
  a.headers = std::move(headers);
  a.fd = fd;
  a.offset = offset;
  a.length = length;
  pending_->deliver(std::move(a));
}

void HttpReply::send_stream(int status, HttpHeaders headers, std::shared_ptr<HttpStream> stream) const {
  detail::Answer a;
  a.kind = detail::Answer::Stream;
  a.status = status;
  a.headers = std::move(headers);
  a.stream = std::move(stream);
  pending_->deliver(std::move(a));
}

HttpServer::HttpServer(HeadCheck check, Handler handler, Options options)
    : impl_(std::make_unique<detail::MhdServer>(std::move(check), std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::start(std::uint16_t port) { return impl_->start(port); }
void HttpServer::stop(std::chrono::milliseconds grace) { impl_->stop(grace); }
std::size_t HttpServer::connection_count() const { return impl_->connection_count(); }

}  // namespace parlova
