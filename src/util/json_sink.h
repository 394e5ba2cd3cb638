#pragma once
#include <functional>
#include <string>
#include <vector>

namespace parlova {

// Where a streamed answer goes: JSON text, piece by piece, sent to the caller while the
// rest is still being produced, so a large answer (the recordings listing) is never held
// whole, neither here nor in the server.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  // Takes the text of `piece`, leaving it empty (with room to reuse); throws when the answer
  // can no longer be delivered (the caller went away).
  virtual void write(std::string& piece) = 0;
};
// Writes a successful answer into the sink. It runs after the command body has returned and
// the caller has been told that it succeeded, so it should fail only on the unforeseen; a
// failure then cuts the answer short, which the caller sees as a broken answer.
using JsonProducer = std::function<void(JsonSink&)>;

// Collects a streamed answer whole (tests, and callers inside the core).
class CollectingSink : public JsonSink {
 public:
  void write(std::string& piece) override {
    pieces.push_back(std::move(piece));
    piece.clear();
  }
  std::string text() const {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
  std::vector<std::string> pieces;
};

}  // namespace parlova
