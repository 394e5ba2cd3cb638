/*
 * Turns texts into unit-length vectors with an ONNX model, and fetches and checks the files that
 * model needs. Files come first: ensure_model_files downloads what is absent, repair_model_files
 * replaces what does not match its digest, and both go through a download that puts a file in
 * place once it has been verified. EmbeddingModel::load then builds the tokenizer and a session on
 * the shared runtime environment. From there embed splits its texts into batches, pads each batch
 * to a rectangle, runs the model and pools the result to one vector per text, in input order.
 */
#include "kb/embedding.h"

// The runtime's functions are reached through the table its library hands out, which the
// wrapper is given once that library is loaded (see load_runtime).
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "kb/tokenizer.h"
#include "net/http_client.h"
#include "util/sha256.h"
#include "util/uuid.h"

namespace parlova::kb {
namespace fs = std::filesystem;

namespace {

// Token limit handed to the tokenizer for each text.
constexpr std::size_t kMaxTokens = 512;

// The runtime's usage reporting stays off. Left on, the first environment made in a process
// writes a debug log and a session file into the temporary folder, a database and a device
// id under the user's cache folder, and tries to send what it gathers away. The runtime
// reads its switch once, when that environment is made; it is set here, while the program
// starts and before any of its threads reads the environment (setting it later would race
// with them).
[[maybe_unused]] const bool kRuntimeReportingOff = [] { return ::setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0; }();

// The runtime's library is loaded with the first model, not with the program: most starts
// never search, and the library's code and start-up data would stay in memory all the same
// (some 3 to 4 MB of a program at rest). Its usual place (PARLOVA_ONNXRUNTIME_LIBRARY, where
// the build found it) first, then the loader's search by its name.
void load_runtime() {
  // A static's initializer runs once, even when several threads arrive together. If it throws, the
  // static stays uninitialized and the next call tries again, so a library that turns up later can
  // still be loaded.
  static const bool loaded = [] {
    void* library = nullptr;
    std::string failures;
    for (const char* name : {PARLOVA_ONNXRUNTIME_LIBRARY, "libonnxruntime.so.1"}) {
      // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a search;
      // RTLD_LOCAL keeps the library's symbols from serving other libraries. The handle is
      // deliberately not closed after success, since the function table points into the library.
      if ((library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
      if (const char* why = ::dlerror()) failures += std::string(failures.empty() ? "" : "; ") + why;
    }
    if (!library) {
      std::fprintf(stderr, "[rag] the ONNX runtime could not be loaded: %s\n", failures.c_str());
      throw std::runtime_error("the ONNX runtime could not be loaded");
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_api_base = reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase"));
    const OrtApiBase* base = get_api_base ? get_api_base() : nullptr;
    // GetApi gives null when the library is older than the headers this was built with, which the
    // next check reports.
    const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (!api) throw std::runtime_error("the ONNX runtime library offers no API of version " + std::to_string(ORT_API_VERSION));
    // The wrapper's classes call through this table, so no Ort object may be made before this
    // point.
    Ort::InitApi(api);
    return true;
  }();
  (void)loaded;
}

// One environment shared by all sessions, made on first use. The runtime has to be loaded before
// the static is initialized, because its constructor already calls into the library.
Ort::Env& ort_env() {
  load_runtime();
  static Ort::Env env = [] {
    Ort::Env made(ORT_LOGGING_LEVEL_ERROR, "parlova");
    made.DisableTelemetryEvents();
    return made;
  }();
  return env;
}

// Finds the first file whose local name ends with the suffix, in manifest order, or null. `.model`
// finds sentencepiece.bpe.model but not model.onnx, which ends differently. The length test keeps
// the subtraction below from wrapping around.
const ModelFile* file_named(const ModelManifest& m, std::string_view suffix) {
  for (const auto& f : m.files) {
    if (f.local_name.size() >= suffix.size() && f.local_name.compare(f.local_name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return &f;
  }
  return nullptr;
}

// Couples the tokenizer with an ONNX session. Input and output names are read from the model once
// and kept as strings, since each run passes pointers to their characters.
class OnnxEmbeddingModel : public EmbeddingModel {
 public:
  OnnxEmbeddingModel(std::unique_ptr<Tokenizer> tokenizer, const fs::path& model_path)
      : tokenizer_(std::move(tokenizer)) {
    // Comes before the options object, whose constructor already needs the function table.
    load_runtime();
    Ort::SessionOptions options;
    unsigned hw = std::thread::hardware_concurrency();
    // Half the hardware threads, between 1 and 4: 6 give 3, 16 give 4. An unknown count is
    // reported as 0 and gives 1.
    options.SetIntraOpNumThreads(static_cast<int>(std::clamp(hw / 2, 1u, 4u)));
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    session_ = std::make_unique<Ort::Session>(ort_env(), model_path.c_str(), options);
    Ort::AllocatorWithDefaultOptions alloc;
    for (std::size_t i = 0; i < session_->GetInputCount(); ++i) {
      // The name is held by a temporary that frees it at the end of the statement, so it is copied
      // into a string here.
      input_names_.push_back(session_->GetInputNameAllocated(i, alloc).get());
    }
    output_name_ = session_->GetOutputNameAllocated(0, alloc).get();
  }

  // Gives one vector per input, in the same order; no inputs give no vectors. Batches bound the
  // memory of a single run, and the last one may be shorter.
  std::vector<std::vector<float>> embed(const std::vector<std::string>& inputs) override {
    std::vector<std::vector<float>> out;
    out.reserve(inputs.size());
    for (std::size_t at = 0; at < inputs.size(); at += kEmbeddingBatch) {
      std::size_t n = std::min(kEmbeddingBatch, inputs.size() - at);
      run_batch(inputs, at, n, out);
    }
    return out;
  }

 private:
  void run_batch(const std::vector<std::string>& inputs, std::size_t at, std::size_t n,
                 std::vector<std::vector<float>>& out) {
    std::vector<std::vector<std::int64_t>> ids(n);
    // Starts at 1 so that the tensors keep a non-zero width even if no text yields a token.
    std::size_t width = 1;
    for (std::size_t i = 0; i < n; ++i) {
      ids[i] = tokenizer_->encode(inputs[at + i], kMaxTokens);
      width = std::max(width, ids[i].size());
    }
    // Each text takes one row of the batch's width. With rows of 3 and 5 tokens the width is 5:
    // the first row holds 3 ids and 2 pads with the mask 1 1 1 0 0, and the second starts at index
    // 5. The type ids stay 0, as each input is a single segment.
    std::vector<std::int64_t> input_ids(n * width, tokenizer_->pad_id()), mask(n * width, 0), types(n * width, 0);
    for (std::size_t i = 0; i < n; ++i) {
      std::copy(ids[i].begin(), ids[i].end(), input_ids.begin() + static_cast<std::ptrdiff_t>(i * width));
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(i * width), ids[i].size(), 1);
    }
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(n), static_cast<std::int64_t>(width)};
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (const auto& name : input_names_) {
      // Models differ in the inputs they declare, so the tensors are chosen by name in the model's
      // own order. A name that is neither the mask nor the type ids gets the token ids.
      std::vector<std::int64_t>* data = name == "attention_mask" ? &mask : name == "token_type_ids" ? &types : &input_ids;
      // The tensor refers to the vector's memory without copying it, so the three vectors must
      // stay alive and unresized until Run has returned.
      values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, data->data(), data->size(), shape.data(), shape.size()));
      names.push_back(name.c_str());
    }
    const char* output = output_name_.c_str();
    auto result = session_->Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), &output, 1);
    auto info = result[0].GetTensorTypeAndShapeInfo();
    auto dims = info.GetShape();
    const float* data = result[0].GetTensorData<float>();
    // Three dimensions mean one state per token, still to be pooled; two mean one finished vector
    // per text. The batch and width are compared with what was sent before any pointer arithmetic
    // relies on them.
    if (dims.size() == 3 && dims[0] == static_cast<std::int64_t>(n) && dims[1] == static_cast<std::int64_t>(width)) {
      // Mean of the token states under the attention mask: the model's published pooling.
      std::size_t dim = static_cast<std::size_t>(dims[2]);
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<float> v(dim, 0.0f);
        float count = 0;
        for (std::size_t t = 0; t < width; ++t) {
          // Padding is left out of both the sum and the count; otherwise a text's vector would
          // depend on the length of its neighbours in the batch.
          if (!mask[i * width + t]) continue;
          // The states lie row after row: with width 5, token 2 of text 1 is state 1 * 5 + 2 = 7,
          // which starts dim * 7 floats in.
          const float* row = data + (i * width + t) * dim;
          for (std::size_t k = 0; k < dim; ++k) v[k] += row[k];
          count += 1;
        }
        // A row without tokens would divide by zero; it stays all zeros.
        if (count > 0) {
          for (auto& x : v) x /= count;
        }
        normalize_in_place(v);
        out.push_back(std::move(v));
      }
    } else if (dims.size() == 2 && dims[0] == static_cast<std::int64_t>(n)) {
      std::size_t dim = static_cast<std::size_t>(dims[1]);
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<float> v(data + i * dim, data + (i + 1) * dim);
        normalize_in_place(v);
        out.push_back(std::move(v));
      }
    } else {
      throw std::runtime_error("embedding model returned an output of unexpected shape");
    }
  }

  std::unique_ptr<Tokenizer> tokenizer_;
  std::unique_ptr<Ort::Session> session_;
  std::vector<std::string> input_names_;
  std::string output_name_;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Downloads one file into dir, which must exist, and gives it its final name after length and
// digest have been checked. Until then the bytes sit in a `.part` file, which is discarded on
// failure, so the final name does not stand for a partial download.
void download_file(const fs::path& dir, const ModelManifest& m, const ModelFile& f, const std::string& hub_base,
                   const std::function<void(std::uint64_t piece, std::uint64_t announced)>& on_bytes) {
  // Trailing slashes are cut so that the joined address has exactly one before the repository.
  std::string base = hub_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpRequest request;
  request.url = base + "/" + m.repo + "/resolve/" + m.revision + "/" + f.remote_path;
  // The hub answers with a redirect to its file store on another host.
  request.redirects = net::RedirectPolicy::Https;
  request.stall_timeout = std::chrono::seconds(60);
  // The id in the name lets two downloads of the same file run at once without writing into each
  // other's part.
  fs::path part = dir / (f.local_name + "." + new_uuid_v4() + ".part");
  std::ofstream out;
  Sha256 digest;
  std::uint64_t received = 0;
  bool too_long = false;
  // Runs on the response's head, before the body. The part file is opened after the status check,
  // so an error page does not leave a file behind.
  auto on_head = [&](const net::HttpResponse& r) {
    if (r.status < 200 || r.status > 299) {
      throw std::runtime_error("download of " + f.remote_path + " failed: HTTP " + std::to_string(r.status));
    }
    out.open(part, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + part.string());
    // A size of 0 in the manifest means unknown. The announced length then goes to the callback
    // once, with a piece of 0 bytes, to be added to the expected total.
    if (on_bytes && !f.size) {
      for (const auto& [name, value] : r.headers) {
        if (lower(name) != "content-length") continue;
        try {
          on_bytes(0, std::stoull(value));
        } catch (const std::exception&) {
          // No usable length: the total stays without this file.
        }
      }
    }
  };
  auto on_piece = [&](std::string_view piece) {
    received += piece.size();
    if (on_bytes) on_bytes(piece.size(), 0);
    // Stops an oversized body early. With a size of 100 and pieces of 60 and 50, the second brings
    // the count to 110 and is refused before it is hashed or written.
    if (f.size && received > f.size) {
      too_long = true;
      return false;
    }
    digest.update(piece);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return static_cast<bool>(out);
  };
  // The stream is closed before the removal, and the error code overload keeps a failed removal
  // from replacing the error about to be thrown.
  auto discard = [&] {
    out.close();
    std::error_code ec;
    fs::remove(part, ec);
  };
  try {
    net::http_fetch(request, on_piece, on_head);
  } catch (const std::exception& e) {
    discard();
    // Refusing a piece can itself surface as a failed fetch; the flag restores the real reason.
    if (too_long) throw std::runtime_error("download of " + f.remote_path + " is larger than expected; discarded");
    throw std::runtime_error("download of " + f.remote_path + " failed: " + e.what());
  }
  out.flush();
  // Tested after the flush, so that bytes still in the buffer count as well. The digest covers
  // what was received, not what reached the disk, and could not reveal a failed write.
  bool written = static_cast<bool>(out);
  out.close();
  std::string actual = digest.finish_hex();
  if (!written) {
    discard();
    throw std::runtime_error("cannot write " + part.string());
  }
  // Hex digits may be upper or lower case, so both sides are folded before they are compared.
  if (lower(actual) != lower(f.sha256)) {
    discard();
    throw std::runtime_error("checksum mismatch for " + f.remote_path + " (expected " + f.sha256 + ", got " + actual +
                             "); the file was discarded");
  }
  if (f.size && received != f.size) {
    discard();
    throw std::runtime_error("download of " + f.remote_path + " is incomplete; discarded");
  }
  std::error_code ec;
  // The part lies in the same folder, so this is a rename within one file system: it replaces an
  // existing file in one step, and a reader finds the old file or the complete new one.
  fs::rename(part, dir / f.local_name, ec);
  if (ec) {
    discard();
    throw std::runtime_error("cannot store " + f.local_name + ": " + ec.message());
  }
}

}  // namespace

// The revision is part of each download address and the digests belong to it, so a new revision
// needs its digests and sizes updated too. The last file has size 0: its length is not checked and
// its share of the progress total comes from the server.
ModelManifest default_model_manifest() {
  return {"intfloat/multilingual-e5-small",
          "614241f622f53c4eeff9890bdc4f31cfecc418b3",
          {
              {"onnx/model.onnx", "model.onnx", "ca456c06b3a9505ddfd9131408916dd79290368331e7d76bb621f1cba6bc8665",
               470268510},
              {"onnx/tokenizer.json", "tokenizer.json",
               "0b44a9d7b51c3c62626640cda0e2c2f70fdacdc25bbbd68038369d14ebdf4c39", 17082730},
              {"sentencepiece.bpe.model", "sentencepiece.bpe.model",
               "cfc8146abe2a0488e9e2a0c56de7952f7c11ab059eca145a0a727afce0db2865", 0},
          }};
}

// Scales to length 1, so that the dot product of two vectors is their cosine similarity: (3, 4)
// has the norm 5 and becomes (0.6, 0.8). A zero vector has no direction and is left as it is.
void normalize_in_place(std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  if (sum > 0.0f) {
    float norm = std::sqrt(sum);
    for (auto& x : v) x /= norm;
  }
}

namespace {

// Hashes in pieces of 1 MiB, so a model of several hundred megabytes is not held in memory. A file
// that cannot be read gives an empty string, which matches no digest.
std::string file_sha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  Sha256 digest;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the failure flag, yet its bytes count; hence
    // gcount is consulted, not the stream.
    if (in.gcount() > 0) digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return {};
  return digest.finish_hex();
}

// Fetches the files in turn and reports one running total for all of them. The first failure
// throws and leaves the rest unfetched, while files already finished stay in place. Nothing wanted
// means no progress report at all.
void fetch_files(const fs::path& dir, const ModelManifest& manifest, const std::string& hub_base,
                 const std::vector<const ModelFile*>& wanted, const DownloadProgressFn& progress) {
  if (wanted.empty()) return;
  DownloadProgress state;
  for (const auto* f : wanted) state.total += f->size;
  // A first report with 0 bytes lets the caller show the total before the first connection is
  // made.
  if (progress) progress(state);
  for (const auto* f : wanted) {
    std::error_code ec;
    // A damaged copy goes before the fresh one is fetched.
    fs::remove(dir / f->local_name, ec);
    download_file(dir, manifest, *f, hub_base, [&](std::uint64_t piece, std::uint64_t announced) {
      state.downloaded += piece;
      // Grows when a file of unknown size announces its length, so the total can rise during the
      // download.
      state.total += announced;
      if (progress) progress(state);
    });
  }
}

}  // namespace

// Lists files that are absent, unreadable or differ from their digest. The pointers lead into the
// manifest, which must outlive the result. Each file present is read in full, which takes time
// with a large model.
std::vector<const ModelFile*> damaged_model_files(const fs::path& dir, const ModelManifest& manifest) {
  std::vector<const ModelFile*> out;
  for (const auto& f : manifest.files) {
    const fs::path file = dir / f.local_name;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || lower(file_sha256(file)) != lower(f.sha256)) out.push_back(&f);
  }
  return out;
}

// Looks at presence alone, which is cheap enough for routine use; a file with damaged content
// passes here and is left to repair_model_files.
void ensure_model_files(const fs::path& dir, const ModelManifest& manifest, const std::string& hub_base,
                        const DownloadProgressFn& progress) {
  std::vector<const ModelFile*> missing;
  for (const auto& f : manifest.files) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / f.local_name, ec)) missing.push_back(&f);
  }
  fetch_files(dir, manifest, hub_base, missing, progress);
}

// Returns true if something had to be replaced, so the caller knows whether another attempt at
// loading makes sense. Absent files count as damaged and are fetched too.
bool repair_model_files(const fs::path& dir, const ModelManifest& manifest, const std::string& hub_base,
                        const DownloadProgressFn& progress) {
  auto damaged = damaged_model_files(dir, manifest);
  fetch_files(dir, manifest, hub_base, damaged, progress);
  return !damaged.empty();
}

// The files must already be in dir. They are told apart by the ends of their names, and a manifest
// without one of the three is refused before anything is opened. The tokenizer is loaded first, so
// a fault in its files shows before the runtime is brought in.
std::shared_ptr<EmbeddingModel> EmbeddingModel::load(const fs::path& dir, const ModelManifest& manifest) {
  const ModelFile* onnx = file_named(manifest, ".onnx");
  const ModelFile* json = file_named(manifest, "tokenizer.json");
  const ModelFile* spm = file_named(manifest, ".model");
  if (!onnx || !json || !spm) throw std::runtime_error("the model manifest lacks a file");
  auto tokenizer = Tokenizer::load(dir / spm->local_name, dir / json->local_name);
  try {
    return std::make_shared<OnnxEmbeddingModel>(std::move(tokenizer), dir / onnx->local_name);
  } catch (const Ort::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace parlova::kb
