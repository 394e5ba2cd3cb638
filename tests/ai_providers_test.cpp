// Every provider client against a loopback double that speaks its service's stream: what goes
// out on the wire, how the stream is read at any byte boundary, and each way a call can end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "ai/providers/api_keys.h"
#include "ai/providers/clients.h"
#include "ai/providers/provider.h"
#include "net/device_token.h"
#include "support/provider_double.h"
#include "support/temp_home.h"

namespace parlova::ai {
namespace {

using parlova::testing::ProviderDouble;
using parlova::testing::ScriptedReply;
namespace wire = parlova::testing::wire;

// Events as short texts: "D:piece", "done", "E:reason".
using Trace = std::vector<std::string>;

// The two ways a call can report. Events are what the reader of the channel saw, while the result
// holds a text only when stream_chat itself returned a failure; a failure sent as an "E:" event
// leaves it empty.
struct Streamed {
  Trace events;
  ChatResult result;
};

// Joins the pieces and skips the other events, so a test can compare the answer without caring how
// it was divided.
std::string text_of(const Trace& t) {
  std::string out;
  for (const auto& e : t) {
    if (e.starts_with("D:")) out += e.substr(2);
  }
  return out;
}

// Runs the provider on a worker thread while this thread drains the channel. The two must overlap:
// the channel is bounded, so a reply with more events than it can hold would block the provider if
// reading began only after the call returned.
Streamed stream(const ChatProvider& provider, ChatRequest request = {"sys", "usr", 64, 0.2f},
                const std::function<void(CancelSignal&)>& while_running = {}) {
  auto [sender, receiver] = make_chat_channel(32);
  CancelSignal cancel;
  Streamed out;
  // The sender is moved into the lambda and then on into stream_chat, so no usable sender stays on
  // this side. The lambda must be mutable for that second move.
  std::thread worker([&, events = std::move(sender), wake = cancel.receiver()]() mutable {
    out.result = provider.stream_chat(request, std::move(events), wake);
  });
  // The hook runs before any event is read, so it may only wait for things that happen within the
  // channel's 32 places.
  if (while_running) while_running(cancel);
  while (auto e = receiver.recv()) {
    switch (e->kind) {
      case ChatEvent::Kind::Delta: out.events.push_back("D:" + e->text); break;
      case ChatEvent::Kind::Done: out.events.push_back("done"); break;
      case ChatEvent::Kind::Error: out.events.push_back("E:" + e->text); break;
    }
  }
  // The worker writes out.result, so it must be joined before that field is read or returned.
  worker.join();
  return out;
}

// One row per client: how to build it against the double, where it posts, its stream format.
struct Client {
  const char* name;
  ProviderKind kind;
  // Where the double's reply is scripted. The Gemini path contains the model name, so it has to
  // agree with the "m-1" that client() passes.
  const char* path;
  // Turns text pieces into a body in the service's format. The flag says whether the stream's end
  // marker is added; without it the body simply stops after the last piece.
  std::function<std::string(const std::vector<std::string>&, bool)> wire_format;
  const char* prefix;  // of its error texts; empty for the cloud's kinds
};

// GoogleTest finds this by overload and prints the row's name for a parameter instead of its raw
// contents.
void PrintTo(const Client& c, std::ostream* os) { *os << c.name; }

// Built on first use. The compat, mistral and minimax rows expect the "openai" prefix as well, so
// an error text of these kinds does not tell them apart.
const std::vector<Client>& clients() {
  static const std::vector<Client> all = {
      {"openai", ProviderKind::OpenAi, "/v1/chat/completions", wire::openai_sse, "openai"},
      {"compat", ProviderKind::OpenAiCompat, "/v1/chat/completions", wire::openai_sse, "openai"},
      {"mistral", ProviderKind::Mistral, "/v1/chat/completions", wire::openai_sse, "openai"},
      {"minimax", ProviderKind::MiniMax, "/v1/chat/completions", wire::openai_sse, "openai"},
      {"deepseek", ProviderKind::DeepSeek, "/chat/completions", wire::openai_sse, "deepseek"},
      {"gemini", ProviderKind::Gemini, "/v1beta/models/m-1:streamGenerateContent", wire::gemini_sse, "gemini"},
      {"ollama", ProviderKind::Ollama, "/api/chat", wire::ollama_ndjson, "ollama"},
      {"anthropic", ProviderKind::Anthropic, "/v1/messages", wire::anthropic_sse, "anthropic"},
      {"cloud", ProviderKind::ParlovaCloud, "/v1/ai/messages", wire::anthropic_sse, ""},
  };
  return all;
}

// GoogleTest builds a new fixture for each test, so each gets its own home directory, server and
// scripts. The environment variable, device token and key store outlive the fixture, which is why
// they are set and undone by hand.
struct Providers : ::testing::TestWithParam<Client> {
  parlova::testing::TempHome home;
  ProviderDouble server;

  void SetUp() override {
    // The cloud client takes its address from this variable and not from the config, so this is
    // what leads it to the double.
    setenv("PARLOVA_API_BASE", server.base().c_str(), 1);
    set_api_key_store(file_key_store(home.path() / "keys.json"));
  }
  // Undoes the state that outlives a test. The key store points at a file in this test's home, so
  // leaving it set would hand the next test a store in another test's directory.
  void TearDown() override {
    unsetenv("PARLOVA_API_BASE");
    set_device_token(std::nullopt);
    set_api_key_store(nullptr);
  }

  // Uses the builder that does not look up left-out keys, so passing nullopt really tests a
  // provider without one.
  std::shared_ptr<const ChatProvider> client(std::optional<std::string> key = "k-123") const {
    return build_provider_as_given({GetParam().kind, server.base(), std::move(key), "m-1"});
  }
  bool cloud() const { return GetParam().kind == ProviderKind::ParlovaCloud; }
  // The cloud client hides the detail behind one fixed kind, whereas the others put their prefix
  // before the given text.
  std::string error_text(const std::string& own) const {
    return cloud() ? "cloud_ai_error:unavailable" : std::string(GetParam().prefix) + own;
  }
  void reply(ScriptedReply r) { server.script(GetParam().path, std::move(r)); }
};

TEST_P(Providers, StreamsEveryPieceAtAnyByteBoundary) {
  const std::vector<std::string> pieces = {"Hola", ", ", "qu\xC3\xA9 tal", " \xF0\x9F\x91\x8B", "\n\n| a | b |"};
  const std::string body = GetParam().wire_format(pieces, true);
  // Pieces of one and three bytes cut through JSON, line ends, the two-byte é and the four-byte
  // emoji, so a client that decoded each piece by itself would spoil the text.
  for (std::size_t size : {1u, 3u, 7u, 4096u}) {
    ScriptedReply r;
    r.pieces = wire::split_every(body, size);
    // The sizes with the most pieces get no delay, which keeps the added waiting small.
    r.piece_delay = std::chrono::milliseconds(size < 4 ? 0 : 1);
    reply(r);
    auto got = stream(*client());
    // GoogleTest evaluates the streamed message only when the check fails, so the empty result is
    // not dereferenced on success.
    EXPECT_FALSE(got.result) << *got.result;
    ASSERT_FALSE(got.events.empty());
    EXPECT_EQ(got.events.back(), "done") << "pieces of " << size;
    EXPECT_EQ(text_of(got.events), "Hola, qu\xC3\xA9 tal \xF0\x9F\x91\x8B\n\n| a | b |") << "pieces of " << size;
  }
}

TEST_P(Providers, LastLineWithoutLineFeedIsStillRead) {
  std::string body = GetParam().wire_format({"one", "two"}, true);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  // With its line feeds gone, the last line is never completed by a push. The "done" below
  // therefore shows that the client also reads what is left over when the body ends.
  reply({.pieces = {body}});
  auto got = stream(*client());
  EXPECT_EQ(got.events, (Trace{"D:one", "D:two", "done"}));
}

TEST_P(Providers, BodyEndingBeforeTheEndMarkerIsAnError) {
  // The body ends normally but lacks its end marker. Pieces already read stay delivered, and the
  // failure follows as an event with an empty result, since the call itself ran to its end.
  reply({.pieces = {GetParam().wire_format({"half of ", "an answer"}, false)}});
  auto got = stream(*client());
  EXPECT_FALSE(got.result);
  EXPECT_EQ(got.events, (Trace{"D:half of ", "D:an answer", "E:" + error_text(" stream ended before the answer was complete")}));
}

TEST_P(Providers, BrokenBodyFailsTheCall) {
  // Here the transfer breaks, unlike a body that ends early but normally. Most clients return this
  // as the call's result without an error event; the cloud client sends its fixed event and
  // returns no failure.
  reply({.pieces = {GetParam().wire_format({"partial"}, false)}, .cut = true});
  auto got = stream(*client());
  if (cloud()) {
    EXPECT_FALSE(got.result);
    EXPECT_EQ(got.events.back(), "E:cloud_ai_error:unavailable");
  } else {
    ASSERT_TRUE(got.result);
    EXPECT_TRUE(got.result->starts_with(std::string(GetParam().prefix) + " stream: ")) << *got.result;
    EXPECT_EQ(got.events, (Trace{"D:partial"}));
  }
}

TEST_P(Providers, ErrorStatusIsReportedWithItsBody) {
  // The error body arrives in two pieces, and the expected text holds both joined, so the client
  // must gather the body before it reports. The cloud client leaves the body out of its text.
  reply({.status = 503, .content_type = "application/json", .pieces = {"{\"error\":", "\"overloaded\"}"}});
  auto got = stream(*client());
  EXPECT_FALSE(got.result);
  EXPECT_EQ(got.events, (Trace{"E:" + (cloud() ? std::string("cloud_ai_error:unavailable")
                                               : std::string(GetParam().prefix) +
                                                     " 503 Service Unavailable: {\"error\":\"overloaded\"}")}));
}

TEST_P(Providers, NoServerMeansTheRequestWasNotSent) {
  // Relies on nothing listening on port 1 of this computer, so the connection is refused.
  auto dead = build_provider_as_given({GetParam().kind, "http://127.0.0.1:1", "k", "m"});
  // Must be set before the cloud provider is built and used, as its config carries no address.
  // TearDown removes the variable again.
  if (cloud()) setenv("PARLOVA_API_BASE", "http://127.0.0.1:1", 1);
  auto provider = cloud() ? build_provider_as_given({ProviderKind::ParlovaCloud, {}, "tok", {}}) : dead;
  auto got = stream(*provider);
  if (cloud()) {
    EXPECT_EQ(got.events, (Trace{"E:cloud_ai_error:unavailable"}));
  } else {
    ASSERT_TRUE(got.result);
    // "http: " marks a failure before any reply came, while a break in the middle of a body is
    // reported with "stream: ". With no events sent, the caller can tell the two apart.
    EXPECT_TRUE(got.result->starts_with(std::string(GetParam().prefix) + " http: ")) << *got.result;
    EXPECT_TRUE(got.events.empty());
  }
}

TEST_P(Providers, CancelStopsAStalledStream) {
  reply({.pieces = {GetParam().wire_format({"first"}, false)}, .stall = true});
  auto got = stream(*client(), {"s", "u", 8, 0.5f}, [&](CancelSignal& cancel) {
    // Waits until the server has gone quiet before firing, so the cancel reaches a client blocked
    // on a read and not one that has yet to connect.
    ASSERT_TRUE(server.wait_stalled(std::chrono::seconds(10)));
    cancel.fire();
  });
  EXPECT_FALSE(got.result);
  EXPECT_EQ(got.events.back(), "E:cancelled");
  // Reporting the cancel is not enough: the client must also drop its connection, which the server
  // sees from its side.
  EXPECT_TRUE(server.wait_client_gone(std::chrono::seconds(10)));
}

TEST_P(Providers, MissingKeyIsReportedWithoutARequest) {
  if (GetParam().kind == ProviderKind::Ollama) GTEST_SKIP() << "takes no key";
  if (GetParam().kind == ProviderKind::OpenAiCompat) GTEST_SKIP() << "the user's own server may take none";
  // A key left out and an empty one must end the same way.
  for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto got = stream(*client(key));
    EXPECT_FALSE(got.result);
    EXPECT_EQ(got.events, (Trace{cloud() ? "E:cloud_ai_error:unauthorized" : "E:missing api key"}));
  }
  // Shows that the refusal comes before anything is sent, not from a reply of the server.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_P(Providers, AFullChannelHoldsTheReaderBackAndAGoneReaderDoesNotStopIt) {
  std::vector<std::string> many(200, "x");
  reply({.pieces = {GetParam().wire_format(many, true)}});
  auto provider = client();
  // Two places for 200 pieces, so the client soon has to wait in a send.
  auto [sender, receiver] = make_chat_channel(2);
  CancelSignal cancel;
  // Starts out as a failure so that the last check can pass only if stream_chat ran and overwrote
  // it.
  ChatResult result = std::string("not run");
  std::thread worker([&, events = std::move(sender)]() mutable {
    result = provider->stream_chat({"s", "u", 8, 0.5f}, std::move(events), cancel.receiver());
  });
  auto first = receiver.recv();
  ASSERT_TRUE(first);
  // Closing has to release a send that is already waiting; otherwise the join below would never
  // return.
  receiver.close();  // the collector went away; sends are dropped and the body is read to its end
  worker.join();
  EXPECT_FALSE(result);
}

// The row's name ends each test's name. GoogleTest accepts only letters, digits and underscores
// there and needs the names to be unique, which a new row must respect.
INSTANTIATE_TEST_SUITE_P(EachClient, Providers, ::testing::ValuesIn(clients()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what goes out ---------------------------------------------------------------------

struct WireOut : ::testing::Test {
  ProviderDouble server;
  void TearDown() override { unsetenv("PARLOVA_API_BASE"); }

  // Sends one request through a provider and returns what the double received. It scripts the
  // reply first and runs the stream to its end, so the request has been recorded by the time the
  // list is read.
  parlova::testing::ReceivedRequest sent_by(const ProviderConfig& config, const std::string& path, std::string body,
                                            ChatRequest request = {"Be brief.", "Hi \"there\"", 2200, 0.2f}) {
    server.script(path, {.pieces = {std::move(body)}});
    auto before = server.request_count();
    stream(*build_provider_as_given(config), request);
    auto all = server.requests();
    // Exactly one new request must have arrived, which also makes the last one in the list the one
    // just sent.
    EXPECT_EQ(all.size(), before + 1);
    // The check above does not stop the function, so an empty list has to be handled before
    // back().
    return all.empty() ? parlova::testing::ReceivedRequest{} : all.back();
  }
};

TEST_F(WireOut, EachClientSendsItsOwnRequest) {
  // The extra slashes must be cut before the route is added; if they were kept, the targets below
  // would not match.
  const std::string base = server.base() + "//";
  struct Case {
    ProviderConfig config;
    std::string path;
    // The target as sent, with its query. It differs from the path only for Gemini, which adds
    // "?alt=sse".
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string stream_body;
  };
  // Bodies are compared as exact text, so the expected ones list their keys in alphabetical order.
  // The temperature is a float widened to double, which is why 0.2f appears as
  // 0.20000000298023224.
  const std::string messages2 = R"("messages":[{"content":"Be brief.","role":"system"},{"content":"Hi \"there\"","role":"user"}])";
  // Rows with an empty model also pin the default model of their kind. The Anthropic row expects
  // no temperature, although the request carries one.
  const Case cases[] = {
      {{ProviderKind::OpenAi, base, "sk-1", "gpt-x"}, "/v1/chat/completions", "/v1/chat/completions",
       {{"authorization", "Bearer sk-1"}, {"content-type", "application/json"}},
       R"({"max_tokens":2200,)" + messages2 + R"(,"model":"gpt-x","stream":true,"temperature":0.20000000298023224})",
       wire::openai_sse({}, true)},
      // A compatible server named as most document it, with "/v1", does not get a second one.
      {{ProviderKind::OpenAiCompat, server.base() + "/v1/", "sk-2", {}}, "/v1/chat/completions",
       "/v1/chat/completions", {{"authorization", "Bearer sk-2"}},
       R"({"max_tokens":2200,)" + messages2 + R"(,"model":"gpt-4o-mini","stream":true,"temperature":0.20000000298023224})",
       wire::openai_sse({}, true)},
      {{ProviderKind::Mistral, base, "ms", {}}, "/v1/chat/completions", "/v1/chat/completions",
       {{"authorization", "Bearer ms"}},
       R"({"max_tokens":2200,)" + messages2 + R"(,"model":"mistral-small-latest","stream":true,"temperature":0.20000000298023224})",
       wire::openai_sse({}, true)},
      {{ProviderKind::DeepSeek, base, "ds", {}}, "/chat/completions", "/chat/completions",
       {{"authorization", "Bearer ds"}},
       R"({"max_tokens":2200,)" + messages2 +
           R"(,"model":"deepseek-flash","stream":true,"temperature":0.20000000298023224,"thinking":{"type":"disabled"}})",
       wire::openai_sse({}, true)},
      {{ProviderKind::Gemini, base, "g-key", "gemini-x"}, "/v1beta/models/gemini-x:streamGenerateContent",
       "/v1beta/models/gemini-x:streamGenerateContent?alt=sse", {{"x-goog-api-key", "g-key"}},
       R"({"contents":[{"parts":[{"text":"Hi \"there\""}],"role":"user"}],"generationConfig":{"maxOutputTokens":2200,"temperature":0.20000000298023224},"systemInstruction":{"parts":[{"text":"Be brief."}]}})",
       wire::gemini_sse({}, true)},
      // Ollama drops any key it is given.
      {{ProviderKind::Ollama, base, "ignored", {}}, "/api/chat", "/api/chat", {},
       "{" + messages2 + R"(,"model":"qwen2.5:3b","options":{"num_predict":2200,"temperature":0.20000000298023224},"stream":true,"think":false})",
       wire::ollama_ndjson({}, true)},
      {{ProviderKind::Anthropic, base, "a-key", {}}, "/v1/messages", "/v1/messages",
       {{"x-api-key", "a-key"}, {"anthropic-version", "2023-06-01"}},
       R"({"max_tokens":2200,"messages":[{"content":"Hi \"there\"","role":"user"}],"model":"claude-haiku-4-5","stream":true,"system":"Be brief."})",
       wire::anthropic_sse({}, true)},
  };
  for (const auto& c : cases) {
    auto got = sent_by(c.config, c.path, c.stream_body);
    // Adds the kind to the message of each check that fails below in this round.
    SCOPED_TRACE(std::string(provider_kind_wire_name(c.config.kind)));
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(got.headers[name], value) << name;
    // Anthropic's key travels in its own header and Ollama's is dropped, so a bearer header on
    // either would be a leak of the key into the wrong place.
    if (c.config.kind == ProviderKind::Ollama || c.config.kind == ProviderKind::Anthropic) {
      EXPECT_EQ(got.headers.count("authorization"), 0u);
    }
  }
}

TEST_F(WireOut, TheCloudIgnoresTheGivenAddressAndModel) {
  // Blanks around the address and slashes at its end must be cut, or the target checked below
  // would differ.
  setenv("PARLOVA_API_BASE", ("  " + server.base() + "// ").c_str(), 1);
  // Names under .invalid never resolve, so the request can reach the double only if the given
  // address is ignored. The expected body likewise holds neither "gpt-4" nor the temperature.
  auto got = sent_by({ProviderKind::ParlovaCloud, "http://elsewhere.invalid", "device-tok", "gpt-4"}, "/v1/ai/messages",
                     wire::anthropic_sse({}, true), {"s", "u", 10, 0.9f});
  EXPECT_EQ(got.target, "/v1/ai/messages");
  EXPECT_EQ(got.headers["authorization"], "Bearer device-tok");
  // The cloud speaks Anthropic's format but takes a bearer token in place of that service's key
  // header.
  EXPECT_EQ(got.headers.count("x-api-key"), 0u);
  EXPECT_EQ(got.body,
            R"({"max_tokens":10,"messages":[{"content":"u","role":"user"}],"model":"claude-haiku-5-5","output_config":{"effort":"low"},"stream":true,"system":"s"})");
}

TEST_F(WireOut, PlainHttpCarriesAKeyOnlyToThisComputerOrToTheUsersOwnServer) {
  // A service's key goes over plain http to this computer only; the name is not even looked up.
  EXPECT_TRUE(key_may_travel_to("http://127.0.0.1:8080/v1"));
  EXPECT_TRUE(key_may_travel_to("http://127.8.9.1"));
  EXPECT_TRUE(key_may_travel_to("http://localhost:1234"));
  EXPECT_TRUE(key_may_travel_to("http://[::1]:11434"));
  EXPECT_TRUE(key_may_travel_to("https://api.example.com"));
  EXPECT_FALSE(key_may_travel_to("http://api.example.com"));
  // A private address is still another machine, so the key would cross the network in the open.
  EXPECT_FALSE(key_may_travel_to("http://192.168.1.20:8000"));
  // The scheme is recognised in upper case, and the host is taken from behind the user part.
  EXPECT_FALSE(key_may_travel_to("HTTP://user@10.0.0.1/"));
  // The host must be a loopback address as a whole; a name that merely begins like one may belong
  // to anybody.
  EXPECT_FALSE(key_may_travel_to("http://127.0.0.1.example.com"));

  auto got = stream(*build_provider_as_given({ProviderKind::OpenAi, "http://lan-box.invalid:8000", "sk", "m"}));
  ASSERT_TRUE(got.result);
  // The refusal is returned as the call's result, like a failed connection, and names the host
  // without its port.
  EXPECT_EQ(*got.result, "openai http: refusing to send the API key over plain http to lan-box.invalid");
  // The address of the user's own server is used as typed (the settings warn about plain
  // http): the request is attempted, and fails here only because the name does not resolve.
  auto own = stream(*build_provider_as_given({ProviderKind::OpenAiCompat, "http://lan-box.invalid:8000", "sk", "m"}));
  ASSERT_TRUE(own.result);
  EXPECT_TRUE(own.result->starts_with("openai http: ")) << *own.result;
  EXPECT_EQ(own.result->find("refusing"), std::string::npos) << *own.result;
  // A key-less local server over plain http is fine.
  auto ollama = stream(*build_provider_as_given({ProviderKind::Ollama, "http://lan-box.invalid:11434", {}, {}}));
  ASSERT_TRUE(ollama.result);
  EXPECT_TRUE(ollama.result->starts_with("ollama http: ")) << *ollama.result;
  EXPECT_EQ(ollama.result->find("refusing"), std::string::npos) << *ollama.result;
}

TEST_F(WireOut, ACompatibleServerWithoutAKeyGetsNoAuthorization) {
  // Left out, empty and blank keys count as no key, so the header is missing altogether and not
  // sent as a bare "Bearer".
  for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>{""},
                                         std::optional<std::string>{"  "}}) {
    auto got = sent_by({ProviderKind::OpenAiCompat, server.base(), key, "local-model"}, "/v1/chat/completions",
                       wire::openai_sse({"ok"}, true));
    EXPECT_EQ(got.target, "/v1/chat/completions");
    EXPECT_EQ(got.headers.count("authorization"), 0u);
  }
  // A server root that ends in a path of its own other than /v1 keeps the usual route.
  auto nested = sent_by({ProviderKind::OpenAiCompat, server.base() + "/proxy", {}, "m"}, "/proxy/v1/chat/completions",
                        wire::openai_sse({"ok"}, true));
  EXPECT_EQ(nested.target, "/proxy/v1/chat/completions");
}

TEST_F(WireOut, ACompatibleServerWithoutAnAddressIsRefused) {
  for (std::optional<std::string> url : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    // A key without an address must not fall back to some default server. The exact text below
    // also shows that the key stays out of the message.
    auto got = stream(*build_provider_as_given({ProviderKind::OpenAiCompat, url, "sk-secret", {}}));
    EXPECT_FALSE(got.result);
    EXPECT_EQ(got.events, (Trace{"E:openai-compat: no server url configured"}));
  }
}

// ---- how lines are read ------------------------------------------------------------------

TEST_F(WireOut, LineRulesOfEachStream) {
  struct Case {
    const char* name;
    ProviderKind kind;
    std::string path;
    std::string body;
    Trace events;
  };
  // In the first OpenAI row, broken JSON, a numeric content and the error object are skipped. The
  // line with "c" names "choices" twice and the later, empty list wins, so "c" never appears. "d"
  // is delivered together with its finish reason, which ends the answer: neither "e" in the same
  // line nor "after" is read. Gemini follows the same pattern, keeping "c" and dropping "z", but
  // gives "[DONE]" no meaning.
  const Case cases[] = {
      {"openai", ProviderKind::OpenAi, "/v1/chat/completions",
       ": comment\nevent: x\ndata:\ndata: {broken\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"\"}},{\"delta\":{\"role\":\"assistant\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}},{\"delta\":{\"content\":\"b\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"c\"},\"finish_reason\":null}],\"choices\":[]}\n"
       "data: {\"error\":{\"message\":\"x\"}}\n"
       "data:{\"choices\":[{\"delta\":{\"content\":\"d\"},\"finish_reason\":\"stop\"},{\"delta\":{\"content\":\"e\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n",
       {"D:a", "D:b", "D:d", "done"}},
      {"openai [DONE] with blanks", ProviderKind::OpenAi, "/v1/chat/completions",
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\ndata:   [DONE]  \ndata: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n",
       {"D:x", "done"}},
      {"deepseek", ProviderKind::DeepSeek, "/chat/completions",
       "data: {\"choices\":[{\"delta\":{\"content\":\"p\"},\"finish_reason\":null}]}\ndata:[DONE]\n", {"D:p", "done"}},
      {"gemini", ProviderKind::Gemini, "/v1beta/models/m:streamGenerateContent",
       ": c\ndata: [DONE]\ndata: {\"error\":{\"code\":1}}\n"
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"},{\"text\":\"\"},{\"text\":\"b\"}]}}]}\n"
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":7}]}}]}\n"
       "data:{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"c\"}]},\"finishReason\":\"STOP\"},{\"content\":{\"parts\":[{\"text\":\"z\"}]}}]}\n",
       {"D:a", "D:b", "D:c", "done"}},
      {"ollama", ProviderKind::Ollama, "/api/chat",
       "data: {\"message\":{\"content\":\"sse\"}}\n{broken\n"
       "{\"message\":{\"content\":\"\",\"thinking\":\"hidden\"}}\n"
       "{\"message\":{\"thinking\":\"shown\"}}\n"
       "{\"done\":null}\n{\"done\":false,\"error\":\"x\"}\n"
       "  {\"message\":{\"content\":\"a\"}}  \n"
       "{\"message\":{\"content\":\"b\"},\"done\":true}\n{\"message\":{\"content\":\"after\"}}\n",
       {"D:shown", "D:a", "D:b", "done"}},
      {"anthropic", ProviderKind::Anthropic, "/v1/messages",
       "event: content_block_delta\n{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"raw\"}}\n"
       "data: {\"delta\":{\"text\":\"no type\"}}\n"
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":null}}\n"
       "data: {\"type\":\"content_block_delta\",\"delta\":{}}\n"
       "data: {\"type\":\"content_block_delta\",\"delta\":\"x\"}\n"
       "data:{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"a\"}}\n"
       "data: {\"type\":\"ping\"}\n"
       "data: {\"type\":\"message_stop\"}\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"after\"}}\n",
       {"D:a", "done"}},
      {"anthropic error event", ProviderKind::Anthropic, "/v1/messages",
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"a\"}}\ndata: {\"type\":\"error\"}\n",
       {"D:a", "E:anthropic stream error: "}},
      {"anthropic error with message", ProviderKind::Anthropic, "/v1/messages",
       "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n",
       {"E:anthropic stream error: Overloaded"}},
  };
  // Ollama's lines are bare JSON, so one with a "data:" prefix is skipped, while blanks around a
  // line are allowed. Thinking text is delivered only if the message has no content field:
  // "hidden" sits beside an empty content and is dropped, "shown" stands alone. Only a true "done"
  // ends the stream, after that line's own text has been delivered.
  for (const auto& c : cases) {
    server.script(c.path, {.pieces = {c.body}});
    auto got = stream(*build_provider_as_given({c.kind, server.base(), "k", "m"}));
    // The Anthropic rows need both the "data:" prefix and a type, and message_stop ends them. An
    // error event ends the stream too; without a message, its text stops after the colon.
    EXPECT_EQ(got.events, c.events) << c.name;
    EXPECT_FALSE(got.result) << c.name;
  }
}

TEST_F(WireOut, CloudFailuresAreCloudKinds) {
  setenv("PARLOVA_API_BASE", server.base().c_str(), 1);
  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  // The status alone does not settle the kind. A 503 whose body names cloud_paused gives "paused",
  // while a 503 with another error gives "unavailable" in the tests above. The last row fails
  // inside a stream that began normally, and its message is not passed on.
  const Case cases[] = {
      {{.status = 503, .content_type = "application/json", .pieces = {"{\"error\":\"cloud_paused\"}"}}, "cloud_ai_error:paused"},
      {{.status = 500, .pieces = {"x"}}, "cloud_ai_error:failed"},
      {{.status = 402, .pieces = {"x"}}, "cloud_ai_error:no_credits"},
      {{.pieces = {"data: {\"type\":\"error\",\"error\":{\"message\":\"m\"}}\n"}}, "cloud_ai_error:unavailable"},
  };
  for (const auto& c : cases) {
    server.script("/v1/ai/messages", c.reply);
    auto got = stream(*build_provider_as_given({ProviderKind::ParlovaCloud, {}, "tok", {}}));
    // Compares only the last event, as the kind of failure is what matters here.
    EXPECT_EQ(got.events.back(), "E:" + c.error);
  }
}

// ---- configuration --------------------------------------------------------------------

TEST(ProviderConfigReading, ObjectsArraysAndTheirErrors) {
  // A null field reads as left out, but an empty string stays a present, empty value. Unknown
  // fields such as "extra" are ignored.
  auto c = read_provider_config(parse_json(R"({"kind":"gemini","url":null,"apiKey":"","model":"x","extra":1})"));
  EXPECT_EQ(c.kind, ProviderKind::Gemini);
  EXPECT_FALSE(c.url);
  EXPECT_EQ(c.api_key, "");
  EXPECT_EQ(c.model, "x");
  // The array form gives kind, address, key and model by position. Later ones may be missing, but
  // an empty array or a fifth element is refused, as the rows below show.
  auto a = read_provider_config(parse_json(R"(["gemini"])"));
  EXPECT_EQ(a.kind, ProviderKind::Gemini);
  EXPECT_FALSE(a.url || a.api_key || a.model);
  auto b = read_provider_config(parse_json(R"(["openai-compat","http://h",null,"m"])"));
  EXPECT_EQ(b.kind, ProviderKind::OpenAiCompat);
  EXPECT_EQ(b.url, "http://h");
  EXPECT_FALSE(b.api_key);

  struct Bad {
    const char* json;
    // Only the start of the message is compared, so a row may give as much of it as it wants to
    // fix.
    const char* error;
  };
  const Bad bad[] = {
      {R"({"kind":"local"})", "unknown variant `local`, expected one of `ollama`, `openai`, `anthropic`, `gemini`, `mistral`, `deepseek`, `minimax`, `openai-compat`, `parlova-cloud`"},
      {R"({"kind":"OpenAI"})", "unknown variant `OpenAI`"},
      {R"({"url":"x"})", "missing field `kind`"},
      {R"({"kind":3})", "invalid type"},
      {R"({"kind":"openai","model":5})", "invalid type"},
      {R"([])", "invalid length 0, expected struct ProviderConfig with 4 elements"},
      {R"(["openai",null,null,null,null])", "invalid length 5"},
      {R"("openai")", "invalid type"},
  };
  for (const auto& b : bad) {
    try {
      read_provider_config(parse_json(b.json));
      ADD_FAILURE() << b.json << " was accepted";
    } catch (const JsonReadError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(b.error)) << b.json << ": " << e.what();
    }
  }
}

TEST(ProviderConfigReading, NamesAndDefaults) {
  EXPECT_EQ(provider_kind_value(ProviderKind::OpenAiCompat), Json("openai-compat"));
  EXPECT_EQ(provider_kind_value(ProviderKind::ParlovaCloud), Json("parlova-cloud"));
  // The diagnostic name is spelled differently from the wire name and is not what a config
  // accepts.
  EXPECT_EQ(provider_kind_diagnostic(ProviderKind::ParlovaCloud), "ParlovaCloud");

  // The cast also checks the type: Mistral is a wrapper around the OpenAI client, so its address
  // and default model are read from the inner one.
  auto mistral = std::dynamic_pointer_cast<const WrappedOpenAiProvider>(
      build_provider_as_given({ProviderKind::Mistral, "http://127.0.0.1:9", {}, {}}));
  ASSERT_TRUE(mistral);
  EXPECT_EQ(mistral->inner().base_url(), "http://127.0.0.1:9");
  EXPECT_EQ(mistral->inner().model(), "mistral-small-latest");
  auto anthropic = std::dynamic_pointer_cast<const AnthropicProvider>(
      build_provider_as_given({ProviderKind::Anthropic, "https://a.example//", {}, {}}));
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->fields().endpoint, "https://a.example/v1/messages");
  EXPECT_EQ(anthropic->fields().model, "claude-haiku-4-5");
  // With no address given, the client falls back to the service's own origin.
  auto openai = std::dynamic_pointer_cast<const OpenAiProvider>(build_provider_as_given({ProviderKind::OpenAi, {}, {}, {}}));
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->base_url(), kOpenAiOrigin);
}

TEST(ProviderKeys, LeftOutKeysComeFromTheStoreAndTheDeviceToken) {
  parlova::testing::TempHome home;
  ProviderDouble server;
  // The "cfg" directory is not created here, so the store has to make it when it first saves a
  // key.
  set_api_key_store(file_key_store(home.path() / "cfg" / "keys.json"));
  api_key_store().set("openai", Secret("sk-stored"));
  server.script("/v1/chat/completions", {.pieces = {wire::openai_sse({"ok"}, true)}});
  server.script("/v1/ai/messages", {.pieces = {wire::anthropic_sse({"ok"}, true)}});

  // Unlike the builder used in the tests above, build_provider fills in a left-out key, here from
  // the store entry named after the kind.
  EXPECT_EQ(stream(*build_provider({ProviderKind::OpenAi, server.base(), {}, {}})).events, (Trace{"D:ok", "done"}));
  EXPECT_EQ(server.requests().back().headers["authorization"], "Bearer sk-stored");
  // A key given with the call wins; another kind does not see this one.
  stream(*build_provider({ProviderKind::OpenAi, server.base(), "sk-given", {}}));
  EXPECT_EQ(server.requests().back().headers["authorization"], "Bearer sk-given");
  // The store holds a key for "openai" only. MiniMax speaks the same format but must not borrow
  // it.
  EXPECT_EQ(stream(*build_provider({ProviderKind::MiniMax, server.base(), {}, {}})).events, (Trace{"E:missing api key"}));

  setenv("PARLOVA_API_BASE", server.base().c_str(), 1);
  // The cloud kind takes the device token in place of a stored key, and once the token is cleared
  // the next call is refused.
  set_device_token("dev-token");
  stream(*build_provider({ProviderKind::ParlovaCloud, {}, {}, {}}));
  EXPECT_EQ(server.requests().back().headers["authorization"], "Bearer dev-token");
  set_device_token(std::nullopt);
  EXPECT_EQ(stream(*build_provider({ProviderKind::ParlovaCloud, {}, {}, {}})).events,
            (Trace{"E:cloud_ai_error:unauthorized"}));
  unsetenv("PARLOVA_API_BASE");

  // The file is the owner's alone.
  struct stat st{};
  ASSERT_EQ(::stat((home.path() / "cfg" / "keys.json").c_str(), &st), 0);
  // The mask leaves only the permission bits, which must let the owner read and write and give
  // nothing to group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  api_key_store().remove("openai");
  EXPECT_FALSE(api_key_store().get("openai"));
  // The store outlives this test while its file does not, so it is taken out before the temporary
  // home goes away.
  set_api_key_store(nullptr);
}

}  // namespace
}  // namespace parlova::ai
