/*
 * Passes pieces of an answer from a writing worker to the server's reader through a bounded queue
 * under one mutex. write() blocks while the queue is full, and read() makes room and recycles
 * buffers. The writer ends with finish() or fail(); the reader ends by destroying its Body, which
 * makes a blocked or later write() throw.
 */
#include "ipc/answer_stream.h"

#include "errors.h"

namespace parlova {

namespace {
constexpr std::size_t kWorthKeeping = 4096;
}  // namespace

// Shares ownership of the stream, so it outlives the worker's own reference while the server still
// reads.
class AnswerStream::Body : public HttpStream {
 public:
  explicit Body(std::shared_ptr<AnswerStream> owner) : owner_(std::move(owner)) {}
  ~Body() override { owner_->reader_gone(); }

  bool read(std::string& out) override { return owner_->read(out); }
  void set_waker(std::function<void()> wake) override {
    std::unique_lock lock(owner_->mutex_);
    owner_->wake_ = std::move(wake);
    // Pieces written before a waker was set woke nobody, so the reader is told now.
    if (!owner_->waiting_.empty() || owner_->finished_) owner_->wake_reader(lock);
  }
  std::string keepalive() override { return {}; }
  bool finite() const override { return true; }
  bool failed() const override {
    std::lock_guard lock(owner_->mutex_);
    return owner_->failed_;
  }

 private:
  std::shared_ptr<AnswerStream> owner_;
};

AnswerStream::AnswerStream(std::size_t max_waiting, std::chrono::milliseconds stall_limit)
    : max_waiting_(max_waiting == 0 ? 1 : max_waiting), stall_limit_(stall_limit) {}

std::shared_ptr<HttpStream> AnswerStream::body() { return std::make_shared<Body>(shared_from_this()); }

// Takes the lock held and returns with it released, so callers touch no shared state afterwards.
void AnswerStream::wake_reader(std::unique_lock<std::mutex>& lock) {
  auto wake = wake_;
  lock.unlock();
  // The server's waker takes its own lock; it is never called with ours held.
  if (wake) wake();
}

void AnswerStream::write(std::string& piece) {
  if (piece.empty()) return;
  std::unique_lock lock(mutex_);
  if (!room_.wait_for(lock, stall_limit_, [this] { return gone_ || waiting_.size() < max_waiting_; }) || gone_) {
    // Also set after a stall, so later writes fail at once instead of waiting again.
    gone_ = true;
    // Qualified because the member fail() hides the free function.
    parlova::fail("The answer could not be delivered: the caller went away");
  }
  waiting_.push_back(std::move(piece));
  piece.clear();
  if (!spare_.empty()) {
    piece.swap(spare_.back());
    spare_.pop_back();
  }
  wake_reader(lock);
}

void AnswerStream::finish() {
  std::unique_lock lock(mutex_);
  finished_ = true;
  wake_reader(lock);
}

void AnswerStream::fail() {
  std::unique_lock lock(mutex_);
  finished_ = true;
  failed_ = true;
  waiting_.clear();  // what is not sent yet would only make the cut look like an ending
  wake_reader(lock);
}

bool AnswerStream::read(std::string& out) {
  std::lock_guard lock(mutex_);
  if (!waiting_.empty()) {
    if (out.empty()) {
      // The buffer just sent goes back to the writer, so pieces are never allocated anew.
      out.swap(waiting_.front());
      if (waiting_.front().capacity() >= kWorthKeeping && spare_.size() < max_waiting_) {
        waiting_.front().clear();
        spare_.push_back(std::move(waiting_.front()));
      }
    } else {
      out += waiting_.front();
    }
    waiting_.pop_front();
    room_.notify_one();
  }
  // True with nothing added means more may come; after finish() the last pieces are still handed
  // out first.
  return !(finished_ && waiting_.empty());
}

void AnswerStream::reader_gone() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  waiting_.clear();
  spare_.clear();
  wake_ = nullptr;
  room_.notify_all();
}

}  // namespace parlova
