// Chip power hold and the power-mode requests.
#include <gtest/gtest.h>

#include <memory>

#include <platform/machine.h>

#include "fakes/fake_hal.h"
#include "fakes/fake_services.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_softc.h"

namespace {

using kyrfake::FakeHal;
using Modes = std::vector<std::uint64_t>;

// A bare kyr_softc on the fake HAL, without the usual bring-up. SetUp therefore supplies the two
// things the power code needs here: the HAL handle and an initialised pwr_lock. Tests set pwr_mode
// and pwr_count directly.
struct PowerHold : ::testing::Test {
  std::unique_ptr<plat::Machine> machine = std::make_unique<plat::Machine>(plat::MachineOptions{});
  FakeHal hal;
  std::unique_ptr<kyr_softc> sc = std::make_unique<kyr_softc>();
  void SetUp() override {
    sc->hal = hal.ah();
    KeInitializeSpinLock(&sc->pwr_lock);
  }
  // The SetPowerMode calls since the last look, as their mode arguments.
  std::vector<std::uint64_t> PowerCalls() {
    // Reading also empties the log, so each check sees only the calls since the previous one. A
    // second look at the same calls would find nothing.
    std::vector<std::uint64_t> m;
    for (const auto* c : hal.All("SetPowerMode")) m.push_back(c->args[0]);
    hal.ClearCalls();
    return m;
  }
  void Run(const std::function<void()>& f) { machine->RunPassive("test", f); }
};

TEST_F(PowerHold, TransitionsCallTheChipExceptFullSleepToNetworkSleep) {
  struct Case {
    ULONG from, to;
    Modes calls;
  };
  // Mode 0 is awake, 1 full sleep and 2 network sleep. For 1 to 2 the recorded mode still moves to
  // 2, though the chip gets no call.
  const Case cases[] = {{0, 1, {1}}, {0, 2, {2}}, {1, 0, {0}}, {1, 2, {}}, {2, 0, {0}}, {2, 1, {1}}, {1, 1, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    sc->pwr_mode = c.from;
    Run([&] { kyr_pwrsave_set_mode(sc.get(), c.to); });
    EXPECT_EQ(PowerCalls(), c.calls);
    EXPECT_EQ(sc->pwr_mode, c.to);
  }
}

TEST_F(PowerHold, NestedHoldsWakeOnceAndRestoreOnce) {
  sc->pwr_mode = KYR_PWR_NETWORK_SLEEP;
  Run([&] {
    kyr_power_hold(sc.get());
    kyr_power_hold(sc.get());
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the lock is held only inside the hold";
    kyr_power_release(sc.get());
    EXPECT_EQ(sc->pwr_mode, KYR_PWR_AWAKE);
    kyr_power_release(sc.get());
  });
  // Four hold and release calls give two chip calls: 0 from the first hold and 2 from the last
  // release, which restores the mode found at the start.
  EXPECT_EQ(PowerCalls(), (Modes{0, 2}));
  EXPECT_EQ(sc->pwr_count, 0u);
}

TEST_F(PowerHold, RequestsDuringAHoldTakeEffectAtItsEnd) {
  struct Case {
    const char* name;
    ULONG start;
    std::function<void(kyr_softc*)> during;
    ULONG after;
    Modes calls;
  };
  const Case cases[] = {
      {"full sleep", 0, [](kyr_softc* s) { kyr_pwrsave_full_sleep(s); }, 1, {1}},
      {"network sleep", 0, [](kyr_softc* s) { kyr_pwrsave_network_sleep(s); }, 2, {2}},
      {"network sleep keeps a pending full sleep", 0,
       [](kyr_softc* s) {
         kyr_pwrsave_full_sleep(s);
         kyr_pwrsave_network_sleep(s);
       },
       1, {1}},
      {"awake during a hold keeps the chip awake after it", 2, [](kyr_softc* s) { kyr_pwrsave_awake(s); }, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sc->pwr_mode = c.start;
    Run([&] {
      kyr_power_hold(sc.get());
      c.during(sc.get());
      // A sleep request made under a hold must not reach the chip yet, because the holder still
      // relies on it being awake.
      EXPECT_EQ(sc->pwr_mode, KYR_PWR_AWAKE);
      kyr_power_release(sc.get());
    });
    EXPECT_EQ(sc->pwr_mode, c.after);
    Modes m = PowerCalls();
    // Starting from 2, the hold logs a 0 first, so {0} becomes {} for the awake row. Starting from
    // 0 the hold makes no call, and there is nothing to drop.
    if (c.start != 0) m.erase(m.begin());  // the hold's own wake-up
    EXPECT_EQ(m, c.calls);
  }
}

TEST_F(PowerHold, RequestsWithoutHolders) {
  Run([&] {
    kyr_pwrsave_full_sleep(sc.get());
    kyr_pwrsave_network_sleep(sc.get());
  });
  EXPECT_EQ(PowerCalls(), (Modes{1})) << "network sleep from full sleep changes nothing";
  EXPECT_EQ(sc->pwr_mode, KYR_PWR_FULL_SLEEP);
  Run([&] {
    kyr_power_hold(sc.get());
    kyr_pwrsave_awake(sc.get());
    EXPECT_EQ(sc->pwr_mode, KYR_PWR_AWAKE);
    kyr_power_release(sc.get());
  });
  EXPECT_EQ(sc->pwr_mode, KYR_PWR_AWAKE);
  // Stands for three holds that were never released. Reset must drop them all at once and wake the
  // chip, without waiting for releases.
  sc->pwr_mode = 2;
  sc->pwr_count = 3;
  Run([&] { kyr_pwrsave_reset(sc.get()); });
  EXPECT_EQ(sc->pwr_count, 0u);
  EXPECT_EQ(sc->pwr_mode, 0u);
  EXPECT_EQ(hal.Last("SetPowerMode")->Text(), "SetPowerMode(0,1)");
}

}  // namespace
