#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

namespace parlova {

// One file of the built front end, stored gzip-compressed inside the executable.
struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  std::string_view mime;
  std::string_view gzip;
  std::size_t raw_size;
  std::string_view etag;
};

struct EmbeddedAssetDef {
  const char* path;
  const char* mime;
  const unsigned char* gz;
  std::size_t raw_size;
  const char* etag;
};

// Defined by the generated assets source.
std::vector<EmbeddedAsset> embedded_assets();

}  // namespace parlova
