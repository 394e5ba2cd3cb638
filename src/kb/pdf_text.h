#pragma once
// PDF text through a child process. The parser never sees a path: the caller hands over the
// bytes it has already read (and checked, and hashed), so a file swapped for a link or a pipe
// after the checks is never opened, and what is indexed is what was hashed. The child runs
// with time and memory limits, an empty environment, in its own process group and dies with
// the program, so a hostile file can neither hang, crash nor outlive the program.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace parlova::kb {

// The text of every page of the PDF held in `bytes`, in page order. Stops the child when it
// runs past the wall-clock limit, or as soon as `cancel` is set. Throws CommandError with the
// reason: "PDF text extraction took too long and was stopped", "PDF text extraction was
// cancelled", "PDF text extraction failed: ..." and the like.
std::string extract_pdf_text(std::string_view bytes, const std::atomic<bool>* cancel = nullptr);

// The program started as that child (this program itself by default; tests name the built
// program, since they run in a test binary, or a stand-in).
void set_pdf_helper_program(std::filesystem::path program);
// How long one extraction may take, wall clock (60 s by default; tests make it short).
void set_pdf_wall_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds pdf_wall_limit();

// The child's side: reads the PDF from standard input when `source` is "-", prints its text
// to standard output, or a reason to standard error with a non-zero exit code.
int pdf_text_main(const char* source);

// The argument that makes the program run as the child.
inline constexpr const char* kPdfTextFlag = "--pdf-text";

}  // namespace parlova::kb
