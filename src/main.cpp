#include <signal.h>

#include <cstring>

#include "kb/pdf_text.h"
#include "lib.h"

int main(int argc, char** argv) {
  // A write past the file-size limit must fail as a write to a full disk does (EFBIG), and be
  // handled as one, instead of ending the program in the middle of a recording.
  ::signal(SIGXFSZ, SIG_IGN);
  // The PDF text extractor runs as a child of this same program.
  if (argc == 3 && std::strcmp(argv[1], parlova::kb::kPdfTextFlag) == 0) return parlova::kb::pdf_text_main(argv[2]);
  return parlova::run(argc, argv);
}
