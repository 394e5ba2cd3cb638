/*
 * Produces what an updater consumes, entirely in memory: a key pair, signature texts made with it,
 * and compressed archives. Tar entries become an archive, gzip() wraps it, and a SigningKey signs
 * the resulting bytes together with a version. The remaining helpers work on disk, writing files
 * and describing a folder tree so that its state before and after an operation can be compared.
 */
#pragma once
// Release fixtures: signing keys made on the spot, signatures in the minisign file format,
// and tar.gz packages written byte by byte.
#include <sodium.h>
#include <zlib.h>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace parlova::testing {

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length from libsodium counts a closing NUL, which is cut off here.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// An Ed25519 key pair with a random key id, as minisign makes them.
class SigningKey {
 public:
  SigningKey() {
    // sodium_init may be called again for later keys: it then returns 1, and only a negative
    // result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(id_.data(), id_.size());
  }

  // Another key that claims this key's id: only the signature check can tell them apart.
  SigningKey impostor() const {
    SigningKey k;
    k.id_ = id_;
    return k;
  }

  std::string public_key_file() const {
    char hex[17];
    // The id is printed last byte first, as a little-endian number: bytes 01 to 08 read
    // "0807060504030201". Each NUL is overwritten by the next pair, and the last one fills the
    // 17th place.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", id_[7 - i]);
    return "untrusted comment: minisign public key " + std::string(hex) + "\n" +
           to_base64("Ed" + bytes(id_) + bytes(pk_)) + "\n";
  }
  // The form the program's settings hold.
  std::string public_key() const { return to_base64(public_key_file()); }

  // The prehashed form signs a 64-byte BLAKE2b hash and is marked "ED"; the other signs the
  // message itself and is marked "Ed". Mark and method must change together, because a verifier
  // chooses its check by the mark.
  std::string signature_file(std::string_view message, std::string_view trusted_comment, bool prehashed = true) const {
    std::array<unsigned char, 64> sig{}, global{};
    if (prehashed) {
      std::array<unsigned char, 64> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk_.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), sk_.data());
    }
    // The second signature covers the first one plus the trusted comment, so changing that comment
    // breaks it. The untrusted comment is covered by neither.
    std::string global_message = bytes(sig) + std::string(trusted_comment);
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk_.data());
    return "untrusted comment: signature from minisign secret key\n" +
           to_base64(std::string(prehashed ? "ED" : "Ed") + bytes(id_) + bytes(sig)) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + to_base64(bytes(global)) + "\n";
  }

  // What a release manifest carries for a package of `version`.
  std::string release_signature(std::string_view package, std::string_view version) const {
    // The version sits in the trusted comment, which puts it under the second signature. The
    // timestamp and file name are the same for every package.
    return to_base64(
        signature_file(package, "timestamp:1700000000\tfile:parlova.tar.gz\tversion:" + std::string(version)));
  }

 private:
  template <std::size_t N>
  static std::string bytes(const std::array<unsigned char, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
  std::array<unsigned char, 8> id_{};
};

// The fields are not checked against one another: a link or folder entry given data is written
// with that data and its size.
struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link, '1' hard link, ...
  std::string data;
  std::string link;
  unsigned mode = 0644;
};

// Plain ustar; names up to 100 bytes.
inline std::string tar_archive(const std::vector<TarEntry>& entries, bool end_marker = true) {
  std::string out;
  for (const auto& e : entries) {
    // Starting from zeros leaves unused fields empty and ends short names with a NUL. A name of
    // exactly 100 bytes fills its field without one.
    std::array<char, 512> h{};
    if (e.name.size() > 100 || e.link.size() > 100) throw std::invalid_argument("name too long for ustar");
    std::memcpy(h.data(), e.name.data(), e.name.size());
    // Numbers are octal text with a closing NUL: mode 0644 becomes "0000644".
    std::snprintf(h.data() + 100, 8, "%07o", e.mode);
    std::snprintf(h.data() + 108, 8, "%07o", 0u);
    std::snprintf(h.data() + 116, 8, "%07o", 0u);
    std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(e.data.size()));
    std::snprintf(h.data() + 136, 12, "%011o", 0u);
    h[156] = e.type;
    std::memcpy(h.data() + 157, e.link.data(), e.link.size());
    std::memcpy(h.data() + 257, "ustar", 6);
    std::memcpy(h.data() + 263, "00", 2);
    // The checksum is taken with its own field counted as eight spaces, so this must come before
    // the sum, and every other field must be filled in by now.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    // char may be signed; without the cast, bytes above 127 would lower the sum.
    for (char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h.data(), h.size());
    out += e.data;
    // Pads to a full 512-byte block: 5 bytes of data get 507 zeros. The outer remainder keeps data
    // of exactly 512 bytes from gaining an extra block.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive; leaving them out gives one that stops after its
  // last entry.
  if (end_marker) out.append(1024, '\0');
  return out;
}

inline std::string gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The buffer is sized for the worst case, so a single deflate call can finish the stream.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int ret = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Freed before the result is checked, so the exception below does not leak the stream's state.
  deflateEnd(&zs);
  if (ret != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline std::string tar_gz(const std::vector<TarEntry>& entries) { return gzip(tar_archive(entries)); }


// Everything below `root` as "path -> what it is", links not followed: two snapshots are
// equal when nothing was added, removed or changed.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = it->path().lexically_relative(root).string();
    auto st = it->symlink_status();
    // Links are tested first and recorded by their target text, so a dangling link is no problem.
    if (fs::is_symlink(st)) {
      out[rel] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "folder";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      // Only the owner's execute bit enters the snapshot; other permission bits and file times do
      // not.
      bool exec = (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
      out[rel] = std::string(exec ? "program: " : "file: ") + content.str();
    }
  }
  return out;
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  // Replaces existing content. The temporary stream closes at the end of the statement, so the
  // file can be read straight afterwards.
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace parlova::testing
