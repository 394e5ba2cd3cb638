// Meeting summaries and title suggestions end to end through the bridge, against the doubles.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "ai/providers/api_keys.h"
#include "ai/providers/chat.h"
#include "ai/engine/local_engine.h"
#include "ai/providers/prompt_language.h"
#include "ai/writing/summary.h"
#include "ai/writing/titles.h"
#include "storage/database.h"
#include "storage/recordings_table.h"
#include "naming.h"
#include "net/device_token.h"
#include "support/provider_double.h"
#include "support/test_core.h"

namespace parlova {
namespace {

using testing::ProviderDouble;
using testing::ScriptedReply;
namespace wire = testing::wire;

// One utterance has a speaker and a fractional start, the other has no speaker and a start below
// zero. They come out as "[1:05] SP 2" (65.9 s cut down, not rounded) and "[0:00] SP ?" (-3 raised
// to zero). The spaces around the first text check that it is trimmed.
Recording sample_recording(const std::string& id) {
  Recording r;
  r.id = id;
  r.title = "Weekly {date}";
  r.date = "2026-12-17T09:30:00+00:00";
  r.duration = 3600;
  r.file_path = "/tmp/none.wav";
  r.transcription = "ignored while there are utterances";
  r.utterances = std::vector<Utterance>{{2, 65.9, 70, "  Let's ship it.  "}, {std::nullopt, -3, 1, "Agreed"}};
  return r;
}

// GoogleTest builds a new fixture for each test, so the core, its database and the server double
// start fresh. The environment variable and the device token belong to the whole process, which is
// why TearDown has to undo them.
struct Writing : ::testing::Test {
  testing::TestCore core;
  ProviderDouble server;

  void SetUp() override {
    // The cloud configuration used below carries no url, so this variable is what brings cloud
    // calls to the double. It must be set before a command is invoked.
    setenv("PARLOVA_API_BASE", server.base().c_str(), 1);
    upsert_recording(core.app.state<Db>(), sample_recording("rec-1"));
  }
  void TearDown() override {
    unsetenv("PARLOVA_API_BASE");
    // The title tests set a token; left in place it would carry over into whichever test runs next
    // in this process.
    set_device_token(std::nullopt);
  }

  // With no model the key is left out altogether, which is a different input from an empty string;
  // both are tried below.
  Json ollama_cfg(std::optional<std::string> model = std::nullopt) {
    Json c = {{"kind", "ollama"}, {"url", server.base()}};
    if (model) c["model"] = *model;
    return c;
  }
  // The default template uses all four placeholders, so one request shows how each is filled.
  // Callers look at the status themselves, since many of them expect a refusal.
  testing::TestCore::Reply summarise(const Json& cfg, const std::string& tmpl = "T={title} D={date} L={duration}\n{transcript}",
                                     const std::string& id = "rec-1") {
    return core.invoke("generate_meeting_summary",
                       {{"recordingId", id}, {"providerCfg", cfg}, {"promptTemplate", tmpl}, {"timeoutMs", nullptr}});
  }
  // The lookup is dereferenced unchecked, so the id must name a recording that was already
  // upserted. An empty result means that the recording has no summary.
  std::optional<MeetingSummary> stored(const std::string& id = "rec-1") {
    return get_recording_by_id(core.app.state<Db>(), id)->meeting_summary;
  }
};

TEST_F(Writing, SummaryIsWrittenAndStoredWithTheModelUsed) {
  // Splitting the reply into pieces of 5 makes JSON lines straddle the pieces, so the reader must
  // join them before parsing. The blanks at both ends of the answer are there to be trimmed before
  // it is stored.
  server.script("/api/chat", {.content_type = "application/x-ndjson",
                              .pieces = wire::split_every(wire::ollama_ndjson({"  ## TL;DR\n", "- ship it", "\n "}, true), 5)});
  auto r = summarise(ollama_cfg());
  ASSERT_EQ(r.status, 200) << to_json_text(r.value);
  const Json& s = r.value["meetingSummary"];
  EXPECT_EQ(s["content"], "## TL;DR\n- ship it");
  EXPECT_EQ(s["provider"], "ollama");
  // No model was configured, so none is recorded.
  EXPECT_FALSE(s.contains("model")) << to_json_text(s);
  // The time is written with a numeric UTC offset, not a "Z", like the date in the sample
  // recording.
  EXPECT_TRUE(s["createdAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(stored()->content, "## TL;DR\n- ship it");

  Json sent = parse_json(server.requests().back().body);
  EXPECT_EQ(sent["messages"][0]["content"], ai::kSummarySystemText);
  // The title brings in "{date}", which the later pass fills; the transcript comes last.
  EXPECT_EQ(sent["messages"][1]["content"],
            "T=Weekly 2026-12-17T09:30:00+00:00 D=2026-12-17T09:30:00+00:00 L=1:00:00\n"
            "[1:05] SP 2: Let's ship it.\n[0:00] SP ?: Agreed");
  // Ollama takes its limit on generated tokens from options.num_predict.
  EXPECT_EQ(sent["options"]["num_predict"], 2200);
}

TEST_F(Writing, SummaryRecordsOnlyTheModelTheUserAskedFor) {
  // `sent` is the model named in the request, `recorded` the one kept with the summary. They
  // differ when the configured model is missing or blank: a default is sent, but nothing is
  // recorded.
  struct Case {
    const char* kind;
    const char* path;
    std::optional<std::string> model;
    std::string sent;
    std::optional<std::string> recorded;
  };
  const Case cases[] = {
      {"ollama", "/api/chat", std::nullopt, "qwen2.5:3b", std::nullopt},
      {"ollama", "/api/chat", "", "qwen2.5:3b", std::nullopt},
      {"openai-compat", "/v1/chat/completions", "   ", "gpt-4o-mini", std::nullopt},
      {"deepseek", "/chat/completions", " \t ", "deepseek-flash", std::nullopt},
      // What the user typed is sent and kept as typed, spaces and all.
      {"deepseek", "/chat/completions", " deepseek-pro ", " deepseek-pro ", " deepseek-pro "},
      {"openai-compat", "/v1/chat/completions", "llama3", "llama3", "llama3"},
  };
  // All cases summarise the same recording, so each run replaces the summary of the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " [" + c.model.value_or("(none)") + "]");
    const bool ollama = std::string(c.kind) == "ollama";
    // Ollama streams one JSON object per line, while the other two kinds stream server-sent
    // events, so the scripted reply has to match the kind.
    server.script(c.path, {.content_type = ollama ? "application/x-ndjson" : "text/event-stream",
                           .pieces = {ollama ? wire::ollama_ndjson({"Summary"}, true) : wire::openai_sse({"Summary"}, true)}});
    Json cfg = {{"kind", c.kind}, {"url", server.base()}, {"apiKey", "k"}};
    if (c.model) cfg["model"] = *c.model;
    auto r = summarise(cfg);
    ASSERT_EQ(r.status, 200) << to_json_text(r.value);
    EXPECT_EQ(parse_json(server.requests().back().body)["model"], c.sent);
    EXPECT_EQ(stored()->model, c.recorded);
    // Without a recorded model the key is absent from the reply, not present as null.
    EXPECT_EQ(r.value["meetingSummary"].contains("model"), c.recorded.has_value());
  }
}

// One good run stores a summary from "m1". Each failing run then asks for "m2", so a wrong
// overwrite would show in the model as well as in the content.
TEST_F(Writing, SummaryFailuresLeaveTheStoredSummaryAlone) {
  server.script("/api/chat", {.pieces = {wire::ollama_ndjson({"first"}, true)}});
  ASSERT_EQ(summarise(ollama_cfg("m1")).status, 200);
  const auto before = stored();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->model, "m1");

  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  // The flag `false` leaves out the closing line of the stream, and `cut` also breaks the
  // connection. The two give different errors: an orderly end that came too early, and a failed
  // transfer.
  const Case cases[] = {
      {{.status = 404, .pieces = {"model 'x' not found"}}, "ollama 404 Not Found: model 'x' not found"},
      // A stream that stops before its end is never stored as if complete.
      {{.pieces = {wire::ollama_ndjson({"truncated summ"}, false)}}, "ollama stream ended before the answer was complete"},
      {{.pieces = {wire::ollama_ndjson({"truncated"}, false)}, .cut = true}, "ollama stream: "},
      {{.pieces = {wire::ollama_ndjson({"  \n\t "}, true)}}, "The AI provider returned an empty summary"},
  };
  for (const auto& c : cases) {
    server.script("/api/chat", c.reply);
    auto r = summarise(ollama_cfg("m2"));
    EXPECT_EQ(r.status, 400);
    ASSERT_TRUE(r.value.is_string()) << to_json_text(r.value);
    // Only the start is compared, because the text after "ollama stream: " is left open by the
    // table.
    EXPECT_TRUE(r.value.get<std::string>().starts_with(c.error)) << r.value.get<std::string>();
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(Writing, SummaryRefusesWhatItCannotSummarise) {
  Recording empty = sample_recording("rec-2");
  // With an empty utterance list the stored transcription is used instead, so that must be blank
  // too before the recording counts as having no transcript.
  empty.utterances = std::vector<Utterance>{};
  empty.transcription = " \n\t ";
  upsert_recording(core.app.state<Db>(), empty);
  EXPECT_EQ(summarise(ollama_cfg(), "x", "rec-2").value, "No transcript is available for this recording");
  EXPECT_EQ(summarise(ollama_cfg(), "x", "nope").value, "Recording not found");
  // Both refusals come before the provider is contacted.
  EXPECT_EQ(server.request_count(), 0u);
  // This kind is turned down as a bad argument, so the message names `providerCfg` and not a
  // provider failure.
  auto bad = summarise(Json{{"kind", "local"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `providerCfg`")) << bad.value;
}

TEST_F(Writing, CloudSummaryRecordsTheCloudModel) {
  server.script("/v1/ai/messages", {.pieces = {wire::anthropic_sse({"Resumen"}, true)}});
  // The configured model is not the one recorded here: "gpt-4" goes in, and the summary carries
  // the cloud's own model. That is the opposite of the user's own providers above.
  auto r = summarise(Json{{"kind", "parlova-cloud"}, {"apiKey", "tok"}, {"model", "gpt-4"}});
  ASSERT_EQ(r.status, 200) << to_json_text(r.value);
  EXPECT_EQ(r.value["meetingSummary"]["provider"], "parlova-cloud");
  EXPECT_EQ(r.value["meetingSummary"]["model"], "claude-haiku-5-5");
  EXPECT_EQ(server.requests().back().headers["authorization"], "Bearer tok");
}

TEST(SummaryText, TranscriptDurationAndLimits) {
  Recording r = sample_recording("x");
  EXPECT_EQ(ai::summary_transcript_text(r), "[1:05] SP 2: Let's ship it.\n[0:00] SP ?: Agreed");
  // With no utterances the transcription is returned as it stands, with its outer blanks kept.
  r.utterances = std::vector<Utterance>{};
  r.transcription = "  as stored \n";
  EXPECT_EQ(ai::summary_transcript_text(r), "  as stored \n");
  // Utterance times have no hours part: 4503.7 s is 75 full minutes (4500 s) and 3 s, giving
  // 75:03. Durations below do switch to hours.
  r.utterances = std::vector<Utterance>{{1, 4503.7, 4504, "late"}};
  EXPECT_EQ(ai::summary_transcript_text(r), "[75:03] SP 1: late");

  EXPECT_EQ(ai::summary_duration_text(0), "0:00");
  EXPECT_EQ(ai::summary_duration_text(59.99), "0:59");
  EXPECT_EQ(ai::summary_duration_text(3599), "59:59");
  // 90061 s is 25 hours (90000 s), 1 minute and 1 second; hours run past 24 and there is no days
  // part.
  EXPECT_EQ(ai::summary_duration_text(90061), "25:01:01");
  // A duration that is not a number must not reach the conversion to whole seconds, so it reads as
  // zero.
  EXPECT_EQ(ai::summary_duration_text(std::nan("")), "0:00");

  using ms = std::chrono::milliseconds;
  // The limit is held between 30 and 300 seconds: 0 is raised to 30000 ms, 45000 passes unchanged,
  // and 1000000 is lowered to 300000. No value at all gives 120000, so zero and absent are
  // different requests.
  EXPECT_EQ(ai::summary_time_limit(0), ms(30000));
  EXPECT_EQ(ai::summary_time_limit(45000), ms(45000));
  EXPECT_EQ(ai::summary_time_limit(1000000), ms(300000));
  EXPECT_EQ(ai::summary_time_limit(std::nullopt), ms(120000));
  // A placeholder brought in by the title is filled by a later pass; the transcript's never are.
  EXPECT_EQ(ai::fill_summary_template("{title}{title}{transcript}", r, "{title} {date}"),
            "Weekly 2026-12-17T09:30:00+00:00Weekly 2026-12-17T09:30:00+00:00{title} {date}");
}

// A client that follows a script of events, for the collector's own rules.
struct ScriptedClient : ai::ChatProvider {
  std::vector<ai::ChatEvent> events;
  // An empty result means the transfer succeeded; a string is its error.
  ai::ChatResult result;
  bool wait_for_cancel = false;
  // Sends the whole script without looking at `cancel`, so events that follow an end do reach the
  // collector and test what it ignores.
  ai::ChatResult stream_chat(ai::ChatRequest, ai::ChatSender out, ai::CancelReceiver cancel) const override {
    for (const auto& e : events) out.send(e);
    if (wait_for_cancel) {
      while (!cancel.fired()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // This goes out only after the cancel has fired. The last run below still expects "timeout",
      // so a late error must not replace the reason already decided.
      out.send(ai::ChatEvent::error("cancelled"));
    }
    return result;
  }
};

TEST(RunChat, FirstEndWinsAndTheLimitCancels) {
  using E = ai::ChatEvent;
  // The default limit of 10 seconds is far longer than a script takes, so only a run that waits
  // for the cancel reaches its limit.
  auto run = [](std::vector<E> events, ai::ChatResult result, bool wait = false, int limit_ms = 10000) {
    auto c = std::make_shared<ScriptedClient>();
    c->events = std::move(events);
    c->result = std::move(result);
    c->wait_for_cancel = wait;
    ai::ChatRun r;
    r.limit = std::chrono::milliseconds(limit_ms);
    return ai::run_chat(c, {}, r);
  };
  auto ok = run({E::delta("a"), E::delta("b"), E::done(), E::delta("ignored")}, std::nullopt);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.text, "ab");
  // The caller's own final Done after success.
  EXPECT_EQ(run({E::delta("x")}, std::nullopt).text, "x");
  // The first end decides: the error stands although a Done follows it.
  EXPECT_EQ(run({E::delta("x"), E::error("boom"), E::done()}, std::nullopt).error, "boom");
  // The script holds no end event here, so the error comes from the value stream_chat returned.
  EXPECT_EQ(run({E::delta("x")}, std::string("openai http: refused")).error, "openai http: refused");
  auto slow = run({E::delta("x")}, std::nullopt, true, 50);
  EXPECT_FALSE(slow.ok);
  EXPECT_EQ(slow.error, "timeout");
  // The delta "x" was sent before the limit, yet a failed run hands back no partial text.
  EXPECT_TRUE(slow.text.empty());
}

// A client that, as a real transfer does once its answer is complete, takes a while to close
// after the stop: the collector's own worker must have ended when run_chat returns, or a
// caller that then ends the process tears its globals down under that worker.
struct SlowToCloseClient : ai::ChatProvider {
  // The flag is shared because the client is moved into run_chat and may be gone when the test
  // reads it.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // This returns only once cancelled, even after Done. run_chat therefore has to fire the cancel
  // on success too, or waiting for its worker would hang.
  ai::ChatResult stream_chat(ai::ChatRequest, ai::ChatSender out, ai::CancelReceiver cancel) const override {
    out.send(ai::ChatEvent::delta("hi"));
    out.send(ai::ChatEvent::done());
    while (!cancel.fired()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The pause is long enough that a run_chat which returned without waiting would leave `closed`
    // false.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // closing the connection
    closed->store(true);
    return std::nullopt;
  }
};

TEST(RunChat, ItsOwnWorkerHasEndedWhenItReturns) {
  // With 10000 ms the run ends by its Done; with 1 ms the limit may come first. The worker must
  // have ended either way.
  for (int limit_ms : {10000, 1}) {
    auto client = std::make_shared<SlowToCloseClient>();
    auto closed = client->closed;
    ai::ChatRun r;
    r.limit = std::chrono::milliseconds(limit_ms);
    ai::run_chat(std::move(client), {}, r);
    EXPECT_TRUE(closed->load()) << limit_ms;
  }
}

// ---- titles ------------------------------------------------------------------------------

struct Titles : Writing {
  // Starts no process: it only writes the port, under the lock, so that requests for the local
  // engine arrive at the double.
  void engine_on(std::uint16_t port) {
    auto lock = core.app.state<LocalEngine>().process.lock();
    (*lock)->port = port;
  }
  // Expects status 200 whatever the sources do, because a source that fails leads to keywords and
  // not to an error.
  Json title(const std::string& transcript, Json extra = Json::object()) {
    extra["transcript"] = transcript;
    auto r = core.invoke("suggest_title_from_transcript", extra);
    EXPECT_EQ(r.status, 200) << to_json_text(r.value);
    return r.value;
  }
  void cloud_says(int status, const std::string& body) {
    server.script("/v1/ai/messages", {.status = status, .content_type = "application/json", .pieces = {body}});
  }
  void engine_says(int status, const std::string& body) {
    server.script("/api/generate", {.status = status, .content_type = "application/json", .pieces = {body}});
  }
  // Counts requests whose target equals the path exactly; each comparison adds 0 or 1.
  std::size_t hits(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == path;
    return n;
  }
};

// The outer blanks check trimming in the prompt, and the repeated word gives the keyword ranking a
// clear first.
const char* kTranscript = "  Hablamos del presupuesto del presupuesto anual y marketing  ";

TEST_F(Titles, CloudAnswerBecomesASlug) {
  set_device_token("dev");
  // Text blocks are joined and the tool_use block is skipped, giving "Título: Renovación del
  // contrato con Acme". The slug then loses the label, the accents and the small words "del" and
  // "con".
  cloud_says(200, R"({"content":[{"type":"text","text":"T\u00edtulo: Renovaci\u00f3n "},{"type":"tool_use","text":"x"},{"type":"text","text":"del contrato con Acme"}]})");
  EXPECT_EQ(title(kTranscript, {{"cloud", true}}), "renovacion_contrato_acme");
  const auto sent = server.requests().back();
  EXPECT_EQ(sent.headers.at("authorization"), "Bearer dev");
  EXPECT_EQ(sent.headers.at("anthropic-version"), "2023-06-01");
  Json body = parse_json(sent.body);
  EXPECT_EQ(body["model"], "claude-haiku-5-5");
  EXPECT_EQ(body["max_tokens"], 256);
  EXPECT_EQ(body["output_config"], Json({{"effort", "low"}}));
  // Titles are asked for in one piece, which is why the scripted replies are plain JSON and not a
  // stream.
  EXPECT_FALSE(body.contains("stream"));
  const std::string prompt = body["messages"][0]["content"];
  EXPECT_EQ(prompt, ai::title_prompt(kTranscript));
  EXPECT_TRUE(prompt.ends_with("---\nHablamos del presupuesto del presupuesto anual y marketing\n---\nTitle:"));
  // Pins the length of the fixed prompt text in bytes: 822 before the transcript and 11 after it,
  // for "\n---\nTitle:". A change of wording shows up here.
  EXPECT_EQ(prompt.size() - std::string("Hablamos del presupuesto del presupuesto anual y marketing").size(), 822u + 11u);
}

TEST_F(Titles, EachFailureFallsThroughToTheNextSource) {
  const std::string fallback = "presupuesto_hablamos_anual_marketing";
  // "presupuesto" occurs twice and comes first; the words that occur once follow in order of
  // appearance, without "del" and "y", up to four.
  ASSERT_EQ(keyword_title_slug(kTranscript, 4), fallback);
  set_device_token("dev");
  // The same double plays both the cloud and the engine; the request path tells them apart.
  engine_on(server.port());

  cloud_says(402, R"({"error":"no credits"})");
  engine_says(200, R"({"model":"m","response":"Sprint demo review","done":true})");
  EXPECT_EQ(title(kTranscript, {{"cloud", true}}), "sprint_demo_review");
  Json local = parse_json(server.requests().back().body);
  EXPECT_EQ(server.requests().back().target, "/api/generate");
  // Comparing the raw text, not parsed JSON, also pins the order of the keys and the absence of
  // extra ones.
  EXPECT_EQ(server.requests().back().body,
            R"({"model":"qwen2.5:3b-instruct-q4_K_M","options":{"num_predict":32,"temperature":0.2},"prompt":)" +
                to_json_text(Json(ai::title_prompt(kTranscript))) + R"(,"stream":false,"think":false})");

  // An empty cloud answer is an answer: no second source is asked.
  cloud_says(200, R"({"content":[]})");
  // Only engine requests are counted, as the cloud request itself would raise the total.
  auto before = hits("/api/generate");
  EXPECT_EQ(title(kTranscript, {{"cloud", true}}), fallback);
  EXPECT_EQ(hits("/api/generate"), before);

  struct Case {
    int status;
    std::string body;
  };
  // An answer of just "Meeting", a reply without the field, an error status and a body that is not
  // JSON all end in the keywords.
  for (const Case& c : {Case{200, R"({"response":"Meeting"})"}, Case{200, R"({"other":1})"}, Case{500, "oops"},
                        Case{200, "not json"}}) {
    engine_says(c.status, c.body);
    // A null `cloud` counts as not asking for it, although a token is set: the last request
    // carries the engine's model override.
    EXPECT_EQ(title(kTranscript, {{"model", "my-model"}, {"cloud", nullptr}}), fallback) << c.body;
    EXPECT_EQ(parse_json(server.requests().back().body)["model"], "my-model");
  }
}

TEST_F(Titles, NothingToAskGivesTheKeywordsAtOnce) {
  EXPECT_EQ(title("  hola  ", {{"cloud", true}}), "hola");
  // When no word qualifies the slug is empty, and that is still a successful reply.
  EXPECT_EQ(title("ok ok ok si no"), "");
  EXPECT_EQ(server.request_count(), 0u);
  // Invoked directly, because title() expects status 200.
  auto bad = core.invoke("suggest_title_from_transcript", {{"transcript", 5}});
  EXPECT_EQ(bad.status, 400);
}

TEST_F(Writing, PromptLanguageFollowsThePage) {
  // The language is shared by the whole process, so this holds only if earlier tests left it at
  // English. The last case in the table below puts it back.
  EXPECT_EQ(ai::prompt_language(), ai::PromptLanguage::English);
  struct Case {
    const char* text;
    ai::PromptLanguage language;
  };
  // Blanks and letter case are ignored. English needs "en" alone or followed by "-" or "_", so
  // "en-" matches while "english" and "enx" do not. Anything else tried here, the empty string
  // included, gives Spanish.
  for (const Case& c : {Case{"es", ai::PromptLanguage::Spanish}, Case{" EN-us ", ai::PromptLanguage::English},
                        Case{"en_GB", ai::PromptLanguage::English}, Case{"en-", ai::PromptLanguage::English},
                        Case{"english", ai::PromptLanguage::Spanish}, Case{"enx", ai::PromptLanguage::Spanish},
                        Case{"", ai::PromptLanguage::Spanish}, Case{"en", ai::PromptLanguage::English}}) {
    auto r = core.invoke("set_prompt_language", {{"language", c.text}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ai::prompt_language(), c.language) << c.text;
  }
  // A language that is not a string is refused and leaves the setting as it was.
  EXPECT_EQ(core.invoke("set_prompt_language", {{"language", 5}}).status, 400);
  EXPECT_EQ(ai::prompt_language(), ai::PromptLanguage::English);
}

TEST_F(Writing, KeyCommandsAreWriteOnly) {
  // Keys go to a file under this test's own home directory. The store is set for the whole
  // process, so it is cleared at the end, before that directory's owner is destroyed.
  ai::set_api_key_store(ai::file_key_store(core.home.path() / "keys" / "k.json"));
  EXPECT_EQ(core.invoke("api_key_has", {{"choice", "openai"}}).value, false);
  EXPECT_EQ(core.invoke("api_key_set", {{"choice", "openai"}, {"key", "sk-abc"}}).status, 200);
  EXPECT_EQ(core.invoke("api_key_has", {{"choice", "openai"}}).value, true);
  EXPECT_EQ(core.invoke("api_key_has", {{"choice", "gemini"}}).value, false);
  // Setting an empty key succeeds and removes the stored one, as the next check shows.
  EXPECT_EQ(core.invoke("api_key_set", {{"choice", "openai"}, {"key", ""}}).status, 200);
  EXPECT_EQ(core.invoke("api_key_has", {{"choice", "openai"}}).value, false);
  // The choice must be a known name, so a path-like one is refused with a message.
  EXPECT_EQ(core.invoke("api_key_set", {{"choice", "../x"}, {"key", "k"}}).value, "Unknown provider choice for an API key");
  core.invoke("api_key_set", {{"choice", "gemini"}, {"key", "g"}});
  EXPECT_EQ(core.invoke("api_key_delete", {{"choice", "gemini"}}).status, 200);
  EXPECT_EQ(core.invoke("api_key_has", {{"choice", "gemini"}}).value, false);
  ai::set_api_key_store(nullptr);
}

}  // namespace
}  // namespace parlova
