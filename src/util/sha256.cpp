/*
 * Wraps a running libsodium hash state that update extends and finish closes; the hexadecimal
 * forms are built on the raw digest.
 */
#include "util/sha256.h"

namespace parlova {

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

void Sha256::update(const void* data, std::size_t size) {
  crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), size);
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256_final(&state_, digest.data());
  return digest;
}

std::string Sha256::finish_hex() {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xA7 becomes "a7".
  for (std::uint8_t b : finish()) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

}  // namespace parlova
