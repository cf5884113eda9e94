// Reset onto a channel, radio off, disable, power mode and the power-state machine of both
// register chips, on objects in memory.
#include "pure_chip.h"

namespace regchiptest {
namespace {

// Runs against a chip object in memory. RfRecorder stands in for the RF back-end and logs its
// calls as text, so a test compares both the fields left in the object and the exact order of
// back-end calls. machine_ is declared before chip_, so it is built first and destroyed last.
class Reset : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  void SetUp() override {
    RfRecorder::Install(ah());
  }
  bool kv3302() const { return GetParam() == 0x3302; }
  kyr_hal* ah() { return chip_.ah; }
  kh_regchip* rc() { return chip_.rc(); }
  // Takes the channel by value, so Reset gets the address of a copy and the caller's row stays
  // intact. ok starts as FALSE and st as 0x77, so a call that never ran or a status that was
  // written shows up.
  HAL_BOOL DoReset(ULONG opmode, kyr_hal_channel ch, ULONG chanchange) {
    HAL_BOOL ok = FALSE;
    HAL_STATUS st = 0x77;
    machine_.RunPassive("reset", [&] { ok = ah()->ops.Reset(ah(), opmode, &ch, 0, 0, 0, 0, chanchange, &st); });
    EXPECT_EQ(st, 0x77u) << "the status is left as the caller set it";
    return ok;
  }
  plat::Machine machine_;
  PureChip chip_{GetParam()};
};

// Walks states 0, 1 and 3 against requests 0 to 3. A back-end call is due only when the front end
// really changes between on and off: 0 to 1 logs "SetRfPower 2", while 1 to 3 changes the state
// and logs nothing. Request 2 is refused and leaves the state alone.
TEST_P(Reset, PowerStateRequestsByState) {
  struct Row {
    UCHAR state, request;
    HAL_BOOL ok;
    UCHAR after;
    const char* call;  // back-end call or ""
  };
  const Row rows[] = {
      {0x0, 0, TRUE, 0x0, ""},  {0x0, 1, TRUE, 0x1, "SetRfPower 2"}, {0x0, 2, FALSE, 0x0, ""},
      {0x0, 3, TRUE, 0x3, "SetRfPower 2"},
      {0x1, 0, TRUE, 0x0, "SetRfPower 1"}, {0x1, 1, TRUE, 0x1, ""}, {0x1, 2, FALSE, 0x1, ""}, {0x1, 3, TRUE, 0x3, ""},
      {0x3, 0, TRUE, 0x0, "SetRfPower 1"}, {0x3, 1, TRUE, 0x1, ""}, {0x3, 2, FALSE, 0x3, ""}, {0x3, 3, TRUE, 0x3, ""},
  };
  // The second round installs the recorder with with_power false: the same returns and states are
  // expected, but an empty log.
  for (bool with_power : {true, false}) {
    RfRecorder::Install(ah(), with_power);
    for (const Row& r : rows) {
      // Adding 4 leaves the low two bits unchanged, so request 5 must act as request 1 and request
      // 6 be refused like request 2.
      for (UCHAR wrap : {0, 4}) {
        // State and log are set anew for each request, so no row depends on the one before it.
        rc()->powerState = r.state;
        RfRecorder::Log().clear();
        const UCHAR request = static_cast<UCHAR>(r.request + wrap);
        EXPECT_EQ((kv3302() ? kv3302SetPowerState : kv3303SetPowerState)(ah(), request), r.ok);
        EXPECT_EQ(rc()->powerState, r.after) << "state " << int(r.state) << " request " << int(request);
        const std::vector<std::string> calls =
            with_power && *r.call ? std::vector<std::string>{r.call} : std::vector<std::string>{};
        EXPECT_EQ(RfRecorder::Log(), calls) << "state " << int(r.state) << " request " << int(request);
      }
    }
  }
  // The slots: radio off is request 1, disable request 3.
  RfRecorder::Install(ah());
  rc()->powerState = 0;
  EXPECT_TRUE(ah()->ops.PhyDisable(ah()));
  EXPECT_TRUE(ah()->ops.PhyDisable(ah()));
  EXPECT_EQ(RfRecorder::Log(), (std::vector<std::string>{"SetRfPower 2"})) << "twice off, one call";
  EXPECT_TRUE(ah()->ops.Disable(ah()));
  EXPECT_EQ(rc()->powerState, 0x3);
  EXPECT_TRUE(ah()->ops.PhyDisable(ah()));
  EXPECT_EQ(rc()->powerState, 0x1) << "disabled cleared, front end still off";
  // The log was not cleared since the first PhyDisable, so one entry proves that neither Disable
  // nor the last PhyDisable called the back-end.
  EXPECT_EQ(RfRecorder::Log().size(), 1u);
  // The mode is stored as given, without a range check, and the call returns 1 even for
  // 0xFFFFFFFF.
  for (ULONG mode : {0u, 1u, 2u, 7u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ah()->ops.SetPowerMode(ah(), mode, 1), 1u);
    EXPECT_EQ(rc()->powerMode, mode);
  }
}

// With chanchange 0, Reset stores the channel and operating mode but does not program the channel.
// 2437 MHz is channel 6, yet curChanNum keeps the 1 set here.
TEST_P(Reset, WithoutChannelChangeOnlyRecordsAndWakes) {
  rc()->powerState = KH_PS_RF_OFF;
  rc()->curChanNum = 1;
  const kyr_hal_channel ch{2437, KYR_CHAN_2GHZ | KYR_CHAN_OFDM, 0, 0, 0, 0};
  EXPECT_TRUE(DoReset(1, ch, 0));
  EXPECT_EQ(RfRecorder::Log(), (std::vector<std::string>{"SetRfPower 1"}));
  EXPECT_EQ(rc()->powerState, 0);
  EXPECT_EQ(KYR_HAL_PRIV(ah())->ah_opmode, 1u);
  EXPECT_EQ(rc()->curChan.channel, 2437);
  EXPECT_EQ(rc()->curChanNum, 1) << "not re-tuned";
  EXPECT_EQ(rc()->inReset, 0);
  RfRecorder::Log().clear();
  EXPECT_TRUE(DoReset(1, ch, 0));
  EXPECT_TRUE(RfRecorder::Log().empty()) << "radio already on";
}

TEST_P(Reset, ChannelChangeRetunesAppliesPowerAndRestartsTheSteps) {
  // Gives each 2.4 GHz channel its own power byte, so chanPower[0] tells which one was read: 36
  // for channel 6, 31 for channel 1.
  for (int ch = 1; ch <= 14; ch++) chip_.rc()->eeImage[KH_EE_P0_2G + ch - 1] = static_cast<UCHAR>(30 + ch);
  struct Case {
    kyr_hal_channel chan;
    UCHAR band, num, band_before;
  };
  // The order matters, since each row starts from the band the row before it left: the third goes
  // from band 0 to 1, the fourth back from 1 to 0.
  const Case cases[] = {
      {{2437, KYR_CHAN_2GHZ | KYR_CHAN_OFDM, 0, 0, 0, 0}, 0, 6, 0},
      {{2437, KYR_CHAN_2GHZ | KYR_CHAN_OFDM, 0, 0, 0, 0}, 0, 6, 0},  // the same channel again
      {{5180, KYR_CHAN_5GHZ | KYR_CHAN_OFDM, 0, 0, 0, 0}, 1, 36, 0},
      {{2412, KYR_CHAN_2GHZ | KYR_CHAN_CCK, 0, 0, 0, 0}, 0, 1, 1},
  };
  for (const Case& c : cases) {
    RfRecorder::Log().clear();
    // Every counter and flag gets a non-zero value first; otherwise a field that Reset clears
    // could not be told from one it never touched.
    rc()->rate_cur = 0x1B;
    rc()->rate_flags = KH_RATE_STEP_ON | KH_RATE_STEP_UP;
    rc()->rs_frames = rc()->rs_retries = 9;
    rc()->rs_calls = rc()->rs_window = rc()->rs_good = rc()->rs_bad = 9;
    rc()->beaconFlags = KH_BCN_PENDING | KH_BCN_REWRITE;
    rc()->bmissCount = 7;
    rc()->bmissTicks = 4;
    rc()->trackCount = 5;
    rc()->sumA = 500;
    rc()->countA = 5;
    rc()->ladderTicks = 3;
    EXPECT_TRUE(DoReset(0, c.chan, 1));
    // The back-end must still see the old band during SetChannel, because curBand is updated
    // afterwards. Power follows the tuning, as ApplyTxPower uses the new channel's values.
    EXPECT_EQ(RfRecorder::Log(),
              (std::vector<std::string>{"SetChannel " + std::to_string(c.band) + " " + std::to_string(c.num) +
                                            " 1 (band before " + std::to_string(c.band_before) + ", in reset)",
                                        "ApplyTxPower"}));
    EXPECT_EQ(rc()->curBand, c.band);
    EXPECT_EQ(rc()->curChanNum, c.num);
    EXPECT_EQ(rc()->chanPower[0], c.band == 0 ? 30 + c.num : 0) << "5 GHz: calibration point 3, left 0 here";
    // Chosen again from the new channel: 11 Mb/s on a CCK-only channel, else 54 Mb/s.
    EXPECT_EQ(rc()->rate_cur, (c.chan.channelFlags & KYR_CHAN_CCK) ? 0x18 : 0x0C);
    // The pending step up is dropped while stepping itself stays enabled.
    EXPECT_EQ(rc()->rate_flags, KH_RATE_STEP_ON);
    EXPECT_EQ(rc()->rs_frames + rc()->rs_retries + rc()->rs_calls + rc()->rs_window + rc()->rs_good + rc()->rs_bad, 0u);
    EXPECT_EQ(rc()->beaconFlags, KH_BCN_REWRITE);
    EXPECT_EQ(rc()->bmissCount, 0);
    EXPECT_EQ(rc()->bmissTicks, 4) << "only the miss counter restarts";
    // The KV3302 leaves these three fields alone (5 + 500 + 3 = 508); the KV3303 clears them.
    EXPECT_EQ(rc()->trackCount + rc()->sumA + rc()->ladderTicks, kv3302() ? 5u + 500u + 3u : 0u);
    EXPECT_EQ(rc()->countA, 5) << "survives the reset";
    EXPECT_EQ(rc()->inReset, 0);
  }
}

// The channel has OFDM but neither band flag, so Reset fails before any back-end call. inReset
// must still be cleared on this path, and the radio stays off.
TEST_P(Reset, ChannelWithoutABandFailsAndLeavesInResetClear) {
  rc()->powerState = KH_PS_RF_OFF;
  EXPECT_FALSE(DoReset(1, kyr_hal_channel{2437, KYR_CHAN_OFDM, 0, 0, 0, 0}, 1));
  EXPECT_EQ(rc()->inReset, 0);
  EXPECT_TRUE(RfRecorder::Log().empty()) << "nothing programmed, no wake";
  EXPECT_EQ(rc()->powerState, KH_PS_RF_OFF);
}

INSTANTIATE_TEST_SUITE_P(Chips, Reset, ::testing::Values(0x3302, 0x3303), PureChipName);

}  // namespace
}  // namespace regchiptest
