#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace parlova::minisign {

// Why a key or a signature was refused; the text is for diagnostics, never for the user.
struct MinisignError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signed message is the BLAKE2b-512 hash of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: an "untrusted comment:" line, then the key line.
PublicKey parse_public_key_file(std::string_view text);
// The text of a signature file: untrusted comment, signature, trusted comment, global
// signature, one per line.
Signature parse_signature_file(std::string_view text);

// Throws MinisignError unless `signature` was made over `message` by `key`, trusted comment
// included.
void verify(const PublicKey& key, const Signature& signature, std::string_view message);

// The forms carried by releases: the base64 text of a whole key or signature file.
PublicKey decode_public_key(std::string_view base64_file);
Signature decode_signature(std::string_view base64_file);

// The value of the first tab-separated "version:" item of a trusted comment.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

}  // namespace parlova::minisign
