/*
 * Checks the update client from version strings up to a signed package, using fixed inputs and no
 * server. Version ordering and manifest parsing come first, since a release is described by a
 * manifest whose version must rank and match correctly. Next come the values a check is built
 * from: the bearer header, the endpoint and the base address read from the environment. The last
 * test makes its own keys and ties a signature to both the package bytes and the release version.
 * Most tests loop over a table and print the failing input.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "updates/updater.h"
#include "errors.h"
#include "updates/semver.h"
#include "support/update_fixtures.h"

namespace parlova {
namespace {

using testing::SigningKey;

// Build metadata takes part in this order, although semantic versioning gives it no precedence:
// "1.0.0" ranks below "1.0.0+build.1", and build.2 below build.10. Numeric parts compare as
// numbers, so 1.8.3 comes before 1.8.10. The last entry holds 2^64 - 1, the largest value a 64-bit
// part can take.
TEST(UpdateVersions, SemanticVersionOrder) {
  // Each version ranks strictly above the one before it.
  const char* ascending[] = {"0.9.9",         "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",    "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",         "1.0.0+build.1",    "1.0.0+build.2", "1.0.0+build.10",
                             "1.0.0+build.a", "1.8.3",            "1.8.10",        "1.10.0",
                             "2.0.0",         "18446744073709551615.0.0"};
  // Only neighbours are compared, in both directions, so a new version must be inserted at its
  // exact rank.
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    auto lo = parse_semver(ascending[i - 1]);
    auto hi = parse_semver(ascending[i]);
    ASSERT_TRUE(lo && hi) << ascending[i - 1] << " " << ascending[i];
    EXPECT_TRUE(compare_semver(*lo, *hi) < 0) << ascending[i - 1] << " < " << ascending[i];
    EXPECT_TRUE(compare_semver(*hi, *lo) > 0) << ascending[i] << " > " << ascending[i - 1];
  }
  // Leading zeros, empty identifiers and missing parts are refused, and so is
  // 18446744073709551616, which is one more than 64 bits can hold.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", " 1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

// One leading "v" on the signed side is ignored, and the rest must equal the release text exactly.
// "vv1.9.0" still has a "v" left after that and fails. Neither side has to be a semantic version,
// as "nightly" shows.
TEST(UpdateVersions, SignedVersionMatchesTheRelease) {
  struct Case {
    const char* signed_version;
    const char* release;
    bool match;
  } cases[] = {
      {"1.9.0", "1.9.0", true},     {"v1.9.0", "1.9.0", true},   {"vv1.9.0", "1.9.0", false},
      {"1.9.1", "1.9.0", false},    {"1.9.0-rc.1", "1.9.0", false}, {"1.9.0+b1", "1.9.0", false},
      {"nightly", "nightly", true}, {" 1.9.0", "1.9.0", false},  {"", "1.9.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signed_version_matches(c.signed_version, c.release), c.match) << c.signed_version << " / " << c.release;
  }
}

TEST(UpdateManifest, FlatAndPlatformForms) {
  auto flat = parse_release_manifest(parse_json(
      R"({"version":"1.9.0","notes":"n","pub_date":"2026-01-02T03:04:05Z","url":"https://x.test/p","signature":"s","extra":1})"));
  EXPECT_EQ(flat.version, "1.9.0");
  EXPECT_EQ(flat.notes, "n");
  EXPECT_EQ(flat.pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(flat.url, "https://x.test/p");
  EXPECT_EQ(flat.signature, "s");
  EXPECT_EQ(flat.manifest["extra"], 1);  // unknown keys stay in the kept manifest

  // The entry naming our package kind wins over the plain platform entry.
  auto platforms = parse_release_manifest(parse_json(R"({"version":"1.9.0","platforms":{
      "windows-x86_64":{"url":"https://x.test/w","signature":"w"},
      "linux-x86_64":{"url":"https://x.test/plain","signature":"p"},
      "linux-x86_64-archive":{"url":"https://x.test/archive","signature":"a"}}})"));
  // The order inside the JSON does not decide this: the plain entry is listed first and still
  // loses. The expected values assume a build for linux-x86_64 with the archive package kind.
  EXPECT_EQ(platforms.url, "https://x.test/archive");
  EXPECT_EQ(platforms.signature, "a");
  EXPECT_FALSE(platforms.notes);
  EXPECT_FALSE(platforms.pub_date);
  auto plain = parse_release_manifest(
      parse_json(R"({"version":"1.9.0","platforms":{"linux-x86_64":{"url":"https://x.test/plain","signature":"p"}}})"));
  EXPECT_EQ(plain.url, "https://x.test/plain");
  // A plain-http download address is accepted here and refused by the download.
  EXPECT_NO_THROW(parse_release_manifest(
      parse_json(R"({"version":"1.9.0","url":"http://x.test/p","signature":"s"})")));
}

// Each text is well-formed JSON with one thing wrong, so that the refusal can be traced to it. A
// "v" before the version is refused here, though a signed version may carry one. Once "platforms"
// is present it decides alone: an empty list there fails even with a usable url and signature
// beside it.
TEST(UpdateManifest, RefusesManifestsItCannotUse) {
  const char* bad[] = {
      R"([])",
      R"({"url":"https://x.test/p","signature":"s"})",
      R"({"version":1.9,"url":"https://x.test/p","signature":"s"})",
      R"({"version":"v1.9.0","url":"https://x.test/p","signature":"s"})",
      R"({"version":"1.9.0","url":"https://x.test/p"})",
      R"({"version":"1.9.0","signature":"s"})",
      R"({"version":"1.9.0","url":"not a url","signature":"s"})",
      R"({"version":"1.9.0","url":"https://x.test/p","signature":"s","pub_date":"2026-01-02"})",
      R"({"version":"1.9.0","url":"https://x.test/p","signature":"s","pub_date":12})",
      R"({"version":"1.9.0","url":"https://x.test/p","signature":"s","notes":["a"]})",
      R"({"version":"1.9.0","platforms":{"windows-x86_64":{"url":"https://x.test/w","signature":"w"}}})",
      R"({"version":"1.9.0","platforms":{"linux-x86_64":{"url":"https://x.test/w"}}})",
      R"({"version":"1.9.0","platforms":[],"url":"https://x.test/p","signature":"s"})",
  };
  for (const char* m : bad) EXPECT_THROW(parse_release_manifest(parse_json(m)), std::runtime_error) << m;
}

// Lower-case "t" and "z", fractions of a second and second 60 are accepted. The calendar is
// checked too: 29 February exists in 2024 but not in 2025. An offset needs its colon, a dot needs
// digits after it, and nothing may follow the zone.
TEST(UpdateManifest, Rfc3339DateTimes) {
  for (const char* ok : {"2026-01-02T03:04:05Z", "2026-01-02t03:04:05z", "2024-02-29T00:00:00+01:00",
                         "2026-12-31T23:59:60.123456789-05:30", "2026-01-02T03:04:05.1Z"}) {
    EXPECT_TRUE(is_rfc3339_date_time(ok)) << ok;
  }
  for (const char* bad : {"2026-01-02", "2026-01-02 03:04:05Z", "2026-01-02T03:04:05", "2025-02-29T00:00:00Z",
                          "2026-13-01T00:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T03:04:05.Z",
                          "2026-01-02T03:04:05+0100", "2026-01-02T03:04:05Zjunk", ""}) {
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
  }
}

// The limit is 16384 bytes, not characters, and text of exactly that length is kept whole.
TEST(UpdateManifest, NotesAreCutAtACharacterBoundary) {
  EXPECT_EQ(cut_notes(std::string(16384, 'a')).size(), 16384u);
  EXPECT_EQ(cut_notes(std::string(20000, 'a')).size(), 16384u);
  // "é" is two bytes: 16383 ASCII bytes then "é" would straddle the limit.
  std::string notes = std::string(16383, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(cut_notes(notes), std::string(16383, 'a'));
  // A plain cut at 16384 would keep two of the three bytes of "€", so the cut has to step back to
  // 16382.
  std::string euro = std::string(16382, 'a') + "\xE2\x82\xAC";  // exactly 16385 bytes
  EXPECT_EQ(cut_notes(euro), std::string(16382, 'a'));
}

// A token is refused when it is empty, blank throughout, or holds a control character other than
// tab, since a line break could end the header early. Bytes above 0x7f pass unchanged. The token
// with a NUL is built with an explicit length because a plain literal would stop at "a".
TEST(UpdateCheck, BearerHeaderValue) {
  struct Case {
    std::string token;
    const char* header;  // nullptr: refused
  } cases[] = {
      {"abc", "Bearer abc"},
      {" abc", "Bearer  abc"},  // held as is, not trimmed
      {"a\tb", "Bearer a\tb"},
      {"caf\xC3\xA9", "Bearer caf\xC3\xA9"},
      {"", nullptr},
      {" \t ", nullptr},
      {"abc\n", nullptr},
      {"abc\r", nullptr},
      {std::string("a\0b", 3), nullptr},
      {"a\x7f", nullptr},
      {"a\x1b", nullptr},
  };
  for (const auto& c : cases) {
    auto v = bearer_header_value(c.token);
    if (c.header) {
      // Stops the test on an empty result, which the next line would otherwise dereference.
      ASSERT_TRUE(v) << c.token;
      EXPECT_EQ(v->view(), c.header);
    } else {
      EXPECT_FALSE(v) << c.token;
    }
  }
}

// The base is resolved like a link on a page, so its last path segment is replaced: "/api"
// disappears while "/api/" stays. Query and fragment are dropped as well. The braces of the
// placeholders come out percent-encoded, and a base without a scheme gives no endpoint.
TEST(UpdateCheck, EndpointFromTheApiBase) {
  struct Case {
    const char* base;
    const char* endpoint;
  } cases[] = {
      {"https://api.example.test", "https://api.example.test/v1/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D"},
      {"https://api.example.test/api", "https://api.example.test/v1/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D"},
      {"https://api.example.test/api/", "https://api.example.test/api/v1/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D"},
      {"http://127.0.0.1:8080/?q=1#f", "http://127.0.0.1:8080/v1/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_endpoint(c.base), c.endpoint) << c.base;
  EXPECT_FALSE(update_endpoint("api.example.test"));
  EXPECT_FALSE(update_endpoint(""));
}

// An unset, empty or unparsable variable falls back to the default base. The variable belongs to
// the whole process, so its earlier state is put back at the end.
TEST(UpdateCheck, ApiBaseFromTheEnvironment) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* endpoint_prefix;
  } cases[] = {
      {nullptr, kDefaultApiBase},
      {"https://staging.example.test/", "https://staging.example.test/v1/updates/"},
      {"no url at all", kDefaultApiBase},
      {"", kDefaultApiBase},
      {"http://example.test/", "http://example.test/v1/updates/"},
  };
  const char* saved = std::getenv("PARLOVA_API_BASE");
  // Copied into a string because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("PARLOVA_API_BASE", c.env, 1);
    } else {
      ::unsetenv("PARLOVA_API_BASE");
    }
    // Created after the variable is set, and anew for each case, because the endpoint is worked
    // out when the manager is made.
    auto m = new_updates_manager();
    EXPECT_EQ(m->endpoint.rfind(c.endpoint_prefix, 0), 0u) << (c.env ? c.env : "(unset)") << " -> " << m->endpoint;
  }
  // An unencrypted base fails every check before anything is sent.
  ::setenv("PARLOVA_API_BASE", "http://example.test/", 1);
  auto m = new_updates_manager();
  // Supplies a token, so that a missing one cannot be the reason the check fails.
  m->device_token = [] { return std::optional<Secret>(Secret("t")); };
  try {
    check_for_update(*m);
    ADD_FAILURE() << "checked over plain http";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.value(), Json(kCheckFailed));
  }
  if (restore) {
    ::setenv("PARLOVA_API_BASE", restore->c_str(), 1);
  } else {
    ::unsetenv("PARLOVA_API_BASE");
  }
}

// Acceptance needs the configured key, the same package bytes and a signed version matching
// "1.9.0". The "another version" case has a valid signature for 1.9.1, which must not vouch for
// 1.9.0. A signature that names no version is refused, and an empty key refuses instead of
// skipping the check.
TEST(UpdateSignature, OnlyTheConfiguredKeyForTheReleaseVersion) {
  SigningKey key, other;
  const std::string package = "package bytes";
  struct Case {
    const char* name;
    std::string public_key;
    std::string signature;
    bool accepted;
  } cases[] = {
      {"configured key, same version", key.public_key(), key.release_signature(package, "1.9.0"), true},
      {"leading v in the signed version", key.public_key(), key.release_signature(package, "v1.9.0"), true},
      {"another key", key.public_key(), other.release_signature(package, "1.9.0"), false},
      {"another version", key.public_key(), key.release_signature(package, "1.9.1"), false},
      {"no version item", key.public_key(), testing::to_base64(key.signature_file(package, "timestamp:1\tfile:x")), false},
      {"another file", key.public_key(), key.release_signature("other bytes", "1.9.0"), false},
      {"no key configured", "", key.release_signature(package, "1.9.0"), false},
      {"signature not base64", key.public_key(), "%%%", false},
  };
  for (const auto& c : cases) {
    // Verification reports refusal by throwing, so returning normally counts as acceptance. An
    // exception of another type is not caught and fails the test.
    bool accepted = true;
    try {
      verify_release_signature(c.public_key, c.signature, "1.9.0", package);
    } catch (const std::runtime_error&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace parlova
