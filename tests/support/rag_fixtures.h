/*
 * Supplies document and model fixtures: raw file reading and writing, a loopback server for model
 * files, and a PDF writer. The hub reads each model file from disk, describes it in a manifest and
 * serves the same bytes under a path built from that manifest. attach() then hands an engine both
 * the server's address and the manifest. The PDF writer works in memory and returns the finished
 * bytes.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kb/embedding.h"
#include "kb/pdf_text.h"
#include "rag.h"
#include "support/fake_http_server.h"
#include "util/sha256.h"

namespace parlova::testing {

// A file that cannot be opened gives an empty string, not an error.
inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A loopback model hub serving the generated tiny embedding model at a pinned revision.
struct TinyModelHub {
  FakeHttpServer server;
  kb::ModelManifest manifest;

  TinyModelHub() {
    kb::set_pdf_helper_program(PARLOVA_BINARY);
    // The repository and revision must be set before the loop, because path() builds the served
    // addresses from them.
    manifest.repo = "intfloat/multilingual-e5-small";
    manifest.revision = "0123456789abcdef0123456789abcdef01234567";
    const std::filesystem::path dir = PARLOVA_TINY_E5_DIR;
    for (auto [remote, local] : {std::pair{"onnx/model.onnx", "model.onnx"}, std::pair{"onnx/tokenizer.json", "tokenizer.json"},
                                 std::pair{"sentencepiece.bpe.model", "sentencepiece.bpe.model"}}) {
      std::string bytes = read_bytes(dir / local);
      // Hash and size come from the very bytes served below, so the manifest and the download
      // agree.
      manifest.files.push_back({remote, local, sha256_hex(bytes), bytes.size()});
      server.serve(path(remote), FakeResponse{200, bytes});
    }
  }
  std::string path(const std::string& remote) const {
    return "/" + manifest.repo + "/resolve/" + manifest.revision + "/" + remote;
  }
  // The address belongs to this object's server, so the hub must stay alive while the engine may
  // download.
  void attach(RagEngine& engine) { engine.configure(server.url(), manifest); }
};

// A one-page PDF per text, each line its own text operator; enough for poppler to read.
inline std::string make_pdf(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> objects;
  std::size_t n = pages.size();
  // 1 catalog, 2 pages, 3 font, then page and content objects in pairs.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Page i is object 4 + 2i and its content 5 + 2i: two pages give "4 0 R 6 0 R", with contents in
  // 5 and 7. The numbers hold only while objects are pushed in this order.
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    std::string content = "BT /F1 11 Tf 50 740 Td 14 TL\n";
    for (const auto& line : pages[i]) content += "(" + line + ") Tj T*\n";
    content += "ET";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, since the table needs the byte where it starts. The
    // first is 9, the length of the header line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char buf[32];
    // Each table entry must be exactly 20 bytes, which is why a space precedes the line break.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace parlova::testing
