#include "net/device_token.h"

#include <mutex>

namespace parlova {

namespace {
std::mutex token_mutex;
std::optional<Secret> held_token;
}  // namespace

std::optional<Secret> current_device_token() {
  std::lock_guard lock(token_mutex);
  if (!held_token) return std::nullopt;
  return Secret(std::string(held_token->view()));
}

void set_device_token(std::optional<std::string> token) {
  std::optional<Secret> next;
  if (token) next.emplace(std::move(*token));
  std::lock_guard lock(token_mutex);
  held_token = std::move(next);
}

}  // namespace parlova
