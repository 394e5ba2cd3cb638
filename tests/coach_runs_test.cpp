// Coach runs end to end in the core: the completion helper, suggestion runs streamed on the
// coach's events, elaborated answers, the research loop and the connection test, against the
// language-model double on 127.0.0.1 and a real knowledge project with the tiny embedder.
#include <gtest/gtest.h>

#include <thread>

#include "ai/coach/complete.h"
#include "ai/coach/prompts.h"
#include "ai/coach/runs.h"
#include "ai/providers/prompt_language.h"
#include "ai/wiki/mcp_client.h"
#include "ai/wiki/project.h"
#include "ai/wiki/wiki_navigator.h"
#include "kb/linked_store.h"
#include "storage/database.h"
#include "support/provider_double.h"
#include "support/rag_fixtures.h"
#include "support/test_core.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;
using testing::ProviderDouble;
using testing::ScriptedReply;
using testing::write_bytes;
namespace wire = testing::wire;

// One event as a test sees it: its name, plus its data already parsed from JSON text, so that
// tests can index the payload directly.
struct Seen {
  std::string name;
  Json payload;
};

// Base fixture of the run tests. `core` must stay declared before `events`, because the
// subscription is made from it while the members are initialised. Subscribing that early also
// means that events raised by a derived fixture's set-up wait in the queue until a test drains
// them, so tests filter by event name.
struct CoachRunsTest : ::testing::Test {
  testing::TestCore core;
  ProviderDouble model;
  std::shared_ptr<EventSubscriber> events = core.app.events().subscribe("test");

  // The Ollama kind is why the replies in these tests are scripted on `/api/chat` and mostly
  // written as NDJSON. A test that changes the kind must change both.
  ai::ProviderConfig provider() {
    ai::ProviderConfig c;
    c.kind = ai::ProviderKind::Ollama;
    c.url = model.base();
    c.model = "m";
    return c;
  }
  // Scripts the reply for the chat path. One scripted reply serves repeated requests: the
  // duplicate-field test calls this once and gets "Sure." for each of its three accepted commands.
  // A later call sets the reply for the requests after it.
  void answer(const std::vector<std::string>& pieces, bool with_end = true) {
    model.script("/api/chat", ScriptedReply{.content_type = "application/x-ndjson",
                                            .pieces = {wire::ollama_ndjson(pieces, with_end)}});
  }
  // The pointers are borrowed from `core`, so the result must not outlive the fixture. Hooks and
  // provider factory keep their defaults here; tests that need doubles set them on the returned
  // value before the run.
  CoachRunDeps deps() {
    CoachRunDeps d;
    d.app = &core.app;
    d.coach = &core.app.state<CoachState>();
    d.db = &core.app.state<Db>();
    d.rag = &core.app.state<RagEngine>();
    d.wiki = &core.app.state<WikiNavigatorState>();
    return d;
  }
  // Takes what is queued now and does not wait for more, so call it after the run has returned.
  // Drained events are gone: a second call gives only what was sent since the first.
  std::vector<Seen> drain() {
    std::vector<Seen> out;
    while (auto e = events->try_next()) out.push_back({e->name, parse_json(e->data)});
    return out;
  }
  // The "coach:delta" types, in order ("done:<reason>" for the end).
  static std::vector<std::string> deltas(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const auto& s : seen) {
      if (s.name != "coach:delta") continue;
      std::string t = s.payload["type"];
      // "done" and "delta" carry their detail in the string, for example "done:complete" or
      // "delta:- Go ". "start" and "error" stay bare, so an error's text is not compared by the
      // tests that use this.
      if (t == "done") t += ":" + s.payload["reason"].get<std::string>();
      if (t == "delta") t += ":" + s.payload["text"].get<std::string>();
      out.push_back(t);
    }
    return out;
  }
  // Keeps only the messages. Tests that care about the `sources` of a progress event read them
  // from the drained list instead.
  static std::vector<std::string> progress(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const auto& s : seen) {
      if (s.name == "coach:progress") out.push_back(s.payload["message"]);
    }
    return out;
  }
  // The blanks around the transcript are deliberate: the streaming test expects the model to
  // receive the question without them. No project and no time limit are set, and tests add those
  // themselves.
  CoachSuggestRequest suggestion(const std::string& run_id) {
    CoachSuggestRequest r;
    r.run_id = run_id;
    r.provider = provider();
    r.system_doc = "I sell bikes.";
    r.transcript = "  Which frame size should I pick?  \n";
    return r;
  }
};

// ---- the completion helper ---------------------------------------------------------------

TEST_F(CoachRunsTest, CompletionTrimsTheReplyAndReportsItsFailures) {
  // The pieces are joined before trimming: "  " + "yes" + "\n" gives "yes". The second case joins
  // to blanks alone, trims to nothing and so counts as a failure. `text` holds the reply or the
  // reason for failure, depending on `ok`.
  struct Case {
    std::vector<std::string> pieces;
    bool ok;
    std::string text;
  } cases[] = {{{"  ", "yes", "\n"}, true, "yes"}, {{" ", "\n\n"}, false, "empty response"}};
  for (const auto& c : cases) {
    answer(c.pieces);
    // The null argument is the place of the wake that cancels a run; nothing cancels this one.
    auto r = complete_coach(provider(), {"s", "u", 10, 0.1f}, std::chrono::seconds(30), nullptr, {});
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
  }
  // A server error must not be taken for an empty reply. The exact wording is left open, and only
  // its difference from "empty response" is checked.
  model.script("/api/chat", ScriptedReply{.status = 500, .content_type = "application/json", .pieces = {"{}"}});
  auto failed = complete_coach(provider(), {"s", "u", 10, 0.1f}, std::chrono::seconds(30), nullptr, {});
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.text, "empty response");
}

TEST_F(CoachRunsTest, CompletionWithNoTimeOrACancelledRunNeverCallsTheModel) {
  // Counts how often a provider is built. It has to stay at zero, which shows that both refusals
  // below come before any client exists, not merely before a reply arrives.
  int built = 0;
  ProviderFactory counting = [&](const ai::ProviderConfig& c) {
    ++built;
    return ai::build_provider(c);
  };
  // A budget of zero is already spent, so the helper answers "timeout" without trying.
  EXPECT_EQ(complete_coach(provider(), {}, std::chrono::milliseconds(0), nullptr, {}, counting).text, "timeout");
  auto [sender, wake] = make_wake();
  // Fired before the call starts, so the wake has to remember a signal sent while nobody was
  // waiting on it.
  sender.fire();
  EXPECT_EQ(complete_coach(provider(), {}, std::chrono::seconds(5), wake, {}, counting).text, "cancelled");
  EXPECT_EQ(built, 0);
}

TEST_F(CoachRunsTest, CompletionStopsAtOnceWhenTheRunIsCancelled) {
  // The double sends one piece without an end record and then holds the connection open, so the
  // call can finish only through the cancel or the 60 second limit.
  model.script("/api/chat", ScriptedReply{.content_type = "application/x-ndjson",
                                          .pieces = {wire::ollama_ndjson({"partial"}, false)}, .stall = true});
  auto [sender, wake] = make_wake();
  // The sender is moved into the thread's lambda, which then owns it; `mutable` is needed because
  // a captured value is otherwise const inside the lambda.
  std::thread cancel([&, s = std::move(sender)]() mutable {
    // Waiting for the stall makes the cancel land in the middle of the stream. Fired earlier, it
    // could hit the check made before the call and test nothing new.
    model.wait_stalled(std::chrono::seconds(10));
    s.fire();
  });
  auto r = complete_coach(provider(), {"s", "u", 10, 0.1f}, std::chrono::seconds(60), wake, {});
  cancel.join();
  EXPECT_EQ(r.text, "cancelled");
  // Checked before `release()`, so the client is seen to drop the connection on its own account
  // and not because the double let go of it.
  EXPECT_TRUE(model.wait_client_gone(std::chrono::seconds(10)));
  model.release();
}

TEST_F(CoachRunsTest, CompletionGivesTimeoutWhenTheLimitPasses) {
  model.script("/api/chat", ScriptedReply{.content_type = "application/x-ndjson",
                                          .pieces = {wire::ollama_ndjson({"x"}, false)}, .stall = true});
  // The piece "x" has arrived by the time 300 ms are up, yet the text must be exactly "timeout": a
  // partial reply is not handed back.
  auto r = complete_coach(provider(), {"s", "u", 10, 0.1f}, std::chrono::milliseconds(300), nullptr, {});
  EXPECT_EQ(r.text, "timeout");
  model.release();
}

// ---- suggestion runs ---------------------------------------------------------------------

TEST_F(CoachRunsTest, SuggestionStreamsPiecesBetweenStartAndOneDone) {
  answer({"- Go ", "with 54 cm", "\n"});
  auto d = deps();
  // An empty optional means that the run was accepted and carried through; a text would be the
  // reason it was refused. How an accepted run ended is told by its events.
  EXPECT_FALSE(run_coach_suggestion(suggestion("r1"), d).has_value());
  auto seen = drain();
  // The pieces are passed on as they came, with the last line break included. The completion
  // helper trims its reply, but a stream does not.
  EXPECT_EQ(deltas(seen), (std::vector<std::string>{"start", "delta:- Go ", "delta:with 54 cm", "delta:\n", "done:complete"}));
  EXPECT_EQ(progress(seen), (std::vector<std::string>{"Preparing suggestions"}));
  // The run has to unregister itself before it returns, or its id would stay taken.
  EXPECT_FALSE(core.app.state<CoachState>().is_active("r1"));
  // The last request shows what the model was really sent: the first message is the system prompt
  // for the document alone, the second the user prompt built from the trimmed transcript.
  auto body = parse_json(model.requests().back().body);
  EXPECT_EQ(body["messages"][0]["content"], build_coach_system_prompt("I sell bikes.", "", false));
  EXPECT_EQ(body["messages"][1]["content"], build_coach_user_prompt("Which frame size should I pick?", false));
}

TEST_F(CoachRunsTest, SuggestionFailureGivesOneErrorThenOneDone) {
  model.script("/api/chat", ScriptedReply{.status = 401, .content_type = "application/json", .pieces = {R"({"error":"bad key"})"}});
  auto d = deps();
  // The result is not looked at, since a provider failure is reported through the events. The
  // exact count of three below excludes stray deltas and a second "done".
  run_coach_suggestion(suggestion("r2"), d);
  auto seen = drain();
  auto kinds = deltas(seen);
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], "start");
  EXPECT_EQ(kinds[1], "error");
  EXPECT_EQ(kinds[2], "done:error");
}

TEST_F(CoachRunsTest, SuggestionRegistrationErrorsSendNothing) {
  auto& coach = core.app.state<CoachState>();
  // Cancelling an id that has no run yet is remembered, so the run that comes later under that id
  // is refused.
  coach.cancel_coach_run("pre");
  auto d = deps();
  EXPECT_EQ(run_coach_suggestion(suggestion("pre"), d).value_or(""), "cancelled");
  // Registers "busy" directly on the state, with no model call, so that the id is taken when the
  // next line tries to use it.
  auto held = coach.begin_coach_run("busy");
  EXPECT_EQ(run_coach_suggestion(suggestion("busy"), d).value_or(""), "run_id is already active");
  // The caller learns of a refusal from the return value alone. Not even a "start" is sent,
  // because a listener would then wait for a "done" that never comes.
  EXPECT_TRUE(deltas(drain()).empty());
}

TEST_F(CoachRunsTest, ASecondSuggestionEndsTheFirstAsCancelled) {
  // The stall keeps the first run streaming until something ends it, so the overlap with the
  // second does not depend on timing.
  model.script("/api/chat", ScriptedReply{.content_type = "application/x-ndjson",
                                          .pieces = {wire::ollama_ndjson({"first "}, false)}, .stall = true});
  auto d1 = deps();
  std::thread first([&] { run_coach_suggestion(suggestion("a"), d1); });
  ASSERT_TRUE(model.wait_stalled(std::chrono::seconds(10)));
  // The second run begins while the first streams; its own model call is not needed here.
  auto& coach = core.app.state<CoachState>();
  // Beginning "b" is what cancels "a". `std::get` throws if the state gives an error text instead
  // of a handle.
  auto second = std::get<CoachRunHandle>(coach.begin_coach_run("b"));
  // Joined before the double is released, so the first run must have ended through the cancel and
  // not through the end of its stream.
  first.join();
  model.release();
  // "b" was begun by hand and has no run to unregister it, so it is cleared here with the
  // generation from its handle.
  coach.clear_run_if_current("b", second.generation);
  auto kinds = deltas(drain());
  // The count is a lower bound because the piece "first " may or may not have been passed on
  // before the cancel. Only the start, the end and the single "done" are certain.
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), "start");
  EXPECT_EQ(kinds.back(), "done:cancelled");
  EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(), [](auto& k) { return k.starts_with("done"); }), 1);
}

TEST_F(CoachRunsTest, SuggestionBudgetRunningOutGivesTimeout) {
  model.script("/api/chat", ScriptedReply{.content_type = "application/x-ndjson",
                                          .pieces = {wire::ollama_ndjson({"slow"}, false)}, .stall = true});
  auto r = suggestion("t1");
  r.timeout_ms = 1;  // raised to the 5 s floor
  auto d = deps();
  // Blocks for about five seconds: the 1 ms asked for becomes 5000 ms, and the double never
  // finishes its reply.
  run_coach_suggestion(r, d);
  model.release();
  auto kinds = deltas(drain());
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "done:timeout");
  EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(), [](auto& k) { return k.starts_with("done"); }), 1);
}

TEST(CoachBudget, ClampsAndRedacts) {
  // With no value the budget is 30 s. Given values are held between 5 s and 120 s, so 1000 becomes
  // 5000 and 600000 becomes 120000.
  EXPECT_EQ(coach_time_budget(std::nullopt).count(), 30000);
  EXPECT_EQ(coach_time_budget(1000).count(), 5000);
  EXPECT_EQ(coach_time_budget(600000).count(), 120000);
  // User and password, query and fragment are removed; scheme, host, port and path stay.
  EXPECT_EQ(redact_url_for_log("https://user:pw@api.example.com:8443/v1?key=abc#x"), "https://api.example.com:8443/v1");
  EXPECT_EQ(redact_url_for_log("http://127.0.0.1:11434"), "http://127.0.0.1:11434");
  EXPECT_EQ(redact_url_for_log("https://host/p@th"), "https://host/p@th");
}

TEST_F(CoachRunsTest, TheLogNamesTheProviderWithoutSecrets) {
  answer({"ok"});
  auto r = suggestion("log1");
  // The query value and the key both contain "secret", so the one search at the end covers both.
  r.provider.url = model.base() + "/?token=secret";
  r.provider.api_key = "sk-secret";
  auto d = deps();
  run_coach_suggestion(r, d);
  auto seen = drain();
  std::string first;
  // Only the first log event is examined, as that is the one expected to name the provider.
  for (const auto& s : seen) {
    if (s.name == "coach:log") {
      first = s.payload["message"];
      break;
    }
  }
  // `rfind` with position 0 tests for a prefix, so the message may go on after `has_key=true`. The
  // query is cut but the slash before it stays, hence the "/" after the base address.
  EXPECT_EQ(first.rfind("suggest provider=Ollama model=m url=" + model.base() + "/ has_key=true", 0), 0u) << first;
  EXPECT_EQ(first.find("secret"), std::string::npos);
}

// ---- with a knowledge project ------------------------------------------------------------

struct CoachProjectTest : CoachRunsTest {
  testing::TinyModelHub hub;
  std::string project_id;

  // The hub is attached before the import, because importing a document needs the embedder. The
  // document is named `frames.md`, the name under which tests look for it in sources and
  // citations.
  CoachProjectTest() {
    hub.attach(core.app.state<RagEngine>());
    auto p = core.invoke("rag_create_project", {{"input", {{"name", "Bikes"}, {"prompt", "Be precise."}}}});
    project_id = p.value["id"];
    auto doc = core.home.path() / "docs" / "frames.md";
    testing::write_bytes(doc, "Frame sizes depend on rider height. A 54 cm frame fits riders from 170 to 178 cm.\n\n"
                              "Carbon frames weigh less than aluminium frames.");
    auto r = core.invoke("rag_import_document", {{"projectId", project_id}, {"sourcePath", doc.string()}});
    // Not an ASSERT: GoogleTest's fatal assertions return from the function, which a constructor
    // does not allow.
    EXPECT_EQ(r.status, 200) << r.value.dump();
  }
};

TEST_F(CoachProjectTest, SuggestionWithAProjectSendsItsSources) {
  answer({"- 54 cm [frames.md#0]"});
  auto r = suggestion("p1");
  r.project_id = project_id;
  auto d = deps();
  run_coach_suggestion(r, d);
  auto seen = drain();
  // With a project there are two steps, first the search for context and then the writing. Without
  // one the run goes straight to "Preparing suggestions".
  EXPECT_EQ(progress(seen), (std::vector<std::string>{"Looking for context for the suggestions",
                                                      "Preparing suggestions with sources"}));
  // Only the second progress event is inspected for sources. The comparison above already proves
  // that it was sent, so the loop cannot pass by finding nothing.
  for (const auto& s : seen) {
    if (s.name == "coach:progress" && s.payload["message"] == "Preparing suggestions with sources") {
      ASSERT_TRUE(s.payload.contains("sources"));
      EXPECT_FALSE(s.payload["sources"].empty());
      EXPECT_EQ(s.payload["sources"][0]["documentName"], "frames.md");
    }
  }
  EXPECT_EQ(deltas(seen).back(), "done:complete");
  // The context and the project's own prompt both belong in the system message; the transcript
  // goes in the user message.
  auto system = parse_json(model.requests().back().body)["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("## PROJECT RAG CONTEXT"), std::string::npos);
  EXPECT_NE(system.find("Be precise."), std::string::npos);
}

TEST_F(CoachProjectTest, AnUnknownProjectOnlySkipsTheContext) {
  answer({"- fine"});
  auto r = suggestion("p2");
  r.project_id = "no-such-project";
  auto d = deps();
  run_coach_suggestion(r, d);
  auto seen = drain();
  bool warned = false;
  for (const auto& s : seen) {
    if (s.name == "coach:log" && s.payload["level"] == "warn") {
      // Each warning overwrites the result of the one before, so the last warning of the run must
      // be the one about the project. `find(...) == 0` tests for a prefix, leaving the reason
      // after it open.
      warned = s.payload["message"].get<std::string>().find("rag skipped for project=no-such-project") == 0;
    }
  }
  EXPECT_TRUE(warned);
  // Context is an extra: the run still finishes normally with an id that matches no project.
  EXPECT_EQ(deltas(seen).back(), "done:complete");
}

TEST_F(CoachProjectTest, ElaboratedAnswerCarriesItsEvidence) {
  // The blanks at both ends have to go, while the Markdown and the citation must come through
  // unchanged.
  answer({"  Pick the **54 cm** frame [frames.md#0].  "});
  ElaborateRequest r;
  r.provider = provider();
  r.system_doc = "";
  r.transcript = "Which frame size fits someone of 175 cm?";
  r.project_id = project_id;
  auto d = deps();
  auto out = coach_elaborate(r, d);
  // The other alternative of the result is the error text. It is read only to print a failed
  // assertion, when the variant does hold it.
  ASSERT_TRUE(std::holds_alternative<ElaborateResult>(out)) << std::get<std::string>(out);
  auto j = to_json(std::get<ElaborateResult>(out));
  EXPECT_EQ(j["answer"], "Pick the **54 cm** frame [frames.md#0].");
  EXPECT_EQ(j["rag"]["projectName"], "Bikes");
  EXPECT_FALSE(j["rag"]["hits"].empty());
  // The key is left out when no research ran. A research run that used no tool gives an empty
  // array instead, as the plain-reply test shows.
  EXPECT_FALSE(j.contains("toolSteps"));
  EXPECT_FALSE(j.contains("searchUnavailable"));
  EXPECT_EQ(progress(drain()), (std::vector<std::string>{"Looking for relevant project fragments",
                                                         "Preparing the answer from the initial search"}));
}

TEST_F(CoachRunsTest, ElaboratedAnswerWithoutProject) {
  answer({" "});
  ElaborateRequest r;
  r.provider = provider();
  r.transcript = "hello";
  // A run id made of blanks is accepted, here for two calls in a row.
  r.run_id = "   ";
  auto d = deps();
  auto out = coach_elaborate(r, d);
  EXPECT_EQ(std::get<std::string>(out), "empty response");
  answer({"Sure."});
  auto ok = to_json(std::get<ElaborateResult>(coach_elaborate(r, d)));
  // Without a project `rag` is still present, with a null id and an empty context, so a reader
  // need not check for the object itself.
  EXPECT_TRUE(ok["rag"]["projectId"].is_null());
  EXPECT_EQ(ok["rag"]["context"], "");
  EXPECT_EQ(progress(drain()).back(), "Preparing the answer from the initial search");
}

// A record inside a command's "input" named twice, or a field named twice in one of them, is
// refused with the invalid-args text naming the key, and no service is asked anything; a
// repeat in a value no record reads keeps the last value as before.
TEST_F(CoachRunsTest, ARecordInsideTheInputWithAFieldNamedTwiceIsRefused) {
  answer({"Sure."});
  // The bodies are put together as text because a repeated key has to reach the server as written;
  // a `Json` object holds one value for each key and would lose the repeat.
  const std::string cfg = R"({"kind":"ollama","url":")" + model.base() + R"(","model":"m"})";
  const std::string url = R"("url":")" + model.base() + R"(")";
  // Posts the raw body with the session token, since `core.invoke` takes a `Json` value. An empty
  // response body becomes a null value, as there is nothing to parse.
  auto post = [&](const std::string& command, const std::string& body) {
    auto r = testing::http_request(core.port, "POST", "/ipc/" + command,
                                   {{"X-Parlova-Token", core.bridge->token()}, {"Content-Type", "application/json"}}, body);
    return testing::TestCore::Reply{r.status, r.body.empty() ? Json() : parse_json(r.body)};
  };
  const std::string elaborate = "invalid args `input` for command `ai_coach_elaborate`: ";
  // A repeat is refused even when both values are equal, as with `url` given twice. It is the
  // repeated name that counts, not a conflict between values.
  struct Case {
    std::string command;
    std::string body;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"ai_coach_elaborate",
       R"({"input":{"providerCfg":{"kind":"gemini","kind":"ollama",)" + url + R"(},"systemDoc":"d","transcript":"t"}})",
       elaborate + "duplicate field `kind`"},
      {"ai_coach_elaborate",
       R"({"input":{"providerCfg":{"kind":"ollama",)" + url + R"(,"model":"a","model":"m"},"systemDoc":"d","transcript":"t"}})",
       elaborate + "duplicate field `model`"},
      {"ai_coach_elaborate",
       R"({"input":{"systemDoc":"d","transcript":"t","providerCfg":{"kind":"ollama",)" + url + "," + url + R"(}}})",
       elaborate + "duplicate field `url`"},
      // The positional form: the configuration is the first element.
      {"ai_coach_elaborate", R"({"input":[{"kind":"ollama","kind":"ollama",)" + url + R"(},"d","t"]})",
       elaborate + "duplicate field `kind`"},
      // Two whole configurations, or another field of the input twice.
      {"ai_coach_elaborate",
       R"({"input":{"providerCfg":{"kind":"gemini"},"providerCfg":)" + cfg + R"(,"systemDoc":"d","transcript":"t"}})",
       elaborate + "duplicate field `providerCfg`"},
      {"ai_coach_elaborate", R"({"input":{"providerCfg":)" + cfg + R"(,"systemDoc":"d","transcript":"a","transcript":"t"}})",
       elaborate + "duplicate field `transcript`"},
      {"ai_coach_decide", R"({"input":{"runId":"a","runId":"b","transcript":"t"}})",
       "invalid args `input` for command `ai_coach_decide`: duplicate field `runId`"},
      {"rag_create_project", R"({"input":{"name":"a","name":"b"}})",
       "invalid args `input` for command `rag_create_project`: duplicate field `name`"},
      {"rag_update_project", R"({"input":{"id":"x","name":"a","prompt":"p","prompt":"q"}})",
       "invalid args `input` for command `rag_update_project`: duplicate field `prompt`"},
      // Repeats in values no record reads: inside a skipped key, under a key "0" of an object
      // (not the first element of an array), beside the input.
      {"ai_coach_elaborate",
       R"({"input":{"providerCfg":{"kind":"ollama",)" + url + R"(,"model":"m","x":{"y":1,"y":2}},"systemDoc":"d","transcript":"t"}})",
       ""},
      {"ai_coach_elaborate", R"({"input":{"0":{"kind":1,"kind":2},"providerCfg":)" + cfg + R"(,"systemDoc":"d","transcript":"t"}})",
       ""},
      {"ai_coach_elaborate", R"({"input":[)" + cfg + R"(,"d","t"],"extra":1,"extra":2})", ""},
  };
  for (const auto& c : cases) {
    // Taken before the post, so that a refused body can be shown to have reached no provider.
    const auto asked = model.request_count();
    auto r = post(c.command, c.body);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 200) << c.body << " gave " << to_json_text(r.value);
      EXPECT_EQ(r.value["answer"], "Sure.") << c.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.body;
      // The error body is a bare JSON string, compared whole, so the wording with its backquotes
      // is part of what callers rely on.
      EXPECT_EQ(r.value, Json(c.refusal)) << c.body;
      EXPECT_EQ(model.request_count(), asked) << c.body;
    }
  }
  // Shows that the refused `rag_create_project` left nothing behind.
  EXPECT_EQ(core.invoke("rag_list_projects").value, Json::array());
}

TEST(ElaborateRequestArgs, ObjectOrPositionalArray) {
  auto cfg = Json{{"kind", "ollama"}};
  // Positions decide here: the fifth value is the focus, the seventh `investigate` and the eighth
  // the run id. The null in fourth place is accepted. A field put in the middle would shift the
  // ones after it.
  auto r = read_elaborate_request(Json::array({cfg, "doc", "tx", nullptr, "focus", 9000, true, "run"}));
  EXPECT_EQ(r.user_focus.value_or(""), "focus");
  EXPECT_TRUE(r.investigate);
  EXPECT_EQ(r.run_id.value_or(""), "run");
  // `investigate` may be left out, as the accepted bodies of the previous test do, but an explicit
  // null is refused.
  EXPECT_THROW(read_elaborate_request(Json{{"providerCfg", cfg}, {"systemDoc", "d"}, {"transcript", "t"}, {"investigate", nullptr}}),
               JsonReadError);
  // The transcript is missing, and it has no default.
  EXPECT_THROW(read_elaborate_request(Json{{"providerCfg", cfg}, {"systemDoc", "d"}}), JsonReadError);
}

// ---- the research loop -------------------------------------------------------------------

// Stand-ins for the companion tool's research tools, enough to drive the loop.
CoachWikiHooks fake_tools() {
  CoachWikiHooks h;
  // Cuts from the first "{" to the last "}", so words around the object do no harm: `Let me look.
  // {"tool":"list_documents"}` gives the list call.
  h.parse_tool_call = [](std::string_view reply) {
    auto a = reply.find('{');
    auto b = reply.rfind('}');
    // Plain prose has no braces and ends here. `b < a` covers a reply whose only closing brace
    // comes before the opening one, where the length below would wrap around.
    if (a == std::string::npos || b == std::string::npos || b < a) throw WikiToolError("respuesta de herramienta no es JSON");
    // Broken JSON, a missing argument and an unknown tool name all become the same
    // `WikiToolError`. So does an object holding only "answer", since it has no "tool" key.
    try {
      auto j = parse_json(std::string(reply.substr(a, b - a + 1)));
      WikiToolCall c;
      std::string tool = j.at("tool");
      if (tool == "list_documents") {
        c.tool = WikiToolCall::Tool::ListDocuments;
      } else if (tool == "search_wiki") {
        c.tool = WikiToolCall::Tool::SearchWiki;
        c.query = j.at("query");
      } else if (tool == "read_document") {
        c.tool = WikiToolCall::Tool::ReadDocument;
        c.document_id = j.at("documentId");
      } else {
        throw std::invalid_argument(tool);
      }
      return c;
    } catch (const std::exception&) {
      throw WikiToolError("unknown tool or invalid arguments");
    }
  };
  // Name, query and document id joined by "|". Equal calls give equal text, so listing twice is a
  // repeat, while searches for "frame size" and "frame sizes" stay different.
  h.serialize_tool_call = [](const WikiToolCall& c) {
    return std::string(wiki_tool_name(c.tool)) + "|" + c.query + "|" + c.document_id;
  };
  // Ignores the call and lists the project's documents, so the `read_document` with the invented
  // id "x" in a later test needs no such document.
  h.research_tool_query = [](sqlite3* conn, const std::string& project, const WikiToolCall&) -> WikiToolResult {
    return kb::list_rag_documents(conn, project);
  };
  // Ignores the size limit and gives only a count: "[1 documents]" for the single imported file,
  // or "[n hits]" when the variant holds search results. Tests look for this text in the evidence.
  h.tool_result_json = [](const WikiToolResult& r, std::size_t) {
    bool documents = std::holds_alternative<std::vector<kb::RagDocument>>(r);
    auto count = std::visit([](const auto& items) { return items.size(); }, r);
    return "[" + std::to_string(count) + (documents ? " documents]" : " hits]");
  };
  return h;
}

// A research run on the test's project with the fake tools: the model answers its turns with
// `replies` in order (the last one again after that); `turns` counts the turns taken.
std::variant<ElaborateResult, std::string> research(CoachProjectTest& t, std::vector<std::string> replies,
                                                    std::size_t* turns = nullptr) {
  // Captured by reference in the factory below. That is sound because `coach_elaborate` has
  // returned before this function does.
  std::atomic<std::size_t> turn{0};
  ElaborateRequest r;
  r.provider = t.provider();
  r.transcript = "What frame size do I need?";
  r.project_id = t.project_id;
  r.investigate = true;
  auto d = t.deps();
  d.providers = [&](const ai::ProviderConfig& c) {
    // The factory is called for each completion, so scripting the reply just before building lines
    // replies up with turns. With three replies the indexes run 0, 1, 2, 2 and so on. `replies`
    // needs at least one entry, or `at` throws.
    t.answer({replies.at(std::min(turn.fetch_add(1), replies.size() - 1))});
    return ai::build_provider(c);
  };
  d.hooks = fake_tools();
  auto out = coach_elaborate(r, d);
  if (turns) *turns = turn.load();
  return out;
}

TEST_F(CoachProjectTest, ResearchLoopRunsToolsThenAnswers) {
  // The double answers each turn in order: a listing, a search, then the final answer.
  std::size_t turns = 0;
  // The last reply is an object with "answer" inside a code fence. The loop has to take the text
  // out of it instead of passing the JSON on.
  auto out = research(*this,
                      {R"(Let me look. {"tool":"list_documents"})", R"({"tool":"search_wiki","query":"frame size"})",
                       "```json\n{\"answer\":\"Take 54 cm [frames.md#0].\"}\n```"},
                      &turns);
  ASSERT_TRUE(std::holds_alternative<ElaborateResult>(out)) << std::get<std::string>(out);
  auto j = to_json(std::get<ElaborateResult>(out));
  EXPECT_EQ(j["answer"], "Take 54 cm [frames.md#0].");
  ASSERT_EQ(j["toolSteps"].size(), 2u);
  EXPECT_EQ(j["toolSteps"][0]["tool"], "list_documents");
  EXPECT_EQ(j["toolSteps"][1]["tool"], "search_wiki");
  auto context = j["rag"]["context"].get<std::string>();
  EXPECT_NE(context.find("Resultado list_documents: [1 documents]"), std::string::npos);
  EXPECT_NE(context.find("Resultado search_wiki: ["), std::string::npos);
  EXPECT_EQ(turns, 3u);  // no completion after the loop's own answer
  auto steps = progress(drain());
  // The total shown is 6 although the loop takes at most five turns, as a later test shows. Here
  // the third turn brings the answer.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "Researching the wiki (1/6)"), 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "Researching the wiki (3/6)"), 1);
  // This closing message means that the loop itself produced the answer. When the run has to write
  // it, the last message is "Writing the answer from the sources consulted".
  EXPECT_EQ(steps.back(), "Answer ready with wiki evidence");
}

TEST_F(CoachProjectTest, ResearchLoopStopsOnARepeatedCallAndTheRunWrites) {
  // The second reply repeats the first, so its call is not carried out: one tool step is recorded
  // and the evidence gets a note about the repeat. The third reply then serves the completion that
  // the run makes for itself.
  auto j = to_json(std::get<ElaborateResult>(
      research(*this, {R"({"tool":"list_documents"})", R"({"tool":"list_documents"})", "Final written answer."})));
  EXPECT_EQ(j["answer"], "Final written answer.");
  EXPECT_EQ(j["toolSteps"].size(), 1u);
  EXPECT_NE(j["rag"]["context"].get<std::string>().find("The last call was repeated"), std::string::npos);
  EXPECT_EQ(progress(drain()).back(), "Writing the answer from the sources consulted");
}

// An "answer" of blanks is an error just like a blank plain reply, not a success with empty text.
TEST_F(CoachProjectTest, AnEmptyResearchAnswerIsAnError) {
  auto out = research(*this, {R"({"answer":"  "})"});
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  EXPECT_EQ(std::get<std::string>(out), "empty response");
}

TEST_F(CoachProjectTest, ResearchWithoutTheSearchModelReadsInstead) {
  testing::FakeHttpServer empty_hub;  // answers 404 for every model file
  RagEngine& engine = core.app.state<RagEngine>();
  **engine.model.lock() = nullptr;
  // The fixture has already fetched the model, so all three steps are needed: drop the loaded one,
  // delete its cached files, then point the engine at a hub that has none. If either copy were
  // left, searching could still work.
  std::filesystem::remove_all(model_cache_dir(hub.manifest));
  engine.configure(empty_hub.url(), hub.manifest);
  // The address of the model's first file, whose hits count the attempts to download it.
  const std::string first_file = "/" + hub.manifest.repo + "/resolve/" + hub.manifest.revision + "/" + hub.manifest.files[0].remote_path;
  // The two searches differ by one letter on purpose, as an identical call would stop the loop.
  // The last reply is plain text and so becomes the answer.
  auto out = research(*this, {R"({"tool":"search_wiki","query":"frame size"})", R"({"tool":"list_documents"})",
                              R"({"tool":"search_wiki","query":"frame sizes"})", "Take the 54 cm frame."});
  ASSERT_TRUE(std::holds_alternative<ElaborateResult>(out)) << std::get<std::string>(out);
  auto j = to_json(std::get<ElaborateResult>(out));
  const std::string notice = "The wiki's documents could not be searched because the search model is not available.";
  // Nothing could be consulted: said beside the answer, which stays the model's own text.
  EXPECT_EQ(j["answer"], "Take the 54 cm frame.");
  EXPECT_EQ(j["searchUnavailable"], true);
  EXPECT_TRUE(j["rag"]["hits"].empty());
  ASSERT_EQ(j["toolSteps"].size(), 3u);
  // Steps 0 and 2 are the searches. Step 1 is the listing, which needs no model.
  for (std::size_t step : {0u, 2u}) {
    EXPECT_EQ(j["toolSteps"][step]["resultSummary"],
              "search unavailable: the project's documents cannot be searched right now; use list_documents and "
              "read_document instead");
  }
  // The model download was tried once, by the run's first search, not again by the loop's.
  EXPECT_EQ(empty_hub.hits(first_file), 1);
  auto steps = progress(drain());
  // Said once for the whole run, although its first search and both of the loop's searches found
  // no model.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), notice), 1);
}

TEST_F(CoachProjectTest, ResearchPlainReplyIsTheAnswerAsReceived) {
  auto j = to_json(std::get<ElaborateResult>(research(*this, {"  plain words\n"})));
  // The completion helper trims; the loop keeps the reply as the helper gave it.
  EXPECT_EQ(j["answer"], "plain words");
  // Research ran but called no tool, so the key is present and empty.
  EXPECT_EQ(j["toolSteps"], Json::array());
}

TEST_F(CoachProjectTest, ResearchLoopStopsAfterFiveTurns) {
  std::size_t turns = 0;
  // All five calls differ, so only the limit on turns can stop the loop and not the check for
  // repeats.
  auto out = research(*this,
                      {R"({"tool":"list_documents"})", R"({"tool":"search_wiki","query":"frame"})",
                       R"({"tool":"search_wiki","query":"rider height"})", R"({"tool":"read_document","documentId":"x"})",
                       R"({"tool":"search_wiki","query":"carbon"})", "Written from five tools."},
                      &turns);
  ASSERT_TRUE(std::holds_alternative<ElaborateResult>(out)) << std::get<std::string>(out);
  auto j = to_json(std::get<ElaborateResult>(out));
  EXPECT_EQ(j["toolSteps"].size(), 5u);
  EXPECT_EQ(j["answer"], "Written from five tools.");
  EXPECT_EQ(turns, 6u);  // five research turns, then the run's own answer
  auto steps = progress(drain());
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "Researching the wiki (5/6)"), 1);
  // The limit ends the loop before a sixth research turn; the sixth completion is reported as
  // writing.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "Researching the wiki (6/6)"), 0);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "Writing the answer from the sources consulted"), 1);
}

TEST_F(CoachProjectTest, ResearchLoopStopsOnceTheEvidenceIsFull) {
  int calls = 0;
  auto d = deps();
  d.hooks = fake_tools();
  // Each turn would get the same tool call, so `calls` shows whether the loop went on after the
  // first.
  d.providers = [&](const ai::ProviderConfig& c) {
    ++calls;
    answer({R"({"tool":"list_documents"})"});
    return ai::build_provider(c);
  };
  auto [sender, wake] = make_wake();
  // The evidence starts at exactly its maximum length, leaving no room for even one more result.
  const std::string full(kCoachContextChars, 'e');
  // Filled by position, so the order must match the fields of `WikiResearchInputs`. The wake is
  // never fired and the deadline is a minute away, which leaves the full evidence as the reason to
  // stop.
  WikiResearchInputs in{"full", provider(), deadline_after(std::chrono::seconds(60)), project_id, "Which frame?", "",
                        std::nullopt, full, std::make_shared<std::atomic<bool>>(false), wake};
  std::vector<kb::RagSearchHit> hits;
  auto out = run_wiki_research(in, d, hits);
  ASSERT_EQ(out.index(), 0u) << std::get<1>(out);
  auto& outcome = std::get<0>(out);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(outcome.tool_steps.size(), 1u);  // the tool that ran is recorded, its result had no room
  EXPECT_EQ(outcome.evidence, full);
  // No answer here is not a failure: it leaves the writing to the run, from the evidence gathered.
  EXPECT_FALSE(outcome.answer.has_value());
}

// ---- the companion wiki in a run ---------------------------------------------------------

// A knowledge project linked to the wiki folder of a companion project, with the navigator
// replaced by a double that answers with `outcome`.
struct CoachWikiTest : CoachRunsTest {
  testing::TinyModelHub hub;
  testing::FakeHttpServer empty_hub;  // answers 404 for every model file
  // Canonical because a test compares the folder handed to the navigator with `wiki`. A temporary
  // directory reached through a symbolic link would otherwise give two spellings of one path.
  // `root` must stay declared before `wiki`, which is built from it.
  fs::path root = fs::canonical(core.home.path()) / "morvane";
  fs::path wiki = root / "wiki";
  std::string project_id;
  // The last request the navigator double received; empty means that it was never called.
  std::optional<WikiNavRequest> asked;
  const std::string page_text = "Frame sizes depend on rider height. A 54 cm frame fits riders from 170 to 178 cm.";

  // `with_model` false: the search model cannot be had, as on a machine that never got it.
  void set_up(bool with_model) {
    // The engine is set up before the folder is linked, because linking indexes the pages at once
    // and the outcome depends on the model.
    if (with_model) {
      hub.attach(core.app.state<RagEngine>());
    } else {
      core.app.state<RagEngine>().configure(empty_hub.url(), hub.manifest);
    }
    write_bytes(root / ".substrate.json", "{}");
    write_bytes(root / "scripts/morvane/launch-plugin.mjs", "");
    // Three pages on separate subjects, each short. Only the frames page is returned by
    // `navigated()`, so the other two can reach a run only through the local search.
    write_bytes(wiki / "domains/frames.md", page_text);
    write_bytes(wiki / "domains/wheels.md", "Wheels of 29 inches roll over roots more easily.");
    write_bytes(wiki / "domains/brakes.md", "Disc brakes stop well in the rain.");
    project_id = core.invoke("rag_create_project", {{"input", {{"name", "Bikes"}, {"prompt", "Be precise."}}}}).value["id"];
    auto folder = core.invoke("rag_link_folder", {{"projectId", project_id}, {"directoryPath", wiki.string()}});
    ASSERT_EQ(folder.status, 200) << folder.value.dump();
    // Without the model the command still answers 200 and the link is made, but its status is
    // "error" because the pages could not be embedded.
    ASSERT_EQ(folder.value["status"], with_model ? "watching" : "error");
    // Discards the events of the set-up, so a test's first drain holds its own run only.
    drain();
  }
  // A finished navigation that picked one page. Its content is left empty, so page text in a
  // prompt must come from the local index; tests without a model fill it in themselves.
  static WikiNavOutcome navigated() {
    WikiNavOutcome o;
    o.kind = WikiNavOutcome::Kind::Navigated;
    WikiPage page;
    page.path = "domains/frames.md";
    o.result.pages.push_back(page);
    // The third query uses words from the wheels and brakes pages, which are not among the pages
    // returned. The suggestion test expects the local search to add both.
    o.result.trace = {{"wiki_find", "frame size", 1, 5},
                      {"wiki_find", "rider height frame", 1, 4},
                      {"wiki_find", "wheels roots brakes rain", 2, 3},
                      {"wiki_read", "Frames", 1, 2}};
    o.result.elapsed_ms = 20;
    return o;
  }
  CoachRunDeps deps_navigating(WikiNavOutcome outcome) {
    auto d = deps();
    // The outcome is captured by value, since the hook outlives this function's parameter. The
    // deadline and the cancel flag are ignored: the double answers at once, and a timeout or
    // cancel is given as the outcome's kind.
    d.hooks.navigate = [this, outcome](WikiNavigatorState&, const WikiNavRequest& r, SteadyTime, const std::atomic<bool>*) {
      asked = r;
      return outcome;
    };
    return d;
  }
  std::string system_prompt() {
    // Reads the last request, so at least one model call must have been made; `back()` on an empty
    // list is undefined.
    return parse_json(model.requests().back().body)["messages"][0]["content"].get<std::string>();
  }
  CoachSuggestRequest project_suggestion(const std::string& run_id) {
    auto r = suggestion(run_id);
    r.project_id = project_id;
    return r;
  }
};

TEST_F(CoachWikiTest, SuggestionReadsTheWikiRerankedAndSupplemented) {
  set_up(true);
  answer({"- 54 cm"});
  auto d = deps_navigating(navigated());
  run_coach_suggestion(project_suggestion("w1"), d);
  auto seen = drain();
  auto steps = progress(seen);
  ASSERT_EQ(steps.size(), 6u) << Json(steps).dump();
  EXPECT_EQ(steps[0], "Looking for context for the suggestions");
  EXPECT_EQ(steps[1], "Searching the Morvane wiki for the suggestion");
  EXPECT_EQ(steps[2], "Expanding with local semantic search");
  // One message for each added page. Only the beginning is compared, because the order of wheels
  // and brakes is not fixed.
  EXPECT_EQ(steps[3].rfind("Semantic search: 1 documento nuevo (domains/", 0), 0u) << steps[3];
  EXPECT_EQ(steps[4].rfind("Semantic search: 1 documento nuevo (domains/", 0), 0u) << steps[4];
  EXPECT_EQ(steps[5], "Preparing suggestions with sources");
  EXPECT_EQ(deltas(seen).back(), "done:complete");

  ASSERT_TRUE(asked);
  // The navigator must be given the linked folder, together with the signature the database gives
  // for the project's links as they stand.
  EXPECT_EQ(asked->linked_folder, wiki);
  EXPECT_EQ(asked->signature, core.app.state<Db>().with([&](sqlite3* c) { return kb::linked_folders_signature(c, project_id); }));
  auto system = system_prompt();
  EXPECT_NE(system.find("Project instructions: Be precise."), std::string::npos);
  EXPECT_NE(system.find("\n## Documentos Morvane seleccionados\n- domains/frames.md\n"), std::string::npos);
  // The navigated page had no content of its own, so this text proves that its fragment was read
  // from the index. The two added pages appear under a different heading.
  EXPECT_NE(system.find("\n## Fragmento RAG [domains/frames.md#0]\n" + page_text), std::string::npos);
  EXPECT_NE(system.find("\n## Fragmento semántico [domains/wheels.md#0]\n"), std::string::npos);
  EXPECT_NE(system.find("\n## Fragmento semántico [domains/brakes.md#0]\n"), std::string::npos);
  for (const auto& s : seen) {
    if (s.name == "coach:progress" && s.payload["message"] == "Preparing suggestions with sources") {
      // One source for each page, with the page chosen by the navigator ahead of the two that were
      // added.
      ASSERT_EQ(s.payload["sources"].size(), 3u);
      EXPECT_EQ(s.payload["sources"][0]["documentName"], "domains/frames.md");
    }
  }
}

TEST_F(CoachWikiTest, HowTheNavigationEndsDecidesTheRun) {
  set_up(true);
  struct Case {
    WikiNavOutcome::Kind kind;
    std::string done;
    // A failed navigation only costs the run its wiki context, so the model is still called. A
    // timeout or a cancel ends the run itself, and the model must not be asked at all.
    bool model_called;
  } cases[] = {{WikiNavOutcome::Kind::Failed, "done:complete", true},
               {WikiNavOutcome::Kind::TimedOut, "done:timeout", false},
               {WikiNavOutcome::Kind::Cancelled, "done:cancelled", false}};
  int n = 0;
  for (const auto& c : cases) {
    answer({"- fine"});
    auto before = model.requests().size();
    WikiNavOutcome outcome;
    outcome.kind = c.kind;
    // Set for each kind, though only a failure may be logged with it, as the check at the end
    // shows.
    outcome.error = "the server did not start";
    auto d = deps_navigating(outcome);
    run_coach_suggestion(project_suggestion("nav" + std::to_string(n++)), d);
    auto seen = drain();
    EXPECT_EQ(deltas(seen).back(), c.done);
    EXPECT_EQ(model.requests().size() > before, c.model_called);
    bool warned = false;
    for (const auto& s : seen) {
      warned = warned || (s.name == "coach:log" && s.payload["message"] == "suggest Morvane unavailable: the server did not start");
    }
    EXPECT_EQ(warned, c.kind == WikiNavOutcome::Kind::Failed);
  }
}

// Without the search model the project's documents cannot be searched; the wiki, which the
// companion tool reads itself, still is, and the run says once what it could not do.
TEST_F(CoachWikiTest, SuggestionWithoutTheSearchModelStillReadsTheWiki) {
  set_up(false);
  // The prompt language is shared by the whole process, so it is kept here and put back at the
  // end; otherwise later tests would run in Spanish.
  auto old = ai::prompt_language();
  struct Case {
    ai::PromptLanguage language;
    std::string notice;
  } cases[] = {
      {ai::PromptLanguage::English, "The wiki's documents could not be searched because the search model is not available."},
      {ai::PromptLanguage::Spanish,
       "No se pudo buscar en los documentos de la wiki porque el modelo de búsqueda no está disponible."},
  };
  auto outcome = navigated();
  // Nothing could be indexed without the model, so the page's text has to come with the navigation
  // result.
  outcome.result.pages[0].content = page_text;
  for (const auto& c : cases) {
    ai::set_prompt_language(c.language);
    answer({"- 54 cm"});
    auto d = deps_navigating(outcome);
    // The first two letters of the notice serve as run id, "Th" and "No", which keeps the two runs
    // apart.
    run_coach_suggestion(project_suggestion(c.notice.substr(0, 2)), d);
    auto seen = drain();
    auto steps = progress(seen);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), c.notice), 1);
    // Only the notice follows the prompt language; this message is expected in English in both
    // cases.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "Searching the Morvane wiki for the suggestion"), 1);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "Expanding with local semantic search"), 0);
    EXPECT_EQ(deltas(seen).back(), "done:complete");
    EXPECT_NE(system_prompt().find("\n## Página Morvane [domains/frames.md#0]\n" + page_text), std::string::npos);
  }
  ai::set_prompt_language(old);
}

// Without the search model, an elaborated answer says that the documents could not be searched
// only when nothing else was read either, and never inside the answer's own text.
TEST_F(CoachWikiTest, ElaboratedAnswerWithoutTheSearchModelIsFlaggedOnlyWithoutSources) {
  set_up(false);
  auto read_page = navigated();
  read_page.result.pages[0].content = page_text;
  WikiNavOutcome failed;
  failed.kind = WikiNavOutcome::Kind::Failed;
  failed.error = "the server did not start";
  // The first case offers a readable page, but without `investigate` it is not used, so the flag
  // is set. In the second the page counts as a source. In the third neither the wiki nor the
  // research gives one.
  struct Case {
    const char* name;
    bool investigate;
    WikiNavOutcome outcome;
    bool flagged;
  } cases[] = {
      {"plain answer", false, read_page, true},
      {"wiki page read", true, read_page, false},
      {"wiki unavailable, research found nothing", true, failed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer({"Take the 54 cm frame."});
    ElaborateRequest r;
    r.provider = provider();
    r.transcript = "Which frame size fits someone of 175 cm?";
    r.project_id = project_id;
    r.investigate = c.investigate;
    auto d = deps_navigating(c.outcome);
    auto out = coach_elaborate(r, d);
    ASSERT_TRUE(std::holds_alternative<ElaborateResult>(out)) << std::get<std::string>(out);
    auto j = to_json(std::get<ElaborateResult>(out));
    EXPECT_EQ(j["answer"], "Take the 54 cm frame.");
    // The flag and an empty list of hits go together in each case, whether or not the tools were
    // tried.
    EXPECT_EQ(j.contains("searchUnavailable"), c.flagged);
    EXPECT_EQ(j["rag"]["hits"].empty(), c.flagged);
    drain();
  }
}

// A consultation on a machine that never got the search model: the trusted companion wiki is
// read over MCP all the same, and the answer, drawn from its pages, carries no notice.
TEST_F(CoachRunsTest, ConsultationWithoutTheSearchModelReadsTheWikiOverMcp) {
  // The companion server runs on node, so a machine without it fails here with a plain message and
  // not later with a confusing one.
  ASSERT_TRUE(node_program()) << "node is needed for this test";
  const fs::path fixtures = fs::path(PARLOVA_TESTS_DIR) / "fixtures";
  testing::TinyModelHub hub;
  testing::FakeHttpServer empty_hub;  // answers 404 for every model file
  core.app.state<RagEngine>().configure(empty_hub.url(), hub.manifest);
  fs::path root = fs::canonical(core.home.path()) / "proj";
  // The fixture project is copied, so the run works on its own tree. The link below lets its
  // scripts find their packages without an install.
  fs::copy(fixtures / "morvane_project", root, fs::copy_options::recursive);
  fs::create_directory_symlink(fs::path(PARLOVA_TESTS_DIR).parent_path() / "frontend/node_modules", root / "node_modules");
  auto& navigator = core.app.state<WikiNavigatorState>();
  // The store is set on the navigator first and the project is then trusted in that same file.
  // Both must happen before the run, which consults the trust of the project.
  navigator.trust_store = core.home.path() / "wikiTrust.json";
  trust_wiki_project(resolve_wiki_project(root / "wiki"), navigator.trust_store);
  std::string project = core.invoke("rag_create_project", {{"input", {{"name", "Sales"}}}}).value["id"];
  // Links a subfolder, while the documents are named from the wiki root: the source is expected as
  // "sales/pricing.md", not "pricing.md".
  auto folder = core.invoke("rag_link_folder", {{"projectId", project}, {"directoryPath", (root / "wiki/sales").string()}});
  EXPECT_EQ(folder.value["status"], "error");  // no file could be indexed
  EXPECT_EQ(folder.value["fileCount"], 2);

  answer({"Forty euros per seat and month [sales/pricing.md#0]."});
  ElaborateRequest r;
  r.provider = provider();
  r.transcript = "¿Cuánto cuesta el standard plan por seat con el código PRICE-2024?";
  r.project_id = project;
  r.investigate = true;
  auto d = deps();
  // The real hooks, so this run goes through the actual server instead of the doubles used above.
  d.hooks = coach_wiki_hooks();
  auto out = coach_elaborate(r, d);
  // Done before the assertions because a failed ASSERT returns from the test.
  navigator.sessions.clear();  // ends the server
  ASSERT_TRUE(std::holds_alternative<ElaborateResult>(out)) << std::get<std::string>(out);
  auto j = to_json(std::get<ElaborateResult>(out));
  const std::string notice = "The wiki's documents could not be searched because the search model is not available.";
  EXPECT_EQ(j["answer"], "Forty euros per seat and month [sales/pricing.md#0].");
  // The notice is still sent once as progress, but the answer is not flagged, since a wiki page
  // was read.
  EXPECT_FALSE(j.contains("searchUnavailable"));
  ASSERT_FALSE(j["rag"]["hits"].empty());
  EXPECT_EQ(j["rag"]["hits"][0]["documentName"], "sales/pricing.md");
  ASSERT_TRUE(j.contains("toolSteps"));
  EXPECT_EQ(j["toolSteps"][0]["tool"], "wiki_find");
  auto system = parse_json(model.requests().back().body)["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("\n## Página Morvane [sales/pricing.md#0]\n"), std::string::npos) << system;
  EXPECT_NE(system.find("40 euros per seat"), std::string::npos);
  auto steps = progress(drain());
  EXPECT_EQ(std::count(steps.begin(), steps.end(), notice), 1);
}

// ---- the connection test -----------------------------------------------------------------

TEST_F(CoachRunsTest, ConnectionTestReportsWhatCameBack) {
  answer({"ok"});
  EXPECT_EQ(core.invoke("ai_coach_test_connection", {{"providerCfg", {{"kind", "ollama"}, {"url", model.base()}}}}).value, "ok");
  // A well-formed stream that ends without text. The provider was reached, but a test with no
  // reply counts as failed.
  answer({}, true);
  auto empty = core.invoke("ai_coach_test_connection", {{"providerCfg", {{"kind", "ollama"}, {"url", model.base()}}}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.value, "no response");
  // The provider's own message has to come through, as it tells the user what to correct.
  model.script("/api/chat", ScriptedReply{.status = 401, .content_type = "application/json", .pieces = {R"({"error":"invalid api key"})"}});
  auto bad = core.invoke("ai_coach_test_connection", {{"providerCfg", {{"kind", "ollama"}, {"url", model.base()}}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.value.get<std::string>().find("invalid api key"), std::string::npos) << bad.value.dump();
}

TEST_F(CoachRunsTest, ConnectionTestReportsAFailureTheClientOnlyReturns) {
  auto unreachable = provider();
  // Nothing is expected to listen on port 1, so the connection fails before any HTTP exchange. The
  // reason must be passed on and not replaced by "no response".
  unreachable.url = "http://127.0.0.1:1";
  auto r = test_provider_connection(unreachable, {}, std::chrono::seconds(30));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text, "no response");
  EXPECT_FALSE(r.text.empty());
}

TEST_F(CoachRunsTest, ConnectionTestOfAHangingProviderSaysNoResponse) {
  model.script("/api/chat", ScriptedReply{.content_type = "application/x-ndjson", .pieces = {}, .stall = true});
  // Passing the limit gives "no response" here, whereas the completion helper reports "timeout"
  // for the same situation.
  auto r = test_provider_connection(provider(), {}, std::chrono::milliseconds(300));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "no response");
  model.release();
}

TEST_F(CoachRunsTest, CancelCommandAnswersTrue) {
  // Cancelling succeeds even for an id that no run has. An id of the wrong type is refused with
  // 400.
  EXPECT_EQ(core.invoke("ai_coach_cancel", {{"runId", "x"}}).value, true);
  EXPECT_EQ(core.invoke("ai_coach_cancel", {{"runId", 3}}).status, 400);
  // The decision's cancel command answers null, not true as its counterpart does.
  EXPECT_EQ(core.invoke("ai_coach_cancel_decision", {{"runId", "x"}}).value, nullptr);
  EXPECT_EQ(core.invoke("ai_coach_decide", {{"input", {{"transcript", "t"}}}}).status, 400);
}

}  // namespace
}  // namespace parlova
