// Radio off and on, the radio switch and its poll, link power management and the beacon
// reprogramming after a power-save change.
#include "core_fixture.h"

namespace {

using kyrfake::K;

// Shared setup for the radio tests. Up() leaves a station vap in RUN with empty logs, and Radio()
// returns the chip calls and driver steps in one ordered list, so a test can check their order
// against each other.
struct RadioTest : CoreTest {
  void Up(bool rfkill) {
    // The capability has to be in place before Bring, because the tests expect the switch poll to
    // be set up by the time bring-up ends.
    if (rfkill) hal->SetCapSub(25, 0, HAL_OK);
    Bring();
    CreateVap(IEEE80211_OPMODE_STATION);
    NewState(IEEE80211_STATE_RUN);
    hal->ClearCalls();
    kyrfake::Calls().clear();
  }
  Strings Radio() {
    // Names match as prefixes: kyr_led_radio picks up both its _disable and _enable forms.
    return Journal({"hal.SetInterrupts", "hal.Reset", "hal.PhyDisable", "hal.SetPowerMode", "kyr_led_radio",
                    "kyr_cwm_radio", "kyr_draintxq", "kyr_stoprecv", "kyr_rx_flush", "kyr_startrecv",
                    "kyr_beacon_config"});
  }
};

TEST_F(RadioTest, OffAndOn) {
  for (bool rfkill : {false, true}) {
    SCOPED_TRACE(rfkill ? "with RF-kill polling" : "plain");
    // Each pass needs a new device, or the state left by the previous pass would carry over.
    Fresh();
    Up(rfkill);
    Passive([&] { EXPECT_EQ(kyr_radio_disable(sc), STATUS_SUCCESS); });
    // Interrupts are masked before the transmit queues are drained and receive is stopped, and the
    // PHY is disabled only after the reset. Full sleep comes last, once no step needs the chip
    // awake.
    Strings off = {"kyr_led_radio_disable", "kyr_cwm_radio_disable", "hal.SetInterrupts(0)", "kyr_draintxq",
                   "kyr_stoprecv", "kyr_rx_flush", "hal.Reset(1,0x96c,0xa0,0,0,0,0,0)", "hal.PhyDisable()"};
    // With RF-kill polling some interrupts are turned on again, and this must happen before the
    // chip goes to sleep.
    if (rfkill) off.push_back("hal.SetInterrupts(0x81000000)");
    off.push_back("hal.SetPowerMode(1,1)");
    EXPECT_EQ(Radio(), off);
    EXPECT_EQ(hal->imask, rfkill ? 0x81000000u : 0u) << "interrupts the chip keeps while off";
    EXPECT_EQ(sc->pwr_mode, KYR_PWR_FULL_SLEEP);
    EXPECT_FALSE(sc->state & KYR_ST_INVALID) << "the device stays valid";

    sc->state |= KYR_ST_BEACON_TIMERS;
    Passive([&] { EXPECT_EQ(kyr_radio_enable(sc), STATUS_SUCCESS); });
    // The wake-up has to come before the reset, and interrupts return only after receive and
    // beacons are set up. The interrupt entry is built from sc->imask, so it follows the current
    // mask instead of a fixed number.
    EXPECT_EQ(Radio(), (Strings{"hal.SetPowerMode(0,1)", "hal.Reset(1,0x96c,0xa0,0,0,0,0,0)", "kyr_startrecv",
                                "kyr_beacon_config", "hal." + kyrfake::HalCall{110, "SetInterrupts", {sc->imask}}.Text(),
                                "kyr_led_radio_enable", "kyr_cwm_radio_enable"}));
    EXPECT_EQ(sc->pwr_mode, KYR_PWR_AWAKE);
    // The last release restores pwr_saved. Were it still full sleep, the chip would drop back to
    // sleep as soon as enabling ended.
    EXPECT_EQ(sc->pwr_saved, KYR_PWR_AWAKE) << "the chip stays awake after the hold";
  }
}

TEST_F(RadioTest, FailsOnlyForAnInvalidDevice) {
  struct Case {
    const char* name;
    std::function<void(RadioTest&)> arrange;
    NTSTATUS status;
  };
  // Failures of single hardware steps are not passed on to the caller; only an invalid device is.
  // Two failing reset results are queued because disable and enable each reset the chip.
  const Case cases[] = {
      {"chip reset fails", [](RadioTest& t) { t.hal->reset_results = {{0, 3}, {0, 3}}; }, STATUS_SUCCESS},
      {"receive start fails", [](RadioTest&) { K().startrecv = STATUS_UNSUCCESSFUL; }, STATUS_SUCCESS},
      {"invalid device", [](RadioTest& t) { kyr_hw_set_invalid(t.sc); }, STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Up(false);
    c.arrange(*this);
    Passive([&] {
      EXPECT_EQ(kyr_radio_disable(sc), c.status);
      EXPECT_EQ(kyr_radio_enable(sc), c.status);
    });
    // Checked for every row, because an early return that skipped its release would keep the chip
    // awake for good.
    EXPECT_EQ(sc->pwr_count, 0u);
    if (c.status != STATUS_SUCCESS) {
      EXPECT_TRUE(hal->calls().empty());
    } else {
      EXPECT_EQ(hal->Count("PhyDisable"), 1) << "the sequence goes on";
      // The last interrupt write carries the full mask, which shows that enabling ran on past the
      // failed step.
      EXPECT_EQ(hal->Last("SetInterrupts")->args[0], sc->imask);
    }
  }
}

TEST_F(RadioTest, SwitchPollReportsEachChangeOnce) {
  hal->SetCapSub(25, 0, HAL_OK);
  Bring();
  ASSERT_TRUE(sc->state & KYR_ST_HW_RADIO);
  kyrfake::Calls().clear();
  // Runs the machine's clock for 2000 ms, long enough for the timer to read the switch at least
  // once.
  auto poll = [&] { machine->RunFor(2000 * plat::kMs); };
  hal->gpio[0] = 1;  // switched off
  poll();
  EXPECT_EQ(Journal({"MpRadioStateChange"}), (Strings{"MpRadioStateChange:0"}));
  EXPECT_FALSE(sc->state & KYR_ST_HW_RADIO);
  poll();
  EXPECT_TRUE(Journal({"MpRadioStateChange"}).empty()) << "no change, no report";
  hal->gpio[0] = 0;
  // The switch is on for only 500 ms and is off again at the next poll. The poll compares levels,
  // so it finds the off state it last reported and stays silent.
  machine->RunFor(500 * plat::kMs);
  hal->gpio[0] = 1;  // on and off again between two polls
  poll();
  EXPECT_TRUE(Journal({"MpRadioStateChange"}).empty());
  hal->gpio[0] = 0;
  poll();
  EXPECT_EQ(Journal({"MpRadioStateChange"}), (Strings{"MpRadioStateChange:1"}));

  // The poll stops on a device that went away; start arms it again.
  kyr_hw_set_invalid(sc);
  // The timer fires once more, finds the device invalid and does not arm itself again. The second
  // run below then shows no switch reads.
  poll();
  EXPECT_FALSE(OS_TIMER_IS_ARMED(&sc->rfkilltimer));
  hal->ClearCalls();
  poll();
  EXPECT_EQ(hal->Count("GpioGetPriv"), 0);
  sc->state &= ~KYR_ST_INVALID;
  Passive([&] { kyr_init(ic, 1); });
  EXPECT_TRUE(OS_TIMER_IS_ARMED(&sc->rfkilltimer));
}

TEST_F(RadioTest, StopCancelsTheSwitchPoll) {
  hal->SetCapSub(25, 0, HAL_OK);
  Bring();
  ASSERT_TRUE(OS_TIMER_IS_ARMED(&sc->rfkilltimer));
  Passive([&] { kyr_stop(ic); });
  EXPECT_FALSE(OS_TIMER_IS_ARMED(&sc->rfkilltimer));
  hal->ClearCalls();
  // Three times the span that is enough for a poll in the test above, so a timer still running
  // would have read the switch.
  machine->RunFor(6000 * plat::kMs);
  EXPECT_EQ(hal->Count("GpioGetPriv"), 0);
}

TEST_F(RadioTest, SwitchReportedByTheChipIsNotPolled) {
  hal->SetCapSub(25, 0, HAL_OK);
  hal->radio_switch_tunable = true;
  Bring();
  hal->ClearCalls();
  // The level a poll would report as switched off, so silence here means that nobody looked.
  hal->gpio[0] = 1;
  machine->RunFor(6000 * plat::kMs);
  EXPECT_EQ(hal->Count("GpioGetPriv"), 0);
  EXPECT_TRUE(Journal({"MpRadioStateChange"}).empty());
  EXPECT_EQ(sc->pwr_count, 0u);
  // The transport's upcall reports it.
  Passive([&] { kyr_hw_set_radio_state(sc, 0); });
  // Repeats the same state on purpose: only the first call is a change, so one report is expected.
  Passive([&] { kyr_hw_set_radio_state(sc, 0); });
  EXPECT_EQ(Journal({"MpRadioStateChange"}), (Strings{"MpRadioStateChange:0"}));
}

TEST_F(RadioTest, LinkPowerManagementByte) {
  struct Case {
    const char* name;
    bool capable;
    UCHAR disable_on_wake;
    UCHAR at_start, radio_off, radio_on;
  };
  // The byte starts as 0xF1 and only its low bits may change. With pcieAspm at 2, 0xF1 becomes
  // 0xF2; with the disable option set it is 0xF0 while the radio is on and 0xF2 while it is off.
  const Case cases[] = {
      {"not capable", false, 0, 0xF1, 0xF1, 0xF1},
      {"always on", true, 0, 0xF2, 0xF2, 0xF2},
      {"off while the radio is on", true, 1, 0xF0, 0xF2, 0xF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // The config byte and the settings must be in place before Bring, which already applies them:
    // at_start is checked before any radio call.
    adapter->config_space()[0x70] = 0xF1;
    cfg.pcieAspm = 2;
    cfg.pcieDisableAspmOnRfWake = c.disable_on_wake;
    if (c.capable) {
      hal->SetCapSub(29, 0, HAL_OK);
      hal->SetCapSub(29, 1, HAL_OK);
    }
    Bring();
    EXPECT_EQ(adapter->config_space()[0x70], c.at_start);
    Passive([&] { kyr_radio_disable(sc); });
    EXPECT_EQ(adapter->config_space()[0x70], c.radio_off);
    Passive([&] { kyr_radio_enable(sc); });
    EXPECT_EQ(adapter->config_space()[0x70], c.radio_on);
  }
}

TEST_F(RadioTest, BeaconReconfigOnlyInRunWithoutAPendingResync) {
  Up(false);
  sc->state &= ~KYR_ST_SYNC_BEACON;
  Passive([&] { kyr_beacon_reconfig(vap); });
  sc->state |= KYR_ST_SYNC_BEACON;
  Passive([&] { kyr_beacon_reconfig(vap); });
  // Cleared again so that the scan state alone blocks the third call. Of the three calls only the
  // first, in RUN with the flag clear, may reach kyr_beacon_config.
  sc->state &= ~KYR_ST_SYNC_BEACON;
  NewState(IEEE80211_STATE_SCAN);
  Passive([&] { kyr_beacon_reconfig(vap); });
  EXPECT_EQ(Journal({"kyr_beacon_config"}), (Strings{"kyr_beacon_config"}));
}

}  // namespace
