#pragma once
// Naming rules for recording titles, in Spanish and English. A title slug is lower-case
// words of letters and digits joined by single "_", accents of the common Latin letters
// removed ("renovacion_contrato_acme"). Pure functions: no state, no failure.
#include <cstddef>
#include <string>
#include <string_view>

namespace parlova {

// Tidies a model's raw answer: filler openings ("here is", "aquí tienes"...), a label
// ("title:", "título"...), marks and quotes at the ends, lines after the first. The result
// is lower-case and keeps accents and inner punctuation.
std::string clean_model_title(std::string_view raw);

// The first five words of the normalised text joined by "_".
std::string title_words(std::string_view text);

// title_words without stop words and generic words ("meeting", "resumen"...), at most k.
std::string title_slug(std::string_view title, std::size_t k);

// At least three bytes and two words that are not generic.
bool is_meaningful_title(std::string_view slug);

// A slug of the transcript's most salient words (earlier and repeated words and neighbour
// pairs score higher), at most k words; empty when no word of three letters is left. The
// stamps and speaker labels that open a transcript's lines ("[Speaker 0]", "[0:12] SP 1:")
// are not words of it.
std::string keyword_title_slug(std::string_view text, std::size_t k);

}  // namespace parlova
