#pragma once
#include <sodium.h>

#include <string>
#include <string_view>

namespace parlova {

// A credential in memory: its bytes are overwritten with zeros before the memory is given
// back, it is never copied by accident and never printed.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept {
    value_.reserve(other.value_.size());
    value_.append(other.value_);
    other.wipe();
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe();
      value_.reserve(other.value_.size());
      value_.append(other.value_);
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  std::string_view view() const { return value_; }
  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }

  void wipe() noexcept {
    value_.resize(value_.capacity());
    sodium_memzero(value_.data(), value_.size());
    value_.clear();
  }

 private:
  std::string value_;
};

}  // namespace parlova
