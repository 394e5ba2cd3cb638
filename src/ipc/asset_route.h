#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace parlova {

// What a Range header asks of a file of a given size.
struct AssetRange {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0;  // inclusive byte offsets, for Part
  std::uint64_t last = 0;
};

AssetRange parse_asset_range(std::string_view header, std::uint64_t size);

// The media type the audio element needs, from the file's extension.
std::string asset_content_type(const std::string& path);

}  // namespace parlova
