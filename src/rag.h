#pragma once
#include <memory>

#include "guarded.h"

namespace parlova {

struct EmbeddingModel;

// The knowledge base's engine; its embedding model is loaded on first use.
struct RagEngine {
  Guarded<std::shared_ptr<EmbeddingModel>> model;
};

}  // namespace parlova
