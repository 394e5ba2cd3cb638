/*
 * Unpacks the gzip-compressed icon images carried in the program and keeps copies of them on disk
 * as an icon theme. ensure_app_icons drives the work: it finds the theme folder, has the whole set
 * unpacked, and only then lets install_app_icons write, so a missing or damaged image stops it
 * before a file is touched. Failures on the way travel as exceptions, which ensure_app_icons turns
 * into a log line and an empty result.
 */
#include "platform/app_icon.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/paths.h"

namespace parlova::platform {
namespace fs = std::filesystem;

namespace {

// The unpacked size must be known beforehand, because the buffer is allocated once and a single
// inflate call with Z_FINISH has to fill it exactly. Adding 16 to MAX_WBITS makes zlib expect a
// gzip header and trailer.
std::string gunzip(std::string_view gz, std::size_t size) {
  std::string out(size, '\0');
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("the decompressor cannot start");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // Both tests are needed: a stream holding 900 bytes where 1000 were stated still ends with
  // Z_STREAM_END, and one too long for the buffer never gets that far.
  bool whole = rc == Z_STREAM_END && zs.total_out == size;
  // Comes before the throw, which would otherwise leak zlib's state.
  inflateEnd(&zs);
  if (!whole) throw std::runtime_error("an embedded icon is damaged");
  return out;
}

// The result points into `assets`, so it is valid only while that vector lives unchanged.
const EmbeddedAsset* find_asset(const std::vector<EmbeddedAsset>& assets, const std::string& path) {
  for (const auto& a : assets)
    if (a.path == path) return &a;
  return nullptr;
}

std::string asset_bytes(const std::vector<EmbeddedAsset>& assets, const std::string& path) {
  const auto* asset = find_asset(assets, path);
  if (!asset) throw std::runtime_error("the program carries no " + path);
  return gunzip(asset->gzip, asset->raw_size);
}

// A file that cannot be opened counts as different, which is how a first install gets its files
// written.
bool same_content(const fs::path& file, const std::string& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return have == bytes;
}

// Written beside and renamed into place, so a desktop reading the icon never sees half of it.
void write_if_changed(const fs::path& file, const std::string& bytes) {
  if (same_content(file, bytes)) return;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw std::runtime_error("cannot create " + file.parent_path().string() + ": " + ec.message());
  // The partial file sits in the target's own folder, so the rename stays within one file system
  // and replaces the old icon in one step.
  auto part = file;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Pushes the buffered bytes out now, so that a full disk shows in the check below; the
    // stream's destructor would swallow the error.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + part.string());
  }
  fs::rename(part, file, ec);
  if (ec) {
    fs::remove(part, ec);
    throw std::runtime_error("cannot write " + file.string());
  }
}

}  // namespace

AppIconImages app_icon_images(const std::vector<EmbeddedAsset>& assets) {
  AppIconImages images;
  for (int size : kAppIconSizes) {
    images.png[size] = asset_bytes(assets, "/icons/parlova-" + std::to_string(size) + ".png");
  }
  images.svg = asset_bytes(assets, "/icons/parlova.svg");
  return images;
}

std::optional<fs::path> app_icon_theme_dir() {
  auto data = roaming_app_data_dir();
  if (!data) return std::nullopt;
  return *data / "parlova" / "icons";
}

fs::path app_icon_file(const fs::path& theme_dir, int size) {
  auto dim = std::to_string(size);
  return theme_dir / "hicolor" / (dim + "x" + dim) / "apps" / (std::string(kAppIconName) + ".png");
}

void install_app_icons(const AppIconImages& images, const fs::path& theme_dir) {
  for (const auto& [size, bytes] : images.png) write_if_changed(app_icon_file(theme_dir, size), bytes);
  write_if_changed(theme_dir / "hicolor" / "scalable" / "apps" / (std::string(kAppIconName) + ".svg"), images.svg);
  // Also outside the theme's layout: icon lookups that know no hicolor folder of ours find it here.
  if (auto it = images.png.find(256); it != images.png.end()) {
    write_if_changed(theme_dir / (std::string(kAppIconName) + ".png"), it->second);
  }
}

std::optional<fs::path> ensure_app_icons() {
  try {
    auto dir = app_icon_theme_dir();
    if (!dir) throw std::runtime_error("no folder for the program's data");
    install_app_icons(app_icon_images(embedded_assets()), *dir);
    return dir;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[icon] %s\n", e.what());
    return std::nullopt;
  }
}

}  // namespace parlova::platform
