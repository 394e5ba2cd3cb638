/*
 * Runs small commands through run_command and checks the Answer: ok with the body's JSON, or not
 * ok with the error as its value. The argument tests share one helper, which builds a command
 * whose body reads a required string, an optional string and an optional integer, so a failure
 * comes from the typed reads inside the body. The last test checks the table of real commands by
 * name lookup alone and runs none of them.
 */
#include <gtest/gtest.h>

#include "commands/command.h"

namespace parlova {
namespace {

struct Probe {};

// A command whose body reads one argument of each kind the table uses.
Answer call(const std::string& name, std::optional<Json> args, std::string bytes = {}) {
  App app;
  CommandSpec spec{name, Mode::Sync, [](Invocation& inv) -> Json {
                     Json out = Json::object();
                     // Read first, so a bad id is the error reported even if the later keys are
                     // wrong too.
                     out["id"] = inv.arg<std::string>("id");
                     auto note = inv.opt<std::string>("note");
                     out["note"] = note ? Json(*note) : Json(nullptr);
                     // An absent count comes back as -1, which lets the tests tell it from a count
                     // that was sent.
                     out["count"] = inv.opt<std::int64_t>("count").value_or(-1);
                     return out;
                   }};
  Call c;
  c.command = name;
  c.args = std::move(args);
  c.bytes = std::move(bytes);
  return run_command(spec, app, c);
}

TEST(CommandArguments, ReadsRequiredAndOptionalKeys) {
  // A null note and a missing count both read as absent, and the unknown key extra is ignored
  // rather than refused.
  auto a = call("rename_recording", parse_json(R"({"id":"x","note":null,"extra":[1,2]})"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, parse_json(R"({"id":"x","note":null,"count":-1})"));
  a = call("rename_recording", parse_json(R"({"id":"x","note":"n","count":3})"));
  EXPECT_EQ(a.value, parse_json(R"({"id":"x","note":"n","count":3})"));
}

TEST(CommandArguments, FailuresNameTheKeyTheCommandAndTheReason) {
  struct Case {
    // The JSON text sent as arguments; {"ID":"x"} counts as missing id because keys are matched by
    // exact case.
    const char* args;
    const char* error;
  } cases[] = {
      {R"({})", "invalid args `id` for command `rename_recording`: command rename_recording missing required key id"},
      {R"({"ID":"x"})",
       "invalid args `id` for command `rename_recording`: command rename_recording missing required key id"},
      {R"({"id":5})", "invalid args `id` for command `rename_recording`: invalid type: integer `5`, expected a string"},
      {R"({"id":null})", "invalid args `id` for command `rename_recording`: invalid type: null, expected a string"},
      {R"({"id":"x","note":7})",
       "invalid args `note` for command `rename_recording`: invalid type: integer `7`, expected a string"},
      {R"({"id":"x","count":"3"})",
       "invalid args `count` for command `rename_recording`: invalid type: string \"3\", expected i64"},
  };
  for (const auto& c : cases) {
    auto a = call("rename_recording", parse_json(c.args));
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.value, Json(c.error)) << c.args;
  }
}

TEST(CommandArguments, BytesPayloadWhereJsonIsExpected) {
  // The literal becomes a std::string through its terminating zero, so a payload written this way
  // can't contain a zero byte.
  auto a = call("folder_rename", std::nullopt, "\x01\x02");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("invalid args `id` for command `folder_rename`: command folder_rename expected a value for key "
                          "id but the IPC call used a bytes payload"));
}

TEST(CommandArguments, UnregisteredStateIsAnError) {
  App app;
  CommandSpec spec{"needs_state", Mode::Sync, [](Invocation& inv) -> Json {
                     // No Probe was ever put into this App, so the lookup fails before the body
                     // can return.
                     inv.state<Probe>();
                     return nullptr;
                   }};
  Call c;
  c.command = "needs_state";
  c.args = Json::object();
  auto a = run_command(spec, app, c);
  ASSERT_FALSE(a.ok);
  // Only the command's name is looked for, which leaves the rest of the message free to change.
  EXPECT_NE(a.value.get<std::string>().find("needs_state"), std::string::npos);
}

TEST(CommandArguments, ErrorObjectsPassThroughUnchanged) {
  App app;
  Json capture = {{"captureId", "c1"}, {"phase", "start"}, {"code", "no_device"}, {"recoverable", false}, {"message", "m"}};
  // Throwing a CommandError that holds an object must give that same object as the answer's value,
  // not a text made from it.
  CommandSpec spec{"start_system_audio_capture", Mode::Sync, [&](Invocation&) -> Json { throw CommandError(capture); }};
  Call c;
  c.command = spec.name;
  c.args = Json::object();
  auto a = run_command(spec, app, c);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, capture);
}

TEST(CommandTable, RejectsDuplicateNamesAndListsEveryFamily) {
  CommandTable t;
  t.add("a", Mode::Sync, [](Invocation&) -> Json { return nullptr; });
  // The name alone decides what is a duplicate: a different mode doesn't make the second entry
  // acceptable.
  EXPECT_THROW(t.add("a", Mode::Async, [](Invocation&) -> Json { return nullptr; }), std::logic_error);
  auto table = build_command_table();
  for (const char* name : {"get_app_version", "broadcast_recording_state", "get_recording_state",
                           "broadcast_coach_suggestions", "get_coach_suggestions", "show_widget", "hide_widget",
                           "toggle_widget_cmd", "updates_set_capture_busy"}) {
    EXPECT_NE(table.find(name), nullptr) << name;
  }
  EXPECT_EQ(table.find("load_recording"), nullptr);
  // Lookup is case-sensitive, and an unknown name gives a null pointer rather than an exception.
  EXPECT_EQ(table.find("GET_APP_VERSION"), nullptr);
}

}  // namespace
}  // namespace parlova
