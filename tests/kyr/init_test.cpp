// Start, reset, stop, suspend and resume, and detach of the driver core.
#include "core_fixture.h"

namespace {

using kyrfake::K;

// Prefixes for Journal(): chip calls, core calls, net80211 calls and transport calls share one
// list, so their order relative to each other can be checked.
const Strings kLife = {"hal.", "kyr_", "ieee80211_", "kyrusb_"};

// The journal without the capability questions (they are answered, not acted on).
Strings Acts(Strings j) {
  // Works on its own copy of the list. rfind with position 0 matches at the start of the string
  // alone, so it serves as a prefix test.
  j.erase(std::remove_if(j.begin(), j.end(), [](const std::string& s) { return s.rfind("hal.GetCapability", 0) == 0; }),
          j.end());
  return j;
}

struct InitTest : CoreTest {};

TEST_F(InitTest, StartResetsTheChipOnTheFirstChannelAndMakesTheDeviceValid) {
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  EXPECT_TRUE(sc->state & KYR_ST_INVALID) << "attach leaves the device invalid";
  kyrfake::Calls().clear();
  // Starts at a value other than success, so the check below depends on the call having run.
  NTSTATUS st = 1;
  Passive([&] { st = kyr_hw_start(sc, FALSE); });
  EXPECT_EQ(st, STATUS_SUCCESS);
  // The transport must be up before the first chip call, leftovers of an earlier run are stopped
  // before the reset, and reception starts after it. In the reset entry 0x96c is 2412, the channel
  // checked below.
  EXPECT_EQ(Acts(Journal(kLife)),
            (Strings{"kyrusb_resume", "hal.SetPowerMode(0,1)", "ieee80211_stop_all_vaps", "kyr_led_stop",
                     "kyr_draintxq", "hal.SetCapability(2,0,1)", "kyr_cwm_init", "hal.SetChipActive(1)",
                     "hal.Reset(1,0x96c,0xa0,0,0,0,0,0)", "kyr_startrecv", "hal.GetRateTable(4)",
                     "ieee80211_stop_all_vaps", "kyr_led_start:1"}));
  EXPECT_FALSE(sc->state & KYR_ST_INVALID);
  EXPECT_EQ(sc->curchan.channel, 2412);
  EXPECT_EQ(sc->curmode, 2u) << "the current channel's mode";
  EXPECT_EQ(sc->imask, 0xC0000071u);
  EXPECT_EQ(hal->Count("SetInterrupts"), 0) << "the mask goes to the chip later";
}

TEST_F(InitTest, HardwareTkipMicFollowsWme) {
  struct Case {
    ULONG caps, flags;
    const char* expect;
  };
  // Without WME the capability is set to 1, with WME it becomes 0, and with WME plus the TKIPMIC
  // capability it is 1 again.
  const Case cases[] = {{0, 0, "SetCapability(2,0,1)"},
                        {0, IEEE80211_F_WME, "SetCapability(2,0,0)"},
                        {IEEE80211_C_WME_TKIPMIC, IEEE80211_F_WME, "SetCapability(2,0,1)"}};
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  for (const Case& c : cases) {
    ic->ic_caps = c.caps;
    ic->ic_flags = c.flags;
    // Runs again on the same attached device; Last() therefore picks the call made by this round
    // and not by an earlier one.
    Passive([&] { kyr_init(ic, 1); });
    EXPECT_EQ(hal->Last("SetCapability")->Text(), c.expect);
  }
}

TEST_F(InitTest, InterruptMaskByCapabilityAndMode) {
  struct Case {
    const char* name;
    std::vector<ULONG> caps;
    ULONG opmode;
    ULONG imask;
  };
  // Each row adds one bit to 0xC0000071: capability 31 adds 0x20000000, 30 adds 0x10000000, 25
  // adds 0x01000000, and 4 adds 0x1000 in station mode but nothing in IBSS.
  const Case cases[] = {
      {"plain", {}, IEEE80211_OPMODE_STATION, 0xC0000071},
      {"capability 31", {31}, IEEE80211_OPMODE_STATION, 0xE0000071},
      {"capability 30", {30}, IEEE80211_OPMODE_STATION, 0xD0000071},
      {"capability 4 in station mode", {4}, IEEE80211_OPMODE_STATION, 0xC0001071},
      {"capability 4 in IBSS", {4}, IEEE80211_OPMODE_IBSS, 0xC0000071},
      {"RF-kill polling", {25}, IEEE80211_OPMODE_STATION, 0xC1000071},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Capabilities and mode are set before Bring(), because the mask is worked out while the
    // device is brought up.
    for (ULONG t : c.caps) hal->SetCap(t, HAL_OK);
    ic->ic_opmode = c.opmode;
    Bring();
    EXPECT_EQ(sc->imask, c.imask);
  }
}

TEST_F(InitTest, RadioSwitchAssertedAtStartLeavesTheHardwareRadioOff) {
  hal->SetCapSub(25, 0, HAL_OK);
  // The switch must read as asserted before the start, which samples it while setting the radio
  // state.
  hal->gpio[0] = 1;
  Bring();
  EXPECT_FALSE(sc->state & KYR_ST_HW_RADIO);
  // The poll timer has to be armed although the radio is off.
  EXPECT_TRUE(OS_TIMER_IS_ARMED(&sc->rfkilltimer));
  EXPECT_EQ(kyrfake::Calls().back(), "kyr_led_start:0") << "LEDs start without activation";
}

TEST_F(InitTest, FailedResetOrReceiveStartLeavesTheDeviceInvalid) {
  for (int which = 0; which < 2; which++) {
    SCOPED_TRACE(which == 0 ? "reset" : "receive start");
    // A new device for each round, so that the failure set up for one cannot reach the other.
    Fresh();
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    if (which == 0)
      hal->reset_results.push_back({0, 3});
    else
      K().startrecv = STATUS_UNSUCCESSFUL;
    NTSTATUS st = 0;
    Passive([&] { st = kyr_hw_start(sc, FALSE); });
    EXPECT_EQ(st, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(sc->state & KYR_ST_INVALID);
    // In the reset round the one queued failure is already used up, so this refusal does not come
    // from another failed chip reset.
    Passive([&] { EXPECT_EQ(kyr_radio_enable(sc), STATUS_UNSUCCESSFUL); });
  }
}

TEST_F(InitTest, ResetKeepsTheChannelAndFailsOnlyOnAFailedChipReset) {
  Bring();
  // With this bit set the reset must program the beacon timers again, which is why
  // kyr_beacon_config appears in the list below.
  sc->state |= KYR_ST_BEACON_TIMERS;
  // Differs from the start-up mask by 0x10000, so the last entry shows that the reset restores the
  // current mask and does not compute the default again.
  sc->imask = 0xC0010071;
  kyrfake::Calls().clear();
  NTSTATUS st = 1;
  Passive([&] { st = kyr_reset(ic); });
  EXPECT_EQ(st, STATUS_SUCCESS);
  // Interrupts go off before the queues and the receiver are torn down, and come back on last,
  // when reception and the beacon timers are set up again.
  EXPECT_EQ(Acts(Journal(kLife)),
            (Strings{"hal.SetInterrupts(0)", "kyr_draintxq", "ieee80211_flush_pending_sends", "kyr_stoprecv",
                     "kyr_rx_flush", "hal.Reset(1,0x96c,0xa0,0,0,0,0,1)", "kyr_startrecv", "hal.GetRateTable(4)",
                     "kyr_beacon_config", "hal.SetInterrupts(0xc0010071)"}));

  K().startrecv = STATUS_UNSUCCESSFUL;
  Passive([&] { st = kyr_reset(ic); });
  EXPECT_EQ(st, STATUS_SUCCESS) << "a receive start failure is only printed";

  hal->reset_results.push_back({0, 3});
  Passive([&] { st = kyr_reset(ic); });
  EXPECT_EQ(st, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(hal->calls().back().name, std::string("Reset")) << "nothing after the failed reset";
  // The hold must be given back on the failure path too; a count left above 0 would keep the chip
  // from going to sleep later.
  EXPECT_EQ(sc->pwr_count, 0u) << "the power hold is released";
}

TEST_F(InitTest, StopOnAnInvalidDeviceTouchesNoChip) {
  Bring();
  CreateVap(IEEE80211_OPMODE_STATION);
  // Gives the valid round a running interface, whose move to INIT accounts for the first of the
  // two SetInterrupts calls.
  NewState(IEEE80211_STATE_SCAN);
  // The valid round comes first because it needs the running interface; the invalid one then stops
  // the same record again.
  for (bool invalid : {false, true}) {
    SCOPED_TRACE(invalid ? "invalid" : "valid");
    if (invalid) kyr_hw_set_invalid(sc);
    hal->ClearCalls();
    kyrfake::Calls().clear();
    Passive([&] { kyr_stop_locked(sc); });
    const Strings j = Journal({"kyr_led_stop", "kyr_draintxq", "kyr_stoprecv"});
    if (invalid) {
      // The message is evaluated only when the check fails, that is when the list has a first
      // element to print.
      EXPECT_TRUE(hal->calls().empty()) << hal->calls().front().Text();
      EXPECT_EQ(j, (Strings{"kyr_led_stop", "kyr_draintxq"}));
      // With no chip to stop, kyr_stoprecv is left out, but the receive link must still be cleared
      // so that it does not point at an old descriptor.
      EXPECT_EQ(sc->rxlink, nullptr);
    } else {
      EXPECT_EQ(hal->Names(), (Strings{"SetInterrupts", "SetInterrupts", "PhyDisable"}))
          << "the interface's INIT, then interrupts off and the PHY";
      EXPECT_EQ(j, (Strings{"kyr_draintxq", "kyr_stoprecv"}));
    }
  }
}

TEST_F(InitTest, HostPowerTransitionsSuspendAndResumeTheChip) {
  for (bool radio_on : {true, false}) {
    SCOPED_TRACE(radio_on ? "radio on" : "software radio off");
    Fresh();
    Bring();
    // Changes the state bit without touching the chip, so the stop finds the radio marked off and
    // leaves out the interrupt, PHY and cwm steps.
    if (!radio_on) kyr_hw_set_sw_radio(sc, 0);
    kyrfake::Calls().clear();
    Passive([&] { kyr_hw_stop(sc, FALSE); });
    // The chip is disabled and put to sleep before the transport is suspended, since it is reached
    // through that transport.
    Strings expect = {"kyr_cwm_stop", "hal.SetInterrupts(0)", "hal.PhyDisable()", "hal.SetChipActive(0)",
                      "hal.Disable()", "hal.SetPowerMode(1,1)", "kyrusb_suspend"};
    if (!radio_on) expect = {"hal.SetChipActive(0)", "hal.Disable()", "hal.SetPowerMode(1,1)", "kyrusb_suspend"};
    EXPECT_EQ(Journal({"kyr_cwm_stop", "hal.SetInterrupts", "hal.PhyDisable", "hal.SetChipActive", "hal.Disable",
                       "hal.SetPowerMode", "kyrusb_suspend"}),
              expect);
    EXPECT_TRUE(sc->state & KYR_ST_INVALID);
    EXPECT_EQ(sc->pwr_mode, KYR_PWR_FULL_SLEEP);
    Passive([&] { kyr_hw_stop(sc, FALSE); });
    // Journal() has emptied the record, so any entry here would come from the second stop.
    EXPECT_TRUE(kyrfake::Calls().empty()) << "a second stop does nothing";

    NTSTATUS st = 1;
    Passive([&] { st = kyr_hw_start(sc, FALSE); });
    EXPECT_EQ(st, STATUS_SUCCESS);
    EXPECT_FALSE(sc->state & KYR_ST_INVALID);
    EXPECT_EQ(sc->pwr_mode, KYR_PWR_AWAKE);
    EXPECT_EQ(hal->Last("SetChipActive")->args[0], 1u);
  }
}

TEST_F(InitTest, DetachReleasesEverythingInOrder) {
  // Set before anything is allocated; the balance is checked after kyr_hw_free, because detach
  // leaves the record itself alive.
  plat::mem::MarkBaseline();
  Bring();
  CreateVap(IEEE80211_OPMODE_STATION);
  kyrfake::Calls().clear();
  Passive([&] { kyr_hw_detach(sc); });
  // The chip is woken before it is taken down, and the transport goes last, after the HAL that
  // depends on it.
  EXPECT_EQ(Journal({"kyr_cwm_stop", "hal.SetPowerMode", "ieee80211_ic_detach", "kyr_cwm_detach", "kyr_rate_detach",
                     "hal.Detach", "kyr_pktlog_free", "kyrusb_detach"}),
            (Strings{"kyr_cwm_stop", "hal.SetPowerMode(0,1)", "ieee80211_ic_detach", "kyr_cwm_detach",
                     "kyr_rate_detach", "hal.Detach()", "kyr_pktlog_free", "kyrusb_detach"}));
  EXPECT_EQ(sc->hal, nullptr);
  EXPECT_EQ(K().rate_live, 0) << "interface, node and adapter rate state all freed";
  EXPECT_EQ(K().cwm_live, 0);
  Passive([&] { kyr_hw_free(sc); });
  sc = nullptr;
  EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
}

TEST_F(InitTest, ResetStatsClearsEveryModeCounter) {
  Bring();
  sc->modestats[0][0] = 1;
  // Far from the first counter, so clearing just the first row would be noticed.
  sc->modestats[12][42] = 7;
  EXPECT_EQ(kyr_reset_stats(ic), STATUS_SUCCESS);
  for (const auto& m : sc->modestats)
    for (std::uint64_t v : m) EXPECT_EQ(v, 0u);
}

}  // namespace
