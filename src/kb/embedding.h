#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace parlova::kb {

// One file of the embedding model on the model hub, pinned by its digest.
struct ModelFile {
  std::string remote_path;  // inside the repository at the revision
  std::string local_name;   // in the cache folder
  std::string sha256;
  std::uint64_t size = 0;   // 0 when not pinned
};

struct ModelManifest {
  std::string repo;
  std::string revision;
  std::vector<ModelFile> files;  // the ONNX model, tokenizer.json, the SentencePiece model
};

// Inputs go to the model this many at a time.
inline constexpr std::size_t kEmbeddingBatch = 32;

// "intfloat/multilingual-e5-small" at a fixed revision.
ModelManifest default_model_manifest();
inline constexpr const char* kDefaultHubBase = "https://huggingface.co";

// The loaded model: tokenizer and ONNX Runtime session.
class EmbeddingModel {
 public:
  // Loads from a folder holding the manifest's files. Throws std::runtime_error.
  static std::shared_ptr<EmbeddingModel> load(const std::filesystem::path& dir, const ModelManifest& manifest);
  virtual ~EmbeddingModel() = default;
  // One unit-length vector per input, in order; inputs go to the model in batches of 32 and
  // are cut at 512 tokens. Throws std::runtime_error with the library's text.
  virtual std::vector<std::vector<float>> embed(const std::vector<std::string>& inputs) = 0;
};

// Bytes of the model's files received so far out of all that the download needs.
struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // the pinned sizes of the files to fetch; grows when an unpinned one announces its length
};
using DownloadProgressFn = std::function<void(const DownloadProgress&)>;

// Fetches every file of the manifest that is missing from `dir`: each is downloaded to a
// temporary file and renamed into place only when its digest (and size, when pinned) match.
// `progress`, when given, is called as bytes arrive. Throws std::runtime_error with the cause.
void ensure_model_files(const std::filesystem::path& dir, const ModelManifest& manifest, const std::string& hub_base,
                        const DownloadProgressFn& progress = {});

// The files in `dir` whose digest is not the manifest's (or that are missing). Reads every
// file whole, so it is asked only when the cached model would not load.
std::vector<const ModelFile*> damaged_model_files(const std::filesystem::path& dir, const ModelManifest& manifest);
// Fetches the damaged files again; false when every file was sound (the fault lies elsewhere).
// Throws std::runtime_error with the cause.
bool repair_model_files(const std::filesystem::path& dir, const ModelManifest& manifest, const std::string& hub_base,
                        const DownloadProgressFn& progress = {});

// Sum of squares in component order; divided by its root when above zero.
void normalize_in_place(std::vector<float>& v);

}  // namespace parlova::kb
