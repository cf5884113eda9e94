// The periodic timer wrapper on the deterministic machine: re-arm, stop, cancel while the
// callback runs.
#include <vector>

#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_osdep.h"
#include "kyr_fixture.h"

namespace {

struct Timer : KyrMachine {
  kyr_osdev osdev{};
  kyr_os_timer t{};
  std::vector<plat::VTime> runs;
  int stop_after = 1000;  // callback result: 0 until this many runs, then 1
  std::function<void()> inside;

  static int Callback(PVOID arg) {
    auto* self = static_cast<Timer*>(arg);
    self->runs.push_back(self->machine->Now());
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    if (self->inside) self->inside();
    return (int)self->runs.size() >= self->stop_after ? 1 : 0;
  }
  void SetUp() override {
    KyrMachine::SetUp();
    osdev.adapter = handle();
    OS_INIT_TIMER(&t, &osdev, 100, Callback, this);
  }
  void TearDown() override {
    BOOLEAN pending = FALSE;
    NdisMCancelTimer(&t.timer, &pending);
    KyrMachine::TearDown();
  }
  std::vector<plat::VTime> Ms(std::initializer_list<int> ms) {
    std::vector<plat::VTime> v;
    for (int m : ms) v.push_back(m * plat::kMs);
    return v;
  }
};

TEST_F(Timer, InitialisedState) {
  EXPECT_TRUE(OS_TIMER_IS_INIT(&t));
  EXPECT_FALSE(OS_TIMER_IS_ARMED(&t));
  EXPECT_EQ(t.period, 100u);
  kyr_os_timer fresh{};
  EXPECT_FALSE(OS_TIMER_IS_INIT(&fresh));
  OS_INIT_TIMER(nullptr, &osdev, 100, Callback, this);  // a NULL timer is ignored
}

TEST_F(Timer, RearmsWhileTheCallbackReturnsZero) {
  stop_after = 4;
  Passive([&] { OS_SET_TIMER(&t); });
  EXPECT_TRUE(OS_TIMER_IS_ARMED(&t));
  machine->RunFor(1000 * plat::kMs);
  EXPECT_EQ(runs, Ms({100, 200, 300, 400}));
  EXPECT_FALSE(OS_TIMER_IS_ARMED(&t)) << "a non-zero result stops it";
}

TEST_F(Timer, PeriodChangeTakesEffectOnTheNextArm) {
  stop_after = 3;
  Passive([&] { OS_SET_TIMER(&t); });
  machine->RunFor(150 * plat::kMs);
  OS_SET_TIMER_PERIOD(&t, 30);
  machine->RunFor(1000 * plat::kMs);
  EXPECT_EQ(runs, Ms({100, 200, 230}));
}

TEST_F(Timer, CancelOfATimerNeverArmedReturnsZero) {
  Passive([&] { EXPECT_EQ(OS_CANCEL_TIMER(&t, 0), 0u); });
  EXPECT_EQ(t.cancel, 1);
  machine->RunFor(500 * plat::kMs);
  EXPECT_TRUE(runs.empty());
}

TEST_F(Timer, CancelStopsFurtherRuns) {
  Passive([&] { OS_SET_TIMER(&t); });
  machine->RunFor(250 * plat::kMs);
  Passive([&] { EXPECT_EQ(OS_CANCEL_TIMER(&t, 0), 1u); });
  EXPECT_FALSE(OS_TIMER_IS_ARMED(&t));
  EXPECT_EQ(t.busy, 0);
  machine->RunFor(1000 * plat::kMs);
  EXPECT_EQ(runs, Ms({100, 200}));
  // Setting it again clears the cancel request.
  Passive([&] { OS_SET_TIMER(&t); });
  machine->RunFor(100 * plat::kMs);
  EXPECT_EQ(runs.size(), 3u);
}

TEST_F(Timer, CancelFromInsideTheCallbackIsNotUndoneByItsRearm) {
  // The callback asks to run again (result 0) after cancelling its own timer at DISPATCH_LEVEL:
  // the cancel gives up waiting for itself, and the timer must stay cancelled.
  inside = [&] {
    if (runs.size() == 2) OS_CANCEL_TIMER(&t, 1);
  };
  Passive([&] { OS_SET_TIMER(&t); });
  machine->RunFor(250 * plat::kMs);
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_FALSE(OS_TIMER_IS_ARMED(&t));
  EXPECT_EQ(t.busy, 0);
  // Nothing may be left queued: the owner could free the timer now.
  BOOLEAN pending = TRUE;
  NdisMCancelTimer(&t.timer, &pending);
  EXPECT_FALSE(pending);
}

TEST_F(Timer, CancelAtPassiveWaitsForARunningCallback) {
  Passive([&] { OS_SET_TIMER(&t); });
  // A callback that holds the timer for 25 ms (longer than the bounded wait of about 10 ms).
  t.busy = 1;
  const plat::VTime release = machine->Now() + 25 * plat::kMs;
  machine->At(release, "callback ends", [&] { InterlockedCompareExchange(&t.busy, 0, 1); });
  plat::VTime returned = 0;
  Passive([&] {
    OS_CANCEL_TIMER(&t, 0);
    returned = machine->Now();
  });
  EXPECT_GE(returned, release);
  EXPECT_FALSE(OS_TIMER_IS_ARMED(&t));
  EXPECT_EQ(t.busy, 0);
  machine->RunFor(1000 * plat::kMs);
  EXPECT_TRUE(runs.empty());
}

TEST_F(Timer, ExpiryWhileBusyDoesNotRunTheCallbackTwice) {
  Passive([&] { OS_SET_TIMER(&t); });
  t.busy = 1;  // the callback is still running elsewhere
  machine->RunFor(150 * plat::kMs);
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(OS_TIMER_IS_ARMED(&t));
  t.busy = 0;
}

}  // namespace
