// The register chips' 10 ms tick: which work runs at which multiple of the tick.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pure_chip.h"

namespace regchiptest {
namespace {

// The captureless hooks carry no pointer to the fixture, so they count into this one
// function-local map. SetUp and each case clear it. Indexing a missing name creates a zero, so a
// hook that never ran reads as 0.
std::map<std::string, int>& Calls() {
  static std::map<std::string, int> calls;
  return calls;
}

class Tick : public PureChipTest {
 protected:
  void Run(int ticks) {
    for (int i = 0; i < ticks; i++) kv3302() ? kv3302Tick(ah()) : kv3303Tick(ah());
  }
  void SetUp() override {
    Calls().clear();
    kh_rf_ops& o = rc()->rfOps;
    o = kh_rf_ops{};
    o.RfTick = [](kyr_hal*) { Calls()["RfTick"]++; };
    o.TxPowerControl = [](kyr_hal*) { Calls()["TxPowerControl"]++; };
    o.GainControl = [](kyr_hal*) { Calls()["GainControl"]++; };
    o.TxPowerTrack = [](kyr_hal*) { Calls()["TxPowerTrack"]++; };
    rc()->curChan = kyr_hal_channel{2437, 0xC0, 0, 0, 0, 0};
    rc()->rate_cur = 0x0B;  // the rate step then only counts its calls (no frames)
    rc()->beaconMode = 0x2000000;
    rc()->beaconInterval = 100;
  }
};

TEST_P(Tick, WorkByTheTicksMultiple) {
  struct Case {
    UCHAR powerControl, rateFlags, track;
    int ticks;
    // The expected counts are whole divisions of the ticks: 640 gives 640 / 10 = 64, 640 / 20 =
    // 32, 640 / 64 = 10 and 640 / 100 = 6. 99 ticks give 9, 4, 1 and 0, so that row stops one tick
    // short of the first dither.
    int rfTick, power, gain, steps, track64, dithers;
  } cases[] = {
      {KH_PC_TICK_POWER | KH_PC_TICK_GAIN, KH_RATE_STEP_ON, 1, 640, 640, 64, 64, 32, 10, 6},
      {KH_PC_TICK_POWER, 0, 0, 640, 640, 64, 0, 0, 0, 6},
      {KH_PC_TICK_GAIN, KH_RATE_STEP_ON, 1, 99, 99, 0, 9, 4, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "power control " << int(c.powerControl) << ", " << c.ticks << " ticks");
    Calls().clear();
    // The chip and its counters live on from case to case, so they start again at 0 here; a
    // leftover tick count would shift the ticks on which work falls.
    rc()->tickCount = 0;
    rc()->powerControl = c.powerControl;
    rc()->rate_flags = c.rateFlags;
    rc()->rs_calls = 0;
    rc()->trackEnable = c.track;
    rc()->ladderTicks = 0;
    rc()->ditherState = 0;
    int dithers = 0;
    ULONG state = 0;
    for (int i = 0; i < c.ticks; i++) {
      Run(1);
      // A dither shows as a change of ditherState across one tick, which is why the loop runs
      // single ticks and keeps the last value.
      if (rc()->ditherState != state) dithers++;
      state = rc()->ditherState;
    }
    EXPECT_EQ(Calls()["RfTick"], c.rfTick) << "every tick";
    EXPECT_EQ(Calls()["TxPowerControl"], c.power) << "every 10th tick with bit 6";
    EXPECT_EQ(Calls()["GainControl"], c.gain) << "every 10th tick with bit 7";
    EXPECT_EQ(rc()->rs_calls, c.steps) << "every 20th tick with stepping on";
    EXPECT_EQ(dithers, c.dithers) << "every 100th tick while beaconing ad hoc";
    if (kv3302()) {
      EXPECT_EQ(Calls()["TxPowerTrack"], 0);
    } else {
      EXPECT_EQ(Calls()["TxPowerTrack"], c.track64) << "KV3303: every 64th tick while enabled";
      // The ladder count does not depend on the rate flags: the second case has stepping off and
      // still expects 640 / 20 = 32.
      EXPECT_EQ(rc()->ladderTicks, c.ticks / 20) << "KV3303: every 20th tick";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, Tick, ::testing::Values<std::uint16_t>(0x3302, 0x3303), PureChipName);

}  // namespace
}  // namespace regchiptest
