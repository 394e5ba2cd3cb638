/*
 * Builds WAV files byte by byte, reads and writes raw files, and opens a database inside a
 * temporary home for tests to query. The sample encoders produce the data that wav_bytes puts
 * behind a header. StorageHome supplies the database that the SQL helpers take, along with the
 * folders below its home.
 */
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "storage/database.h"
#include "support/temp_home.h"

namespace parlova::testing {

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes the low byte first: 0x1234 in 2 bytes becomes 34 12. Bits above the given width are
// dropped.
inline void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct WavSpec {
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
  std::uint16_t bits = 16;
  std::uint16_t format = 1;  // 1 integer PCM, 3 float
  // Sizes written into the header; by default they agree with the data.
  std::optional<std::uint32_t> riff_size{};
  std::optional<std::uint32_t> data_size{};
};

// The canonical 44-byte header followed by `data`.
inline std::string wav_bytes(const WavSpec& s, const std::string& data) {
  std::string out = "RIFF";
  // The RIFF size leaves out its own 8 leading bytes, hence 44 - 8 = 36 plus the data: 4 data
  // bytes give 40. A value in the spec replaces it unchecked, so a header can disagree with its
  // data.
  put_le(out, s.riff_size.value_or(static_cast<std::uint32_t>(data.size() + 36)), 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, s.format, 2);
  put_le(out, s.channels, 2);
  put_le(out, s.rate, 4);
  // Bytes per second: 48000 Hz, one channel and 16 bits give 96000.
  put_le(out, static_cast<std::uint64_t>(s.rate) * s.channels * (s.bits / 8), 4);
  put_le(out, static_cast<std::uint64_t>(s.channels) * (s.bits / 8), 2);
  put_le(out, s.bits, 2);
  out += "data";
  put_le(out, s.data_size.value_or(static_cast<std::uint32_t>(data.size())), 4);
  return out + data;
}

inline std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string out;
  // The cast keeps the two's complement bits, so -2 is stored as FE FF.
  for (auto s : samples) put_le(out, static_cast<std::uint16_t>(s), 2);
  return out;
}

inline std::string f32le(const std::vector<float>& samples) {
  std::string out(samples.size() * 4, '\0');
  // Copies the floats as they lie in memory, so the result is little-endian only on a
  // little-endian machine.
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

inline int file_mode(const std::filesystem::path& p) {
  // Zeroed first, so a path that cannot be examined yields mode 0.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<int>(st.st_mode & 0777);
}

// A temporary home with the database opened in it.
struct StorageHome {
  // Must stay above the database: members are built in order, so the environment already points
  // into the temporary home when the database opens, and this object's hold on it is dropped
  // before the folder is deleted.
  TempHome home;
  std::shared_ptr<Db> db = open_database();
  std::filesystem::path profile() const { return home.path() / "home"; }
  std::filesystem::path recordings() const { return profile() / "Parlova" / "Recordings"; }
  std::filesystem::path settings() const { return home.path() / "config" / "Parlova"; }
};

// Runs one statement and returns the first column of each row as text ("NULL" for null).
inline std::vector<std::string> query_texts(Db& db, const std::string& sql) {
  return db.with([&](sqlite3* c) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(c));
    std::vector<std::string> out;
    while (sqlite3_step(q) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(q, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(q);
    return out;
  });
}

inline void run_sql(Db& db, const std::string& sql) {
  db.with([&](sqlite3* c) { exec_sql(c, sql.c_str()); });
}

}  // namespace parlova::testing
