#pragma once
// The language the program writes its prompts in: one process-wide value, English at start,
// set by the page from its interface language. Readers take the value of the moment.
#include <string_view>

namespace parlova::ai {

enum class PromptLanguage { Spanish = 0, English = 1 };

// "en", or "en-"/"en_" and more, after trimming and ASCII lower-casing: English; else Spanish.
PromptLanguage parse_prompt_language(std::string_view text);
PromptLanguage prompt_language();
void set_prompt_language(PromptLanguage language);

}  // namespace parlova::ai
