/*
 * Passes each request it can read to a handler function and sends back the answer with its length,
 * closing the connection afterwards. It also holds a guard that changes one environment variable
 * and puts the old state back.
 */
#include "support/scripted_http_server.h"

#include <sys/socket.h>

#include <cstdlib>

namespace parlova::testing {

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {}

ScriptedHttpServer::~ScriptedHttpServer() { listener_.stop(); }

std::vector<ScriptedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedHttpServer::handle(int fd) {
  auto req = read_request(fd, true, std::chrono::seconds(10));
  if (req) {
    {
      std::lock_guard lock(mutex_);
      // Logged before the handler runs, and the lock is released by then, so a handler may itself
      // call requests().
      requests_.push_back(*req);
    }
    ScriptedAnswer reply = handler_(*req);
    std::string head = status_line(reply.status) + "Connection: close\r\nContent-Length: " +
                       std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    send_all(fd, head + "\r\n" + reply.body);
  }
  ::shutdown(fd, SHUT_RDWR);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  // A null value removes the variable; an empty string sets it to empty.
  if (value)
    ::setenv(name_.c_str(), value, 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace parlova::testing
