// The folder assistant: reading the model's answers, the suggestion command against the
// provider double, and the organiser's tool loop against a scripted model.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai/assistant/folder_assistant.h"
#include "ai/providers/prompt_language.h"
#include "storage/database.h"
#include "storage/recordings_table.h"
#include "folders.h"
#include "support/provider_double.h"
#include "support/storage_fixtures.h"
#include "support/test_core.h"

namespace parlova {
namespace {

using ai::FolderSuggestion;
using testing::ProviderDouble;
using testing::ScriptedReply;
namespace wire = testing::wire;

Folder folder(std::string id, std::string name, std::optional<std::string> parent = std::nullopt) {
  Folder f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.parent_id = std::move(parent);
  return f;
}

// Everything but the id, date, transcript and folder is fixed or made from the id, so tests can
// predict the title the model will see. The date matters for the organiser, which lists the newest
// first.
Recording recording(const std::string& id, const std::string& date, std::optional<std::string> transcript,
                    std::optional<std::string> folder_id = std::nullopt) {
  Recording r;
  r.id = id;
  r.title = "title of " + id;
  r.date = date;
  r.duration = 60;
  r.file_path = "/tmp/" + id + ".wav";
  r.transcription = std::move(transcript);
  r.folder_id = std::move(folder_id);
  return r;
}

// Repeats bytes, not characters: a piece of two UTF-8 bytes repeated 80 times is 80 characters in
// 160 bytes. The tests on length limits depend on this difference.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A model in the process: each call answers with what `answer` makes of the request, or
// fails, or never ends until cancelled.
class ScriptedModel : public ai::ChatProvider {
 public:
  // A default result means success and a string in it is a failure, so a turn can send events and
  // still fail afterwards.
  struct Turn {
    std::vector<ai::ChatEvent> events;
    ai::ChatResult result;  // what stream_chat returns
    bool hang = false;      // wait for the cancel signal, then "cancelled"
  };
  // Must be set before the first call. The call number starts at 1, which lets a test script a
  // conversation with a switch.
  std::function<Turn(const ai::ChatRequest&, int call)> answer;

  ai::ChatResult stream_chat(ai::ChatRequest request, ai::ChatSender events, ai::CancelReceiver cancel) const override {
    int call;
    {
      // The request is stored and numbered under one lock, so the number matches its place in the
      // list. The lock is released before answer runs and events are sent, as a send may wait for
      // its reader and requests() would then be blocked too.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      call = static_cast<int>(requests_.size());
    }
    Turn turn = answer(request, call);
    for (auto& e : turn.events) events.send(std::move(e));
    // The wait ends on the cancel signal alone, so a test that sets hang needs a time limit in its
    // run; otherwise the call would not return.
    if (turn.hang) {
      while (!cancel.fired()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return std::string("cancelled");
    }
    return turn.result;
  }
  // Returns a copy, so a test can go through it without holding the lock.
  std::vector<ai::ChatRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<ai::ChatRequest> requests_;
};

ScriptedModel::Turn says(const std::string& text) { return {{ai::ChatEvent::delta(text), ai::ChatEvent::done()}, {}, false}; }

// ---- reading answers ------------------------------------------------------------------

TEST(FolderSuggestionReply, IsCheckedAgainstTheRealTree) {
  // Acme lies inside Clients, so its path must be built from the parent's name: Clients/Acme.
  const std::vector<Folder> folders = {folder("f-clients", "Clients"), folder("f-acme", "Acme", "f-clients")};
  const std::string long_name = repeat("\xC3\xB1", 100);  // "ñ" a hundred times
  struct Case {
    const char* what;
    std::string reply;
    std::optional<FolderSuggestion> want;
  };
  // The reply is untrusted text: the outermost braces must enclose one valid object, which is why
  // prose around it is harmless but two objects give nothing. A known folderId is taken first,
  // then a new name, trimmed and cut to 80 characters, not bytes. A wrong type or a repeated key
  // voids the whole answer, even beside a usable newFolder. The row with 5000 brackets must end as
  // no suggestion and not exhaust the stack.
  const std::vector<Case> cases = {
      {"existing folder, with its path", R"({"folderId":"f-acme"})", FolderSuggestion{"f-acme", "Clients/Acme", {}, {}}},
      {"prose and fences around one object", "Sure!\n```json\n{\"folderId\":\"f-clients\"}\n```\nHope it helps",
       FolderSuggestion{"f-clients", "Clients", {}, {}}},
      {"an existing folder wins over a new one", R"({"newFolder":"X","folderId":"f-clients"})",
       FolderSuggestion{"f-clients", "Clients", {}, {}}},
      {"an unknown folder falls back to the new one", R"({"folderId":"nope","newFolder":" Beta ","parentId":"f-acme"})",
       FolderSuggestion{{}, "Clients/Acme/Beta", "Beta", "f-acme"}},
      {"a long name keeps 80 characters", R"({"newFolder":")" + long_name + R"(","parentId":"f-clients"})",
       FolderSuggestion{{}, "Clients/" + repeat("\xC3\xB1", 80), repeat("\xC3\xB1", 80), "f-clients"}},
      {"an unknown parent goes to the top level", R"({"newFolder":"Gamma","parentId":"ghost"})",
       FolderSuggestion{{}, "Gamma", "Gamma", {}}},
      {"null parent", R"({"newFolder":"Gamma","parentId":null,"other":5})", FolderSuggestion{{}, "Gamma", "Gamma", {}}},
      {"unsure", "{}", std::nullopt},
      {"two objects do not read as one", R"({"folderId":"f-acme"} or {"folderId":"f-clients"})", std::nullopt},
      {"no object", "I would put it in Acme.", std::nullopt},
      {"braces the wrong way round", "} {", std::nullopt},
      {"a number where a text belongs", R"({"folderId":7,"newFolder":"X"})", std::nullopt},
      {"an object where a text belongs", R"({"newFolder":{"name":"X"}})", std::nullopt},
      {"a key given twice", R"({"folderId":"f-acme","folderId":"f-clients"})", std::nullopt},
      {"a white-space name", R"({"newFolder":" \u3000 "})", std::nullopt},
      {"an unknown folder and no new one", R"({"folderId":"nope"})", std::nullopt},
      {"deeply nested", "{\"a\":" + repeat("[", 5000) + repeat("]", 5000) + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai::parse_folder_suggestion(c.reply, folders), c.want) << c.what;
  }
}

// A folder whose parent does not exist keeps the parentId it has, but its path starts at its own
// name. An empty tree is an empty array, so the prompt still holds valid JSON.
TEST(FolderSuggestionReply, FolderListIsCompactWithPaths) {
  EXPECT_EQ(ai::folders_to_json({}), "[]");
  EXPECT_EQ(ai::folders_to_json({folder("a", "Clients"), folder("b", "Acme Ltd", "a"), folder("c", "Orphan", "gone")}),
            R"([{"id":"a","parentId":null,"path":"Clients"},{"id":"b","parentId":"a","path":"Clients/Acme Ltd"},)"
            R"({"id":"c","parentId":"gone","path":"Orphan"}])");
}

TEST(FolderToolReply, ReadsOnlyWellFormedCalls) {
  using ai::CreateFolder;
  using ai::ListFolders;
  using ai::MoveRecordings;
  struct Case {
    const char* what;
    std::string reply;
    std::optional<ai::FolderToolCall> want;
  };
  // No value means that the reply is not a tool call, and the organiser then takes it as its
  // closing message. The form alone is checked here: a blank name and an empty id list pass, and a
  // blank name is refused later, when the tool runs. One id of the wrong type voids the whole
  // call, so no part of the list is moved.
  const std::vector<Case> cases = {
      {"list", R"({"tool":"list_folders","extra":1})", ListFolders{}},
      {"tool key anywhere, prose around", R"(Let me create it: {"name":"Acme","tool":"create_folder"} ok)",
       CreateFolder{"Acme", std::nullopt}},
      {"create under a parent", R"({"tool":"create_folder","name":" ","parentId":"p"})", CreateFolder{" ", "p"}},
      {"move to no folder", R"({"tool":"move_recordings","ids":["a","b"],"folderId":null})",
       MoveRecordings{{"a", "b"}, std::nullopt}},
      {"move", R"({"tool":"move_recordings","ids":[],"folderId":"f"})", MoveRecordings{{}, "f"}},
      {"create without a name", R"({"tool":"create_folder"})", std::nullopt},
      {"a number as parent", R"({"tool":"create_folder","name":"A","parentId":3})", std::nullopt},
      {"ids not all texts", R"({"tool":"move_recordings","ids":["a",1]})", std::nullopt},
      {"ids missing", R"({"tool":"move_recordings","folderId":"f"})", std::nullopt},
      {"tool names match with case", R"({"tool":"List_Folders"})", std::nullopt},
      {"unknown tool", R"({"tool":"delete_everything"})", std::nullopt},
      {"no tool key", R"({"name":"Acme"})", std::nullopt},
      {"plain text", "All done.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai::parse_folder_tool_call(c.reply), c.want) << c.what;
  }
}

// ---- the model call -------------------------------------------------------------------

TEST(FolderModelCall, OutcomesOfTheStream) {
  struct Case {
    const char* what;
    ScriptedModel::Turn turn;
    bool ok;
    std::string text_or_error;
  };
  using E = ai::ChatEvent;
  // Deltas are joined and trimmed once the stream ends, with or without a done event. If an error
  // event and a failed result come together, the result's text is reported. The hanging stream
  // itself returns cancelled, but the caller must see timeout, the reason it was cancelled.
  const std::vector<Case> cases = {
      {"pieces in order, trimmed", {{E::delta("  {\"a\""), E::delta(":1} \n"), E::done()}, {}, false}, true, "{\"a\":1}"},
      {"a closed channel ends the reply", {{E::delta("plain")}, {}, false}, true, "plain"},
      {"an empty reply is no error here", {{E::done()}, {}, false}, true, ""},
      {"an error event drops the text", {{E::delta("half"), E::error("bad gateway")}, {}, false}, false, "bad gateway"},
      {"the stream's own failure wins", {{E::delta("x"), E::error("event text")}, std::string("stream text"), false},
       false, "stream text"},
      {"a failure after the pieces", {{E::delta("x")}, std::string("connection reset"), false}, false, "connection reset"},
      {"a stream that never ends", {{E::delta("x")}, {}, true}, false, "timeout"},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>();
    model->answer = [turn = c.turn](const ai::ChatRequest&, int) { return turn; };
    ai::AssistantRun run;
    // The short limit is for the stream that hangs; the others get 20 seconds so that a slow
    // machine does not turn them into timeouts.
    run.limit = std::chrono::milliseconds(c.turn.hang ? 100 : 20000);
    auto reply = ai::ask_folder_model(model, "sys", "user", 120, 0.0f, run);
    EXPECT_EQ(reply.ok, c.ok) << c.what;
    EXPECT_EQ(c.ok ? reply.text : reply.error, c.text_or_error) << c.what;
    // Pieces received before a failure must not leak out as if they were an answer.
    if (!c.ok) {
      EXPECT_EQ(reply.text, "") << c.what;
    }
  }
}

TEST(FolderModelCall, AFullChannelWaitsForTheCollector) {
  // More pieces than the channel holds all arrive, in order.
  auto model = std::make_shared<ScriptedModel>();
  model->answer = [](const ai::ChatRequest&, int) {
    ScriptedModel::Turn t;
    // The digits repeat every 10 pieces, so 500 pieces must read as 0123456789 fifty times. A lost
    // or swapped piece would break the pattern.
    for (int i = 0; i < 500; ++i) t.events.push_back(ai::ChatEvent::delta(std::to_string(i % 10)));
    return t;
  };
  auto reply = ai::ask_folder_model(model, "s", "u", 1, 0, {});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.text, repeat("0123456789", 50));
}

// ---- the suggestion command ------------------------------------------------------------

struct Suggest : ::testing::Test {
  testing::TestCore core;
  ProviderDouble server;
  // Taken from core's state, so it has to be declared after core: members are initialised in the
  // order they are declared.
  Db& db = core.app.state<Db>();

  // The prompt language is global, so it is set before each test and put back after it; one test
  // here switches it to Spanish.
  void SetUp() override { ai::set_prompt_language(ai::PromptLanguage::English); }
  void TearDown() override { ai::set_prompt_language(ai::PromptLanguage::English); }

  // With status 200 the text is sent as a stream cut into pieces of 9, so JSON lines arrive in
  // fragments and have to be joined again. With another status a fixed error body is sent and the
  // text is not used.
  void model_says(const std::string& text, int status = 200) {
    server.script("/api/chat", {.status = status,
                                .content_type = status == 200 ? "application/x-ndjson" : "application/json",
                                .pieces = status == 200 ? wire::split_every(wire::ollama_ndjson({text}, true), 9)
                                                        : std::vector<std::string>{R"({"error":"model 'x' not found"})"}});
  }
  testing::TestCore::Reply suggest(const std::string& id) {
    return core.invoke("suggest_recording_folder",
                       {{"providerCfg", {{"kind", "ollama"}, {"url", server.base()}, {"model", "m"}}}, {"recordingId", id}});
  }
  Folder make_folder(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    return db.with([&](sqlite3* c) { return create_folder(c, name, parent, std::nullopt, std::nullopt); });
  }
};

// Each letter of the transcript takes two bytes, so the excerpt of 3000 characters is 6000 bytes.
// A limit counted in bytes would stop at 1500 letters and fail the comparison below.
TEST_F(Suggest, AnExistingFolderComesBackWithItsPath) {
  auto clients = make_folder("Clients");
  auto acme = make_folder("Acme", clients.id);
  // 5000 characters, none of them ASCII: only the first 3000 go out.
  upsert_recording(db, recording("r1", "2026-12-17T09:00:00+00:00", repeat("\xC3\xA9", 5000)));
  model_says("Here you go: {\"folderId\":\"" + acme.id + "\"}");

  auto r = suggest("r1");
  ASSERT_EQ(r.status, 200) << to_json_text(r.value);
  EXPECT_EQ(to_json_text(r.value), R"({"folderId":")" + acme.id + R"(","folderPath":"Clients/Acme","newFolderName":null,"parentId":null})");

  // The prompt is compared as a whole, built from the same functions as the real one, so a change
  // in the order or the separators of its parts shows up here.
  Json sent = parse_json(server.requests().back().body);
  EXPECT_EQ(sent["messages"][0]["content"], ai::suggestion_system_text("English"));
  EXPECT_EQ(sent["messages"][1]["content"], "Folders: " + ai::folders_to_json(folder_list_locked(db)) +
                                                "\n\nTitle: title of r1\n\nTranscript (excerpt): " + repeat("\xC3\xA9", 3000));
  EXPECT_EQ(sent["options"]["num_predict"], 120);
  EXPECT_EQ(sent["options"]["temperature"], 0.0);
  // Suggesting changes nothing.
  EXPECT_FALSE(get_recording_by_id(db, "r1")->folder_id.has_value());
}

// An empty tree does not stop the request, as the model can still propose a folder. The language
// reaches the system text, which asks for the name in it.
TEST_F(Suggest, WithNoFoldersANewOneCanBeProposedInTheUsersLanguage) {
  ai::set_prompt_language(ai::PromptLanguage::Spanish);
  upsert_recording(db, recording("r1", "2026-12-17T09:00:00+00:00", "Hablamos del presupuesto"));
  model_says(R"({"newFolder":"Presupuestos","parentId":null})");
  auto r = suggest("r1");
  ASSERT_EQ(r.status, 200) << to_json_text(r.value);
  EXPECT_EQ(r.value, Json({{"folderId", nullptr}, {"folderPath", "Presupuestos"}, {"newFolderName", "Presupuestos"}, {"parentId", nullptr}}));
  Json sent = parse_json(server.requests().back().body);
  EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("short name in Spanish"), std::string::npos);
  EXPECT_TRUE(sent["messages"][1]["content"].get<std::string>().starts_with("Folders: []\n\n"));
}

// Four things make the call pointless: no transcript, one that is empty or blank, a recording that
// already has a folder, and an unknown id. Each returns null with status 200. The model is
// scripted with a valid answer, so a request made by mistake would show in the value as well as in
// the count.
TEST_F(Suggest, NothingToFileAsksNoModel) {
  auto f = make_folder("Clients");
  upsert_recording(db, recording("absent", "2026-12-17T09:00:00+00:00", std::nullopt));
  upsert_recording(db, recording("empty", "2026-12-17T09:00:00+00:00", ""));
  upsert_recording(db, recording("blank", "2026-12-17T09:00:00+00:00", " \n\t "));
  upsert_recording(db, recording("filed", "2026-12-17T09:00:00+00:00", "real words", f.id));
  model_says(R"({"folderId":")" + f.id + R"("})");
  for (const char* id : {"absent", "empty", "blank", "filed", "no-such-recording"}) {
    auto r = suggest(id);
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_TRUE(r.value.is_null()) << id << ": " << to_json_text(r.value);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// A failed request and a useless answer are kept apart: the first is an error with a text, the
// second is null with status 200, as when the model is unsure. A call without a provider is an
// error too.
TEST_F(Suggest, ModelFailuresAreErrorsAndWrongAnswersAreNull) {
  upsert_recording(db, recording("r1", "2026-12-17T09:00:00+00:00", "words"));
  model_says("", 404);
  auto failed = suggest("r1");
  EXPECT_NE(failed.status, 200);
  EXPECT_TRUE(failed.value.is_string()) << to_json_text(failed.value);

  model_says(R"({"folderId":"invented"})");
  auto wrong = suggest("r1");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_TRUE(wrong.value.is_null());

  auto missing = core.invoke("suggest_recording_folder", {{"recordingId", "r1"}});
  EXPECT_NE(missing.status, 200);
}

TEST_F(Suggest, AProviderThatNeverFinishesTimesOut) {
  upsert_recording(db, recording("r1", "2026-12-17T09:00:00+00:00", "words"));
  auto model = std::make_shared<ScriptedModel>();
  // This calls the function directly because the 100 ms limit is passed in its run argument, which
  // the command call in suggest does not carry.
  model->answer = [](const ai::ChatRequest&, int) { return ScriptedModel::Turn{{}, {}, true}; };
  ai::AssistantRun run;
  run.limit = std::chrono::milliseconds(100);
  try {
    ai::suggest_recording_folder(db, [&] { return model; }, "r1", run);
    FAIL() << "no error";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "timeout");
  }
}

// ---- the organiser ---------------------------------------------------------------------

struct Organize : Suggest {
  // Replaces the HTTP double with a model in the process, so a test can read each request and
  // build the next answer from it.
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();

  ai::OrganizeResult organize(const std::string& request = "  Sort the Acme calls  ") {
    return ai::assistant_organize(db, [&] { return model; }, request);
  }
  // Returns a marker when nothing is thrown, so a missing error shows up as a readable mismatch in
  // the comparison.
  std::string error_of(const std::string& request = "x") {
    try {
      organize(request);
    } catch (const CommandError& e) {
      return e.what();
    }
    return "(no error)";
  }
  // The tool result the model was given last, as JSON.
  static Json last_result(const ai::ChatRequest& r) {
    // The conversation holds all earlier results, so the search runs from the end. 14 is the
    // length of the marker with its newline and the final space. It works from the second call on,
    // once a tool has run.
    auto at = r.user.rfind("\nTool result: ");
    return parse_json(r.user.substr(at + 14));
  }
};

// Four calls make three steps: each tool reply adds a step and leads to another call, and the
// first reply without a tool call ends the run. The prose before the second call does not stop it
// from being read as one.
TEST_F(Organize, ToolsRunInTurnsUntilTheModelSummarises) {
  upsert_recording(db, recording("r-old", "2026-12-01T09:00:00+00:00", "Acme kickoff"));
  upsert_recording(db, recording("r-new", "2026-12-17T09:00:00+00:00", "Acme review"));
  model->answer = [](const ai::ChatRequest& r, int call) -> ScriptedModel::Turn {
    switch (call) {
      case 1: return says(R"({"tool":"list_folders"})");
      case 2: return says(R"(I'll make it. {"tool":"create_folder","name":"  Acme  ","parentId":null})");
      case 3: {
        // The new folder's id exists only after the second turn, so the script has to read it from
        // the result, as a real model would.
        std::string id = last_result(r)["created"]["id"].get<std::string>();
        // One invented id, one repeated: only the real recordings move, each once.
        return says(R"({"tool":"move_recordings","ids":["r-old","ghost","r-new","r-old"],"folderId":")" + id + R"("})");
      }
      default: return says("  Moved two Acme calls into Acme.  ");
    }
  };
  auto result = organize();
  EXPECT_EQ(result.message, "Moved two Acme calls into Acme.");
  EXPECT_EQ(ai::to_json(result).begin().key(), "message");
  ASSERT_EQ(result.steps.size(), 3u);
  EXPECT_EQ(result.steps[0].tool, "list_folders");
  EXPECT_EQ(result.steps[0].summary, "[]");
  EXPECT_EQ(result.steps[1].tool, "create_folder");
  EXPECT_EQ(result.steps[2].tool, "move_recordings");
  EXPECT_EQ(result.steps[2].summary, R"({"moved":2})");
  EXPECT_TRUE(result.changed);

  auto folders = folder_list_locked(db);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].name, "Acme");
  // The summary holds the trimmed name, and its id is that of the folder found in the database, so
  // the step reports what was really stored.
  EXPECT_EQ(result.steps[1].summary, R"({"created":{"id":")" + folders[0].id + R"(","name":"Acme"}})");
  EXPECT_EQ(get_recording_by_id(db, "r-old")->folder_id, folders[0].id);
  EXPECT_EQ(get_recording_by_id(db, "r-new")->folder_id, folders[0].id);

  // Every turn sends the same system text and the conversation so far.
  auto requests = model->requests();
  ASSERT_EQ(requests.size(), 4u);
  // The newest recording comes first although the older one was stored first, and the blanks
  // around the request are gone.
  const std::string first =
      R"(Recordings: [{"date":"2026-12-17T09:00:00+00:00","folderId":null,"id":"r-new","title":"title of r-new"},)"
      R"({"date":"2026-12-01T09:00:00+00:00","folderId":null,"id":"r-old","title":"title of r-old"}])"
      "\n\nUser request: Sort the Acme calls";
  EXPECT_EQ(requests[0].user, first);
  EXPECT_EQ(requests[1].user, first + "\n\nAssistant: {\"tool\":\"list_folders\"}\nTool result: []");
  // The earlier conversation is kept as an exact prefix and new text is only added at its end.
  EXPECT_TRUE(requests[3].user.starts_with(requests[2].user + "\n\nAssistant: {\"tool\":\"move_recordings\""));
  for (const auto& r : requests) {
    EXPECT_EQ(r.system, ai::organizer_system_text("English"));
    EXPECT_EQ(r.max_tokens, 600u);
    EXPECT_FLOAT_EQ(r.temperature, 0.1f);
  }
  EXPECT_EQ(ai::organizer_system_text("English").find("\n\n"), std::string::npos);
  EXPECT_NE(ai::organizer_system_text("English").find("\"folder-id\"}  (folderId null = no folder)\n"), std::string::npos);
}

// A reply that is no valid tool call becomes the message in full, with any JSON in it, and no step
// is recorded. A reply of white space leaves no message to show, so it is an error.
TEST_F(Organize, ClosingRepliesAndFailures) {
  struct Case {
    const char* what;
    std::string reply;
    std::string message;  // empty: the error below is expected
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain text at once", "Nothing to do.", "Nothing to do.", ""},
      {"an unknown tool is the message, JSON and all", R"({"tool":"rename_all"})", R"({"tool":"rename_all"})", ""},
      {"create without a name is no tool call", R"(Done {"tool":"create_folder"})", R"(Done {"tool":"create_folder"})", ""},
      {"white space only", " \n\t ", "", "empty response"},
  };
  for (const auto& c : cases) {
    model->answer = [&](const ai::ChatRequest&, int) { return says(c.reply); };
    if (c.error.empty()) {
      auto result = organize();
      EXPECT_EQ(result.message, c.message) << c.what;
      EXPECT_TRUE(result.steps.empty()) << c.what;
      EXPECT_FALSE(result.changed) << c.what;
    } else {
      EXPECT_EQ(error_of(), c.error) << c.what;
    }
  }
}

// A failed tool does not end the run: its error becomes the step's summary and goes back to the
// model as the tool result. Unknown recordings are no error and just give a count of 0. A run
// where no tool had an effect leaves changed false, though it has four steps.
TEST_F(Organize, FailedToolsAreFedBackAndTheModelMayRetry) {
  upsert_recording(db, recording("r1", "2026-12-17T09:00:00+00:00", "t"));
  model->answer = [](const ai::ChatRequest& r, int call) -> ScriptedModel::Turn {
    switch (call) {
      case 1: return says(R"({"tool":"create_folder","name":"   "})");
      case 2: return says(R"({"tool":"create_folder","name":"Sub","parentId":"ghost"})");
      case 3: return says(R"({"tool":"move_recordings","ids":["r1"],"folderId":"ghost"})");
      case 4: return says(R"({"tool":"move_recordings","ids":["nobody"],"folderId":null})");
      default: return says("Gave up: " + to_json_text(last_result(r)));
    }
  };
  auto result = organize();
  ASSERT_EQ(result.steps.size(), 4u);
  EXPECT_EQ(result.steps[0].summary, R"({"error":"folder name cannot be empty"})");
  EXPECT_EQ(result.steps[1].summary, R"({"error":"folder not found: ghost"})");
  EXPECT_EQ(result.steps[2].summary, R"({"error":"folder not found: ghost"})");
  EXPECT_EQ(result.steps[3].summary, R"({"moved":0})");
  EXPECT_EQ(result.message, R"(Gave up: {"moved":0})");
  EXPECT_FALSE(result.changed);
  EXPECT_TRUE(folder_list_locked(db).empty());
}

// A null folderId is a real target here, no folder, and not a missing argument, so the recording
// leaves Old and the move counts.
TEST_F(Organize, MovingToNoFolderClearsAndCountsAsAChange) {
  auto f = make_folder("Old");
  upsert_recording(db, recording("r1", "2026-12-17T09:00:00+00:00", "t", f.id));
  model->answer = [](const ai::ChatRequest&, int call) {
    return call == 1 ? says(R"({"tool":"move_recordings","ids":["r1"],"folderId":null})") : says("Cleared.");
  };
  auto result = organize();
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(result.steps.at(0).summary, R"({"moved":1})");
  EXPECT_FALSE(get_recording_by_id(db, "r1")->folder_id.has_value());
}

TEST_F(Organize, OnlyTheNewest300AreShownAndOnlyThoseMove) {
  auto f = make_folder("Archive");
  // One transaction around the 500 inserts saves a commit to the database for each of them.
  db.with([&](sqlite3* c) { exec_sql(c, "BEGIN"); });
  for (int i = 0; i < 500; ++i) {
    char date[40];
    // The dates are one second apart, so the order is certain: r499 gets 00:08:19 and is the
    // newest. The newest 300 are then r499 down to r200.
    std::snprintf(date, sizeof date, "2026-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    upsert_recording(db, recording("r" + std::to_string(i), date, "t"));
  }
  db.with([&](sqlite3* c) { exec_sql(c, "COMMIT"); });

  auto shown = ai::recordings_for_assistant(db);
  ASSERT_EQ(shown.ids.size(), 300u);
  EXPECT_EQ(shown.ids.front(), "r499");
  EXPECT_EQ(shown.ids.back(), "r200");
  EXPECT_EQ(parse_json(shown.text).size(), 300u);

  // r0 exists but was never shown to the model: it stays where it is.
  model->answer = [&](const ai::ChatRequest&, int call) {
    return call == 1 ? says(R"({"tool":"move_recordings","ids":["r0","r250"],"folderId":")" + f.id + R"("})")
                     : says("ok");
  };
  auto result = organize();
  EXPECT_EQ(result.steps.at(0).summary, R"({"moved":1})");
  EXPECT_FALSE(get_recording_by_id(db, "r0")->folder_id.has_value());
  EXPECT_EQ(get_recording_by_id(db, "r250")->folder_id, f.id);
}

// The same result is cut twice: to 200 characters in the step and to 6000 in the text for the
// model. The names are plain ASCII, so substr on bytes gives the same cut as one on characters.
TEST_F(Organize, LongToolResultsAreCutForTheModelAndTheSteps) {
  for (int i = 0; i < 120; ++i) make_folder("Folder with a rather long name number " + std::to_string(i));
  const std::string list = ai::folders_to_json(folder_list_locked(db));
  // Makes sure that the list is long enough to be cut; a shorter one would pass the checks below
  // without testing the limit.
  ASSERT_GT(list.size(), 6000u);
  model->answer = [](const ai::ChatRequest&, int call) {
    return call == 1 ? says(R"({"tool":"list_folders"})") : says("Listed.");
  };
  auto result = organize();
  EXPECT_EQ(result.steps.at(0).summary, list.substr(0, 200));
  auto second = model->requests().at(1).user;
  // The marker stands right before the expected text and nothing may follow it, so the result is
  // exactly 6000 long.
  EXPECT_TRUE(second.ends_with("\nTool result: " + list.substr(0, 6000))) << second.substr(second.size() - 100);
}

// Each tool takes effect at once and is not rolled back when a later turn fails. The caller gets
// just the error, so the folder made before it has to be looked up in the database.
TEST_F(Organize, AFailingTurnEndsTheRunButKeepsEarlierChanges) {
  model->answer = [](const ai::ChatRequest&, int call) -> ScriptedModel::Turn {
    if (call == 1) return says(R"({"tool":"create_folder","name":"Kept"})");
    return {{}, std::string("HTTP 500: overloaded"), false};
  };
  EXPECT_EQ(error_of(), "HTTP 500: overloaded");
  ASSERT_EQ(folder_list_locked(db).size(), 1u);
  EXPECT_EQ(folder_list_locked(db)[0].name, "Kept");
}

// The run stops after six replies even if the model would go on calling tools. The sixth tool
// still runs, but its result is not sent back, so there are six requests, six steps and an empty
// message instead of an error. Equal names are allowed, which is why six folders called Acme exist
// afterwards.
TEST_F(Suggest, SixToolCallsEndTheOrganiserWithoutASeventhCall) {
  // Through the command and the provider double, which gives the same tool call every time.
  model_says(R"({"tool":"create_folder","name":"Acme"})");
  auto r = core.invoke("assistant_organize", {{"providerCfg", {{"kind", "ollama"}, {"url", server.base()}}}, {"request", "make Acme"}});
  ASSERT_EQ(r.status, 200) << to_json_text(r.value);
  EXPECT_EQ(r.value["message"], "");
  EXPECT_EQ(r.value["steps"].size(), 6u);
  EXPECT_EQ(r.value["changed"], true);
  EXPECT_EQ(r.value.begin().key(), "message");
  EXPECT_EQ(server.request_count(), 6u);
  EXPECT_EQ(folder_list_locked(db).size(), 6u);
  Json sent = parse_json(server.requests().front().body);
  EXPECT_EQ(sent["messages"][1]["content"], "Recordings: []\n\nUser request: make Acme");
}

}  // namespace
}  // namespace parlova
