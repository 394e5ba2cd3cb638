// Title clean-up and fallback naming. Unicode properties (white space, alphabetic, numeric
// categories) and full lower-casing come from ICU, so any script is cut into words alike.
#include "naming.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <map>
#include <regex>
#include <set>
#include <unordered_set>
#include <vector>

#include "util/text_util.h"

namespace parlova {

namespace {

// Filler a model puts before its answer, tried in this order until none matches.
constexpr std::array<std::string_view, 82> kPreambles = {
    "aquí tienes", "aqui tienes", "aquí está", "aqui esta", "aquí te va", "aqui te va", "aquí va", "aqui va",
    "aquí dejo", "aqui dejo", "acá tienes", "aca tienes", "este es un", "esto es un", "he aquí", "he aqui",
    "te comparto", "te presento", "aquí un", "aqui un", "aquí les", "aqui les", "les comparto", "les dejo",
    "aquí te", "aqui te", "pues aquí", "pues aqui", "bueno aquí", "bueno aqui", "vale aquí", "vale aqui",
    "o sea,", "o sea", "es decir,", "es decir", "pues,", "bueno,", "bueno pues,", "bueno pues",
    "pues bueno,", "pues bueno", "claro,", "claro pues,", "claro pues", "mira,", "mira", "verás,",
    "veras,", "veras", "verás", "vale,", "entonces,", "asi que,", "así que,", "asi que",
    "así que", "a ver,", "a ver", "pues nada,", "pues nada", "here is", "here's", "here are",
    "this is", "i'll provide", "sure here", "sure, here", "okay here", "ok here", "let me", "i can",
    "well,", "so,", "i mean,", "i mean", "you know,", "you know", "basically,", "basically",
    "essentially,", "essentially",
};

// The form with a colon stands before the bare one, because clean_model_title removes only the
// first match: with "título" first, "título: plan" would keep its colon. Entries are in small
// letters, as the text is by then, and accents are still present, hence both spellings.
constexpr std::array<std::string_view, 26> kLabels = {
    "título:", "titulo:", "título", "titulo", "title:", "title", "resumen:", "resumen", "summary:",
    "summary", "tema:", "tema", "respuesta:", "respuesta", "answer:", "answer", "en resumen:", "en resumen",
    "en conclusión:", "en conclusion:", "en conclusión", "en conclusion", "el título es:", "el título es",
    "el titulo es:", "el titulo es",
};

// Compared with normalised words, so entries must be in small letters and without accents:
// "también" arrives as "tambien", and an accented entry would never match. The views point at
// string literals, which live as long as the program.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words = {
      "el", "la", "los", "las", "un", "una", "unos", "unas", "de", "del", "al", "a", "en", "con", "por", "para",
      "sin", "sobre", "entre", "tras", "como", "pero", "porque", "que", "cual", "cuales", "cuyo", "cuya", "donde",
      "cuando", "se", "su", "sus", "mi", "mis", "tu", "tus", "me", "te", "le", "les", "nos", "os", "lo", "nuestro",
      "nuestra", "vuestro", "vuestra", "suyo", "suya", "yo", "ella", "usted", "ustedes", "nosotros", "vosotros",
      "ellos", "ellas", "y", "o", "u", "ni", "pues", "si", "no", "ya", "muy", "mas", "tan", "tanto", "ser", "estar",
      "haber", "tener", "hacer", "ir", "poder", "decir", "venir", "ver", "dar", "saber", "querer", "llegar",
      "pasar", "deber", "poner", "parecer", "quedar", "creer", "hablar", "llevar", "dejar", "seguir", "encontrar",
      "llamar", "volver", "tomar", "conocer", "vivir", "sentir", "tratar", "mirar", "contar", "empezar", "esperar",
      "buscar", "existir", "entrar", "trabajar", "escribir", "perder", "producir", "ocurrir", "entender", "pedir",
      "recibir", "recordar", "terminar", "permitir", "aparecer", "conseguir", "comenzar", "servir", "sacar",
      "necesitar", "mantener", "resultar", "leer", "caer", "cambiar", "presentar", "crear", "abrir", "considerar",
      "oir", "acabar", "convertir", "ganar", "formar", "traer", "partir", "morir", "aceptar", "realizar",
      "suponer", "comprender", "lograr", "explicar", "preguntar", "tocar", "reconocer", "estudiar", "alcanzar",
      "nacer", "dirigir", "correr", "utilizar", "pagar", "ayudar", "gustar", "hay", "fue", "fui", "son", "eres",
      "estoy", "soy", "era", "esta", "este", "esto", "ese", "esa", "eso", "aquel", "aquella", "aquello", "todo",
      "toda", "todos", "todas", "algo", "alguien", "nadie", "nada", "cada", "otro", "otra", "otros", "otras",
      "mismo", "misma", "tal", "aun", "tambien", "solo", "solamente", "ahora", "luego", "despues", "antes",
      "siempre", "nunca", "jamas", "entonces", "bueno", "buena", "mal", "bien", "vale", "okay", "ok", "quiero",
      "the", "an", "of", "and", "or", "to", "in", "on", "at", "for", "this", "that", "these", "those", "is", "are",
      "was", "were", "be", "been", "i", "you", "he", "she", "it", "we", "they", "my", "your", "our", "their",
      "with", "without", "by", "from", "as", "so", "if", "then",
  };
  return words;
}

// Words about the recording or the act of summing it up, not about its subject. title_slug drops
// them and is_meaningful_title does not count them; keyword_title_slug does not consult this list.
// Entries follow the same spelling rule as the stop words.
const std::unordered_set<std::string_view>& generic_words() {
  static const std::unordered_set<std::string_view> words = {
      "texto", "transcripcion", "transcription", "conversacion", "conversation", "proporcionado", "provided",
      "parece", "seems", "resumen", "summary", "titulo", "title", "hablamos", "hablar", "tratamos", "trata",
      "revisamos", "revisar", "comentamos", "comentario", "discusion", "reunion", "llamada", "meeting", "call",
  };
  return words;
}

// One decoded code point and the bytes it came from, end exclusive, so that callers can copy the
// original bytes. c is negative where the bytes are not valid UTF-8.
struct CodePoint {
  UChar32 c;
  std::size_t start;
  std::size_t end;
};

std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    // Advances i past at least one byte even on malformed input, so the loop ends for any text.
    U8_NEXT(bytes, i, len, c);
    out.push_back({c, static_cast<std::size_t>(start), static_cast<std::size_t>(i)});
  }
  return out;
}

bool is_word_char(UChar32 c) {
  // code_points marks malformed bytes with a negative value, which is no character to look up;
  // such a spot separates words.
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto gc = u_charType(c);
  return gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER || gc == U_OTHER_NUMBER;
}

std::string trim(std::string_view s) { return std::string(trim_unicode_whitespace(s)); }

std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's settings; under Turkish rules "I"
  // would become a dotless i and miss the word lists. Lower-casing can change the byte length, so
  // offsets into the old text do not carry over.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Covers single accented letters of the Latin-1 range, ñ and ç included, and passes the rest
// through, so other scripts keep their letters. "reunión" becomes "reunion".
UChar32 strip_accent(UChar32 c) {
  switch (c) {
    case 0xC0: case 0xC1: case 0xC2: case 0xC3: case 0xC4: return 'A';
    case 0xC8: case 0xC9: case 0xCA: case 0xCB: return 'E';
    case 0xCC: case 0xCD: case 0xCE: case 0xCF: return 'I';
    case 0xD1: return 'N';
    case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD6: return 'O';
    case 0xD9: case 0xDA: case 0xDB: case 0xDC: return 'U';
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: return 'a';
    case 0xE7: return 'c';
    case 0xE8: case 0xE9: case 0xEA: case 0xEB: return 'e';
    case 0xEC: case 0xED: case 0xEE: case 0xEF: return 'i';
    case 0xF1: return 'n';
    case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6: return 'o';
    case 0xF9: case 0xFA: case 0xFB: case 0xFC: return 'u';
    default: return c;
  }
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
  // A value that is no valid code point, such as the negative one for malformed bytes, sets the
  // error flag and adds nothing.
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

// Lower-case, then the accent table: letters and digits ready to be compared with the lists.
std::string normalise(std::string_view text) {
  std::string lowered = lower(lossy_utf8(text));
  std::string out;
  out.reserve(lowered.size());
  for (const auto& cp : code_points(lowered)) append_utf8(out, strip_accent(cp.c));
  return out;
}

// A phrase opens the text when its bytes come first and, if it ends inside a word, the
// text's word ends there too: "mira" is not taken off "mirador", nor "tema" off "temario".
bool opens_with(std::string_view text, std::string_view phrase) {
  if (!text.starts_with(phrase)) return false;
  if (text.size() == phrase.size()) return true;
  auto last = code_points(phrase);
  // A phrase that ends in punctuation needs no word boundary after it: "mira," is taken off
  // "mira,esto" as well.
  if (last.empty() || !is_word_char(last.back().c)) return true;
  // Four bytes hold any single UTF-8 code point. A later one may be cut in half by this, but only
  // the first is looked at.
  auto next = code_points(text.substr(phrase.size(), 4));
  return next.empty() || !is_word_char(next.front().c);
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    // Empty pieces are left out, so "a__b" gives two pieces and an empty string gives none.
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += '_';
    out += w;
  }
  return out;
}

// A transcript's own marks: the stamps and speaker labels that open its lines ("[Speaker 0]",
// "[0:12] SP 1:", "[00:01:05]"). They are the same on every line, so left in they would win
// the keyword count over every word that was said.
std::string without_transcript_marks(std::string_view text) {
  // Any number of bracketed stamps or speaker labels, then at most one label with a colon. A label
  // outside brackets needs that colon, so a line that opens with "speaker 2 said" stays whole, and
  // so does "[Music]", which is neither stamp nor label.
  static const std::regex kMarks(
      R"(^[ \t]*(?:\[(?:[0-9:.,> -]+|(?:speaker|hablante|orador|sp) ?[0-9]+)\][ \t]*)*(?:(?:speaker|hablante|orador|sp) ?[0-9]+ ?:)?)",
      std::regex::icase | std::regex::optimize);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    // The last line has no newline; find then returns npos and the minimum is the text's end.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line(text.substr(start, end - start));
    std::smatch mark;
    if (std::regex_search(line, mark, kMarks, std::regex_constants::match_continuous)) {
      // With a string as first argument, append takes a start position, not a count, so this
      // copies what follows the mark. In "[0:12] SP 1: hola" the mark is 12 characters long and "
      // hola" is kept.
      out.append(line, static_cast<std::size_t>(mark.length(0)));
    } else {
      out += line;
    }
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

}  // namespace

// The title comes back in small letters, since the text is lowered first to match the lists.
// "Claro, aquí tienes: Título: Plan de ventas." loses "claro," and "aquí tienes", then the colon
// left in front and the final full stop, then the label, which leaves "plan de ventas". Input with
// nothing but filler and marks gives an empty string.
std::string clean_model_title(std::string_view raw) {
  std::string text = lower(trim(lossy_utf8(raw)));

  // The list is searched from its top again after each removal, because one filler can uncover
  // another that stands earlier in the list. No phrase is empty, so the text shrinks each time and
  // the loop ends.
  for (bool again = true; again;) {
    again = false;
    for (auto phrase : kPreambles) {
      if (opens_with(text, phrase)) {
        text = trim(std::string_view(text).substr(phrase.size()));
        again = true;
        break;
      }
    }
  }

  // The two sets differ: a dash or colon is taken off the front only, a full stop off the end
  // only.
  static constexpr std::string_view kLeading = "\"'*,-:`";
  static constexpr std::string_view kTrailing = "\"'*,.`";
  auto first = text.find_first_not_of(kLeading);
  text = first == std::string::npos ? std::string() : trim(std::string_view(text).substr(first));
  auto last = text.find_last_not_of(kTrailing);
  text = last == std::string::npos ? std::string() : trim(std::string_view(text).substr(0, last + 1));

  // Cutting to the first line has to wait until the fillers are gone; otherwise a filler on a line
  // of its own would be all that is left of the answer.
  if (auto lf = text.find('\n'); lf != std::string::npos) text = trim(std::string_view(text).substr(0, lf));

  for (auto label : kLabels) {
    if (opens_with(text, label)) {
      text = trim(std::string_view(text).substr(label.size()));
      break;
    }
  }

  // Removing a label can bring an opening quote to the front, as in: title: "plan". The closing
  // one went with the trailing marks, so both ends are searched separately and need not match.
  auto q_first = text.find_first_not_of("'\"");
  if (q_first == std::string::npos) return {};
  auto q_last = text.find_last_not_of("'\"");
  return text.substr(q_first, q_last - q_first + 1);
}

// The first five words, normalised and joined with "_": "¿Qué pasó en la reunión de ayer?" gives
// "que_paso_en_la_reunion". An underscore is not a word character, so it never occurs inside a
// word and splitting on it gives the same words back.
std::string title_words(std::string_view text) {
  std::string norm = normalise(text);
  std::vector<std::string> words;
  std::string current;
  for (const auto& cp : code_points(norm)) {
    if (is_word_char(cp.c)) {
      current.append(norm, cp.start, cp.end - cp.start);
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // A string that was moved from has unspecified contents; clear makes it empty for the next
      // word.
      current.clear();
    }
    if (words.size() == 5) break;
  }
  // A word that runs up to the end of the text has no separator after it to store it.
  if (!current.empty() && words.size() < 5) words.push_back(std::move(current));
  return join(words);
}

std::string title_slug(std::string_view title, std::size_t k) {
  std::vector<std::string> kept;
  // Words are filtered after the cut to five, so later ones do not move up: "plan de ventas para
  // el norte" gives "plan_ventas", without "norte". The result is empty when only stop words and
  // generic words are among the five.
  for (auto& w : split(title_words(title), '_')) {
    if (kept.size() >= k) break;
    if (stop_words().contains(w) || generic_words().contains(w)) continue;
    kept.push_back(std::move(w));
  }
  return join(kept);
}

bool is_meaningful_title(std::string_view slug) {
  if (slug.size() < 3) return false;
  auto pieces = split(slug, '_');
  if (pieces.empty()) return false;
  // Two words outside the generic list are needed: "plan_ventas" passes, "resumen_reunion_ventas"
  // does not, and a single word never does. The slug must already be normalised, or generic words
  // with accents or capitals would count as specific.
  auto specific = std::count_if(pieces.begin(), pieces.end(), [](const std::string& p) { return !generic_words().contains(p); });
  return specific >= 2;
}

std::string keyword_title_slug(std::string_view text, std::size_t k) {
  std::string norm = normalise(without_transcript_marks(text));
  std::vector<std::string> tokens;
  std::string current;
  std::size_t chars = 0;
  // Length is counted in code points, not bytes, so a two-letter Cyrillic word of four bytes is as
  // short as a two-letter Latin one. Both counters are reset even when the word is dropped.
  auto flush = [&] {
    if (chars >= 3 && !stop_words().contains(current)) tokens.push_back(current);
    current.clear();
    chars = 0;
  };
  for (const auto& cp : code_points(norm)) {
    if (is_word_char(cp.c)) {
      current.append(norm, cp.start, cp.end - cp.start);
      ++chars;
    } else {
      flush();
    }
  }
  flush();
  if (tokens.empty() || k == 0) return {};

  // Keys in order of first appearance, so that equal scores fall back to the transcript's order.
  std::vector<std::string> order;
  std::map<std::string, float> scores;
  auto add = [&](const std::string& key, float amount) {
    auto [it, inserted] = scores.emplace(key, 0.0f);
    if (inserted) order.push_back(key);
    // A key enters the order list only when it is new, and repeats add to its score, so the list
    // and the map hold the same keys.
    it->second += amount;
  };
  const auto v = static_cast<float>(tokens.size());
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    // Each occurrence is worth 1 plus a bonus that falls from 0.5 at the first token towards 0 at
    // the last, so early words win among those said equally often. For ventas, norte, ventas the
    // scores are about 2.67 for "ventas" and 1.33 for "norte".
    float w = 1.0f - static_cast<float>(n) / v;
    w = w * 0.5f;
    add(tokens[n], w + 1.0f);
  }
  // Pairs are neighbours after filtering, so "plan de ventas" yields "plan_ventas". At 1.8 a pair
  // said once beats any word said once, at most 1.5, but not a word said twice, which is above 2.
  for (std::size_t j = 0; j + 1 < tokens.size(); ++j) add(tokens[j] + "_" + tokens[j + 1], 1.8f);

  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) { return scores[a] > scores[b]; });
  std::vector<std::string> result;
  std::set<std::string> taken;
  for (const auto& key : order) {
    // Pairs are taken apart again and each word is used once: "ventas" followed by "ventas_norte"
    // adds only "norte". The limit k counts words, not keys, so a pair can be cut after its first
    // word.
    for (auto& piece : split(key, '_')) {
      if (result.size() >= k) break;
      if (taken.insert(piece).second) result.push_back(piece);
    }
    if (result.size() >= k) break;
  }
  return join(result);
}

}  // namespace parlova
