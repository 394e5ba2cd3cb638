/*
 * Checks the minisign reader from both sides: a key file and a signature file are parsed first,
 * and the parsed pair goes with the message bytes to verify, which refuses by throwing
 * MinisignError. Fixed files from the command-line tool show that foreign output is accepted,
 * while signatures made at run time by SigningKey are altered one part at a time to show that a
 * change in any of those parts is noticed. Further tests feed malformed text to the parsers and
 * pick the version item out of trusted comments. No test depends on another.
 */
#include <gtest/gtest.h>

#include "updates/minisign.h"
#include "support/update_fixtures.h"

namespace parlova {
namespace {

using minisign::MinisignError;
using testing::SigningKey;
using testing::to_base64;

// Made once with the minisign command-line tool, so the reader is checked against files it
// did not write itself.
constexpr const char* kToolPublicKey =
    "untrusted comment: minisign public key E3F0D16DF8A47F03\n"
    "RWQDf6T4bdHw4/POn/rWPLqW7RvTRcJSpN29XnNKeeLsyYl8Wxzx8vQC\n";
// The final line break belongs to the signed bytes; without it both signatures below would fail.
constexpr const char* kToolMessage = "parlova test vector\n";
constexpr const char* kToolPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUQDf6T4bdHw4y1Rry/ektDvDtbfEFZxDQHtfgcc5T3M6G1nYk9nrhGLCG6qszG27vYPr9PAQOHuk7YhijdI7VHKlVlSCSOBQgE=\n"
    "trusted comment: timestamp:1700000000\tfile:msg.txt\tversion:1.9.0\n"
    "BGy2ftuxqSuFF97Ou3Bo4jmo3Tpr1f3s+YUmZlh8oU/P7O4geSwsh98bq58QPv+AIGH+J1bAr9xAgIZjKi1VBA==\n";
constexpr const char* kToolLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWQDf6T4bdHw41WclWHZfxM4fqkECjaPVnSQeYdM05HBt3XGMVBQgM7YPjEZYYerKQrd1wqNeVf65TrKjldqA+KIGJ5hpzrX8gE=\n"
    "trusted comment: version:1.9.0\n"
    "d4hAsVyIKSuq3VZFqgcaIZ9lKvu/EUFKVP/CeIc1WytGVPSOInHwMfWUTyy5+mHPm5jtGGPVA7Ii3oaBu8FUDg==\n";

TEST(Minisign, VerifiesFilesMadeByTheMinisignTool) {
  auto key = minisign::parse_public_key_file(kToolPublicKey);
  // Both files sign the same message with the same key, so one loop body serves both. The refused
  // message differs by a single inserted character.
  for (const char* file : {kToolPrehashed, kToolLegacy}) {
    auto sig = minisign::parse_signature_file(file);
    EXPECT_NO_THROW(minisign::verify(key, sig, kToolMessage)) << file;
    EXPECT_THROW(minisign::verify(key, sig, "parlova test vector!\n"), MinisignError) << file;
    EXPECT_EQ(minisign::trusted_comment_version(sig.trusted_comment), "1.9.0");
  }
  // The configured form of a key is the base64 of its whole file: 152 characters.
  EXPECT_EQ(to_base64(kToolPublicKey).size(), 152u);
  // The key text is 113 bytes, and base64 turns each started group of 3 into 4 characters: 38
  // groups, hence the 152 above.
  EXPECT_NO_THROW(minisign::decode_public_key(to_base64(kToolPublicKey)));
}

TEST(Minisign, RefusesEveryAlteredOrForeignSignature) {
  SigningKey key;
  const std::string message = "package bytes";
  const std::string comment = "timestamp:1\tversion:2.0.0";
  auto good = key.signature_file(message, comment);
  auto public_key = minisign::parse_public_key_file(key.public_key_file());

  // Flips the n-th character of the given line of a signature file to another base64 digit.
  auto alter_line = [](std::string file, int line, std::size_t column) {
    std::size_t pos = 0;
    for (int i = 0; i < line; ++i) pos = file.find('\n', pos) + 1;
    // The new character always differs from the old one and is still a base64 digit, so the damage
    // lands in the decoded bytes and not in the encoding.
    file[pos + column] = file[pos + column] == 'A' ? 'B' : 'A';
    return file;
  };
  std::string other_comment = good;
  other_comment.replace(other_comment.find("version:2.0.0"), 13, "version:2.0.1");

  struct Case {
    const char* name;
    std::string file;
    std::string message;
    SigningKey verifier;
  } cases[] = {
      {"another key", SigningKey().signature_file(message, comment), message, key},
      {"another key claiming the same id", key.impostor().signature_file(message, comment), message, key},
      {"another message", good, "package bytez", key},
      {"altered signature", alter_line(good, 1, 20), message, key},
      {"altered trusted comment", other_comment, message, key},
      {"altered global signature", alter_line(good, 3, 10), message, key},
  };
  for (auto& c : cases) {
    // Parsed outside the try, so an unreadable key fails the test instead of passing for a
    // refusal.
    auto verifier = minisign::parse_public_key_file(c.verifier.public_key_file());
    try {
      // A MinisignError from parsing or from verifying counts as a refusal; any other exception
      // escapes and fails the test.
      minisign::verify(verifier, minisign::parse_signature_file(c.file), c.message);
      ADD_FAILURE() << c.name << " verified";
    } catch (const MinisignError&) {
    }
  }
  // Both algorithms of the format are read; the result is the same.
  EXPECT_NO_THROW(minisign::verify(public_key, minisign::parse_signature_file(good), message));
  // Passing false makes the fixture sign with the other algorithm.
  EXPECT_NO_THROW(minisign::verify(
      public_key, minisign::parse_signature_file(key.signature_file(message, comment, false)), message));
}

TEST(Minisign, RefusesMalformedFiles) {
  SigningKey key;
  auto good = key.signature_file("m", "version:1.0.0");
  // Collects only text that ends in a line break, so a good signature file gives l[0] to l[3] and
  // an unterminated tail would be dropped.
  auto lines_of = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto nl = s.find('\n'); nl != std::string::npos; start = nl + 1, nl = s.find('\n', start)) {
      out.push_back(s.substr(start, nl - start));
    }
    return out;
  };
  auto l = lines_of(good);
  auto raw_sig = l[1];
  // 2 + 72 bytes is the full length of a signature record, so the unknown algorithm is all that is
  // wrong with it.
  std::string unknown_algorithm = to_base64("Xx" + std::string(72, 'a'));

  // The short signature loses 4 base64 digits, exactly 3 bytes, so the rest still decodes and only
  // its length gives it away.
  const std::string signatures[] = {
      "",
      l[0] + "\n" + l[1] + "\n" + l[2] + "\n",                          // no global signature
      l[1] + "\n" + l[0] + "\n" + l[2] + "\n" + l[3] + "\n",            // lines out of order
      l[0] + "\n" + l[1] + "\ncomment: x\n" + l[3] + "\n",              // not a trusted comment
      l[0] + "\n" + raw_sig.substr(4) + "\n" + l[2] + "\n" + l[3] + "\n",  // short signature
      l[0] + "\n" + l[1] + "!\n" + l[2] + "\n" + l[3] + "\n",           // not base64
      l[0] + "\n" + unknown_algorithm + "\n" + l[2] + "\n" + l[3] + "\n",
      good + "extra line\n",
  };
  for (const auto& s : signatures) EXPECT_THROW(minisign::parse_signature_file(s), MinisignError) << s;
  // Windows line ends and a missing final line break are fine.
  std::string crlf;
  // The base64 lines get the carriage return too, so the reader has to drop it before decoding.
  for (const auto& line : l) crlf += line + "\r\n";
  EXPECT_NO_THROW(minisign::parse_signature_file(crlf));
  EXPECT_NO_THROW(minisign::parse_signature_file(good.substr(0, good.size() - 1)));

  auto pk_lines = lines_of(key.public_key_file());
  // 40 characters decode to 30 bytes where a key record needs 42. The last entry has all 42 and
  // fails on its two leading letters.
  const std::string keys[] = {
      pk_lines[1] + "\n",                                                // no comment line
      pk_lines[0] + "\n" + pk_lines[1].substr(0, 40) + "\n",             // short key
      pk_lines[0] + "\n" + to_base64("ED" + std::string(40, 'k')) + "\n",  // not an Ed25519 key id
  };
  for (const auto& k : keys) EXPECT_THROW(minisign::parse_public_key_file(k), MinisignError) << k;
  EXPECT_THROW(minisign::decode_public_key("not base64 at all"), MinisignError);
  EXPECT_THROW(minisign::decode_public_key(""), MinisignError);
}

TEST(Minisign, TrustedCommentVersionItem) {
  // When the item is repeated the first one wins, and its text comes back unchanged, with a
  // leading v kept. A missing item gives nullopt.
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  } cases[] = {
      {"timestamp:1\tfile:a\tversion:1.2.3", "1.2.3"},
      {"version:v2.0.0", "v2.0.0"},
      {"version:1.0.0\tversion:9.9.9", "1.0.0"},
      {"timestamp:1 version:1.2.3", std::nullopt},  // items are separated by tabs only
      {"xversion:1.2.3", std::nullopt},
      {"", std::nullopt},
      {"version:", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(minisign::trusted_comment_version(c.comment), c.version) << c.comment;
}

}  // namespace
}  // namespace parlova
