/*
 * Reads minisign public keys and signatures and checks a message against them with libsodium. The
 * decode functions strip an outer base64 layer and hand the text to the parsers, whose results go
 * to verify. Any malformed input or mismatch throws MinisignError, and verify returning normally
 * is the only sign of success. The trusted comment, and so the version taken from it, is proven
 * only once verify has returned.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace parlova::minisign {

namespace {

void ensure_sodium() {
  // Thread-safe and idempotent; only a broken library fails it.
  if (sodium_init() < 0) throw MinisignError("the signature library cannot start");
}

std::vector<std::uint8_t> base64_decode(std::string_view text, const char* what) {
  // Every 4 characters give at most 3 bytes, and the extra 3 cover a partial group: 10 characters
  // reserve 9 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character without reporting an
  // error, so the comparison with the end of the text is what rejects trailing junk.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    throw MinisignError(std::string(what) + " is not valid base64");
  }
  out.resize(len);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Lines without their "\n" or "\r\n"; line breaks at the end make no extra lines.
std::vector<std::string_view> lines(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // The views point into the caller's text, which must outlive them. Empty lines in the middle are
  // kept and counted: "a", an empty line and "b" make three.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the label. What follows it is taken as the signed comment, so the
// label must be cut off exactly.
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

PublicKey parse_public_key_file(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() != 2 || !ls[0].starts_with(kUntrusted)) {
    throw MinisignError("public key: expected a comment line and a key line");
  }
  auto raw = base64_decode(trim(ls[1]), "public key");
  // Two algorithm bytes, an 8-byte key id and the 32-byte key make 42, hence the offsets 2 and 10
  // below.
  if (raw.size() != 2 + 8 + 32) throw MinisignError("public key: wrong length");
  if (raw[0] != 'E' || raw[1] != 'd') throw MinisignError("public key: not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

Signature parse_signature_file(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() != 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted)) {
    throw MinisignError("signature: expected four lines with an untrusted and a trusted comment");
  }
  auto raw = base64_decode(trim(ls[1]), "signature");
  if (raw.size() != 2 + 8 + 64) throw MinisignError("signature: wrong length");
  Signature sig;
  // "ED" means the signature covers a hash of the file, "Ed" the file's own bytes; verify picks
  // its branch by this flag.
  if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else {
    throw MinisignError("signature: unknown algorithm");
  }
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  // Not trimmed, because verify needs the comment's exact bytes: a lost trailing space would make
  // the global signature fail.
  sig.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  auto global = base64_decode(trim(ls[3]), "global signature");
  if (global.size() != 64) throw MinisignError("global signature: wrong length");
  std::memcpy(sig.global_signature.data(), global.data(), 64);
  return sig;
}

void verify(const PublicKey& key, const Signature& sig, std::string_view message) {
  ensure_sodium();
  // Comparing ids gives a clearer message for the wrong key; the proof itself comes from the
  // signature checks below.
  if (key.key_id != sig.key_id) throw MinisignError("signed with a different key");
  int ok;
  if (sig.prehashed) {
    // Prehashed signatures cover the 64-byte BLAKE2b hash, unkeyed and at full length; a shorter
    // hash would not match.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data());
  }
  if (ok != 0) throw MinisignError("the signature does not match the file");
  // The trusted comment is bound to this very signature, not just to the key.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  // The global signature covers the 64 raw signature bytes followed directly by the comment,
  // without its label or any separator.
  global_message += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0) {
    throw MinisignError("the trusted comment does not match its signature");
  }
}

PublicKey decode_public_key(std::string_view base64_file) {
  // The decoded bytes live in this local while the parser's views point into them; the key it
  // returns holds copies.
  auto text = base64_decode(trim(base64_file), "public key file");
  return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

Signature decode_signature(std::string_view base64_file) {
  auto text = base64_decode(trim(base64_file), "signature file");
  return parse_signature_file(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

std::optional<std::string> trusted_comment_version(std::string_view comment) {
  constexpr std::string_view kVersion = "version:";
  while (true) {
    auto tab = comment.find('\t');
    auto item = comment.substr(0, tab);
    // Items are separated by tabs and the first match wins: "timestamp:1", a tab and
    // "version:1.2.0" give "1.2.0". The label must begin the item, and an empty value comes back
    // as an empty string, not as nothing.
    if (item.starts_with(kVersion)) return std::string(item.substr(kVersion.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

}  // namespace parlova::minisign
