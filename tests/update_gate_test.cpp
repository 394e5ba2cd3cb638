/*
 * Checks the gate that keeps recordings and update installs from overlapping. Each test makes its
 * own gate and takes it through some of the states busy, active, saving and installing.
 * begin_capture and begin_install hand out guards that hold their flag for as long as they live.
 * mark_capture_saving takes the capture guard over and turns active into saving, which then lasts
 * until release_capture. A step the gate does not allow throws, and can_install gives the same
 * answer as a plain bool.
 */
#include <gtest/gtest.h>

#include "errors.h"
#include "updates/update_gate.h"

namespace parlova {
namespace {

// True when f throws a CommandError. A wrong error value still returns true but fails the test
// through the EXPECT, and an exception of another type passes straight through to the test.
bool refused(const std::function<void()>& f) {
  try {
    f();
    return false;
  } catch (const CommandError& e) {
    EXPECT_EQ(e.value(), Json(kCaptureInProgress));
    return true;
  }
}

TEST(UpdateGate, OneRecordingFromReserveToGiveBack) {
  auto gate = UpdateGate::create();
  EXPECT_TRUE(gate->can_install(false, false));
  gate->set_capture_busy_flag(true, false, false);
  gate->set_capture_busy_flag(true, false, false);  // twice is fine
  EXPECT_FALSE(gate->can_install(false, false));
  {
    auto guard = gate->begin_capture(false, false);  // busy alone does not block a capture
    EXPECT_TRUE(gate->flags().capture_active);
    EXPECT_TRUE(refused([&] { gate->begin_capture(false, false); }));
    gate->mark_capture_saving(std::move(guard));
  }
  auto f = gate->flags();
  EXPECT_FALSE(f.capture_active);
  EXPECT_TRUE(f.capture_saving);  // survives the guard going out of scope
  // Giving back the reservation while the mirror still shows recording is refused.
  EXPECT_TRUE(refused([&] { gate->set_capture_busy_flag(false, false, true); }));
  // No guard is left to clear the saving flag, so it takes this explicit call. The busy flag is
  // separate and is given back on its own afterwards.
  gate->release_capture();
  gate->set_capture_busy_flag(false, false, false);
  f = gate->flags();
  EXPECT_FALSE(f.capture_busy || f.capture_active || f.capture_saving || f.installing);
  EXPECT_TRUE(gate->can_install(false, false));
}

TEST(UpdateGate, DroppedGuardClearsCaptureActive) {
  auto gate = UpdateGate::create();
  { auto guard = gate->begin_capture(false, false); }  // a start that failed before registering
  EXPECT_FALSE(gate->flags().capture_active);
  EXPECT_TRUE(gate->can_install(false, false));
}

TEST(UpdateGate, RefusedMarkSavingDropsTheGuard) {
  auto gate = UpdateGate::create();
  auto guard = gate->begin_capture(false, false);
  gate->release_capture();  // clears capture_active behind the guard's back
  EXPECT_TRUE(refused([&] { gate->mark_capture_saving(std::move(guard)); }));
  auto f = gate->flags();
  EXPECT_FALSE(f.capture_active || f.capture_saving);
}

TEST(UpdateGate, InstallExcludesCaptures) {
  auto gate = UpdateGate::create();
  {
    auto install = gate->begin_install(false, false);
    EXPECT_TRUE(refused([&] { gate->begin_install(false, false); }));
    EXPECT_TRUE(refused([&] { gate->begin_capture(false, false); }));
    EXPECT_TRUE(refused([&] { gate->set_capture_busy_flag(true, false, false); }));
    // Giving a reservation back is refused during an install as well, not only taking one.
    EXPECT_TRUE(refused([&] { gate->set_capture_busy_flag(false, false, false); }));
    EXPECT_FALSE(gate->can_install(false, false));
  }
  // This throws, and so fails the test, unless the first guard cleared the installing flag at the
  // end of its block.
  auto again = gate->begin_install(false, false);
  (void)again;
}

TEST(UpdateGate, ReadingsAndFlagsThatBlockAnInstall) {
  struct Case {
    const char* what;
    bool sessions_open, mirror;
    std::function<void(UpdateGate&)> setup;
    bool can_install;
  } cases[] = {
      {"fresh", false, false, [](UpdateGate&) {}, true},
      {"open session", true, false, [](UpdateGate&) {}, false},
      {"mirror shows capture", false, true, [](UpdateGate&) {}, false},
      {"busy", false, false, [](UpdateGate& g) { g.set_capture_busy_flag(true, false, false); }, false},
      {"saving after busy given back", false, false,
       [](UpdateGate& g) {
         g.mark_capture_saving(g.begin_capture(false, false));
         g.set_capture_busy_flag(false, false, false);  // allowed: saving is not looked at
       },
       false},
  };
  for (auto& c : cases) {
    auto gate = UpdateGate::create();
    c.setup(*gate);
    EXPECT_EQ(gate->can_install(c.sessions_open, c.mirror), c.can_install) << c.what;
    if (!c.can_install) {
      // The throwing call must agree with the plain question for the same readings and flags, so
      // that a caller who skips can_install is still stopped.
      EXPECT_TRUE(refused([&] { gate->begin_install(c.sessions_open, c.mirror); })) << c.what;
    }
  }
}

TEST(UpdateGate, ReleaseWithNothingSetIsHarmless) {
  auto gate = UpdateGate::create();
  gate->release_capture();
  EXPECT_TRUE(gate->can_install(false, false));
}

TEST(UpdateGate, PoisonedGateRefusesEverything) {
  auto gate = UpdateGate::create();
  auto guard = gate->begin_capture(false, false);
  gate->poison();
  EXPECT_TRUE(refused([&] { gate->mark_capture_saving(std::move(guard)); }));
  EXPECT_TRUE(refused([&] { gate->begin_capture(false, false); }));
  EXPECT_TRUE(refused([&] { gate->release_capture(); }));
  EXPECT_TRUE(refused([&] { gate->set_capture_busy_flag(true, false, false); }));
  EXPECT_TRUE(refused([&] { gate->begin_install(false, false); }));
  EXPECT_FALSE(gate->can_install(false, false));
  // The guard was moved into the refused call above, which on a working gate would have cleared
  // this flag, as in RefusedMarkSavingDropsTheGuard.
  EXPECT_TRUE(gate->flags().capture_active);  // left alone: nothing is trusted any more
}

}  // namespace
}  // namespace parlova
