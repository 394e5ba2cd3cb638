#pragma once
// A command's answer sent while it is produced: the command's worker writes pieces of JSON
// text, the server's connection thread sends them. At most a few pieces wait in between, so
// the worker waits while the caller reads slowly, and the whole answer never sits in memory.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/command.h"
#include "ipc/http_server.h"

namespace parlova {

class AnswerStream : public JsonSink, public std::enable_shared_from_this<AnswerStream> {
 public:
  // `max_waiting` pieces may wait to be sent; a writer that finds no room for `stall_limit`
  // takes the caller for gone.
  explicit AnswerStream(std::size_t max_waiting = 4,
                        std::chrono::milliseconds stall_limit = std::chrono::seconds(120));

  // The body the server sends; when the server lets go of it (sent, or the connection
  // closed) the writer is told.
  std::shared_ptr<HttpStream> body();

  void write(std::string& piece) override;
  // The last piece has been written.
  void finish();
  // The answer cannot be completed: the caller sees it cut short.
  void fail();

 private:
  class Body;
  bool read(std::string& out);
  void reader_gone();
  void wake_reader(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::string> waiting_;
  std::vector<std::string> spare_;  // sent pieces' buffers, handed back to the writer
  std::function<void()> wake_;
  const std::size_t max_waiting_;
  const std::chrono::milliseconds stall_limit_;
  bool finished_ = false;
  bool failed_ = false;
  bool gone_ = false;
};

}  // namespace parlova
