#pragma once
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace parlova {

// A value behind its own lock that remembers when an operation failed half-way through:
// if an exception leaves a scope while its lock is held, the value may be inconsistent, so
// the lock is marked poisoned and later callers are told instead of trusting the value.
template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Lock {
   public:
    Lock(Lock&& other) noexcept = default;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<Mutex> lock_;
    int exceptions_;
  };

  // The lock, or nothing when an earlier holder failed while holding it.
  std::optional<Lock> lock() {
    Lock l(this);
    if (poisoned_) return std::nullopt;
    return std::optional<Lock>(std::move(l));
  }

  // For tests and for code that must mark the value untrustworthy by hand.
  void poison() {
    std::lock_guard g(mutex_);
    poisoned_ = true;
  }
  bool poisoned() {
    std::lock_guard g(mutex_);
    return poisoned_;
  }

 private:
  Mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

// Read-write flavour: readers share the lock; only writers can poison it.
template <class T>
class SharedGuarded {
 public:
  template <class... Args>
  explicit SharedGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class ReadLock {
   public:
    ReadLock(ReadLock&&) noexcept = default;
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class SharedGuarded;
    explicit ReadLock(SharedGuarded* owner) : owner_(owner), lock_(owner->mutex_) {}
    SharedGuarded* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteLock {
   public:
    WriteLock(WriteLock&&) noexcept = default;
    ~WriteLock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class SharedGuarded;
    explicit WriteLock(SharedGuarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    SharedGuarded* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  std::optional<ReadLock> read() {
    ReadLock l(this);
    if (poisoned_) return std::nullopt;
    return std::optional<ReadLock>(std::move(l));
  }
  std::optional<WriteLock> write() {
    WriteLock l(this);
    if (poisoned_) return std::nullopt;
    return std::optional<WriteLock>(std::move(l));
  }
  void poison() {
    std::unique_lock g(mutex_);
    poisoned_ = true;
  }

 private:
  std::shared_mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace parlova
