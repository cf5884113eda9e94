// State changes of the interface per operating mode, interface admission, interface and peer
// records.
#include <platform/faults.h>

#include <cstring>

#include "core_fixture.h"

namespace {

using kyrfake::K;

// Drives the driver core's interface, state-change and peer functions against a fake chip and
// faked neighbours, and checks fields, chip calls and the order of calls. A typical test calls Up
// to bring up the core and create an interface with a filled-in BSS, then Leave to change state
// with empty logs, and then reads the logs through hal->Names or Journal. Tables whose rows must
// not influence each other call Fresh first; the others carry state from row to row on purpose.
// Machine time is simulated, so timers are checked by running it forward.
const UCHAR kBssid[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

struct StateTest : CoreTest {
  // A second interface for the tests that need one. The fixture owns it, so it still exists when
  // TearDown runs.
  std::unique_ptr<ieee80211_vap> vap2;
  // The BSS node is reached through the interface, so its address and association ID can be filled
  // in only after CreateVap. 0xC005 is ID 5 with the two top bits set, as 802.11 carries it in the
  // frame.
  void Up(ULONG opmode) {
    Bring();
    CreateVap(opmode);
    ieee80211_node* ni = vap->iv_bss;
    std::memcpy(ni->ni_bssid, kBssid, 6);
    ni->ni_associd = 0xC005;
  }
  // The calibration timer is armed exactly when a tick comes within the time.
  bool Calibrates(ULONG ms) {
    // Either call counts as a tick, and the count is compared with the one before, so earlier
    // calls do not matter. Time stays advanced: a false result for 29,999 ms followed by a true
    // one for 1 ms puts the tick at 30,000 ms.
    const int before = hal->Count("MonitorChannel") + hal->Count("Calibrate");
    machine->RunFor((plat::VTime)ms * plat::kMs);
    return hal->Count("MonitorChannel") + hal->Count("Calibrate") > before;
  }
  // Both logs are emptied before the change, so what a test reads afterwards belongs to this
  // change alone.
  void Leave(LONG state) {
    hal->ClearCalls();
    kyrfake::Calls().clear();
    NewState(state);
  }
};

TEST_F(StateTest, StationStatesProgramFilterBssidAndInterrupts) {
  Up(IEEE80211_OPMODE_STATION);
  // The two beacon bits, 0x50000, are set beforehand so that a state which should clear them has
  // something to clear.
  sc->imask = 0xC0050071;
  struct Case {
    LONG state;
    Strings chip;
    std::uint64_t bssid;
    USHORT aid;
    LONG led;
  };
  // The rows run in this order on one interface without a fresh start, and INIT must come last
  // because it is entered from RUN. Its BSSID and association ID columns are not compared, as INIT
  // programs neither. SCAN uses the broadcast address, the later states the BSS's own; the
  // association ID is written only in RUN.
  const Case cases[] = {
      {IEEE80211_STATE_SCAN, {"SetRxFilter", "WriteAssocId", "SetInterrupts"}, 0xFFFFFFFFFFFFull, 0, KYR_LED_SEARCH},
      {IEEE80211_STATE_JOIN, {"ResetTsf", "SetRxFilter", "WriteAssocId", "SetInterrupts"}, 0x001122334455ull, 0,
       KYR_LED_SEARCH},
      {IEEE80211_STATE_AUTH, {"SetRxFilter", "WriteAssocId", "SetInterrupts"}, 0x001122334455ull, 0, KYR_LED_AUTH},
      {IEEE80211_STATE_ASSOC, {"SetRxFilter", "WriteAssocId", "SetInterrupts"}, 0x001122334455ull, 0, KYR_LED_ASSOC},
      {IEEE80211_STATE_RUN, {"SetRxFilter", "WriteAssocId", "SetInterrupts"}, 0x001122334455ull, 0xC005, KYR_LED_RUN},
      {IEEE80211_STATE_INIT, {"SetInterrupts"}, 0x001122334455ull, 0xC005, KYR_LED_INIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Leave(c.state);
    // The name passed is left out of the list, so capability queries may come and go without
    // breaking the expected order.
    EXPECT_EQ(hal->Names({"GetCapability"}), c.chip);
    if (c.state != IEEE80211_STATE_INIT) {
      EXPECT_EQ(hal->Last("SetRxFilter")->args[0], 0x17u);
      EXPECT_EQ(hal->Last("WriteAssocId")->args, (std::vector<std::uint64_t>{c.bssid, c.aid}));
    }
    EXPECT_EQ(sc->led.state, c.led);
    if (c.state != IEEE80211_STATE_RUN) {
      // 0x50000 is beacon miss (0x40000) together with beacon alert (0x10000); outside RUN both
      // must be off in the chip.
      EXPECT_EQ(hal->imask & 0x50000, 0u) << "beacon interrupts off";
      EXPECT_FALSE(sc->state & KYR_ST_BEACON_TIMERS);
    } else {
      // The timers wait for the BSS's next beacon, but the beacon-miss check runs already: the
      // register chips count misses only with the bit, so an access point silent from the
      // association on is still found lost.
      EXPECT_TRUE(sc->state & KYR_ST_SYNC_BEACON);
      EXPECT_FALSE(sc->state & KYR_ST_BEACON_TIMERS);
      EXPECT_EQ(hal->imask & 0x50000, 0x40000u) << "beacon miss on, beacon alert off";
      EXPECT_EQ(sc->imask & 0x50000, 0x40000u);
    }
    // Each state change must give back the power references it took, or the count would climb from
    // row to row.
    EXPECT_EQ(sc->pwr_count, 0u);
  }
  // The expected mask works out as 0x40000071: the beacon bits are gone, and the top bit of the
  // driver's mask is not in the chip's.
  EXPECT_EQ(hal->imask, 0xC0000071u & 0x7FFFFFFF) << "INIT with no interface in RUN";
}

TEST_F(StateTest, StationRunAssociatesTheBssNodeAndWaitsForItsBeacon) {
  Up(IEEE80211_OPMODE_STATION);
  cfg.rxChainDetect = 1;
  // The driver core reads its own copy of the configuration, so the changed field has no effect
  // until the block is set again.
  kyr_hw_set_config(&cfg);
  vap->iv_bss->ni_vendor_cap = 0x1;
  Leave(IEEE80211_STATE_RUN);
  // The first entry reads state 5, mode 2, no fixed rate, and the table is chosen before the node
  // is associated with it. kyr_beacon_config is asked for but must be absent, since a station
  // first waits for a beacon.
  EXPECT_EQ(Journal({"kyr_rate_node_assoc", "kyr_beacon_config", "kyr_rate_select_table"}),
            (Strings{"kyr_rate_select_table:5:2:-1", "kyr_rate_node_assoc:1"}));
  EXPECT_EQ(vap->iv_bss->ni_txrate, 3u);
  EXPECT_TRUE(sc->state & KYR_ST_BSS_FEAT1);
  EXPECT_TRUE(sc->state & KYR_ST_SYNC_BEACON) << "timers wait for the next beacon";
  EXPECT_TRUE(sc->state2 & KYR_ST2_RXCHAIN_DETECT);
  EXPECT_FALSE(Calibrates(29'999));
  EXPECT_TRUE(Calibrates(1)) << "first tick 30 s after RUN";
  Leave(IEEE80211_STATE_SCAN);
  // 400 s is far past the 30 s at which the RUN state's tick would have come, so a timer left
  // armed would show.
  EXPECT_FALSE(Calibrates(400'000)) << "every state change cancels calibration";
}

// The rate table is chosen with the fixed rate's index in the current mode's table (by the low
// byte of the fixed rate), or -1.
TEST_F(StateTest, RateTableSelectionTakesTheFixedRatesIndex) {
  Up(IEEE80211_OPMODE_STATION);
  // The expected strings below contain mode 2, so the mode is pinned first.
  ASSERT_EQ(sc->curmode, 2u);
  struct Case {
    USHORT fixed;
    const char* expect;
  };
  // 0x11a & 0xFF is 0x1a, so the second and third rows find the same index 1. 0x0c has no entry in
  // this mode's table and ends as -1, just like 0xFF.
  const Case cases[] = {{0xFF, "kyr_rate_select_table:1:2:-1"},
                        {0x1a, "kyr_rate_select_table:1:2:1"},
                        {0x11a, "kyr_rate_select_table:1:2:1"},
                        {0x0c, "kyr_rate_select_table:1:2:-1"}};
  for (const Case& c : cases) {
    vap->iv_fixed_rate = c.fixed;
    Leave(IEEE80211_STATE_SCAN);
    EXPECT_EQ(Journal({"kyr_rate_select_table"}), (Strings{c.expect})) << std::hex << c.fixed;
  }
}

TEST_F(StateTest, JoinChoosesChainMasksByPeerAndForcesTheNextChannelReset) {
  ic->ic_tx_chainmask = 7;
  ic->ic_rx_chainmask = 5;
  Up(IEEE80211_OPMODE_STATION);
  // Set again after Up, so that the test does not depend on what bringing up the core left in the
  // masks.
  ic->ic_tx_chainmask = 7;
  ic->ic_rx_chainmask = 5;
  Leave(IEEE80211_STATE_JOIN);
  // A legacy peer gets a single chain, although the masks 7 and 5 are on offer.
  EXPECT_EQ(sc->txchainmask, 1) << "legacy peer";
  EXPECT_EQ(sc->rxchainmask, 1);
  vap->iv_bss->ni_flags = 0x08;
  Leave(IEEE80211_STATE_JOIN);
  EXPECT_EQ(sc->txchainmask, 7) << "HT peer";
  EXPECT_EQ(sc->rxchainmask, 5);
  // The masks changed but the channel did not. kyr_set_channel does nothing for an unchanged
  // channel, so JOIN has to leave this flag to get a reset; the flag is used up by the first call.
  EXPECT_TRUE(sc->state2 & KYR_ST2_RESET_ON_CHAN);

  // The channel is the current one: still reset once, then no more.
  hal->ClearCalls();
  Passive([&] { kyr_set_channel(ic); });
  ASSERT_EQ(hal->Count("Reset"), 1);
  EXPECT_EQ(hal->Last("Reset")->args.back(), 1u) << "channel-change flag";
  EXPECT_FALSE(sc->state2 & KYR_ST2_RESET_ON_CHAN);
  hal->ClearCalls();
  Passive([&] { kyr_set_channel(ic); });
  EXPECT_TRUE(hal->calls().empty()) << "same channel: no chip access";
}

TEST_F(StateTest, IbssRunSetsUpTheBeaconAndItsTimers) {
  struct Case {
    const char* name;
    ULONGLONG tstamp;
    bool config;
  };
  const Case cases[] = {{"first in the network", 0, true}, {"joining a network that beacons", 1234, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Up(IEEE80211_OPMODE_IBSS);
    sc->bhalq = 7;
    ic->ic_flags |= IEEE80211_F_PRIVACY;
    // Only entries 1 and 2 report as valid, so exactly these two must get the BSSID. Their address
    // prints as 0x1122334455 because its first byte is zero.
    hal->On(&kyr_hal_ops::IsKeyCacheEntryValid, [](kyr_hal*, USHORT i) -> HAL_BOOL { return i == 1 || i == 2; });
    // A zero timestamp means that no beacon of the network has been heard: the timers are
    // configured at once. With 1234 the network already beacons, and the timers wait for its next
    // beacon to synchronise.
    vap->iv_bss->ni_tstamp = c.tstamp;
    Leave(IEEE80211_STATE_RUN);
    // The names passed to Journal only select entries; the result keeps the order in which the
    // calls were made. The beacon queue is stopped before the beacon is set up.
    EXPECT_EQ(Journal({"ieee80211_iterate_nodes", "hal.StopTxDma", "kyr_beacon_alloc", "kyr_beacon_config",
                       "hal.SetKeyCacheEntryMac"}),
              c.config ? (Strings{"hal.SetKeyCacheEntryMac(1,0x1122334455)", "hal.SetKeyCacheEntryMac(2,0x1122334455)",
                                  "ieee80211_iterate_nodes", "hal.StopTxDma(7)", "kyr_beacon_alloc",
                                  "kyr_beacon_config:vap"})
                       : (Strings{"hal.SetKeyCacheEntryMac(1,0x1122334455)", "hal.SetKeyCacheEntryMac(2,0x1122334455)",
                                  "ieee80211_iterate_nodes", "hal.StopTxDma(7)", "kyr_beacon_alloc"}));
    EXPECT_EQ((sc->state & KYR_ST_BEACON_TIMERS) != 0, c.config);
    EXPECT_EQ((sc->state & KYR_ST_SYNC_BEACON) != 0, !c.config);
    EXPECT_TRUE(Calibrates(30'000));
    Leave(IEEE80211_STATE_INIT);
    // The queue is stopped before the beacon buffer is given back, so the chip is no longer
    // sending from it.
    EXPECT_EQ(Journal({"hal.StopTxDma", "kyr_beacon_return"}), (Strings{"hal.StopTxDma(7)", "kyr_beacon_return"}));
  }
}

TEST_F(StateTest, FailedIbssBeaconSetUpIsReturnedWithCalibrationOff) {
  Up(IEEE80211_OPMODE_IBSS);
  K().beacon_alloc = STATUS_INSUFFICIENT_RESOURCES;
  // The failing allocation's status reaches the caller. The power reference must still be returned
  // and no calibration timer left behind, since RUN was not set up.
  EXPECT_EQ(NewState(IEEE80211_STATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(sc->pwr_count, 0u);
  EXPECT_FALSE(Calibrates(400'000));
}

TEST_F(StateTest, MonitorRunArmsCalibrationAndProgramsNoBeacon) {
  Up(IEEE80211_OPMODE_MONITOR);
  Leave(IEEE80211_STATE_RUN);
  // A monitor has no BSS, so neither an association ID nor a new interrupt mask is written.
  EXPECT_EQ(hal->Names({"GetCapability"}), (Strings{"SetRxFilter"}));
  EXPECT_TRUE(Journal({"kyr_beacon", "ieee80211_iterate_nodes"}).empty());
  EXPECT_TRUE(Calibrates(30'000));
}

TEST_F(StateTest, InitWithAnotherInterfaceInRunKeepsTheBeaconInterrupts) {
  Up(IEEE80211_OPMODE_IBSS);
  vap2 = std::make_unique<ieee80211_vap>();
  vap2->iv_ic = ic;
  vap2->iv_fixed_rate = 0xFF;
  Passive([&] { ASSERT_EQ(kyr_vap_create(vap2.get(), 2, 0), STATUS_SUCCESS); });
  NewState(IEEE80211_STATE_RUN);
  // Beacon bits and timer flag are forced on after the first interface reached RUN, so that an
  // INIT which wrongly clears them is noticed.
  sc->imask |= 0x50000;
  sc->state |= KYR_ST_BEACON_TIMERS;
  hal->ClearCalls();
  // Called directly because NewState acts on the first interface, which must stay in RUN here.
  Passive([&] { kyr_newstate(vap2.get(), IEEE80211_STATE_INIT, 0); });
  EXPECT_EQ(sc->imask & 0x50000, 0x50000u);
  EXPECT_TRUE(sc->state & KYR_ST_BEACON_TIMERS);
  EXPECT_EQ(hal->Count("SetInterrupts"), 0);
  Leave(IEEE80211_STATE_INIT);
  EXPECT_EQ(sc->imask & 0x50000, 0u) << "the last interface leaves RUN";
  EXPECT_FALSE(sc->state & KYR_ST_BEACON_TIMERS);
}

// In the rows tried, station, IBSS and monitor are admitted only with no other interface present.
// Mode 2 is refused beside a station but admitted beside IBSS, an access point needs a beacon
// queue, and mode 3 is refused. A refusal has to come before any work: no call is logged, no
// record is set and the count stays.
TEST_F(StateTest, InterfaceAdmission) {
  struct Case {
    const char* name;
    ULONG existing;  // operating mode of an existing interface, or 99 for none
    ULONG mode;
    bool beacon_queue;
    bool admitted;
  };
  const Case cases[] = {
      {"station on its own", 99, IEEE80211_OPMODE_STATION, false, true},
      {"IBSS on its own", 99, IEEE80211_OPMODE_IBSS, false, true},
      {"monitor on its own", 99, IEEE80211_OPMODE_MONITOR, false, true},
      {"station beside a station", IEEE80211_OPMODE_STATION, IEEE80211_OPMODE_STATION, false, false},
      {"IBSS beside a station", IEEE80211_OPMODE_STATION, IEEE80211_OPMODE_IBSS, false, false},
      {"monitor beside IBSS", IEEE80211_OPMODE_IBSS, IEEE80211_OPMODE_MONITOR, false, false},
      {"mode 2 beside a station", IEEE80211_OPMODE_STATION, 2, false, false},
      {"mode 2 beside IBSS", IEEE80211_OPMODE_IBSS, 2, false, true},
      {"access point without a beacon queue", 99, IEEE80211_OPMODE_AP, false, false},
      {"access point", 99, IEEE80211_OPMODE_AP, true, true},
      {"mode 3", 99, 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Bring();
    // -1 stands for no beacon queue; any other number is a queue's index.
    sc->bhalq = c.beacon_queue ? 8 : -1;
    if (c.existing != 99) CreateVap(c.existing);
    vap2 = std::make_unique<ieee80211_vap>();
    vap2->iv_ic = ic;
    // Read after the existing interface was created, so the comparison shows the effect of this
    // one call.
    const ULONG nvaps = sc->nvaps;
    kyrfake::Calls().clear();
    NTSTATUS st = 0;
    Passive([&] { st = kyr_vap_create(vap2.get(), c.mode, 0); });
    EXPECT_EQ(st, c.admitted ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
    EXPECT_EQ(sc->nvaps, nvaps + (c.admitted ? 1 : 0));
    EXPECT_EQ(vap2->iv_kyr != nullptr, c.admitted) << "a refused interface gets nothing";
    if (!c.admitted) {
      EXPECT_TRUE(kyrfake::Calls().empty());
    }
  }
}

// The interface a mode change replaces does not count against its successor, which is prepared
// while the old one is still counted; a prepared record given back leaves nothing.
TEST_F(StateTest, APreparedInterfaceReplacingTheOneInForceIsAdmitted) {
  Bring();
  CreateVap(IEEE80211_OPMODE_STATION);
  // The baseline follows CreateVap, so the interface in force is not reported as live memory at
  // the end.
  plat::mem::MarkBaseline();
  kyr_vap* kv = nullptr;
  // With 0 as third argument the existing station counts, and the monitor is refused. The loop
  // below passes 1, which leaves the interface being replaced out of the check.
  Passive([&] { EXPECT_EQ(kyr_vap_prepare(vap, IEEE80211_OPMODE_MONITOR, 0, &kv), STATUS_NOT_SUPPORTED); });
  EXPECT_EQ(kv, nullptr);
  for (ULONG mode : {IEEE80211_OPMODE_MONITOR, IEEE80211_OPMODE_IBSS, IEEE80211_OPMODE_STATION}) {
    SCOPED_TRACE(mode);
    Passive([&] { EXPECT_EQ(kyr_vap_prepare(vap, mode, 1, &kv), STATUS_SUCCESS); });
    ASSERT_NE(kv, nullptr);
    // The prepared record is separate from the one in force, and the counts stay at one until it
    // is put to use. Each round discards its record, so nothing may be live after the loop.
    EXPECT_NE(kv, vap->iv_kyr);
    EXPECT_EQ(sc->nvaps, 1u);
    EXPECT_EQ(sc->nstavaps, 1u);
    Passive([&] { kyr_vap_discard(kv); });
  }
  EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
}

// Removal of an interface: a running radio is quiesced first and restarted only for an interface
// that stays; the interface's records and its multicast queue go in every case.
TEST_F(StateTest, InterfaceDetachQuiescesARunningRadioAndRestartsItForTheOthers) {
  struct Case {
    const char* name;
    bool running, other;
    Strings expect;
  };
  // Interrupts go off before the queues are drained and receive is stopped, so no new work arrives
  // meanwhile. They come back last, after receive and the beacon are running again, with the mask
  // that was in force before.
  const Case cases[] = {
      {"running, the last interface", true, false,
       {"hal.SetInterrupts(0)", "kyr_draintxq", "kyr_stoprecv", "kyr_rx_flush", "kyr_tx_draintxq",
        "ieee80211_vap_detach", "kyr_rate_free_vap"}},
      {"running, another interface stays", true, true,
       {"hal.SetInterrupts(0)", "kyr_draintxq", "kyr_stoprecv", "kyr_rx_flush", "kyr_tx_draintxq",
        "ieee80211_vap_detach", "kyr_rate_free_vap", "kyr_startrecv", "kyr_beacon_config",
        "hal.SetInterrupts(0xc0010071)"}},
      {"not running", false, true, {"kyr_tx_draintxq", "ieee80211_vap_detach", "kyr_rate_free_vap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Bring();
    plat::mem::MarkBaseline();
    // Taken before an interface exists, so equality at the end means that its rate state and its
    // BSS node's are both gone.
    const int rate_live = K().rate_live;
    ieee80211_vap* gone = vap;
    if (c.other) {
      CreateVap(IEEE80211_OPMODE_IBSS);
      vap2 = std::make_unique<ieee80211_vap>();
      vap2->iv_ic = ic;
      vap2->iv_fixed_rate = 0xFF;
      Passive([&] { ASSERT_EQ(kyr_vap_create(vap2.get(), 2, 0), STATUS_SUCCESS); });
      // The second interface is the one removed; the first stays and makes the restart necessary.
      gone = vap2.get();
    } else {
      CreateVap(IEEE80211_OPMODE_STATION);
    }
    sc->imask = 0xC0010071;
    sc->state |= KYR_ST_BEACON_TIMERS;
    kyrfake::Calls().clear();
    Passive([&] { kyr_vap_detach(gone, c.running ? 1 : 0); });
    EXPECT_EQ(Journal({"hal.SetInterrupts", "kyr_draintxq", "kyr_stoprecv", "kyr_rx_flush", "kyr_tx_draintxq",
                       "ieee80211_vap_detach", "kyr_rate_free_vap", "kyr_startrecv", "kyr_beacon_config"}),
              c.expect);
    EXPECT_EQ(gone->iv_kyr, nullptr);
    EXPECT_EQ(sc->nvaps, c.other ? 1u : 0u);
    EXPECT_EQ(sc->nstavaps, 0u);
    EXPECT_EQ(sc->pwr_count, 0u);
    if (!c.other) {
      EXPECT_EQ(K().rate_live, rate_live) << "the interface's and its BSS node's rate state freed";
      EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
      // A station may be created again.
      CreateVap(IEEE80211_OPMODE_STATION);
    }
  }
}

TEST_F(StateTest, AllocationFailuresOfInterfaceAndPeerLeakNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* fault;
  };
  // The rows fail one step later each time: the interface's record, then its rate state, then its
  // BSS node. The later the failure, the more must be undone.
  const Case cases[] = {
      {"interface record", [] {}, "pool.alloc key=KyrH nth=1"},
      {"interface rate state", [] { K().rate_vap_fails = true; }, nullptr},
      {"the interface's BSS node", [] { K().rate_node_fails = true; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Bring();
    // The failure is arranged after Bring, because bringing up the core allocates too and must
    // succeed.
    c.arrange();
    plat::mem::MarkBaseline();
    // The rule lives for one row only; its destructor lifts the fault before the next Fresh and
    // Bring.
    std::unique_ptr<plat::faults::ScopedRule> rule;
    if (c.fault) rule = std::make_unique<plat::faults::ScopedRule>(*plat::faults::Parse(c.fault));
    NTSTATUS st = 0;
    Passive([&] { st = kyr_vap_create(vap, IEEE80211_OPMODE_STATION, 0); });
    EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(vap->iv_kyr, nullptr);
    EXPECT_EQ(ic->ic_vaps, nullptr) << "nothing attached";
    EXPECT_EQ(sc->nvaps, 0u);
    EXPECT_EQ(K().rate_live, 1) << "only the adapter's";
    EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
  }
  // A peer whose rate state cannot be had.
  Fresh();
  Up(IEEE80211_OPMODE_STATION);
  // Set only after Up, which needs rate state for the interface's own BSS node.
  K().rate_node_fails = true;
  plat::mem::MarkBaseline();
  ieee80211_node ni{};
  ni.ni_vap = vap;
  Passive([&] { EXPECT_EQ(kyr_node_alloc(&ni), nullptr); });
  EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty());
}

TEST_F(StateTest, PeerRecordsAveragesAssociationAndRelease) {
  Up(IEEE80211_OPMODE_STATION);
  auto* ni = new ieee80211_node{};
  ni->ni_vap = vap;
  kyrfake::Calls().clear();
  Passive([&] { ni->ni_kyr = kyr_node_alloc(ni); });
  kyr_node* an = ni->ni_kyr;
  ASSERT_NE(an, nullptr);
  EXPECT_EQ(an->node, ni);
  EXPECT_EQ(an->avgbrssi, 295u);
  EXPECT_EQ(an->avgrssi, 295u);
  EXPECT_EQ(an->avgtxrssi, 295u);
  EXPECT_EQ(an->avgtxrate, 0u);
  // An empty tail queue: tail points at the record's own head, so the first append fills head. A
  // record set up this way cannot be copied to another address.
  EXPECT_EQ(an->frames[1].tail, &an->frames[1].head);
  EXPECT_EQ(Journal({"kyr_"}), (Strings{"kyr_rate_create_node", "kyr_rate_node_init", "kyr_tx_node_init",
                                        "kyr_rx_node_init"}));

  struct Case {
    UCHAR vap_features, node_cap, after;
  };
  // Bit 0x2 survives only if interface and peer both have it: 0x2 & 0x2 stays 0x2, with a zero on
  // either side it is cleared. Bit 0x4 is added to each case to show that other capability bits
  // are left alone.
  for (const Case& c : {Case{0x2, 0x2, 0x2}, Case{0x0, 0x2, 0x0}, Case{0x2, 0x0, 0x0}}) {
    vap->iv_features = c.vap_features;
    ni->ni_vendor_cap = c.node_cap | 0x4;
    kyr_newassoc(ni, 1);
    EXPECT_EQ(ni->ni_vendor_cap, c.after | 0x4) << "both sides must have it";
  }
  K().nodes = {ni};
  Passive([&] { kyr_node_rate_update(sc, ni); });
  EXPECT_EQ(ni->ni_txrate, 3u);

  kyrfake::Calls().clear();
  kyr_node_cleanup(ni);
  Passive([&] { kyr_node_free(ni); });
  // Cleanup empties the peer in the network layer first, then in transmit and receive. Free comes
  // afterwards and gives up the rate state last.
  EXPECT_EQ(Journal({"kyr_", "ieee80211_node"}),
            (Strings{"ieee80211_node_cleanup", "kyr_tx_node_cleanup", "kyr_rx_node_cleanup", "ieee80211_node_free",
                     "kyr_rate_free_node"}));
  EXPECT_EQ(K().rate_live, 3) << "adapter, interface and BSS node";
}

}  // namespace
