/*
 * Converts an XWD screen dump to an RGB PNG. The whole dump is read into memory and its header
 * fields are checked against its size before a pixel is touched; the rows are then repacked,
 * compressed with zlib and wrapped in PNG chunks. All multi-byte numbers in both formats are read
 * and written high byte first here.
 */
#include "support/xwd_png.h"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace parlova::testing {
namespace {

std::uint32_t be32(const std::string& d, std::size_t at) {
  // Each char passes through uint8_t first, since a signed char of 0x80 or more would otherwise
  // spread its sign over the higher bytes.
  return (std::uint32_t(std::uint8_t(d[at])) << 24) | (std::uint32_t(std::uint8_t(d[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(d[at + 2])) << 8) | std::uint32_t(std::uint8_t(d[at + 3]));
}

void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length, so those two are joined first.
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

bool xwd_to_png(const std::filesystem::path& xwd, const std::filesystem::path& png_path) {
  std::ifstream in(xwd, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(in)), {});
  if (d.size() < 100) return false;
  std::uint32_t header = be32(d, 0), width = be32(d, 16), height = be32(d, 20), bits_per_pixel = be32(d, 44),
                line = be32(d, 48), colors = be32(d, 76);
  // The pixels follow the header and a colour table of 12 bytes per entry.
  std::size_t offset = header + std::size_t(colors) * 12;
  // A line may be longer than its pixels because of padding, but not shorter.
  if (bits_per_pixel != 32 || offset + std::size_t(line) * height > d.size() || width * 4 > line) return false;
  std::string raw;
  raw.reserve(std::size_t(height) * (width * 3 + 1));
  for (std::uint32_t y = 0; y < height; ++y) {
    // Every PNG row starts with a filter byte; 0 means the row is stored unfiltered.
    raw.push_back('\0');
    const char* row = d.data() + offset + std::size_t(y) * line;
    for (std::uint32_t x = 0; x < width; ++x) {
      // The dump holds blue, green, red and an unused byte; PNG wants red, green, blue.
      raw.push_back(row[4 * x + 2]);
      raw.push_back(row[4 * x + 1]);
      raw.push_back(row[4 * x]);
    }
  }
  // Room for the worst case; compress then sets size to the bytes really used, and packed is cut
  // to that.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
               static_cast<uLong>(raw.size())) != Z_OK) {
    return false;
  }
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // Bit depth 8, colour type 2 (RGB), then default compression, filtering and no interlacing. The
  // explicit length keeps the zero bytes, at which a plain C string would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  std::ofstream(png_path, std::ios::binary) << png;
  return true;
}

}  // namespace parlova::testing
