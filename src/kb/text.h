#pragma once
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlova::kb {

// A document file as plain text: Markdown and text files as UTF-8, PDF through the text
// extractor. Throws CommandError with the reason.
std::string read_document_text(const std::filesystem::path& path);
// The same for bytes already read, typed by the extension of `named_as`; a PDF's extraction
// stops as soon as `cancel` is set.
std::string document_text(const std::filesystem::path& named_as, std::string bytes,
                          const std::atomic<bool>* cancel = nullptr);

// The chunks that are embedded and searched, in document order.
std::vector<std::string> chunk_text_for_rag(std::string_view text);
std::vector<std::string> split_sentences(std::string_view text);
bool is_question_sentence(std::string_view sentence);
std::string last_question_sentences(std::string_view text);
std::string labelled_last_question_sentences(std::string_view text, const std::optional<std::string>& label);

// The extension after the last dot of the file name, lower-cased; empty when there is none.
std::string document_extension(const std::filesystem::path& path);
// Markdown, text or PDF by extension (ASCII case-insensitive).
bool is_supported_document(const std::filesystem::path& path);

}  // namespace parlova::kb
