#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlova {

// A semantic version: MAJOR.MINOR.PATCH, optional pre-release and build metadata.
struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

// Strict form: no leading "v", no leading zeros in numbers, no empty identifiers.
std::optional<Semver> parse_semver(std::string_view text);

// Release order: major, minor, patch, then pre-release (a release ranks above its
// pre-releases), then build metadata (none ranks below any), so two versions compare
// equal only when their texts are the same.
std::strong_ordering compare_semver(const Semver& a, const Semver& b);

}  // namespace parlova
