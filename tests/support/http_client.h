#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parlova::testing {

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A connected TCP socket to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port);

// A plain blocking HTTP/1.1 client for talking to the core on loopback, one connection
// per request. A chunked body is decoded; one cut short (no last chunk) throws.
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers = {}, const std::string& body = {});

// Reads a Server-Sent-Events stream.
class EventStream {
 public:
  EventStream(std::uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers = {});
  ~EventStream();
  int status() const { return status_; }
  struct Event {
    std::string name;
    std::string data;
  };
  // The next event (comments skipped), or nothing when none came in time.
  std::optional<Event> next(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  int status_ = 0;
  std::string buffer_;
};

}  // namespace parlova::testing
