/*
 * Turns a document into plain text and the text into overlapping chunks, and picks the questions
 * out of a text. A path is checked by extension, read under a size ceiling and handed as bytes to
 * document_text, which checks UTF-8 or runs the PDF extractor. Chunking tidies the lines, splits
 * them into sentences and packs these into groups; the question functions use the same splitter.
 * No state is kept between calls.
 */
#include "kb/text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors.h"
#include "kb/import.h"
#include "kb/pdf_text.h"
#include "util/bounded_read.h"
#include "util/text_util.h"

namespace parlova::kb {
namespace {

// The first three limits are compared with size(), so they count bytes; kChunkChars is compared
// with bytes too, but then handed to first_code_points.
constexpr std::size_t kWholeText = 1400;
constexpr std::size_t kGroupLimit = 1000;
constexpr std::size_t kLongSentence = 1400;
constexpr std::size_t kChunkChars = 1400;

// Reads the code point at s[i] and returns its length in bytes; i must be below s.size(). The lead
// byte decides the length: C2 A0 gives 2 and (0x02 << 6) | 0x20 = 0xA0, a no-break space. A
// sequence cut off by the end counts as one byte, so nothing past the end is read.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string trimmed(std::string_view s) { return std::string(trim_unicode_whitespace(s)); }

// Words of a text split at runs of white space.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp;
    std::size_t len = decode(s, i, cp);
    if (is_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Pieces of a sentence too long for one chunk, cut at white space.
void cut_long_sentence(std::string_view sentence, std::vector<std::string>& out) {
  std::string buffer;
  for (auto word : words_of(sentence)) {
    // The 1 is the joining space. With 1393 bytes held, a 5-byte word makes 1399 and joins; a
    // 6-byte one makes 1400 and starts a new piece. A single longer word stays whole here.
    if (!buffer.empty() && buffer.size() + 1 + word.size() >= kLongSentence) {
      out.push_back(buffer);
      buffer.clear();
    }
    if (!buffer.empty()) buffer += ' ';
    buffer += word;
  }
  if (!buffer.empty()) out.push_back(buffer);
}

}  // namespace

std::string document_extension(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: .txt gives an empty string, while
  // a.tar.PDF gives pdf.
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return "";
  std::string lower;
  icu::UnicodeString::fromUTF8(ext).toLower().toUTF8String(lower);
  return lower;
}

// Here the whole name must be valid UTF-8, while document_extension checks just the part after the
// dot.
bool is_supported_document(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return false;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = ascii_lowercase(name.substr(dot + 1));
  return ext == "md" || ext == "markdown" || ext == "txt" || ext == "pdf";
}

std::string read_document_text(const std::filesystem::path& path) {
  std::string ext = document_extension(path);
  if (ext != "md" && ext != "markdown" && ext != "txt" && ext != "pdf") fail("Formato no soportado para RAG: ." + ext);
  // Read once, without following a link or waiting on a pipe put in the file's place; the
  // extractor gets the bytes read here, never the path. The same ceiling as an import: a
  // source that grew past it is refused, not read whole.
  std::string bytes;
  try {
    bytes = read_regular_file(path, kImportSizeLimit, {.follow_links = false});
  } catch (const FileReadError& e) {
    if (e.fault == FileFault::TooLarge) fail("document exceeds the import size limit (512 MiB)");
    if (e.fault == FileFault::Missing || e.fault == FileFault::System)
      fail(std::strerror(e.err) + std::string(" (os error ") + std::to_string(e.err) + ")");
    fail("source is not a regular file");
  }
  return document_text(path, std::move(bytes));
}

std::string document_text(const std::filesystem::path& named_as, std::string bytes, const std::atomic<bool>* cancel) {
  std::string ext = document_extension(named_as);
  if (ext == "md" || ext == "markdown" || ext == "txt") {
    if (!is_valid_utf8(bytes)) fail("stream did not contain valid UTF-8");
    return bytes;
  }
  if (ext == "pdf") return extract_pdf_text(bytes, cancel);
  fail("Formato no soportado para RAG: ." + ext);
}

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Scanning bytes is enough: in UTF-8 these ASCII marks never occur inside a longer character.
  // The mark stays with its piece, and every dot cuts, so "3.14 m" gives "3." and "14 m".
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '.' || c == '!' || c == '?') {
      std::string piece = trimmed(text.substr(start, i + 1 - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = i + 1;
    }
  }
  std::string rest = trimmed(text.substr(start));
  if (!rest.empty()) out.push_back(std::move(rest));
  return out;
}

std::vector<std::string> chunk_text_for_rag(std::string_view text) {
  // Lines trimmed, blank lines dropped.
  std::string normal;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line = trim_unicode_whitespace(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty()) {
      if (!normal.empty()) normal += '\n';
      normal += line;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (normal.empty()) return {};
  // Only this path keeps the line breaks; a longer text is split at them and rejoined with spaces.
  if (normal.size() <= kWholeText) return {normal};

  std::vector<std::string> emitted;
  std::vector<std::string> group;
  std::size_t weight = 0;
  for (auto& sentence : split_sentences(normal)) {
    std::size_t len = sentence.size();
    // weight is the group's bytes plus one per sentence. With sentences of 400, 500 and 300 bytes
    // it reaches 902; 902 + 300 passes 1000, so the first two are emitted and the 500-byte one
    // also opens the next group, with weight 501. Neighbouring chunks thus share a sentence.
    if (!group.empty() && weight + len >= kGroupLimit) {
      emitted.push_back(join(group, " "));
      std::string last = group.back();
      group.clear();
      weight = last.size() + 1;
      group.push_back(std::move(last));
    }
    if (len > kLongSentence) {
      // Emitted first, so that the pieces of the long sentence follow the text before it.
      if (!group.empty()) {
        emitted.push_back(join(group, " "));
        group.clear();
        weight = 0;
      }
      cut_long_sentence(sentence, emitted);
      continue;
    }
    weight += len + 1;
    group.push_back(std::move(sentence));
  }
  if (!group.empty()) emitted.push_back(join(group, " "));

  std::vector<std::string> out;
  for (auto& chunk : emitted) {
    // A carried sentence and the next one can together pass the limit, so the cap is applied after
    // joining.
    if (chunk.size() > kChunkChars) chunk = std::string(first_code_points(chunk, kChunkChars));
    if (trim_unicode_whitespace(chunk).empty()) continue;
    out.push_back(std::move(chunk));
  }
  return out;
}

bool is_question_sentence(std::string_view sentence) {
  if (sentence.find('?') != std::string_view::npos) return true;
  if (sentence.find("\xC2\xBF") != std::string_view::npos) return true;  // inverted question mark
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(sentence.data(), static_cast<int32_t>(sentence.size())))
      .toLower()
      .toUTF8String(lower);
  // The space after each word keeps "queso" from counting as "que"; the match must be at the very
  // start of the sentence.
  for (const char* word : {"que ", "cual ", "c\xC3\xB3mo ", "como "}) {
    if (lower.rfind(word, 0) == 0) return true;
  }
  return false;
}

std::string last_question_sentences(std::string_view text) {
  auto sentences = split_sentences(text);
  std::vector<std::string> picked;
  // Walks back from the end and inserts at the front, so the last three questions come out in text
  // order.
  for (auto it = sentences.rbegin(); it != sentences.rend() && picked.size() < 3; ++it) {
    if (is_question_sentence(*it)) picked.insert(picked.begin(), *it);
  }
  if (picked.empty()) {
    // Without a question the last three sentences stand in: of 5 sentences, from is 2.
    std::size_t from = sentences.size() > 3 ? sentences.size() - 3 : 0;
    picked.assign(sentences.begin() + static_cast<std::ptrdiff_t>(from), sentences.end());
  }
  return join(picked, " ");
}

// Puts the trimmed label on a line above the sentences; when one of the two is empty, the other
// stands alone without a newline.
std::string labelled_last_question_sentences(std::string_view text, const std::optional<std::string>& label) {
  std::string l = label ? trimmed(*label) : std::string();
  if (l.empty()) return last_question_sentences(text);
  std::string sentences = last_question_sentences(text);
  if (sentences.empty()) return l;
  return l + "\n" + sentences;
}

}  // namespace parlova::kb
