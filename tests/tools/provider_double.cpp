// The provider doubles as a program, for the check against the services' official client
// libraries (frontend/e2e/provider-doubles.test.mjs):
//   provider_double serve             serves every service's canned reply; prints the port,
//                                     runs until its standard input closes
//   provider_double read KIND BASE    streams one reply with our own client, prints its text
#include <cstdio>
#include <iostream>
#include <string>

#include "ai/providers/chat.h"
#include "ai/providers/provider.h"
#include "support/provider_double.h"

namespace {

using namespace parlova;
namespace wire = testing::wire;

const std::vector<std::string> kPieces = {"Hola", " desde", " el doble: ", "caf\xC3\xA9 \xE2\x98\x95", "\n| a | b |\n",
                                          "fin."};

int serve() {
  testing::ProviderDouble server;
  auto route = [&](const std::string& path, const std::string& body, const char* type) {
    testing::ScriptedReply r;
    r.content_type = type;
    r.pieces = wire::split_every(body, 7);  // pieces that cut lines and characters apart
    server.script(path, r);
  };
  route("/v1/chat/completions", wire::openai_sse(kPieces, true), "text/event-stream");
  route("/chat/completions", wire::openai_sse(kPieces, true), "text/event-stream");
  route("/v1beta/models/gemini-2.5-flash:streamGenerateContent", wire::gemini_sse(kPieces, true), "text/event-stream");
  route("/api/chat", wire::ollama_ndjson(kPieces, true), "application/x-ndjson");
  route("/v1/messages", wire::anthropic_sse(kPieces, true), "text/event-stream");
  std::cout << server.port() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

int read(const std::string& kind_name, const std::string& base) {
  ai::ProviderConfig config;
  try {
    config.kind = ai::deserialize_provider_kind(Json(kind_name));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  config.url = base;
  config.api_key = "test-key";
  if (config.kind == ai::ProviderKind::Gemini) config.model = "gemini-2.5-flash";
  ai::ChatRun run;
  run.limit = std::chrono::seconds(30);
  auto out = ai::run_chat(ai::build_provider_as_given(config), {"You are terse.", "Say hello.", 256, 0.2f}, run);
  if (!out.ok) {
    std::cerr << out.error << "\n";
    return 1;
  }
  std::cout << out.text << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve();
  if (mode == "read" && argc == 4) return read(argv[2], argv[3]);
  std::cerr << "usage: provider_double serve | read KIND BASE\n";
  return 2;
}
