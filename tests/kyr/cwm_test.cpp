// The channel-width manager over the shared fake device object: configuration corrections, the
// state changes that start and stop it, the one-second timer against a scripted extension-channel
// busy measure, the transition table and its actions, and peers changing width.
#include <gtest/gtest.h>

#include <vector>

#include "fakes/fake_mgmt_send.h"
#include "fakes/fake_services.h"
#include "kyr/kyr_cwm.h"
#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_channel.h"
#include "net80211/ieee80211_mgmt.h"
#include "tx_fixture.h"

namespace {

struct CwmBed : kyrtest::TxBed {
  ULONG busy = 0;              // GetExtChanBusy's answer
  std::vector<ULONG> macmode;  // SetMacMode arguments
  int busy_reads = 0;

  CwmBed() {
    kyrfake::Actions().clear();
    hal.On(&kyr_hal_ops::GetExtChanBusy, [this](kyr_hal*) -> ULONG {
      busy_reads++;
      return busy;
    });
    hal.On(&kyr_hal_ops::SetMacMode, [this](kyr_hal*, ULONG m) { macmode.push_back(m); });
    ic->ic_vaps = vap;
    vap->iv_next = nullptr;
    vap->iv_state = IEEE80211_STATE_RUN;
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    Passive([&] { st = kyr_cwm_attach(sc.get()); });
    EXPECT_EQ(st, 0);
    // The registry values the 802.11 layer's attach writes over the defaults.
    ic->ic_cwm_mode = 1;
    ic->ic_cwm_extoffset = 1;
    ic->ic_cwm_extprotspacing = 0;
    ic->ic_cwm_enable = 1;
    ic->ic_cwm_extbusythreshold = 30;
    ic->ic_htflags |= 0x0002;
    ic->ic_bsschan->chan_flags |= IEEE80211_CHAN_HT40PLUS;
  }
  ~CwmBed() {
    Passive([&] { kyr_cwm_detach(sc.get()); });
  }
  kyr_cwm* cw() { return sc->cwm; }
  void NewState(LONG s) {
    Dpc([&] { kyr_cwm_newstate(vap, s); });
    vap->iv_state = s;
  }
  // INIT, JOIN and RUN as a connection goes through them.
  void Connect() {
    Dpc([&] { kyr_cwm_init(sc.get()); });
    NewState(IEEE80211_STATE_JOIN);
    NewState(IEEE80211_STATE_RUN);
  }
  void Tick() { machine->RunFor(1000 * plat::kMs); }
};

TEST(Cwm, AttachDefaultsAndHardwareState) {
  kyrtest::TxBed b;
  NTSTATUS st = 1;
  b.Passive([&] { st = kyr_cwm_attach(b.sc.get()); });
  ASSERT_EQ(st, 0);
  EXPECT_EQ(b.ic->ic_cwm_mode, 0u);
  EXPECT_EQ(b.ic->ic_cwm_extoffset, 0);
  EXPECT_EQ(b.ic->ic_cwm_extprotspacing, 1u);
  EXPECT_EQ(b.ic->ic_cwm_enable, 0u);
  EXPECT_EQ(b.ic->ic_cwm_extbusythreshold, 30u);
  EXPECT_EQ(b.ic->ic_cwm_width, 0u);
  kyr_cwm_hwstate hw{9, 9};
  kyr_cwm_gethwstate(b.sc.get(), &hw);
  EXPECT_EQ(hw.ht_macmode, 0u);
  EXPECT_EQ(hw.ht_extprotspacing, 1u);
  b.Passive([&] { kyr_cwm_detach(b.sc.get()); });
  EXPECT_EQ(b.sc->cwm, nullptr);
  kyr_cwm_gethwstate(b.sc.get(), &hw);  // a missing record answers 20 MHz
  EXPECT_EQ(hw.ht_macmode, 0u);
}

TEST(Cwm, InitCorrectsTheConfiguration) {
  struct Case {
    ULONG mode;
    UCHAR offset;
    ULONG mode_after;
    UCHAR offset_after;
    ULONG width, enable;
    bool ht40_flag;
  } cases[] = {
      {7, 1, 0, 0, 0, 0, true},  // an unknown mode: 20 MHz only (the flag word is left alone)
      {1, 0, 1, 1, 1, 1, true},
      {2, 0, 2, 1, 1, 0, true},
      {0, 255, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " offset " << (int)c.offset);
    CwmBed b;
    b.ic->ic_cwm_mode = c.mode;
    b.ic->ic_cwm_extoffset = c.offset;
    b.Dpc([&] { kyr_cwm_init(b.sc.get()); });
    EXPECT_EQ(b.ic->ic_cwm_mode, c.mode_after);
    EXPECT_EQ(b.ic->ic_cwm_extoffset, c.offset_after);
    EXPECT_EQ(b.ic->ic_cwm_width, c.width);
    EXPECT_EQ(b.ic->ic_cwm_enable, c.enable);
    EXPECT_EQ((b.ic->ic_htflags & 2) != 0, c.ht40_flag);
  }
}

TEST(Cwm, RunStartsTheManagerOnlyWhereFortyMegahertzIsAllowed) {
  struct Case {
    const char* name;
    void (*set)(CwmBed&);
    bool running;
  } cases[] = {
      {"40 MHz channel", [](CwmBed&) {}, true},
      {"channel without a 40 MHz flag", [](CwmBed& b) { b.ic->ic_bsschan->chan_flags &= ~IEEE80211_CHAN_HT40PLUS; },
       false},
      {"40 MHz not permitted", [](CwmBed& b) { b.ic->ic_htflags &= ~2; }, false},
      {"manager disabled", [](CwmBed& b) { b.ic->ic_cwm_enable = 0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CwmBed b;
    c.set(b);
    b.Connect();
    EXPECT_EQ(b.cw()->ac_running, c.running ? 1 : 0);
    EXPECT_EQ(OS_TIMER_IS_ARMED(&b.cw()->ac_timer), c.running ? 1u : 0u);
    if (!c.running) {
      b.Tick();
      EXPECT_EQ(b.busy_reads, 0);
    }
  }
}

TEST(Cwm, JoinSettlesTheWidthForTheChannel) {
  CwmBed b;
  b.Dpc([&] { kyr_cwm_init(b.sc.get()); });
  b.ic->ic_bsschan->chan_flags &= ~IEEE80211_CHAN_HT40PLUS;
  b.NewState(IEEE80211_STATE_JOIN);
  EXPECT_EQ(b.ic->ic_cwm_width, 0u);
  EXPECT_EQ(b.ic->ic_cwm_extoffset, 0);
  b.ic->ic_bsschan->chan_flags |= IEEE80211_CHAN_HT40MINUS;
  b.NewState(IEEE80211_STATE_JOIN);
  EXPECT_EQ(b.ic->ic_cwm_width, 1u);
  kyr_cwm_hwstate hw{};
  kyr_cwm_gethwstate(b.sc.get(), &hw);
  EXPECT_EQ(hw.ht_macmode, 1u);
  EXPECT_EQ(hw.ht_extprotspacing, 0u);
}

TEST(Cwm, BusyExtensionChannelSwitchesToTwentyAndBack) {
  CwmBed b;
  b.Connect();
  ASSERT_EQ(b.cw()->ac_state, 0) << "EXT CLEAR at 40 MHz";
  b.Tick();
  EXPECT_EQ(b.cw()->ac_state, 0) << "idle extension channel";
  EXPECT_TRUE(b.macmode.empty());
  b.busy = 31;
  b.Tick();
  EXPECT_EQ(b.cw()->ac_state, 1) << "EXT BUSY";
  EXPECT_EQ(b.macmode, (std::vector<ULONG>{0}));
  EXPECT_EQ(b.ic->ic_cwm_width, 0u);
  kyr_cwm_hwstate hw{};
  kyr_cwm_gethwstate(b.sc.get(), &hw);
  EXPECT_EQ(hw.ht_macmode, 0u);
  EXPECT_EQ(b.vap->iv_state, IEEE80211_STATE_RUN) << "the rate refresh keeps the state";
  EXPECT_EQ(b.cw()->ac_running, 1) << "and leaves the manager running";
  ASSERT_EQ(kyrfake::Actions().size(), 1u);
  EXPECT_EQ(kyrfake::Actions()[0].category, 5);
  EXPECT_EQ(kyrfake::Actions()[0].action, 0);
  EXPECT_EQ(kyrfake::Actions()[0].width, 0u) << "the notification names the new width";
  b.busy = 30;  // not above the threshold
  b.Tick();
  EXPECT_EQ(b.cw()->ac_state, 0);
  EXPECT_EQ(b.macmode, (std::vector<ULONG>{0, 1}));
  EXPECT_EQ(b.ic->ic_cwm_width, 1u);
}

TEST(Cwm, StayingBusyCountsTenTicksInTheState) {
  CwmBed b;
  b.Connect();
  b.busy = 80;
  b.Tick();  // EXT CLEAR -> EXT BUSY
  ASSERT_EQ(b.cw()->ac_state, 1);
  b.Tick();  // first tick in EXT BUSY: the count starts at 0
  EXPECT_EQ(b.cw()->ac_timer_statetime, 0);
  for (int i = 1; i <= 10; i++) {
    b.Tick();
    EXPECT_EQ(b.cw()->ac_timer_statetime, i);
  }
  // EXTCHSTOP left the state as it was, and the manager runs on.
  EXPECT_EQ(b.cw()->ac_state, 1);
  EXPECT_EQ(b.macmode, (std::vector<ULONG>{0}));
  EXPECT_EQ(b.cw()->ac_running, 1);
}

TEST(Cwm, PeerWidthChanges) {
  CwmBed b;
  b.Connect();
  kyrfake::Calls().clear();
  b.ni.ni_chwidth = 0;
  b.Dpc([&] { kyr_cwm_newchwidth(&b.ni); });
  int assocs = 0;
  for (const auto& c : kyrfake::Calls()) assocs += c == "kyr_rate_node_assoc:1";
  EXPECT_EQ(assocs, 2) << "DESTCW20 in EXT CLEAR refreshes the peer's rate flags";
  EXPECT_EQ(b.cw()->ac_state, 0);
  EXPECT_EQ(b.ni.ni_refcnt, 1) << "the event's node reference is gone";
  b.ni.ni_chwidth = 1;
  b.Dpc([&] { kyr_cwm_newchwidth(&b.ni); });
  EXPECT_EQ(b.cw()->ac_state, 0) << "DESTCW40 in EXT CLEAR changes nothing";
}

TEST(Cwm, EventsWhileStoppedChangeNothing) {
  CwmBed b;
  b.Connect();
  b.NewState(IEEE80211_STATE_SCAN);
  EXPECT_EQ(b.cw()->ac_running, 0);
  kyr_cwm_hwstate hw{};
  kyr_cwm_gethwstate(b.sc.get(), &hw);
  EXPECT_EQ(hw.ht_macmode, 0u) << "a scan clears the 40 MHz MAC mode";
  kyrfake::Calls().clear();
  b.Dpc([&] { kyr_cwm_newchwidth(&b.ni); });
  EXPECT_TRUE(kyrfake::Calls().empty());
  b.busy = 90;
  b.Tick();
  EXPECT_EQ(b.busy_reads, 0);
  // The end of the scan brings it back.
  b.Dpc([&] { kyr_cwm_scan_end(b.sc.get()); });
  b.Dpc([&] { kyr_cwm_scan_resume_traffic(b.sc.get()); });
  EXPECT_EQ(b.cw()->ac_running, 1);
}

TEST(Cwm, RadioOffStopsAndRadioOnRestarts) {
  CwmBed b;
  b.Connect();
  b.Dpc([&] { kyr_cwm_radio_disable(b.sc.get()); });
  EXPECT_EQ(b.cw()->ac_running, 0);
  EXPECT_FALSE(OS_TIMER_IS_ARMED(&b.cw()->ac_timer));
  b.Dpc([&] { kyr_cwm_radio_enable(b.sc.get()); });
  EXPECT_EQ(b.cw()->ac_running, 1);
}

TEST(Cwm, QueuedEventHoldsItsNodeUntilItRuns) {
  CwmBed b;
  b.Connect();
  // Another caller is draining: the event waits in the queue.
  b.cw()->ac_draining = 1;
  b.Dpc([&] { kyr_cwm_newchwidth(&b.ni); });
  EXPECT_EQ(b.ni.ni_refcnt, 2);
  b.cw()->ac_draining = 0;
  // The next event drains both.
  b.Dpc([&] { kyr_cwm_newchwidth(&b.ni); });
  EXPECT_EQ(b.ni.ni_refcnt, 1);
  EXPECT_TRUE(IsListEmpty(&b.cw()->ac_eventq));
  // One left waiting at detach gives its reference back too.
  b.cw()->ac_draining = 1;
  b.Dpc([&] { kyr_cwm_newchwidth(&b.ni); });
  b.Passive([&] { kyr_cwm_detach(b.sc.get()); });
  EXPECT_EQ(b.ni.ni_refcnt, 1);
  NTSTATUS st = 1;
  b.Passive([&] { st = kyr_cwm_attach(b.sc.get()); });  // for the bed's own detach
  EXPECT_EQ(st, 0);
}

// The transition table, a row per state and event a caller can raise: the next state and what
// its action did (MAC mode writes, width notifications, rate refreshes: a width switch through
// kyr_newstate, DESTCW20 of the peer alone; beyond the one every width report makes).
TEST(Cwm, TransitionTableEventByEvent) {
  enum Trigger { kPeer20, kPeer40, kBusyTick, kIdleTick, kTenTicks };
  struct Case {
    const char* name;
    LONG state;
    Trigger trigger;
    bool ap;
    LONG next;
    std::vector<ULONG> macmode;
    size_t notifications;
    int refreshes;
  } cases[] = {
      {"EXT CLEAR, EXTCHBUSY: 40 to 20", 0, kBusyTick, false, 1, {0}, 1, 1},
      {"EXT CLEAR, DESTCW20: the peer's rates again", 0, kPeer20, false, 0, {}, 0, 1},
      {"EXT CLEAR, DESTCW40", 0, kPeer40, false, 0, {}, 0, 0},
      {"EXT BUSY, EXTCHCLEAR: 20 to 40", 1, kIdleTick, false, 0, {1}, 1, 1},
      {"EXT BUSY, DESTCW20", 1, kPeer20, false, 1, {}, 0, 0},
      {"EXT BUSY, DESTCW40", 1, kPeer40, false, 1, {}, 0, 0},
      {"EXT UNAVAIL, DESTCW20", 2, kPeer20, false, 2, {}, 0, 0},
      {"EXT UNAVAIL, DESTCW40", 2, kPeer40, false, 1, {}, 0, 0},
      {"EXT UNAVAIL, DESTCW40 as an access point", 2, kPeer40, true, 2, {}, 0, 0},
      {"EXT UNAVAIL, EXTCHRESUME after ten ticks", 2, kTenTicks, false, 1, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CwmBed b;
    b.Connect();
    if (c.ap) b.ic->ic_opmode = IEEE80211_OPMODE_AP;
    b.cw()->ac_state = c.state;
    b.cw()->ac_timer_prevstate = c.state;
    kyrfake::Calls().clear();
    switch (c.trigger) {
      case kPeer20:
      case kPeer40:
        b.ni.ni_chwidth = c.trigger == kPeer40 ? 1 : 0;
        b.Dpc([&] { kyr_cwm_newchwidth(&b.ni); });
        break;
      case kBusyTick:
        b.busy = 31;
        b.Tick();
        break;
      case kIdleTick:
        b.Tick();
        break;
      case kTenTicks:
        b.busy = 90;
        for (int i = 0; i < 9; i++) b.Tick();
        EXPECT_EQ(b.cw()->ac_state, c.state) << "nine ticks";
        b.Tick();
        EXPECT_EQ(b.busy_reads, 0) << "an unavailable extension channel is not measured";
        break;
    }
    EXPECT_EQ(b.cw()->ac_state, c.next);
    EXPECT_EQ(b.macmode, c.macmode);
    EXPECT_EQ(kyrfake::Actions().size(), c.notifications);
    int refreshes = 0;
    for (const auto& call : kyrfake::Calls()) refreshes += call == "kyr_rate_node_assoc:1";
    const bool peer = c.trigger == kPeer20 || c.trigger == kPeer40;
    EXPECT_EQ(refreshes, c.refreshes + (peer ? 1 : 0));
    EXPECT_EQ(b.ni.ni_refcnt, 1);
  }
}

// An event raised while another one is being run (here from inside the MAC-mode write of an
// action) waits in the queue and is run by the caller already draining, before it returns.
TEST(Cwm, EventRaisedWhileDrainingIsRunToo) {
  CwmBed b;
  b.Connect();
  bool raised = false;
  b.hal.On(&kyr_hal_ops::SetMacMode, [&](kyr_hal*, ULONG m) {
    b.macmode.push_back(m);
    if (raised) return;
    raised = true;
    b.ni.ni_chwidth = 0;
    kyr_cwm_newchwidth(&b.ni);
    EXPECT_EQ(b.ni.ni_refcnt, 2) << "queued with its node, not run here";
  });
  kyrfake::Calls().clear();
  b.busy = 31;
  b.Tick();  // EXTCHBUSY: 40 to 20, whose write raises DESTCW20
  EXPECT_TRUE(IsListEmpty(&b.cw()->ac_eventq));
  EXPECT_EQ(b.cw()->ac_draining, 0);
  EXPECT_EQ(b.cw()->ac_state, 1);
  EXPECT_EQ(b.ni.ni_refcnt, 1) << "the event ran and gave its node back";
}

TEST(Cwm, Ht40Allowed) {
  CwmBed b;
  EXPECT_TRUE(kyr_cwm_ht40allowed(b.sc.get()));
  b.ic->ic_bsschan->chan_flags &= ~IEEE80211_CHAN_HT40PLUS;
  EXPECT_FALSE(kyr_cwm_ht40allowed(b.sc.get()));
  b.ic->ic_bsschan->chan_flags |= IEEE80211_CHAN_HT40MINUS;
  EXPECT_TRUE(kyr_cwm_ht40allowed(b.sc.get()));
  b.ic->ic_htflags = 0;
  EXPECT_FALSE(kyr_cwm_ht40allowed(b.sc.get()));
}

}  // namespace
