#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace parlova::testing {

// One request as a peer received it: the body read whole (Content-Length or chunked).
using ScriptedRequest = LoopbackRequest;

struct ScriptedAnswer {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

// A loopback HTTP/1.1 server whose answers come from a function, for the tests of the
// remote speech services: it keeps every request it received, in order.
class ScriptedHttpServer {
 public:
  using Handler = std::function<ScriptedAnswer(const ScriptedRequest&)>;
  explicit ScriptedHttpServer(Handler handler);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string url(const std::string& path = "") const { return listener_.url(path); }
  std::vector<ScriptedRequest> requests() const;

 private:
  void handle(int fd);

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<ScriptedRequest> requests_;
  LoopbackListener listener_{"scripted server", [this](int fd) { handle(fd); }};  // last: it serves the above
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace parlova::testing
