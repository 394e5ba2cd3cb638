#pragma once
#include <stdexcept>
#include <string>

#include "util/json.h"

namespace parlova {

// The failure of a command: the JSON error value sent back to the page, usually a text,
// an object for the capture and cloud errors.
class CommandError : public std::exception {
 public:
  explicit CommandError(std::string text) : value_(std::move(text)), text_(value_.get<std::string>()) {}
  explicit CommandError(Json value) : value_(std::move(value)), text_(to_json_text(value_)) {}
  // A failure the page words by its value's fields, while its text stays what the log and
  // the core's own callers read.
  CommandError(std::string text, Json value) : value_(std::move(value)), text_(std::move(text)) {}
  const Json& value() const { return value_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Json value_;
  std::string text_;
};

[[noreturn]] inline void fail(std::string text) { throw CommandError(std::move(text)); }

}  // namespace parlova
