// The coach's run registry, the detector's decision registry and the coach's event payloads.
#include <gtest/gtest.h>

#include "ai/coach/coach.h"
#include "ai/coach/events.h"
#include "ai/coach/jev.h"
#include "app.h"

namespace parlova {
namespace {

// Tests the two run registries and the payloads that the coach emits. In both registries a begin
// makes an id active, a cancel wakes the active run or, if there is none, is remembered for the
// next begin of that id, and a clear or release ends the registration. Coach runs also supersede
// one another and carry a generation that guards the clear. The helpers split a begin into its
// handle or its error text, and the event tests compare serialized payloads and delivery to
// subscribers.
CoachRunHandle begin_ok(CoachState& s, const std::string& id) {
  auto r = s.begin_coach_run(id);
  // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value. If
  // the begin failed, the std::get below throws and ends the test.
  EXPECT_TRUE(std::holds_alternative<CoachRunHandle>(r)) << (std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "");
  return std::get<CoachRunHandle>(std::move(r));
}

std::string begin_error(CoachState& s, const std::string& id) {
  auto r = s.begin_coach_run(id);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

TEST(CoachRegistry, PreCancelledIdFailsOnceThenIsForgotten) {
  CoachState s;
  EXPECT_TRUE(s.cancel_coach_run("a"));
  EXPECT_TRUE(s.cancel_coach_run("a"));
  // Cancelling the same unknown id twice leaves one entry, so repeats cannot push other ids out of
  // the bounded list.
  EXPECT_EQ(s.pre_cancelled_count(), 1u);
  EXPECT_EQ(begin_error(s, "a"), "cancelled");
  EXPECT_FALSE(s.is_pre_cancelled("a"));
  auto h = begin_ok(s, "a");
  EXPECT_FALSE(h.cancelled->load());
}

TEST(CoachRegistry, KeepsOnlyTheNewest64PreCancelledIds) {
  CoachState s;
  // With 65 ids and room for 64, the oldest, id0, is dropped. It can then begin normally, while
  // id1 to id64 are still refused.
  for (int i = 0; i < 65; ++i) s.cancel_coach_run("id" + std::to_string(i));
  EXPECT_EQ(s.pre_cancelled_count(), 64u);
  begin_ok(s, "id0");
  for (int i = 1; i < 65; ++i) EXPECT_EQ(begin_error(s, "id" + std::to_string(i)), "cancelled") << i;
}

TEST(CoachRegistry, ActiveIdIsRefusedWithoutTouchingTheRun) {
  CoachState s;
  auto h = begin_ok(s, "a");
  EXPECT_EQ(begin_error(s, "a"), "run_id is already active");
  // The refusal must come before any superseding, or a repeated begin would cancel the very run it
  // collides with.
  EXPECT_FALSE(h.cancelled->load());
  EXPECT_FALSE(h.wake->fired());
}

TEST(CoachRegistry, ANewRunSupersedesTheActiveOnes) {
  CoachState s;
  auto first = begin_ok(s, "a");
  auto second = begin_ok(s, "b");
  // Superseding both sets the flag and fires the wake, so a run that polls and a run that waits
  // each learn of it. The entry itself stays until the run clears it.
  EXPECT_TRUE(first.cancelled->load());
  EXPECT_TRUE(first.wake->fired());
  EXPECT_FALSE(second.cancelled->load());
  EXPECT_TRUE(s.is_active("a"));  // until the run clears itself
  EXPECT_NE(first.generation, second.generation);
}

TEST(CoachRegistry, CancelOfAnActiveRunFiresOnce) {
  CoachState s;
  auto h = begin_ok(s, "a");
  int fired = 0;
  h.wake->listen([&] { ++fired; });
  EXPECT_TRUE(s.cancel_coach_run("a"));
  // The second cancel still reports true but does not fire the wake again. As the id is active, it
  // is not put among the pre-cancelled ones either, which would make its next begin fail.
  EXPECT_TRUE(s.cancel_coach_run("a"));
  EXPECT_TRUE(h.cancelled->load());
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(s.is_pre_cancelled("a"));
}

TEST(CoachRegistry, ClearOnlyRemovesItsOwnGeneration) {
  CoachState s;
  auto h = begin_ok(s, "a");
  // A generation that does not match makes the clear do nothing.
  s.clear_run_if_current("a", h.generation + 1);
  EXPECT_TRUE(s.is_active("a"));
  s.clear_run_if_current("a", h.generation);
  EXPECT_FALSE(s.is_active("a"));
  // A late clear of an earlier run leaves a newer one with the same id alone.
  auto again = begin_ok(s, "a");
  // The id matches but the generation is the old one. Without that comparison, the late cleanup of
  // a finished run would remove its successor.
  s.clear_run_if_current("a", h.generation);
  EXPECT_TRUE(s.is_active("a"));
  EXPECT_TRUE(again.wake != nullptr);
}

TEST(CoachRegistry, GenerationWrapsToOneNeverZero) {
  CoachState s;
  // The first begin takes UINT64_MAX; the next increment would overflow to 0, which is skipped in
  // favour of 1.
  s.set_generation_for_test(UINT64_MAX - 1);
  EXPECT_EQ(begin_ok(s, "a").generation, UINT64_MAX);
  EXPECT_EQ(begin_ok(s, "b").generation, 1u);
}

TEST(CoachRegistry, ClearingARunCompletesItsWakeReceiver) {
  CoachState s;
  auto h = begin_ok(s, "a");
  s.clear_run_if_current("a", h.generation);
  // The receiver completes although nobody cancelled, so a fired wake alone does not mean
  // cancellation; the cancelled flag tells that.
  EXPECT_TRUE(h.wake->fired());
}

// ---- the decision registry ---------------------------------------------------------------

std::string begin_decision_error(JevState& s, const std::string& id) {
  auto r = s.begin_decision(id);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

TEST(DecisionRegistry, PreCancelledDecisionFailsOnceAndIsConsumed) {
  JevState s;
  // The result is an optional error text, so false means that the cancel was accepted. This is the
  // reverse of cancel_coach_run, which returns true.
  EXPECT_FALSE(s.cancel_decision("d"));
  EXPECT_FALSE(s.cancel_decision("d"));
  EXPECT_EQ(begin_decision_error(s, "d"), "Decision cancelled");
  EXPECT_EQ(begin_decision_error(s, "d"), "");
}

TEST(DecisionRegistry, KeepsTheNewest128PreCancelledIds) {
  JevState s;
  for (int i = 0; i < 129; ++i) s.cancel_decision("d" + std::to_string(i));
  // Of 129 ids the oldest, d0, has been dropped, and d1 is now the oldest one kept.
  EXPECT_EQ((*s.decisions().lock())->pre_cancelled.size(), 128u);
  EXPECT_EQ(begin_decision_error(s, "d0"), "");
  EXPECT_EQ(begin_decision_error(s, "d1"), "Decision cancelled");
}

TEST(DecisionRegistry, SecondDecisionWithTheSameIdIsRefused) {
  JevState s;
  auto r = s.begin_decision("d");
  ASSERT_TRUE(std::holds_alternative<WakeReceiver>(r));
  EXPECT_EQ(begin_decision_error(s, "d"), "A decision with this run ID is already active");
  auto wake = std::get<WakeReceiver>(r);
  // The cancel wakes the decision but leaves its id registered until release_decision_run. That is
  // why the repeat below is not queued, while the cancel after the release is.
  s.cancel_decision("d");
  EXPECT_TRUE(wake->fired());
  s.cancel_decision("d");  // finds no sender, does nothing
  s.release_decision_run("d");
  // Cancelled after release: waits in the queue.
  s.cancel_decision("d");
  EXPECT_EQ(begin_decision_error(s, "d"), "Decision cancelled");
}

TEST(DecisionRegistry, PoisonedLockIsReported) {
  JevState s;
  // Once the lock is poisoned, begin and cancel return an error text instead of throwing.
  s.decisions().poison();
  EXPECT_EQ(begin_decision_error(s, "d"), "Decision state is unavailable");
  EXPECT_EQ(s.cancel_decision("d").value_or(""), "Decision state is unavailable");
  s.release_decision_run("d");  // never fails
}

// ---- events ------------------------------------------------------------------------------

TEST(CoachEvents, PayloadsKeepTheirKeysAndOrder) {
  kb::RagSearchHit hit;
  hit.chunk_id = "c1";
  hit.document_name = "doc.md";
  hit.text = "t";
  struct Case {
    Json payload;
    std::string text;
  } cases[] = {
      {coach_start_event("r", 42), R"({"type":"start","runId":"r","ts":42})"},
      {coach_delta_event("r", "  a\n"), R"({"type":"delta","runId":"r","text":"  a\n"})"},
      {coach_done_event("r", CoachDoneReason::Timeout), R"({"type":"done","runId":"r","reason":"timeout"})"},
      {coach_error_event("r", "boom"), R"({"type":"error","runId":"r","message":"boom"})"},
      {coach_progress_payload("r", "searching", "m", std::nullopt), R"({"runId":"r","phase":"searching","message":"m"})"},
      {coach_progress_payload("r", "reading", "m", std::vector<kb::RagSearchHit>{}),
       R"({"runId":"r","phase":"reading","message":"m","sources":[]})"},
      {coach_log_payload(7, "warn", std::nullopt, "x"), R"({"ts":7,"level":"warn","runId":null,"message":"x"})"},
  };
  // Comparing the serialized text checks the order of the keys too. Sources that are not given
  // leave the key out, an empty list is written as [], and a log entry without a run keeps runId
  // as null.
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.payload), c.text);
  auto with_hit = coach_progress_payload("r", "generating", "m", std::vector<kb::RagSearchHit>{hit});
  EXPECT_EQ(with_hit["sources"][0]["chunkId"], "c1");
}

TEST(CoachEvents, LogLineHasTheRunPrefixOnlyWithARun) {
  EXPECT_EQ(coach_log_line("info", std::string("r1"), "hello"), "[coach][info] r1: hello");
  EXPECT_EQ(coach_log_line("error", std::nullopt, "hello"), "[coach][error] hello");
}

TEST(CoachEvents, EventsReachEveryWindowInOrder) {
  App app;
  // Both subscriptions are made before the first emit, and each must receive all three events for
  // itself, in the order they were sent.
  auto main = app.events().subscribe("main");
  auto widget = app.events().subscribe("widget");
  emit_coach_delta(app, coach_start_event("r", 1));
  emit_coach_progress(app, "r", "searching", "m");
  emit_coach_log(app, "info", std::string("r"), "line");
  for (auto& sub : {main, widget}) {
    std::vector<std::string> names;
    while (auto e = sub->try_next()) names.push_back(e->name);
    EXPECT_EQ(names, (std::vector<std::string>{"coach:delta", "coach:progress", "coach:log"}));
  }
}

}  // namespace
}  // namespace parlova
