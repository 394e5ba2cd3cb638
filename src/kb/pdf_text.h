#pragma once
#include <filesystem>
#include <string>

namespace parlova::kb {

// The text of every page of a PDF, in page order. The file is parsed in a child process
// with time and memory limits, so a hostile file can neither hang nor crash the program.
// Throws CommandError with the reason.
std::string extract_pdf_text(const std::filesystem::path& path);

// The program started as that child (this program itself by default; tests name the built
// program, since they run in a test binary).
void set_pdf_helper_program(std::filesystem::path program);

// The child's side: prints the text of `path` to standard output, or a reason to standard
// error with a non-zero exit code.
int pdf_text_main(const char* path);

// The argument that makes the program run as the child.
inline constexpr const char* kPdfTextFlag = "--pdf-text";

}  // namespace parlova::kb
