#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "ai/providers/api_keys.h"
#include "ai/providers/provider.h"
#include "platform/paths.h"
#include "storage/settings.h"
#include "support/test_core.h"

namespace parlova {
namespace {

using testing::http_request;
using testing::TestCore;

CommandTable table_with_probes(std::atomic<int>* sync_thread_calls = nullptr) {
  auto table = build_command_table();
  table.add("probe_sleep", Mode::Async, [](Invocation& inv) -> Json {
    std::this_thread::sleep_for(std::chrono::milliseconds(inv.arg<std::int64_t>("ms")));
    return "slept";
  });
  table.add("probe_sync", Mode::Sync, [sync_thread_calls](Invocation& inv) -> Json {
    if (sync_thread_calls) ++*sync_thread_calls;
    return inv.window_label();
  });
  table.add("probe_args", Mode::Async, [](Invocation& inv) -> Json {
    auto config = inv.opt<ai::ProviderConfig>("providerCfg");
    return Json{{"id", inv.arg<std::string>("id")},
                {"any", inv.opt<Json>("any").value_or(nullptr)},
                {"kind", config ? provider_kind_value(config->kind) : Json(nullptr)}};
  });
  table.add("probe_bytes", Mode::Async, [](Invocation& inv) -> Json {
    return Json{{"size", inv.call().bytes.size()}, {"language", inv.call().headers.count("x-language") ? inv.call().headers.at("x-language") : ""}};
  });
  return table;
}

TEST(Bridge, AnswersByStatus) {
  TestCore core(table_with_probes());
  struct Case {
    const char* command;
    const char* args;
    int status;
    const char* value;
  } cases[] = {
      {"get_app_version", "{}", 200, R"("1.8.3")"},
      {"load_recording", "{}", 404, R"("Command load_recording not found")"},
      {"broadcast_recording_state", R"({"state":[true,false]})", 400,
       R"("invalid args `state` for command `broadcast_recording_state`: invalid length 2, expected struct RecordingMirror with 3 elements")"},
      {"plugin:shell|execute", "{}", 403, R"("Command plugin:shell|execute not allowed by ACL")"},
      {"plugin:updater|check", "{}", 403, R"("Command plugin:updater|check not allowed by ACL")"},
      {"plugin:event|emit", R"({"event":"theme:change","payload":"dark"})", 200, "null"},
      {"plugin:window|start_dragging", "{}", 200, "null"},
      {"probe_sync", "{}", 200, R"("main")"},
  };
  for (const auto& c : cases) {
    auto r = core.invoke(c.command, parse_json(c.args));
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(to_json_text(r.value), c.value) << c.command;
  }
  EXPECT_EQ(core.invoke("probe_sync", Json::object(), "widget").value, Json("widget"));
  EXPECT_EQ(core.invoke("probe_sync", Json::object(), "intruder").status, 403);
}

TEST(Bridge, RefusesWithoutTheTokenOrFromAnotherOrigin) {
  std::atomic<int> calls{0};
  TestCore core(table_with_probes(&calls));
  const std::string good = core.bridge->token();
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"X-Parlova-Token", "0"}}, 401},
      {{{"X-Parlova-Token", good.substr(0, good.size() - 1) + (good.back() == 'a' ? "b" : "a")}}, 401},
      {{{"X-Parlova-Token", good}, {"Origin", "http://evil.example"}}, 403},
      {{{"X-Parlova-Token", good}, {"Origin", "http://localhost:" + std::to_string(core.port)}}, 403},
      {{{"X-Parlova-Token", good}, {"Origin", core.bridge->origin()}}, 200},
  };
  for (const auto& c : cases) {
    auto r = http_request(core.port, "POST", "/ipc/probe_sync", c.headers, "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.headers["content-security-policy"].find("default-src 'self'"), std::string::npos);
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(http_request(core.port, "GET", "/events?token=wrong").status, 401);
  EXPECT_EQ(http_request(core.port, "POST", "/emit/x", {}, "{}").status, 401);
}

TEST(Bridge, MalformedPayloadsAreClearErrors) {
  TestCore core(table_with_probes());
  // The line and column (in characters) of the first fault, never the JSON library's text.
  struct Case {
    std::string target;
    std::string body;
    std::string text;
  } cases[] = {
      {"/ipc/probe_sleep", "{\"ms\":", "the request body is not valid JSON (line 1, column 6)"},
      {"/ipc/probe_sleep", "{\n  \"ms\": 1,\n  \"x\" 2\n}", "the request body is not valid JSON (line 3, column 7)"},
      {"/ipc/probe_sleep", "{\"m\xC3\xA9s\": x}", "the request body is not valid JSON (line 1, column 9)"},
      {"/ipc/probe_sleep", "{\"ms\": 1} {}", "the request body is not valid JSON (line 1, column 11)"},
      {"/ipc/probe_sleep", "\n\n ", "the request body is not valid JSON (line 3, column 1)"},
      {"/emit/x", "{\"a\":[1,}", "the event payload is not valid JSON (line 1, column 9)"},
  };
  for (const auto& c : cases) {
    auto r = http_request(core.port, "POST", c.target,
                          {{"X-Parlova-Token", core.bridge->token()}, {"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, to_json_text(c.text)) << c.body;
  }
  auto r = http_request(core.port, "POST", "/ipc/probe_bytes",
                   {{"X-Parlova-Token", core.bridge->token()},
                    {"Content-Type", "application/octet-stream"},
                    {"x-language", "es"}},
                   std::string("\x00\x01\x02\x03", 4));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"size":4,"language":"es"})");
  r = http_request(core.port, "POST", "/ipc/probe_sleep",
                   {{"X-Parlova-Token", core.bridge->token()}, {"Content-Type", "application/octet-stream"}}, "ab");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("used a bytes payload"), std::string::npos);
}

TEST(Bridge, PagesEmitToEveryWindowIncludingTheSender) {
  TestCore core;
  const std::string events = "/events?token=" + core.bridge->token();
  testing::EventStream main(core.port, events + "&window=main");
  testing::EventStream widget(core.port, events + "&window=widget");
  auto r = http_request(core.port, "POST", "/emit/global-record-toggle", {{"X-Parlova-Token", core.bridge->token()}},
                        "null");
  EXPECT_EQ(r.status, 200);
  r = http_request(core.port, "POST", "/emit/theme:change", {{"X-Parlova-Token", core.bridge->token()}}, R"("dark")");
  EXPECT_EQ(r.status, 200);
  for (auto* stream : {&main, &widget}) {
    auto a = stream->next(std::chrono::seconds(5));
    auto b = stream->next(std::chrono::seconds(5));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->name, "global-record-toggle");
    EXPECT_EQ(a->data, "null");
    EXPECT_EQ(b->name, "theme:change");
    EXPECT_EQ(b->data, R"("dark")");
  }
  // Names that would break the stream's framing are refused.
  r = http_request(core.port, "POST", "/emit/bad%0Aname", {{"X-Parlova-Token", core.bridge->token()}}, "1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(http_request(core.port, "GET", events + "&window=other").status, 403);
}

TEST(Bridge, ServesTheEmbeddedPageOnlyWithTheSecret) {
  TestCore core;
  EXPECT_EQ(http_request(core.port, "GET", "/").status, 401);
  auto page = http_request(core.port, "GET", "/?token=" + core.bridge->token());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Parlova"), std::string::npos);  // sent plain when gzip is not accepted
  const std::string cookie = page.headers["set-cookie"].substr(0, page.headers["set-cookie"].find(';'));
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(cookie.find(core.bridge->token()), std::string::npos);  // the cookie is not the token
  auto again = http_request(core.port, "GET", "/index.html", {{"Cookie", cookie}, {"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.headers["content-encoding"], "gzip");
  EXPECT_EQ(http_request(core.port, "GET", "/missing.js", {{"Cookie", cookie}}).status, 404);
  // The widget window's own page, at the same address and under the same secret.
  EXPECT_EQ(http_request(core.port, "GET", "/?window=widget").status, 401);
  auto widget = http_request(core.port, "GET", "/?token=" + core.bridge->token() + "&window=widget");
  ASSERT_EQ(widget.status, 200);
  EXPECT_NE(widget.body.find("<title>Parlova widget</title>"), std::string::npos);
  EXPECT_EQ(page.body.find("<title>Parlova widget</title>"), std::string::npos);
  // The page cookie is no key to the commands.
  auto r = http_request(core.port, "POST", "/ipc/get_app_version", {{"Cookie", cookie}}, "{}");
  EXPECT_EQ(r.status, 401);
}

TEST(Bridge, SlowCommandsDoNotHoldUpQuickOnes) {
  // Forty commands block until the quick ones have been answered: if a quick command had to
  // wait for a thread held by a blocked one, nothing would ever be released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  auto table = table_with_probes();
  table.add("probe_block", Mode::Async, [released, &blocked](Invocation&) -> Json {
    ++blocked;
    released.wait_for(std::chrono::seconds(60));
    return "released";
  });
  TestCore core(std::move(table));
  std::vector<std::future<TestCore::Reply>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::async(std::launch::async, [&core] { return core.invoke("probe_block"); }));
  }
  while (blocked < 40) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto quick = std::async(std::launch::async, [&core] {
    return std::make_pair(core.invoke("get_app_version"), core.invoke("probe_sync"));
  });
  bool answered = quick.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered);
  EXPECT_EQ(quick.get().first.value, Json("1.8.3"));
  for (auto& f : slow) EXPECT_EQ(f.get().value, Json("released"));
}

TEST(Bridge, SyncCommandsAndSettingsEachRunOneAtATimeInArrivalOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex seen_mutex;
  std::vector<std::int64_t> seen;
  std::atomic<int> running{0}, overlapped{0};
  auto table = table_with_probes();
  auto gate = [released](Invocation&) -> Json {
    released.wait_for(std::chrono::seconds(60));
    return nullptr;
  };
  table.add("probe_gate", Mode::Sync, gate);
  table.add("probe_settings_gate", Mode::Async, gate, Order::Arrival);
  table.add("probe_record", Mode::Sync, [&](Invocation& inv) -> Json {
    if (++running > 1) ++overlapped;
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(inv.arg<std::int64_t>("n"));
    }
    --running;
    return nullptr;
  });
  TestCore core(std::move(table));
  auto wait_backlogs = [&core](std::size_t sync, std::size_t settings) {
    while (core.bridge->ordered_backlog() < sync || core.bridge->settings_backlog() < settings) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // A gate holds each lane while the calls arrive one after another behind it.
  auto sync_gate = std::async(std::launch::async, [&core] { return core.invoke("probe_gate"); });
  auto settings_gate = std::async(std::launch::async, [&core] { return core.invoke("probe_settings_gate"); });
  wait_backlogs(1, 1);
  struct Call {
    const char* command;
    Json args;
  };
  std::vector<Call> calls;
  for (int i = 1; i <= 24; ++i) {
    if (i % 3 == 0) calls.push_back({"probe_record", {{"n", i}}});
    else calls.push_back({i % 3 == 1 ? "save_config" : "save_transcription_config", {{"config", {{"n", i}}}}});
  }
  calls.push_back({"get_config", Json::object()});
  std::vector<std::future<TestCore::Reply>> replies;
  std::size_t sync_calls = 1, settings_calls = 1;
  for (const auto& c : calls) {
    replies.push_back(std::async(std::launch::async, [&core, c] { return core.invoke(c.command, c.args); }));
    (std::string(c.command) == "probe_record" ? sync_calls : settings_calls) += 1;
    wait_backlogs(sync_calls, settings_calls);
  }
  release.set_value();
  EXPECT_EQ(sync_gate.get().status, 200);
  EXPECT_EQ(settings_gate.get().status, 200);
  std::vector<TestCore::Reply> answers;
  for (auto& r : replies) answers.push_back(r.get());
  for (const auto& a : answers) EXPECT_EQ(a.status, 200) << to_json_text(a.value);
  // The last save of each document is the one that holds, and the read saw it.
  EXPECT_EQ(load_app_config(), (Json{{"n", 22}}));
  EXPECT_EQ(load_transcription_config(), (Json{{"n", 23}}));
  EXPECT_EQ(answers.back().value, (Json{{"n", 22}}));
  std::vector<std::int64_t> expected;
  for (int i = 3; i <= 24; i += 3) expected.push_back(i);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(overlapped.load(), 0);
}

// A key store that answers only when let go, as a locked keyring whose prompt waits for the
// user does.
class HeldKeyStore final : public ai::ApiKeyStore {
 public:
  explicit HeldKeyStore(std::shared_future<void> let_go) : let_go_(std::move(let_go)) {}
  std::optional<Secret> get(const std::string&) override {
    ++waiting;
    let_go_.wait_for(std::chrono::seconds(60));
    return std::nullopt;
  }
  void set(const std::string&, const Secret&) override { let_go_.wait_for(std::chrono::seconds(60)); }
  void remove(const std::string&) override { let_go_.wait_for(std::chrono::seconds(60)); }
  const char* kind() const override { return "secret-service"; }
  std::atomic<int> waiting{0};

 private:
  std::shared_future<void> let_go_;
};

TEST(Bridge, ASettingsCallWaitingOnTheKeyStoreHoldsUpNoSyncCommand) {
  std::promise<void> let_go;
  auto store = std::make_shared<HeldKeyStore>(let_go.get_future().share());
  ai::set_api_key_store(store);
  TestCore core;
  // The Deepgram key is looked for in the key store first: this read waits there.
  auto held = std::async(std::launch::async, [&core] { return core.invoke("get_deepgram_api_key"); });
  // Bounded only so that a read which never reaches the store fails instead of hanging.
  const auto reached_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (store->waiting == 0 && std::chrono::steady_clock::now() < reached_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(store->waiting.load(), 0) << "get_deepgram_api_key did not ask the key store within 10 s";
  // A cancel and the other sync commands answer meanwhile; settings calls wait their turn.
  auto quick = std::async(std::launch::async, [&core] {
    return std::make_pair(core.invoke("ai_coach_cancel", {{"runId", "r1"}}), core.invoke("local_stt_status"));
  });
  auto queued = std::async(std::launch::async, [&core] { return core.invoke("get_transcription_config"); });
  bool answered = quick.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (core.bridge->settings_backlog() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(core.bridge->settings_backlog(), 2u);
  EXPECT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  let_go.set_value();
  ASSERT_TRUE(answered);
  auto [cancel, status] = quick.get();
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(held.get().value, Json(""));
  EXPECT_EQ(queued.get().status, 200);
  ai::set_api_key_store(nullptr);
}

TEST(Bridge, ConcurrentCallsAllAnswer) {
  TestCore core;
  std::vector<std::future<TestCore::Reply>> replies;
  for (int i = 0; i < 50; ++i) {
    replies.push_back(std::async(std::launch::async, [&core, i] {
      return core.invoke("broadcast_recording_state", {{"state", Json::array({true, false, i})}});
    }));
  }
  for (auto& f : replies) EXPECT_EQ(f.get().status, 200);
}


TEST(Bridge, AnswersOnlyRequestsAddressedToItself) {
  TestCore core(table_with_probes());
  const std::string port = std::to_string(core.port);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"attacker.example:" + port, 403},  // a rebound name
      {"127.0.0.1", 403},
      {"127.0.0.1:1" + port, 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    auto r = http_request(core.port, "POST", "/ipc/probe_sync", {{"Host", c.host}, {"X-Parlova-Token", core.bridge->token()}},
                          "{}");
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"("Host not allowed")");
    }
  }
  EXPECT_EQ(http_request(core.port, "GET", "/?token=" + core.bridge->token(), {{"Host", "evil.example"}}).status, 403);
}

// Sends only the head and reads the answer: a refused request is answered without its body.
std::string head_only_reply(std::uint16_t port, const std::string& head) {
  int fd = testing::connect_loopback(port);
  if (fd < 0) return "";
  (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(Bridge, RefusesBodiesBeforeReadingThem) {
  TestCore core(table_with_probes());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(core.port) + "\r\n";
  const std::string token = "X-Parlova-Token: " + core.bridge->token() + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    const char* status;
    const char* body;
  } cases[] = {
      {"no token", "POST /ipc/get_app_version HTTP/1.1\r\n" + host + "Content-Length: 1000000000\r\n\r\n", "401",
       R"("Missing or wrong token")"},
      {"foreign host", "POST /ipc/get_app_version HTTP/1.1\r\nHost: evil.example\r\n" + token +
                           "Content-Length: 1000000000\r\n\r\n",
       "403", R"("Host not allowed")"},
      {"unknown command", "POST /ipc/nope HTTP/1.1\r\n" + host + token + "Content-Length: 1000000000\r\n\r\n", "404",
       R"("Command nope not found")"},
      {"command over 1 MiB", "POST /ipc/get_app_version HTTP/1.1\r\n" + host + token + "Content-Length: 1048577\r\n\r\n",
       "413", R"("Request body too large")"},
      {"event over 1 MiB", "POST /emit/x HTTP/1.1\r\n" + host + token + "Content-Length: 1048577\r\n\r\n", "413",
       R"("Request body too large")"},
      {"audio chunk over its limit",
       "POST /ipc/write_audio_chunk HTTP/1.1\r\n" + host + token + "Content-Length: 8388609\r\n\r\n", "413",
       R"("Request body too large")"},
      // Two hosts: whichever one a check reads, the other may be the one that counts.
      {"duplicate host, foreign last", "POST /ipc/get_app_version HTTP/1.1\r\n" + host + "Host: evil.example\r\n" + token +
                                           "Content-Length: 2\r\nConnection: close\r\n\r\n",
       "400", "Bad Request"},
      {"duplicate host, foreign first", "POST /ipc/get_app_version HTTP/1.1\r\nHost: evil.example\r\n" + host + token +
                                            "Content-Length: 2\r\nConnection: close\r\n\r\n",
       "400", "Bad Request"},
      {"duplicate host, both ours", "GET /?token=x HTTP/1.1\r\n" + host + host + "Connection: close\r\n\r\n", "400",
       "Bad Request"},
      {"two body lengths", "POST /ipc/get_app_version HTTP/1.1\r\n" + host + token +
                               "Content-Length: 2\r\nContent-Length: 3\r\nConnection: close\r\n\r\n",
       "400", ""},
      {"upload over its limit",
       "POST /ipc/import_audio_upload HTTP/1.1\r\n" + host + token + "Content-Length: 1073741825\r\n\r\n", "413",
       R"("Request body too large")"},
  };
  for (const auto& c : cases) {
    std::string reply = head_only_reply(core.port, c.head);
    EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.name << ": " << reply;
    EXPECT_NE(reply.find(c.body), std::string::npos) << c.name;
  }
}

// An argument named twice is ambiguous and refused where it is read, naming the key, and so
// is a field of a provider configuration named twice; other repeats keep the last value.
TEST(Bridge, AnArgumentNamedTwiceIsRefused) {
  TestCore core(table_with_probes());
  auto post = [&](const std::string& command, const std::string& body) {
    auto r = http_request(core.port, "POST", "/ipc/" + command,
                          {{"X-Parlova-Token", core.bridge->token()}, {"Content-Type", "application/json"}}, body);
    return TestCore::Reply{r.status, r.body.empty() ? Json() : parse_json(r.body)};
  };
  struct Case {
    const char* body;
    int status;
    const char* value;
  } cases[] = {
      {R"({"id":"a","id":"b"})", 400, R"("invalid args `id` for command `probe_args`: duplicate field `id`")"},
      {R"({"id":"a","id":"a"})", 400, R"("invalid args `id` for command `probe_args`: duplicate field `id`")"},
      {R"({"id":"a","providerCfg":{"kind":"gemini","kind":"openai"}})", 400,
       R"("invalid args `providerCfg` for command `probe_args`: duplicate field `kind`")"},
      {R"({"id":"a","providerCfg":{"kind":"gemini","model":"m","url":null,"model":"n"}})", 400,
       R"("invalid args `providerCfg` for command `probe_args`: duplicate field `model`")"},
      // The first argument read fails first.
      {R"({"providerCfg":{"kind":"ollama","kind":"ollama"},"id":"a","id":"b"})", 400,
       R"("invalid args `providerCfg` for command `probe_args`: duplicate field `kind`")"},
      // Keys that are not arguments are ignored, repeated or not.
      {R"({"id":"a","extra":1,"extra":2})", 200, R"({"id":"a","any":null,"kind":null})"},
      // A value of any shape is taken as the text holds it; a key the configuration skips is no field.
      {R"({"id":"a","any":{"k":1,"k":2}})", 200, R"({"id":"a","any":{"k":2},"kind":null})"},
      {R"({"id":"a","providerCfg":{"kind":"gemini","x":{"y":1,"y":2}}})", 200, R"({"id":"a","any":null,"kind":"gemini"})"},
      {R"({"id":"a","providerCfg":["gemini"],"any":[{"kind":1,"kind":2}]})", 200,
       R"({"id":"a","any":[{"kind":2}],"kind":"gemini"})"},
  };
  for (const auto& c : cases) {
    auto r = post("probe_args", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(to_json_text(r.value), c.value) << c.body;
  }

  // An audio block naming two sessions writes to neither.
  auto started = core.invoke("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
  ASSERT_EQ(started.status, 200) << to_json_text(started.value);
  const std::string id = started.value.get<std::string>();
  const auto file = *platform::recordings_dir() / (id + ".wav");
  const auto before = std::filesystem::file_size(file);
  auto r = post("write_audio_chunk", R"({"sessionId":"x","sessionId":")" + id + R"(","chunk":[0,0]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.value, "invalid args `sessionId` for command `write_audio_chunk`: duplicate field `sessionId`");
  EXPECT_EQ(std::filesystem::file_size(file), before);
  EXPECT_EQ(post("write_audio_chunk", R"({"sessionId":")" + id + R"(","chunk":[0,0]})").status, 200);
  EXPECT_EQ(std::filesystem::file_size(file), before + 2);

  // A summary is never asked of a service the configuration names twice.
  r = post("generate_meeting_summary",
           R"({"recordingId":"r","providerCfg":{"kind":"gemini","kind":"openai","url":"http://127.0.0.1:9"},)"
           R"("promptTemplate":"t"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.value, "invalid args `providerCfg` for command `generate_meeting_summary`: duplicate field `kind`");
}

// The address space this process holds now, in bytes.
std::uint64_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A body may repeat one key a hundred thousand times under a long one: reading it costs
// what its length costs. Under an address-space limit a gigabyte above what the core holds
// (a path per repeat would take 15 GB), such a body to a command that reads no arguments is
// answered as any other, and an argument named twice in it is still refused.
TEST(Bridge, KeysRepeatedUnderALongKeyCostWhatTheBodyCosts) {
  std::string repeats;
  for (int i = 0; i < 150'000; ++i) repeats += i ? R"(,"a":0)" : R"("a":0)";
  const std::string nested = "{\"" + std::string(100'000, 'k') + "\":{" + repeats + "}";
  const std::string body = nested + "}";
  const std::string named_twice = nested + R"(,"id":"x","id":"y"})";
  ASSERT_LE(named_twice.size(), kCommandBodyLimit);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{address_space_in_use() + (1ull << 30), RLIM_INFINITY};
    int failures = ::setrlimit(RLIMIT_AS, &limit) == 0 ? 0 : 1;
    {
      TestCore core(table_with_probes());
      auto post = [&](const std::string& command, const std::string& text) {
        return http_request(core.port, "POST", "/ipc/" + command,
                            {{"X-Parlova-Token", core.bridge->token()}, {"Content-Type", "application/json"}}, text);
      };
      auto version = post("get_app_version", body);
      if (version.status != 200 || version.body != R"("1.8.3")") {
        std::fprintf(stderr, "get_app_version: %d %s\n", version.status, version.body.c_str());
        failures |= 2;
      }
      auto refused = post("probe_args", named_twice);
      if (refused.status != 400 ||
          refused.body != R"("invalid args `id` for command `probe_args`: duplicate field `id`")") {
        std::fprintf(stderr, "probe_args: %d %s\n", refused.status, refused.body.c_str());
        failures |= 4;
      }
    }
    std::fflush(stderr);
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the core died with signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no limit set, 2: the plain call failed, 4: the repeat was not refused";
}

// The server's own threads: those libmicrohttpd has named, taken before any request (a
// thread started later from one of them, a worker of the run time, inherits the name).
std::vector<std::filesystem::path> server_threads() {
  std::vector<std::filesystem::path> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("MHD-", 0) == 0) out.push_back(task.path());
  }
  return out;
}

// CPU time those threads have used so far, in nanoseconds.
std::uint64_t cpu_ns(const std::vector<std::filesystem::path>& threads) {
  std::uint64_t total = 0;
  for (const auto& task : threads) {
    std::ifstream stat(task / "schedstat");
    std::uint64_t ns = 0;
    if (stat >> ns) total += ns;
  }
  return total;
}

std::uint64_t this_thread_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Bodies that take long to read hold back no other call. Each of six bodies is a megabyte of
// 131,000 distinct short keys (an object read key by key would take tens of seconds); a plain
// call sent while they are in flight is answered within seconds, and they all are within
// half a minute (read key by key, one after another on a server thread, they take minutes).
// However quick the reader, none of it runs on the server's threads: taking the six bodies in
// costs them less processor time than reading three of them would (a measure of work done,
// which a busy machine does not stretch).
TEST(Bridge, BodiesBeingReadHoldBackNoOtherCall) {
  TestCore core(table_with_probes());
  const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string body = "{";
  for (int i = 0; i < 131'000; ++i) {
    body += i ? ",\"" : "\"";
    body += {letters[i % 62], letters[i / 62 % 62], letters[i / (62 * 62)]};
    body += "\":0";
  }
  body += "}";
  ASSERT_LE(body.size(), kCommandBodyLimit);
  const std::string request = "POST /ipc/get_app_version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(core.port) +
                              "\r\nX-Parlova-Token: " + core.bridge->token() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  // What reading one body costs here, on the reader the bridge ships.
  std::uint64_t one_read_ns = ~std::uint64_t{0};
  for (int i = 0; i < 3; ++i) {
    const auto before = this_thread_cpu_ns();
    RepeatedKeys repeated;
    (void)parse_json_noting_repeats(body, repeated);
    one_read_ns = std::min(one_read_ns, this_thread_cpu_ns() - before);
  }
  const auto server = server_threads();
  ASSERT_FALSE(server.empty()) << "the server's threads are not found by name";
  const auto server_before = cpu_ns(server);
  std::atomic<int> sent{0};
  const auto sending = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> last_answer_ms{0};
  std::vector<std::future<std::string>> heavy;
  for (int i = 0; i < 6; ++i) {
    heavy.push_back(std::async(std::launch::async, [&] {
      int fd = testing::connect_loopback(core.port);
      if (fd < 0) return std::string();
      for (std::size_t at = 0; at < request.size();) {
        ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ++sent;
      timeval timeout{120, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string reply;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sending);
      for (auto seen = last_answer_ms.load(); seen < took.count() && !last_answer_ms.compare_exchange_weak(seen, took.count());) {
      }
      return reply;
    }));
  }
  // Every body sent, and a moment for the server to take them in: however the server's
  // threads share them out, each has one by now.
  while (sent < 6) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto plain = core.invoke("get_app_version");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(plain.value, Json("1.8.3"));
  EXPECT_LT(waited, std::chrono::seconds(5)) << "the plain call waited "
                                             << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                                             << " ms";
  for (auto& f : heavy) {
    const std::string reply = f.get();
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply.substr(0, 200);
    EXPECT_NE(reply.find("\"1.8.3\""), std::string::npos);
  }
  EXPECT_LT(last_answer_ms.load(), 30'000) << "the last body was answered after " << last_answer_ms.load() << " ms";
  const auto server_spent = cpu_ns(server) - server_before;
  EXPECT_LT(server_spent, 3 * one_read_ns) << "the server's threads spent " << server_spent / 1000
                                           << " µs on six bodies; reading one takes " << one_read_ns / 1000 << " µs";
}

TEST(Bridge, AudioRoutesTakeTheirLargerBodies) {
  TestCore core(table_with_probes());
  // Two megabytes: too much for an ordinary command, fine for audio.
  Json chunk = Json::array();
  for (int i = 0; i < 500'000; ++i) chunk.push_back(255);
  auto r = core.invoke("write_audio_chunk", {{"sessionId", "none"}, {"chunk", chunk}});
  EXPECT_EQ(r.status, 400);  // the command's own answer: there is no such session
  EXPECT_EQ(r.value.get<std::string>().find("too large"), std::string::npos) << to_json_text(r.value);
  auto bytes = http_request(core.port, "POST", "/ipc/local_stt_transcribe_pcm",
                       {{"X-Parlova-Token", core.bridge->token()}, {"Content-Type", "application/octet-stream"}},
                       std::string(12'000'000, '\0'));
  EXPECT_NE(bytes.status, 413) << bytes.body;
}

TEST(Bridge, DeepNestingIsAClearErrorOnEveryRoute) {
  TestCore core(table_with_probes());
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  const std::string token = core.bridge->token();
  struct Case {
    std::string target;
    std::string body;
    std::string text;
  } cases[] = {
      {"/ipc/save_config", R"({"config":)" + deep + "}", "the request body nests deeper than 128 levels"},
      {"/ipc/probe_sync", deep, "the request body nests deeper than 128 levels"},
      {"/emit/x", deep, "the event payload nests deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto r = http_request(core.port, "POST", c.target, {{"X-Parlova-Token", token}, {"Content-Type", "application/json"}},
                          c.body);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, to_json_text(c.text)) << c.target;
  }
  // Nesting up to the limit is an ordinary value.
  const std::string fine = std::string(127, '[') + std::string(127, ']');
  auto r = http_request(core.port, "POST", "/ipc/save_config", {{"X-Parlova-Token", token}}, R"({"config":)" + fine + "}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(core.invoke("get_app_version").status, 200);  // still serving
}

TEST(Bridge, EventStreamsHoldNoThread) {
  TestCore core;
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t before = threads();
  const std::string events = "/events?token=" + core.bridge->token();
  std::vector<std::unique_ptr<testing::EventStream>> streams;
  for (int i = 0; i < 200; ++i) streams.push_back(std::make_unique<testing::EventStream>(core.port, events));
  EXPECT_LT(threads(), before + 10);
  EXPECT_EQ(core.invoke("get_app_version").status, 200);
  core.app.emit("probe:ping", 7);
  for (auto& s : streams) {
    auto e = s->next(std::chrono::seconds(10));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "probe:ping");
  }
}

// The resident memory of this process, in kilobytes.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(Bridge, StalledEventStreamsAreCutOffInsteadOfGrowing) {
  TestCore core;
  const std::string events = "/events?token=" + core.bridge->token();
  // Ten pages that stopped reading their event streams.
  std::vector<int> stalled;
  for (int i = 0; i < 10; ++i) {
    int fd = testing::connect_loopback(core.port);
    ASSERT_GE(fd, 0);
    const std::string head = "GET " + events + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(core.port) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    stalled.push_back(fd);
  }
  testing::EventStream reader(core.port, events);
  while (core.app.events().subscriber_count() < 11) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  const long before = resident_kb();
  const std::string payload(256 * 1024, 'x');
  int received = 0;
  for (int i = 0; i < 200; ++i) {  // 50 MB for every stream
    core.app.emit("probe:big", payload);
    auto e = reader.next(std::chrono::seconds(10));
    if (e && e->name == "probe:big" && e->data.size() == payload.size() + 2) ++received;
  }
  const long grown_mb = (resident_kb() - before) / 1024;
  // Held whole, the stalled streams' backlogs would be 500 MB; bounded, a few each.
  EXPECT_LT(grown_mb, 150) << "grew by " << grown_mb << " MB";
  EXPECT_EQ(received, 200);  // the page that reads gets everything
  for (int fd : stalled) ::close(fd);
}

TEST(Bridge, IdleConnectionsLeaveRoomUnderTheDesktopDescriptorLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 1200) GTEST_SKIP() << "the hard limit leaves no room for the clients";
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{old};
  // The usual desktop soft limit, in the process that runs the core.
  rlimit desktop{1024, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
  TestCore core;

  // 1,100 idle connections from another process (a hostile local program, or a tab gone
  // wrong), which opens them under its own limit.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(core.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const rlimit roomy{old.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(old.rlim_max, 4096), old.rlim_max};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only plain system calls here: the parent has other threads.
    ::setrlimit(RLIMIT_NOFILE, &roomy);
    ::close(ready[0]);
    ::close(hold[1]);
    int opened = 0;
    for (int i = 0; i < 1100; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++opened;
    }
    char done = opened == 1100 ? 1 : 0;
    (void)!::write(ready[1], &done, 1);
    (void)!::read(hold[0], &done, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char done = 0;
  ASSERT_EQ(::read(ready[0], &done, 1), 1);
  EXPECT_EQ(done, 1) << "the idle clients could not all connect";

  // A command still gets in, at once rather than after the idle ones time out (the head
  // timeout is 15 s; this waits 8 s at most).
  const std::string request = "POST /ipc/get_app_version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(core.port) +
                              "\r\nX-Parlova-Token: " + core.bridge->token() +
                              "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  int fd = testing::connect_loopback(core.port);
  ASSERT_GE(fd, 0);
  timeval timeout{8, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
  EXPECT_NE(reply.find("\"1.8.3\""), std::string::npos);
  EXPECT_LE(core.bridge->connection_count(), connection_limit_for(16384, 1024));

  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(Bridge, ConnectionLimitFollowsTheDescriptorLimit) {
  struct Case {
    unsigned wanted;
    std::uint64_t descriptors;
    unsigned limit;
  } cases[] = {
      {16384, 1024, 768},
      {16384, 4096, 3072},
      {16384, 1u << 20, 16384},
      {16384, 300, 150},
      {100, 1024, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_limit_for(c.wanted, c.descriptors), c.limit) << c.descriptors;
}

}  // namespace
}  // namespace parlova
