#pragma once
// The coach's prompts in English and Spanish: the suggestion run's system and user prompts,
// the elaborated answer's, and the research appendix. The language is the process-wide
// prompt language at the moment a prompt is built. These texts are the product's voice:
// change them only on purpose.
#include <optional>
#include <string>

namespace parlova {

// Persona, the elaborated block when asked, the notes caveat, then the user's document (or
// a placeholder when it is blank) and the project context when it is not blank.
std::string build_coach_system_prompt(const std::string& system_doc, const std::string& context, bool elaborated);
// Heading — instruction, a blank line, then the trimmed transcript between two "---" lines.
std::string build_coach_user_prompt(const std::string& transcript, bool elaborated);

std::string build_elaborate_system_prompt(const std::string& system_doc, const std::string& context);
std::string build_elaborate_user_prompt(const std::string& transcript, const std::optional<std::string>& user_focus);

// The wiki research loop's appendix to the elaborate system prompt (begins with two line feeds).
std::string wiki_research_appendix();

// Whether prompts are written in English right now.
bool prompts_in_english();

// What a run tells the user, once, when the project's documents could not be searched (the
// search model is missing or failed to load): one plain sentence in the prompt language.
std::string knowledge_search_unavailable_notice();
// What the research loop's search tool answers the model in that case.
std::string knowledge_search_unavailable_result();

}  // namespace parlova
