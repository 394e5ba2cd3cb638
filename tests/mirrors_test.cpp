/*
 * Drives the recording and coach mirrors through commands: a broadcast command reads its argument,
 * replaces the stored value and announces it as an event, and the matching get command reads the
 * store back. The tests pin what a refused publication leaves behind, how a poisoned store
 * answers, and how the published recording state decides whether the updater's busy flag may be
 * cleared. The last tests run the widget commands with and without a window host. Each test
 * creates its own TestCore, so no stored state carries over.
 */
#include <gtest/gtest.h>

#include "commands/hotkeys.h"
#include "updates/updater.h"
#include "support/fakes.h"
#include "support/test_core.h"

namespace parlova {
namespace {

using testing::TestCore;

TEST(Mirrors, EmptyStoresAnswerNullAndEmptyList) {
  TestCore core;
  // The two empty answers differ: no recording state is null, while no suggestions is a list that
  // can be walked without a null check.
  EXPECT_EQ(core.invoke("get_recording_state").value, Json(nullptr));
  EXPECT_EQ(core.invoke("get_coach_suggestions").value, Json::array());
}

TEST(Mirrors, RecordingStateReadsStrictly) {
  TestCore core;
  // Arrays are read by position as isRecording, isPaused, duration and an optional audio. Unknown
  // fields such as audioMode are dropped, names must match in case, and audio, when present, must
  // be an accepted word, so both mic and the number 1 are refused.
  struct Case {
    const char* state;
    bool accepted;
    const char* stored;  // what get_recording_state answers afterwards
  } cases[] = {
      {R"({"isRecording":true,"isPaused":false,"duration":5,"audioMode":"mix"})", true,
       R"({"isRecording":true,"isPaused":false,"duration":5.0})"},
      {R"({"isRecording":true,"isPaused":false})", false, nullptr},
      {R"({"isRecording":true,"isPaused":false,"duration":"5"})", false, nullptr},
      {R"({"isRecording":null,"isPaused":false,"duration":1})", false, nullptr},
      {R"({"isrecording":true,"isPaused":false,"duration":1})", false, nullptr},
      {R"([true,false,3.5])", true, R"({"isRecording":true,"isPaused":false,"duration":3.5})"},
      {R"([true,false])", false, nullptr},
      {R"([true,false,3.5,1])", false, nullptr},
      // What is captured, when the publisher says so.
      {R"({"isRecording":true,"isPaused":false,"duration":2,"audio":"microphone"})", true,
       R"({"isRecording":true,"isPaused":false,"duration":2.0,"audio":"microphone"})"},
      {R"([true,true,4,"both"])", true, R"({"isRecording":true,"isPaused":true,"duration":4.0,"audio":"both"})"},
      {R"({"isRecording":true,"isPaused":false,"duration":2,"audio":"mic"})", false, nullptr},
      {R"("recording")", false, nullptr},
  };
  // Carries the last accepted value across cases, since they share one store. After the first case
  // it holds duration 5.0, and the four refusals that follow must still read that back.
  std::string last = "null";
  for (const auto& c : cases) {
    auto r = core.invoke("broadcast_recording_state", {{"state", parse_json(c.state)}});
    EXPECT_EQ(r.status, c.accepted ? 200 : 400) << c.state;
    if (c.accepted) {
      // stored is a null pointer in the refused cases, so it may be assigned to the string only in
      // this branch.
      last = c.stored;
    } else {
      // rfind from position 0 can match only at the start, so the prefix is fixed and the detail
      // after it is left open.
      EXPECT_EQ(r.value.get<std::string>().rfind("invalid args `state` for command `broadcast_recording_state`: ", 0), 0u)
          << r.value;
    }
    // Compared as text because 5 and 5.0 are equal as JSON numbers; this pins the decimal form and
    // the field order.
    EXPECT_EQ(to_json_text(core.invoke("get_recording_state").value), last) << c.state;
  }
}

TEST(Mirrors, SuggestionListIsRefusedWholeOnOneBadElement) {
  TestCore core;
  // One element is an object and the other an array, so both forms may be mixed in one list.
  Json good = parse_json(R"([{"id":"a","text":"t","createdAt":1,"status":"streaming"},["b","u",2.5,"complete"]])");
  EXPECT_EQ(core.invoke("broadcast_coach_suggestions", {{"suggestions", good}}).status, 200);
  // The first element is valid and only the second is bad. If elements were stored as they were
  // read, c would show up; the read below must still give a and b.
  Json bad = parse_json(R"([{"id":"c","text":"t","createdAt":1,"status":"complete"},{"id":"d","text":"t","createdAt":1,"status":null}])");
  EXPECT_EQ(core.invoke("broadcast_coach_suggestions", {{"suggestions", bad}}).status, 400);
  EXPECT_EQ(to_json_text(core.invoke("get_coach_suggestions").value),
            R"([{"id":"a","text":"t","createdAt":1.0,"status":"streaming"},{"id":"b","text":"u","createdAt":2.5,"status":"complete"}])");
  // Later publications replace, never append.
  EXPECT_EQ(core.invoke("broadcast_coach_suggestions", {{"suggestions", Json::array()}}).status, 200);
  EXPECT_EQ(core.invoke("get_coach_suggestions").value, Json::array());
}

TEST(Mirrors, PublicationsReachEveryWindow) {
  TestCore core;
  testing::EventStream widget(core.port, "/events?token=" + core.bridge->token() + "&window=widget");
  // Checked before publishing, so that the event is not sent ahead of the connection.
  ASSERT_EQ(widget.status(), 200);
  ASSERT_EQ(core.invoke("broadcast_recording_state", {{"state", parse_json("[true,true,1.25]")}}).status, 200);
  // Waits at most five seconds and may come back empty, so the result is asserted before it is
  // dereferenced.
  auto ev = widget.next(std::chrono::seconds(5));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "recording:mirror");
  EXPECT_EQ(ev->data, R"({"isRecording":true,"isPaused":true,"duration":1.25})");
  ASSERT_EQ(core.invoke("broadcast_coach_suggestions", {{"suggestions", Json::array()}}).status, 200);
  ev = widget.next(std::chrono::seconds(5));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "coach:mirror");
  EXPECT_EQ(ev->data, "[]");
}

TEST(Mirrors, PoisonedStoreFailsBroadcastsAndReads) {
  TestCore core;
  core.app.state<RecordingMirrorStore>().value.poison();
  core.app.state<CoachMirrorStore>().value.poison();
  // Subscribed before the failing broadcasts, so an event sent in spite of the error would be
  // caught by the 100 ms wait below.
  auto sub = core.app.events().subscribe("main");
  for (const char* cmd : {"get_recording_state", "get_coach_suggestions"}) {
    auto r = core.invoke(cmd);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.value, Json("mirror poisoned"));
  }
  auto r = core.invoke("broadcast_recording_state", {{"state", parse_json("[false,false,0]")}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.value, Json("mirror poisoned"));
  r = core.invoke("broadcast_coach_suggestions", {{"suggestions", Json::array()}});
  EXPECT_EQ(r.value, Json("mirror poisoned"));
  EXPECT_FALSE(sub->next(std::chrono::milliseconds(100)));  // nothing announced
  // An untrustworthy mirror counts as a capture in progress.
  EXPECT_TRUE(mirror_shows_capture(core.app.state<RecordingMirrorStore>()));
}

TEST(Mirrors, CaptureBusyFollowsThePublishedState) {
  TestCore core;
  EXPECT_EQ(core.invoke("updates_set_capture_busy", {{"busy", true}}).status, 200);
  // Paused without recording still counts as a capture, so [false,true,2] blocks clearing the
  // flag. Both fields are false in [false,false,0], and the same call then succeeds.
  core.invoke("broadcast_recording_state", {{"state", parse_json("[false,true,2]")}});
  auto r = core.invoke("updates_set_capture_busy", {{"busy", false}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.value, Json(kCaptureInProgress));
  core.invoke("broadcast_recording_state", {{"state", parse_json("[false,false,0]")}});
  EXPECT_EQ(core.invoke("updates_set_capture_busy", {{"busy", false}}).status, 200);
  // Looks past the command's status to the gate itself, where the cleared flag has to take effect.
  EXPECT_TRUE(core.app.state<UpdatesManager>().gate->can_install(false, false));
}

// Without a native widget window the widget commands succeed and change nothing.
TEST(WidgetCommands, DoNothingWithoutAWidgetWindow) {
  TestCore core;
  // Success with null is the whole answer, so a caller cannot tell from it that no window was
  // touched.
  for (const char* cmd : {"show_widget", "hide_widget", "toggle_widget_cmd"}) {
    auto r = core.invoke(cmd, Json::object(), "widget");
    EXPECT_EQ(r.status, 200) << cmd;
    EXPECT_EQ(r.value, Json(nullptr)) << cmd;
  }
}

TEST(WidgetCommands, ToggleShowsAndFocusesThenHides) {
  TestCore core;
  auto host = std::make_shared<testing::FakeWindowHost>();
  auto& widget = host->add("widget");
  // Must come before the first command, or the commands would succeed without reaching this
  // window.
  core.app.set_window_host(host);
  core.invoke("toggle_widget_cmd");
  EXPECT_TRUE(widget.visible);
  // The order is part of the check: show comes before focus. calls is a running log, so it is
  // compared before later commands can add to it.
  EXPECT_EQ(widget.calls, (std::vector<std::string>{"show", "focus"}));
  core.invoke("toggle_widget_cmd");
  EXPECT_FALSE(widget.visible);
  // The second toggle left the window hidden, so show_widget has a real change to make, and
  // hide_widget has one after it.
  core.invoke("show_widget");
  EXPECT_TRUE(widget.visible);
  core.invoke("hide_widget");
  EXPECT_FALSE(widget.visible);
}

}  // namespace
}  // namespace parlova
