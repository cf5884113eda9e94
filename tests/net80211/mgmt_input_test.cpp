// Management frame input: beacons and probe responses of our access point and of an IBSS, probe
// requests, authentication, association responses, deauthentication, disassociation, action frames
// and the association-response elements.
#include <platform/ndis.h>

#include "mgmt_fixture.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_scan.h"
#include "winvista/mp_wbuf.h"

using namespace n80test;

namespace {

// Hand-built management frames go through the 802.11 input, and the tests check what comes out:
// state in the ic, the vap and the BSS node, discard counters, frames sent, and calls recorded by
// the simulated world. StaInput first joins an access point from its beacon; IbssInput starts an
// ad hoc network instead; AssocElements reuses the station set-up but calls the element parser
// directly. The join-timer race builds its own radios, because it varies seed and preemption. The
// world's records pile up within a test, so a step that checks a count clears the record first or
// compares with the count before.
constexpr USHORT kEss = 0x0001, kIbss = 0x0002;

// The payload is copied into a local structure rather than cast, so the byte vector needs no
// particular alignment. The caller has to pass a link-state indication, since a shorter payload
// would be read past its end.
ULONGLONG LinkSpeed(const std::pair<NDIS_STATUS, std::vector<UCHAR>>& ind) {
  NDIS_LINK_STATE ls;
  std::memcpy(&ls, ind.second.data(), sizeof(ls));
  return ls.XmitLinkSpeed;
}

// Speeds come back in the order they were indicated, counted from the last clear of the
// indications. A test that expects an exact list therefore clears them just before the step it
// measures.
std::vector<ULONGLONG> LinkSpeeds() {
  std::vector<ULONGLONG> v;
  for (const auto& i : fake::world().indications)
    if (i.first == NDIS_STATUS_LINK_STATE) v.push_back(LinkSpeed(i));
  return v;
}

// Station op mode, joined to kAp on channel 6 and associated (association id 0xC005), in RUN.
class StaInput : public MgmtTest {
 protected:
  // The base set-up has to run first: it attaches the radio, tunes it to channel 6 and marks it as
  // off its home channel, which lets the beacon sent by Join reach its handler before any BSS is
  // joined.
  void SetUp() override {
    MgmtTest::SetUp();
    Join(BaseIes());
  }
  // Rates are in units of 500 kb/s, with the top bit marking a basic rate: 0x82 is 1 Mb/s and
  // basic, 108 is 54 Mb/s. The DS element names channel 6, the channel the base fixture tunes to,
  // so these beacons pass the channel check.
  static Bytes BaseIes() { return Cat({Ssid("kvnet"), Rates({0x82, 0x84, 0x8B, 0x96, 12, 24, 48, 108}), Ds(6)}); }
  // The beacon makes the scan entry, and the join then turns that entry into the BSS node. No
  // authentication or association exchange takes place, so the association id and the RUN state
  // are written by hand afterwards.
  void Join(const Bytes& ies, USHORT capinfo = kEss) {
    Rx(BeaconFrame(kAp, kAp, capinfo, ies));
    STA_BSS_ENTRY* se = Entry(kAp);
    ASSERT_NE(se, nullptr);
    NTSTATUS st;
    P([&] { st = ieee80211_sta_join(vap, se); });
    ASSERT_EQ(st, STATUS_SUCCESS);
    ap = vap->iv_bss;
    // The two top bits are set, as they are in the field on the air; the low 14 bits give
    // association id 5, which the traffic indication cases look up.
    ap->ni_associd = 0xC005;
    vap->iv_state = IEEE80211_STATE_RUN;
  }
  STA_BSS_ENTRY* Entry(const sim::MacAddr& from) {
    return fake::BssEntryOf(r.sta(), from.b.data());
  }
  // The extra elements follow the base ones, so the DS element for channel 6 is met before
  // anything a test adds. A test that needs another order builds its frame itself.
  void Beacon(const Bytes& ies, USHORT capinfo = kEss) { Rx(BeaconFrame(kAp, kAp, capinfo, Cat({BaseIes(), ies}))); }

  ieee80211_node* ap = nullptr;
};

// The table calls the check directly on a wbuf, so its status can be seen; the last part goes
// through the input and looks at the effect. With check word 2 the first usable channel element
// decides: HT information for channel 11 ahead of DS 6 is refused, and an empty DS element leaves
// the decision to the next one.
TEST_F(StaInput, ChannelCheck) {
  struct Case {
    const char* name;
    Bytes ies;
    ULONG check;
    NTSTATUS expect;
  };
  const Case kCases[] = {
      {"our DS channel", Ds(6), 2, STATUS_SUCCESS},
      {"another DS channel", Ds(11), 2, STATUS_INVALID_PARAMETER},
      {"another DS channel, check word 1", Ds(11), 1, STATUS_SUCCESS},
      {"no channel element: the current channel", Ssid("x"), 2, STATUS_SUCCESS},
      {"HT information first", Cat({Elem(61, HtInfoBody(11, 0)), Ds(6)}), 2, STATUS_INVALID_PARAMETER},
      {"empty DS element is passed over", Cat({Elem(3, {}), Ds(11)}), 2, STATUS_INVALID_PARAMETER},
      {"an element running past the end", Bytes{0, 5, 'a'}, 2, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ic->ic_bcn_chan_check = c.check;
    // The wbuf only points into this vector, so the vector has to live until the check has
    // returned.
    Bytes f = BeaconFrame(kAp, kAp, kEss, c.ies);
    wbuf wb{};
    wb.data = f.data();
    wb.len = static_cast<USHORT>(f.size());
    EXPECT_EQ(ieee80211_check_channel_ie(ap, &wb), c.expect);
  }
  Bytes fixed_short = BeaconFrame(kAp, kAp, kEss, {});
  // The header takes 24 bytes and the fixed fields 12 (timestamp 8, interval 2, capability 2), 36
  // in all. At 35 the last fixed byte is cut off, and the frame is refused before any element is
  // looked at.
  fixed_short.resize(35);
  wbuf wb{};
  wb.data = fixed_short.data();
  wb.len = 35;
  EXPECT_EQ(ieee80211_check_channel_ie(ap, &wb), STATUS_INVALID_PARAMETER);

  // A beacon on another channel reaches no scan entry.
  ic->ic_bcn_chan_check = 2;
  // The join in the set-up left an entry for this access point. It has to go first, or the empty
  // list expected below would say nothing about the beacon on channel 1.
  fake::FreeBssList(r.sta());
  Rx(BeaconFrame(kAp, kAp, kEss, Cat({Ssid("kvnet"), Rates({2}), Ds(1)})));
  EXPECT_TRUE(fake::BssEntries(r.sta()).empty());
}

// In the ERP element bit 1 asks for protection and bit 2 for the Barker (long) preamble, so 0x06
// sets both flags and 0x00 clears both. The foreign beacon comes while the flags are clear, so a
// value taken from it by mistake would show.
TEST_F(StaInput, ErpProtectionAndPreamble) {
  const ULONG both = IEEE80211_F_USEPROT | IEEE80211_F_USEBARKER;
  Beacon(Elem(42, {0x00}));
  EXPECT_EQ(ic->ic_flags & both, 0u);
  Beacon(Elem(42, {0x06}));
  EXPECT_EQ(ic->ic_flags & both, both);
  EXPECT_EQ(ap->ni_erp, 0x06);
  Beacon(Elem(42, {0x00}));
  EXPECT_EQ(ic->ic_flags & both, 0u);
  // A beacon of another access point changes nothing.
  Rx(BeaconFrame(kOther, kOther, kEss, Cat({Ssid("x"), Rates({2}), Ds(6), Elem(42, {0x06})})));
  EXPECT_EQ(ic->ic_flags & both, 0u);
}

// Capability bit 0x0400 announces the short slot. The beacons run on, on, off: the repeated one
// must not call the slot update again, so three beacons leave two recorded calls.
TEST_F(StaInput, ShortSlotFollowsTheCapability) {
  fake::world().updateslot_calls.clear();
  Beacon({}, kEss | 0x0400);
  EXPECT_TRUE(ic->ic_flags & IEEE80211_F_SHSLOT);
  Beacon({}, kEss | 0x0400);
  Beacon({}, kEss);
  EXPECT_FALSE(ic->ic_flags & IEEE80211_F_SHSLOT);
  EXPECT_EQ(fake::world().updateslot_calls, (std::vector<ULONG>{1, 1}));  // once per change
  EXPECT_EQ(ap->ni_capinfo & 0x0400, 0);
}

// The element body is DTIM count, DTIM period, bitmap control and then the partial bitmap. Bit 0
// of the control is the group bit and the other bits give the first bitmap byte carried. Control
// 0x02 starts at byte 2, association ids 16 to 23, so 0x20 there is id 21 and not our 5.
TEST_F(StaInput, TrafficIndicationMap) {
  struct Case {
    const char* name;
    Bytes tim;
    int unicast, mcast;
  };
  // Association id 0xC005: aid 5, bit 5 of the bitmap's byte 0.
  const Case kCases[] = {
      {"N1 0, our bit", Elem(5, {0, 3, 0x00, 0x20}), 1, 0},
      {"N1 0, another bit", Elem(5, {0, 3, 0x00, 0x10}), 0, 0},
      {"N1 2: our byte is not in the bitmap", Elem(5, {0, 3, 0x02, 0x20}), 0, 0},
      {"group bit", Elem(5, {0, 3, 0x01, 0x00}), 0, 1},
      {"group bit and our bit: the offset is still 0", Elem(5, {0, 3, 0x01, 0x20}), 1, 1},
      {"length 3: no bitmap byte", Elem(5, {0, 3, 0x00}), 0, 0},
      {"length 2: no bitmap control", Elem(5, {0, 3}), 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both counters add up over beacons, so they go back to zero for each case. The DTIM period is
    // expected to be 3 throughout, even for the two-byte body that ends before the bitmap control.
    fake::world().tim_unicast = fake::world().tim_mcast = 0;
    Beacon(c.tim);
    EXPECT_EQ(fake::world().tim_unicast, c.unicast);
    EXPECT_EQ(fake::world().tim_mcast, c.mcast);
    EXPECT_EQ(ap->ni_dtim_period, 3);
  }
}

TEST_F(StaInput, WmeParametersOfOurAccessPoint) {
  // The join beacon carried no WME element, so the node is marked as a QoS station by hand. In the
  // QoS info byte 0x81, bit 7 announces U-APSD and the low four bits hold parameter-set count 1,
  // which differs from the stored "none".
  ap->ni_flags |= IEEE80211_NODE_QOS;
  ic->ic_wme.wme_param_count = IEEE80211_WME_COUNT_NONE;
  Beacon(WmeParam(0x81));
  EXPECT_TRUE(ap->ni_flags & IEEE80211_NODE_UAPSD);
  Beacon(WmeParam(0x81));  // same count: no update (WME itself stays inert without the capability)
  Beacon({});  // no element: the U-APSD flag goes
  EXPECT_FALSE(ap->ni_flags & IEEE80211_NODE_UAPSD);
}

// A channel switch element holds mode, new channel and count. It is acted on only with the
// spectrum management capability, 0x0100, and while no switch is pending. The first three beacons
// each break one condition on the element and must leave the pending flag clear.
TEST_F(StaInput, ChannelSwitchAndQuiet) {
  const USHORT kSpectrum = kEss | 0x0100;
  fake::world().tuned.clear();
  Beacon(Elem(37, {1, 6, 3}), kSpectrum);  // the BSS channel: nothing
  EXPECT_FALSE(ic->ic_flags_ext & IEEE80211_FEXT_CSA_PENDING);
  Beacon(Elem(37, {1, 14, 3}), kSpectrum);  // a channel we do not have: nothing
  EXPECT_FALSE(ic->ic_flags_ext & IEEE80211_FEXT_CSA_PENDING);
  Beacon(Elem(37, {1}), kSpectrum);  // too short
  EXPECT_FALSE(ic->ic_flags_ext & IEEE80211_FEXT_CSA_PENDING);
  Beacon(Elem(37, {1, 11, 3}), kSpectrum);
  EXPECT_TRUE(ic->ic_flags_ext & IEEE80211_FEXT_CSA_PENDING);
  Beacon(Elem(37, {1, 1, 3}), kSpectrum);  // while pending: ignored
  // The switch runs later than the beacon that announced it, so time has to pass before the result
  // is checked. That only channel 11 was tuned shows that the second announcement, for channel 1,
  // was dropped and not queued.
  r.machine().RunFor(10 * plat::kMs);
  EXPECT_EQ(fake::world().tuned, (std::vector<int>{11}));
  EXPECT_EQ(ic->ic_bsschan->chan_ieee, 11);
  EXPECT_FALSE(ic->ic_flags_ext & IEEE80211_FEXT_CSA_PENDING);
  // Without spectrum management the elements are not looked at; with it, a Quiet element is
  // handed on whole even though the scan entry is given back first.
  Beacon(Elem(40, {1, 2, 3, 0, 4, 0}));
  EXPECT_TRUE(fake::world().quiet_elements.empty());
  // The radio has moved to channel 11 while the base elements still name channel 6. Check word 1
  // accepts a beacon that names another channel, so this one gets as far as the Quiet element.
  ic->ic_bcn_chan_check = 1;
  Beacon(Elem(40, {1, 2, 3, 0, 4, 0}), kSpectrum);
  Beacon(Elem(40, {1, 2, 3}), kSpectrum);  // too short for count, period and offset
  ASSERT_EQ(fake::world().quiet_elements.size(), 1u);
  // The record holds the element with its ID and length bytes, eight bytes in all. The beacon with
  // the three-byte body adds no second record.
  EXPECT_EQ(fake::world().quiet_elements[0], Elem(40, {1, 2, 3, 0, 4, 0}));
}

// Bit 0x80 of the vendor capability byte asks for boost. A switch happens only when that bit
// disagrees with the kind of channel in use, and only if both the node's capability and our own
// features hold the turbo bit.
TEST_F(StaInput, DynamicTurbo) {
  // A turbo variant of channel 6 beside the plain 11g one.
  ieee80211_channel& turbo = ic->ic_channels[ic->ic_nchans++];
  // The new slot at the end of the channel list starts as a copy of the current channel, so number
  // and frequency agree. Only the flags differ, and TuneTo tells the two apart by them.
  turbo = *ic->ic_curchan;
  turbo.chan_flags = IEEE80211_CHAN_108G;
  ap->ni_vendor_cap = IEEE80211_VCAP_TURBOP;
  vap->iv_features = IEEE80211_VCAP_TURBOP;
  struct Case {
    const char* name;
    UCHAR cap;
    ULONG chanflags;  // where the station is
    ULONG after;      // where it is once the switch has run
    ULONGLONG speed;
  };
  const Case kCases[] = {
      {"boost on a plain channel: to turbo, twice the rate", 0x80, IEEE80211_CHAN_G, IEEE80211_CHAN_108G, 108000000},
      {"boost on a turbo channel: nothing", 0x80, IEEE80211_CHAN_108G, IEEE80211_CHAN_108G, 0},
      {"no boost on a turbo channel: back, the rate once", 0x00, IEEE80211_CHAN_108G, IEEE80211_CHAN_G, 54000000},
      {"no boost on a plain channel: nothing", 0x00, IEEE80211_CHAN_G, IEEE80211_CHAN_G, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake::world().indications.clear();
    fake::world().tuned.clear();
    TuneTo(6, c.chanflags);
    // Two beacons before the switch has run: one switch.
    Beacon(VendorCaps(c.cap));
    Beacon(VendorCaps(c.cap));
    // The beacon only starts the switch; it is carried out while the machine runs. Checking
    // straight after the beacons would still find the old channel.
    r.machine().RunFor(10 * plat::kMs);
    EXPECT_EQ(ic->ic_curchan->chan_flags, c.after);
    EXPECT_EQ(ic->ic_bsschan, ic->ic_curchan);
    EXPECT_EQ(fake::world().tuned.size(), c.after != c.chanflags ? 1u : 0u);
    // The link speed is indicated only when a switch took place: 54 Mb/s back on the plain
    // channel, twice that on turbo. An empty list stands for the 0 in the table.
    const auto speeds = LinkSpeeds();
    EXPECT_EQ(speeds.empty() ? 0 : speeds[0], c.speed);
  }
  TuneTo(6, IEEE80211_CHAN_G);
  // Turned off on our side: ignored.
  vap->iv_features = 0;
  fake::world().tuned.clear();
  Beacon(VendorCaps(0x80));
  r.machine().RunFor(10 * plat::kMs);
  EXPECT_TRUE(fake::world().tuned.empty());
  // The added channel leaves the list again. This comes after TuneTo has put the current and BSS
  // channel back on the plain entry, so neither points at the dropped slot.
  ic->ic_nchans--;
}

TEST_F(StaInput, BeaconSyncCountsOnlyOurBeaconsInRun) {
  // The scan engine at home counts only our beacons in RUN.
  ic->ic_hw11->Scan.ss_state = IEEE80211_SCAN_STATE_HOME;
  // Time moves on first, so the beacon-miss time can equal the clock only if the next beacon wrote
  // it, and not through a value left from before.
  r.machine().RunFor(plat::kMs);
  Beacon({});
  EXPECT_EQ(vap->iv_bmiss_time, static_cast<ULONGLONG>(r.machine().Now()));
  Rx(BeaconFrame(kAp, kAp, kEss, BaseIes(), 1000, sim::wifi::kProbeResp, kOwn));  // a probe response
  vap->iv_state = IEEE80211_STATE_JOIN;
  Beacon({});
  // Three frames came from our access point: a beacon in RUN, a probe response in RUN and a beacon
  // in JOIN. Only the first counts, both for the scan engine and for the beacon sync record below.
  EXPECT_EQ(ic->ic_hw11->Scan.ss_home_beacons, 1);
  ic->ic_hw11->Scan.ss_state = IEEE80211_SCAN_STATE_START;
  EXPECT_EQ(fake::world().beacon_syncs.size(), 1u);
}

// JoinPending works as a one-shot flag: the first beacon finds it at 1, clears it and reports
// success, and the second finds 0 and reports nothing.
TEST_F(StaInput, JoinCompletesOnceOnTheFirstBeacon) {
  ic->ic_hw11->JoinPending = 1;
  Beacon({});
  Beacon({});
  EXPECT_EQ(fake::world().join_completes, (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}));
  EXPECT_EQ(ic->ic_hw11->JoinPending, 0);
}

// The join timer and the beacon race for the pending flag: one of them reports.
TEST(JoinRace, BeaconAgainstJoinTimerReportsOnce) {
  // Each of the 24 seeds runs with the beacon before, at and after the 10 ms timer, 72 runs in
  // all. Odd seeds preempt at every chance and even ones by the seed, so the interleavings differ
  // between runs.
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    for (plat::VTime beacon_at : {9 * plat::kMs, 10 * plat::kMs, 11 * plat::kMs}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " beacon at " << beacon_at);
      plat::MachineOptions mo;
      mo.seed = seed;
      mo.preempt = seed % 2 ? plat::Preempt::Always : plat::Preempt::BySeed;
      // Every pass gets a fresh bridge and radio, since a join completion left from the pass
      // before would spoil the count of exactly one.
      ResetBridge();
      Radio r(mo);
      ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
      ieee80211_ic* ic = r.ic();
      ieee80211_vap* vap = r.vap();
      const Bytes beacon = BeaconFrame(kAp, kAp, kEss, Cat({Ssid("kvnet"), Rates({2, 4}), Ds(1)}));
      // The join made the AP's node the BSS node; on its channel the input passes its frames.
      fake::SetOnHomeChannel(ic, false);
      Deliver(ic, beacon);
      r.Passive([&] { ieee80211_sta_join(vap, fake::BssEntries(r.sta())[0]); });
      fake::SetOnHomeChannel(ic, true);
      r.Passive([&] {
        // The flag goes up before the timer is armed, so whichever of timer and beacon comes first
        // finds it set.
        InterlockedExchange(&ic->ic_hw11->JoinPending, 1);
        NdisMSetTimer(&ic->ic_hw11->JoinTimer, 10);
      });
      // The callback holds the radio's ic and the beacon by reference. It fires within the 50 ms
      // run below, before this pass ends and both go away.
      r.machine().At(r.machine().Now() + beacon_at, "beacon", [&] { Deliver(ic, beacon); });
      r.machine().RunFor(50 * plat::kMs);
      ASSERT_EQ(fake::world().join_completes.size(), 1u);
      const bool beacon_first = beacon_at < 10 * plat::kMs;
      // At exactly 10 ms either side may win, so only the number of reports is checked. At 9 ms
      // the beacon must win with success, and at 11 ms the timer must have reported failure
      // already.
      if (beacon_at != 10 * plat::kMs) {
        EXPECT_EQ(fake::world().join_completes[0], beacon_first ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
      }
    }
  }
}

// Byte 1 of the HT information holds the secondary channel offset in bits 0 and 1 and the width in
// bit 2. So 0x05 means 40 MHz with the secondary channel above, and 0x01 means 20 MHz with the
// same offset. The width callback is expected only when the value changes.
TEST_F(StaInput, HtWidthOfOurAccessPoint) {
  ieee80211_channel ht = *ic->ic_bsschan;
  ht.chan_flags |= IEEE80211_CHAN_HT40PLUS;
  // The BSS channel now points at a local copy, which leaves the shared channel table as it was.
  // It has to be put back before the test returns, because the ic lives longer than this copy.
  ic->ic_bsschan = &ht;
  ap->ni_chwidth = 0;
  ic->ic_htflags = 1;
  const Bytes cap = VendorHt(0x33, HtCapBody(0x0062, 0x1B, 0, 15));
  Beacon(Cat({cap, VendorHt(0x34, HtInfoBody(6, 0x05))}));
  EXPECT_EQ(ap->ni_chwidth, 1u);
  EXPECT_EQ(ic->ic_cwm_width, 1u);
  // The low two bits of the A-MPDU byte 0x1B are 3, the exponent of the largest aggregate: 8192
  // shifted left by 3 is 65536.
  EXPECT_EQ(ap->ni_maxampdu, 65536u);
  EXPECT_EQ(fake::world().newchwidth_calls, 1);
  Beacon(Cat({cap, VendorHt(0x34, HtInfoBody(6, 0x05))}));
  EXPECT_EQ(fake::world().newchwidth_calls, 1);
  Beacon(Cat({cap, VendorHt(0x34, HtInfoBody(6, 0x01))}));
  EXPECT_EQ(ic->ic_cwm_width, 0u);
  EXPECT_EQ(fake::world().newchwidth_calls, 2);
  ic->ic_bsschan = ic->ic_curchan;
}

// A misbehaving access point: each element written too short, as the last one and in the middle.
TEST_F(StaInput, ShortElementsAreNotReadPast) {
  // Check word 1 lets a beacon through even if it names another channel, so the parsers behind the
  // check get to see the short elements. The settings that follow switch on HT, turbo and QoS for
  // the same reason: a parser that is turned off would prove nothing.
  ic->ic_bcn_chan_check = 1;
  ieee80211_channel ht = *ic->ic_bsschan;
  ht.chan_flags |= IEEE80211_CHAN_HT20;
  ic->ic_bsschan = &ht;
  ap->ni_vendor_cap = IEEE80211_VCAP_TURBOP;
  vap->iv_features = IEEE80211_VCAP_TURBOP;
  ap->ni_flags |= IEEE80211_NODE_QOS;
  const Bytes kShort[] = {
      Elem(3, {}),                                    // DS
      Elem(61, {6}),                                  // HT information
      Elem(45, {0x62, 0x00}),                         // HT capability
      VendorHt(0x33, {0x62, 0x00}),                   //
      VendorHt(0x34, {6}),                            //
      Elem(37, {1}),                                  // channel switch
      Elem(40, {1, 2}),                               // quiet
      Elem(5, {0, 3}),                                // TIM
      Elem(42, {}),                                   // ERP
      Elem(221, {0x00, 0x03, 0x7F, 0x01}),            // vendor capability
      Elem(221, {0x00, 0x03, 0x7F, 0x01, 0x01}),      //
      Elem(221, {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01}),  // WME parameter
      Elem(7, {'U'}),                                 // country
  };
  // The join has already set some of this state, so the values are taken as a baseline and not
  // assumed to be zero.
  const ULONG flags = ic->ic_flags;
  const ULONG width = ap->ni_chwidth;
  for (const Bytes& e : kShort) {
    // As the last element, a read past its end leaves the frame. In the middle, such a read would
    // take in the next element's bytes, here 0, 5 and 'k' of the SSID, and would show as a changed
    // flag, width or record.
    for (bool last : {true, false}) {
      SCOPED_TRACE(testing::Message() << "element " << int(e[0]) << (last ? " last" : " in the middle"));
      const Bytes ies = last ? Cat({BaseIes(), e}) : Cat({e, BaseIes()});
      // The spectrum management bit is set, as without it the channel switch and Quiet elements
      // would be skipped unread.
      Rx(BeaconFrame(kAp, kAp, kEss | 0x0100, ies));
      EXPECT_EQ(ic->ic_flags, flags);
      EXPECT_EQ(ap->ni_chwidth, width);
      EXPECT_FALSE(ic->ic_flags_ext & IEEE80211_FEXT_CSA_PENDING);
      EXPECT_TRUE(fake::world().quiet_elements.empty());
      EXPECT_EQ(fake::world().tim_unicast + fake::world().tim_mcast, 0);
      EXPECT_EQ(ic->ic_curchan->chan_pending_byte, 0);  // no turbo switch announced
    }
  }
  ic->ic_bsschan = ic->ic_curchan;
}

// ---- IBSS ----

class IbssInput : public MgmtTest {
 protected:
  void SetUp() override {
    MgmtTest::SetUp();
    StartAdhocNetwork();
  }
  // The sender is the same peer in every call and only the BSSID, TSF and SSID vary, since the
  // stations of an ad hoc network all beacon with the network's BSSID. The last element is the
  // IBSS parameter set with an ATIM window of 0.
  Bytes PeerBeacon(const sim::MacAddr& bssid, std::uint64_t tsf, const char* ssid = "kvadhoc") {
    return BeaconFrame(kPeer, bssid, kIbss, Cat({Ssid(ssid), Rates({0x82, 0x84, 11, 22}), Ds(6), Elem(6, {0, 0})}), tsf);
  }
  // The lookup takes a reference, which is given back at once. The pointer returned is therefore
  // not held: it serves for comparing and for reading while the node table keeps the node, and it
  // is null for an unknown address.
  ieee80211_node* Find(const sim::MacAddr& m) {
    ieee80211_node* ni = nullptr;
    P([&] { ni = ieee80211_find_node(&ic->ic_sta, m.b.data()); });
    if (ni != nullptr) P([&] { ieee80211_node_release(ni); });
    return ni;
  }
};

TEST_F(IbssInput, PeerBeaconsMakeNeighboursAndMergeOnAnOlderNetwork) {
  const sim::MacAddr other_bssid{{0x02, 0x00, 0x00, 0x00, 0x06, 0x06}};
  const UCHAR* ours = vap->iv_bss->ni_bssid;
  // A beacon of another network whose TSF is behind our receive time: a neighbour, no merge.
  fake::world().rx_tsf = 5000;
  // The TSF decides the merge: 4000 lies behind our receive time of 5000, so the peer only becomes
  // a neighbour. The next beacon, with 6000, lies ahead and makes us adopt its BSSID and timestamp
  // while the BSS node keeps our own address.
  Rx(PeerBeacon(other_bssid, 4000));
  ieee80211_node* peer = Find(kPeer);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->ni_tstamp, 4000u);
  EXPECT_EQ(fake::world().adhoc_beacons, (std::vector<ieee80211_node*>{peer}));
  EXPECT_EQ(Bytes(vap->iv_bss->ni_bssid, vap->iv_bss->ni_bssid + 6), Bytes(ours, ours + 6));
  // Ahead of us: merged into its network, the interface in RUN again.
  Rx(PeerBeacon(other_bssid, 6000));
  EXPECT_EQ(Bytes(vap->iv_bss->ni_bssid, vap->iv_bss->ni_bssid + 6), Bytes(other_bssid.b.begin(), other_bssid.b.end()));
  EXPECT_EQ(Bytes(vap->iv_bss->ni_macaddr, vap->iv_bss->ni_macaddr + 6), Bytes(kOwnMac, kOwnMac + 6));
  EXPECT_EQ(vap->iv_bss->ni_tstamp, 6000u);
  ASSERT_FALSE(fake::neighbours().newstates.empty());
  EXPECT_EQ(fake::neighbours().newstates.back().first, IEEE80211_STATE_RUN);
  // Now the peer's beacons are our network's: beacon sync, no further merge.
  const size_t states = fake::neighbours().newstates.size();
  // This TSF is ahead of the receive time too, but the BSSID is now our own, so there is nothing
  // left to merge with and no new state change may be recorded.
  Rx(PeerBeacon(other_bssid, 7000));
  EXPECT_EQ(fake::neighbours().newstates.size(), states);
  EXPECT_FALSE(fake::world().beacon_syncs.empty());
}

TEST_F(IbssInput, MergeRefusedForAnotherSsid) {
  const sim::MacAddr other_bssid{{0x02, 0x00, 0x00, 0x00, 0x06, 0x06}};
  // With the receive time at 100 and the peer's TSF at 6000 the timing calls for a merge, so the
  // differing SSID is the one ground left for refusing it.
  fake::world().rx_tsf = 100;
  Rx(PeerBeacon(other_bssid, 6000, "elsewhere"));
  EXPECT_EQ(vap->iv_stats.is_ibss_nomerge, 1u);
  EXPECT_NE(Bytes(vap->iv_bss->ni_bssid, vap->iv_bss->ni_bssid + 6), Bytes(other_bssid.b.begin(), other_bssid.b.end()));
}

TEST_F(IbssInput, AdhocJoinCompletesOnTheNetworksBeacon) {
  const sim::MacAddr bssid = sim::MacAddr::From(vap->iv_bss->ni_bssid);
  ic->ic_hw11->JoinPending = 1;
  // With the receive time at its largest value no beacon can be ahead of us, which keeps merging
  // out of this test. Two equal beacons then give one completion.
  fake::world().rx_tsf = ~0ull;
  Rx(PeerBeacon(bssid, 10));
  Rx(PeerBeacon(bssid, 10));
  EXPECT_EQ(fake::world().adhoc_join_completes.size(), 1u);
}

// A directed request is answered whatever the resync flag says. A broadcast one needs the flag
// set, and then either our SSID or an empty SSID together with the broadcast BSSID.
TEST_F(IbssInput, ProbeRequestsAndTheirAnswers) {
  const sim::MacAddr bssid = sim::MacAddr::From(vap->iv_bss->ni_bssid);
  struct Case {
    const char* name;
    sim::MacAddr to, bssid;
    Bytes ies;
    UCHAR resync;
    bool answered;
  };
  const Bytes rates = Rates({2, 4, 11, 22});
  const Case kCases[] = {
      {"directed", kOwn, bssid, Cat({Ssid(""), rates}), 0, true},
      {"broadcast, empty SSID, no resync", sim::MacAddr::Broadcast(), sim::MacAddr::Broadcast(), Cat({Ssid(""), rates}), 0,
       false},
      {"broadcast, empty SSID, resync", sim::MacAddr::Broadcast(), sim::MacAddr::Broadcast(), Cat({Ssid(""), rates}), 1,
       true},
      {"broadcast, our SSID, resync", sim::MacAddr::Broadcast(), kOther, Cat({Ssid("kvadhoc"), rates}), 1, true},
      {"broadcast, empty SSID, another BSSID, resync", sim::MacAddr::Broadcast(), kOther, Cat({Ssid(""), rates}), 1,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake::world().resync_flag = c.resync;
    const size_t before = bridge().sent.size();
    Rx(MgmtFrame(sim::wifi::kProbeReq, kOther, c.bssid, c.ies, c.to));
    EXPECT_EQ(bridge().sent.size(), before + (c.answered ? 1 : 0));
    if (c.answered) {
      // Subtype 5, probe response, sits in the high four bits of the first frame byte, hence 0x50.
      // Bytes 4 to 9 are the first address, the receiver, which has to be the station that asked.
      EXPECT_EQ(LastSent().subtype(), 0x50);
      EXPECT_EQ(Bytes(LastSent().bytes.begin() + 4, LastSent().bytes.begin() + 10), Bytes(kOther.b.begin(), kOther.b.end()));
    }
  }
  // The directed request made a peer; the broadcast ones only temporary nodes.
  EXPECT_NE(Find(kOther), nullptr);
  // No answer while the scan engine holds transmission.
  InterlockedExchange(&ic->ic_hw11->Scan.ss_tx_allowed, 0);
  const size_t before = bridge().sent.size();
  // This request is directed and well formed like the first case, so the missing answer can only
  // come from the transmit hold.
  Rx(MgmtFrame(sim::wifi::kProbeReq, kPeer, bssid, Cat({Ssid(""), rates}), kOwn));
  EXPECT_EQ(bridge().sent.size(), before);
}

TEST_F(IbssInput, MalformedProbeRequestsAreCounted) {
  const Bytes rates = Rates({2, 4});
  Bytes r31{1, 31};
  for (int i = 0; i < 31; ++i) r31.push_back(static_cast<UCHAR>(2 + i));
  Bytes ssid33{0, 33};
  // Two header bytes and 33 of SSID make 35; the limit for an SSID is 32. The frame itself is long
  // enough, so the element is refused for its size and not for running past the end.
  ssid33.resize(35, 'a');
  struct Case {
    const char* name;
    Bytes ies;
    sim::MacAddr from;
    // A pointer to member lets each case name the counter it must raise, and the loop checks that
    // this counter goes up by exactly one.
    ULONG ieee80211_vap_stats::*counter;
  };
  const Case kCases[] = {
      {"no rates", Ssid(""), kOther, &ieee80211_vap_stats::is_rx_elem_missing},
      {"31 rates", Cat({Ssid(""), r31}), kOther, &ieee80211_vap_stats::is_rx_elem_toobig},
      {"no SSID", rates, kOther, &ieee80211_vap_stats::is_rx_elem_missing},
      {"SSID of 33 bytes", Cat({ssid33, rates}), kOther, &ieee80211_vap_stats::is_rx_elem_toobig},
      {"another SSID", Cat({Ssid("other"), rates}), kOther, &ieee80211_vap_stats::is_rx_ssidmismatch},
      {"group sender", Cat({Ssid(""), rates}), sim::MacAddr::Broadcast(), &ieee80211_vap_stats::is_rx_mgtdiscard},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ULONG before = vap->iv_stats.*c.counter;
    Rx(MgmtFrame(sim::wifi::kProbeReq, c.from, sim::MacAddr::Broadcast(), c.ies, kOwn));
    EXPECT_EQ(vap->iv_stats.*c.counter, before + 1);
  }
  EXPECT_TRUE(bridge().sent.empty());
  // With the hidden-SSID flag an empty SSID does not match either.
  ic->ic_flags |= IEEE80211_F_HIDESSID;
  // The same empty SSID matched in the cases above. The count of 2 is one from the "another SSID"
  // case and one from this request.
  Rx(MgmtFrame(sim::wifi::kProbeReq, kOther, sim::MacAddr::Broadcast(), Cat({Ssid(""), rates}), kOwn));
  EXPECT_EQ(vap->iv_stats.is_rx_ssidmismatch, 2u);
}

// ---- authentication, association, deauthentication, disassociation ----

TEST_F(StaInput, Authentication) {
  const Bytes challenge(128, 0x11);
  struct Case {
    const char* name;
    Bytes body;
    size_t responses;
    ULONG malformed;
  };
  const Case kCases[] = {
      {"open, sequence 2", {0, 0, 2, 0, 0, 0}, 1, 0},
      {"shared, sequence 2 with challenge", Cat({{1, 0, 2, 0, 0, 0}, Elem(16, challenge)}), 1, 0},
      {"shared, sequence 2 without challenge", {1, 0, 2, 0, 0, 0}, 0, 1},
      {"shared, sequence 2 with an empty challenge", Cat({{1, 0, 2, 0, 0, 0}, Elem(16, {})}), 0, 1},
      {"shared, an element running past the end", {1, 0, 2, 0, 0, 0, 16, 10, 1}, 0, 1},
      {"shared, one byte after the fixed fields", {1, 0, 4, 0, 0, 0, 16}, 0, 1},
      {"shared, sequence 4 (the outcome)", {1, 0, 4, 0, 0, 0}, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake::world().auth_responses.clear();
    vap->iv_stats.is_rx_auth_fail = 0;
    Rx(MgmtFrame(sim::wifi::kAuth, kAp, kAp, c.body));
    EXPECT_EQ(fake::world().auth_responses.size(), c.responses);
    EXPECT_EQ(vap->iv_stats.is_rx_auth_fail, c.malformed);
  }
  // A response with a failure status is still handed on, with its status and challenge intact, so
  // the refusal is left for the receiver of the record to handle.
  Rx(MgmtFrame(sim::wifi::kAuth, kAp, kAp, Cat({{1, 0, 2, 0, 5, 0}, Elem(16, challenge)})));
  const auto& r = fake::world().auth_responses.back();
  EXPECT_EQ(r.alg, 1);
  EXPECT_EQ(r.seq, 2);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.challenge, challenge);
  // Not for us, or another BSS: ignored without counting; short: discarded.
  const ULONG discards = vap->iv_stats.is_rx_mgtdiscard;
  // The reference taken above points into this list, so the clear has to come after its last use.
  fake::world().auth_responses.clear();
  Rx(MgmtFrame(sim::wifi::kAuth, kAp, kAp, {0, 0, 2, 0, 0, 0}, kOther));
  Rx(MgmtFrame(sim::wifi::kAuth, kAp, kOther, {0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(vap->iv_stats.is_rx_mgtdiscard, discards);
  // Five bytes are one short of the fixed fields. That counts as a discarded frame and not as an
  // authentication failure.
  Rx(MgmtFrame(sim::wifi::kAuth, kAp, kAp, {0, 0, 2, 0, 0}));
  EXPECT_EQ(vap->iv_stats.is_rx_mgtdiscard, discards + 1);
  EXPECT_TRUE(fake::world().auth_responses.empty());
}

TEST_F(StaInput, AssociationResponseDeauthenticationAndDisassociation) {
  const Bytes ies = Cat({Rates({0x82, 0x84}), WmeParam(1)});
  // The fixed fields are capability, status and association id with the low byte first: 01 04
  // reads as 0x0401 and 05 C0 as 0xC005. The elements start at byte 6 and are handed on unchanged.
  Rx(MgmtFrame(sim::wifi::kAssocResp, kAp, kAp, Cat({{0x01, 0x04, 0, 0, 0x05, 0xC0}, ies})));
  Rx(MgmtFrame(sim::wifi::kReassocResp, kAp, kAp, {0x01, 0x04, 0x11, 0x00, 0x05, 0xC0}));
  ASSERT_EQ(fake::world().assoc_responses.size(), 2u);
  EXPECT_EQ(fake::world().assoc_responses[0].capinfo, 0x0401);
  EXPECT_EQ(fake::world().assoc_responses[0].aid, 0xC005);
  EXPECT_EQ(fake::world().assoc_responses[0].ies, ies);
  EXPECT_EQ(fake::world().assoc_responses[1].status, 0x11);
  Rx(MgmtFrame(sim::wifi::kDeauth, kAp, kAp, {2, 0}));
  Rx(MgmtFrame(sim::wifi::kDisassoc, kAp, kAp, {8, 0}));
  EXPECT_EQ(fake::world().deauths, (std::vector<USHORT>{2}));
  EXPECT_EQ(fake::world().disassocs, (std::vector<USHORT>{8}));
  // Short bodies are discarded.
  const ULONG discards = vap->iv_stats.is_rx_mgtdiscard;
  Rx(MgmtFrame(sim::wifi::kAssocResp, kAp, kAp, {0x01, 0x04, 0, 0, 0x05}));
  Rx(MgmtFrame(sim::wifi::kDeauth, kAp, kAp, {2}));
  Rx(MgmtFrame(sim::wifi::kDisassoc, kAp, kAp, {}));
  EXPECT_EQ(vap->iv_stats.is_rx_mgtdiscard, discards + 3);
  EXPECT_EQ(fake::world().assoc_responses.size(), 2u);
}

TEST_F(IbssInput, AuthenticationDeauthenticationAndAssociationResponse) {
  const sim::MacAddr bssid = sim::MacAddr::From(vap->iv_bss->ni_bssid);
  // The beacon makes the peer known to our network before its other frames arrive.
  Rx(PeerBeacon(bssid, 1));
  Rx(MgmtFrame(sim::wifi::kAuth, kPeer, bssid, {0, 0, 1, 0, 0, 0}));
  Rx(MgmtFrame(sim::wifi::kDeauth, kPeer, bssid, {3, 0}));
  Rx(MgmtFrame(sim::wifi::kDisassoc, kPeer, bssid, {3, 0}));
  EXPECT_EQ(fake::world().adhoc_auths, (std::vector<std::pair<USHORT, USHORT>>{{0, 1}}));
  // The deauthentication and the disassociation both carry reason 3, yet a single departure is
  // recorded for the peer, and nothing goes to the station-mode record.
  EXPECT_EQ(fake::world().adhoc_left, (std::vector<USHORT>{3}));
  EXPECT_TRUE(fake::world().disassocs.empty());
  // An association response in IBSS op mode is discarded.
  const ULONG discards = vap->iv_stats.is_rx_mgtdiscard;
  // Six bytes of fixed fields and a rates element make this body long enough, so the discard comes
  // from the op mode and not from the length.
  Rx(MgmtFrame(sim::wifi::kAssocResp, kPeer, bssid, {0x02, 0, 0, 0, 1, 0, 1, 1, 2}));
  EXPECT_EQ(vap->iv_stats.is_rx_mgtdiscard, discards + 1);
  EXPECT_TRUE(fake::world().assoc_responses.empty());
}

// The pairs around each limit fix the shortest body accepted: 9 bytes for an ADDBA request or
// response and 6 for a DELBA. Block ack from a node without HT is dropped without raising the
// discard counter, unlike the malformed bodies.
TEST_F(StaInput, ActionFrames) {
  struct Case {
    const char* name;
    Bytes body;
    bool ht;
    ULONG discards;
    size_t addba_req, addba_resp, delba;
  };
  const Case kCases[] = {
      {"ADDBA request of 8 bytes", {3, 0, 1, 0x16, 0x10, 0, 0, 0x40}, true, 1, 0, 0, 0},
      {"ADDBA request of 9 bytes", {3, 0, 1, 0x16, 0x10, 0, 0, 0x40, 0x06}, true, 0, 1, 0, 0},
      {"ADDBA response of 8 bytes", {3, 1, 1, 0, 0, 0x16, 0x10, 0}, true, 1, 0, 0, 0},
      {"ADDBA response of 9 bytes", {3, 1, 1, 0, 0, 0x16, 0x10, 0, 0}, true, 0, 0, 1, 0},
      {"DELBA of 5 bytes", {3, 2, 0x00, 0x58, 1}, true, 1, 0, 0, 0},
      {"DELBA of 6 bytes", {3, 2, 0x00, 0x58, 1, 0}, true, 0, 0, 0, 1},
      {"block ack, other action", {3, 7, 0, 0}, true, 1, 0, 0, 0},
      {"block ack without HT", {3, 0, 1, 0x16, 0x10, 0, 0, 0x40, 0x06}, false, 0, 0, 0, 0},
      {"channel width of 2 bytes", {5, 0}, true, 1, 0, 0, 0},
      {"HT, other action", {5, 9, 0}, true, 1, 0, 0, 0},
      {"HT, spatial multiplexing power save", {5, 1, 0}, true, 0, 0, 0, 0},
      {"category 0", {0, 0, 0, 0}, true, 1, 0, 0, 0},
      {"one byte", {3}, true, 1, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake::World& w = fake::world();
    w.addba_requests.clear();
    w.addba_responses.clear();
    w.delbas.clear();
    vap->iv_stats.is_rx_mgtdiscard = 0;
    ap->ni_flags = c.ht ? IEEE80211_NODE_HT : 0;
    Rx(MgmtFrame(sim::wifi::kAction, kAp, kAp, c.body));
    EXPECT_EQ(vap->iv_stats.is_rx_mgtdiscard, c.discards);
    EXPECT_EQ(w.addba_requests.size(), c.addba_req);
    EXPECT_EQ(w.addba_responses.size(), c.addba_resp);
    EXPECT_EQ(w.delbas.size(), c.delba);
  }
  // Channel width: stored and applied when it changes.
  ap->ni_flags = IEEE80211_NODE_HT;
  ap->ni_chwidth = 0;
  Rx(MgmtFrame(sim::wifi::kAction, kAp, kAp, {5, 0, 1}));
  Rx(MgmtFrame(sim::wifi::kAction, kAp, kAp, {5, 0, 1}));
  EXPECT_EQ(ap->ni_chwidth, 1u);
  // The call counter is not cleared in this test. One call therefore shows that the second, equal
  // frame was not applied again and that none of the table's frames changed the width.
  EXPECT_EQ(fake::world().newchwidth_calls, 1);
  // Outside RUN every action frame is discarded.
  vap->iv_state = IEEE80211_STATE_JOIN;
  const ULONG discards = vap->iv_stats.is_rx_mgtdiscard;
  Rx(MgmtFrame(sim::wifi::kAction, kAp, kAp, {5, 0, 0}));
  EXPECT_EQ(vap->iv_stats.is_rx_mgtdiscard, discards + 1);
}

TEST_F(StaInput, AcceptedAddbaRequestIsAnsweredRefusedIsNot) {
  ap->ni_flags = IEEE80211_NODE_HT;
  fake::world().addba_request_result = 0;
  // The parameter field reads 0x1016: bits 2 to 5 give TID 5 and the bits from 6 up give a buffer
  // of 64 frames. The last two bytes, 0x0640, are the sequence control; the record keeps them
  // unshifted, so sequence number 100 appears as 0x0640.
  const Bytes req = {3, 0, 4, 0x16, 0x10, 0x00, 0x00, 0x40, 0x06};  // TID 5
  Rx(MgmtFrame(sim::wifi::kAction, kAp, kAp, req));
  ASSERT_EQ(bridge().sent.size(), 1u);
  // The body follows the 24-byte header: category 3, then action 1, an ADDBA response. After the
  // refusal below, the number of sent frames has to stay at one.
  EXPECT_EQ(Bytes(LastSent().bytes.begin() + 24, LastSent().bytes.begin() + 26), (Bytes{3, 1}));
  EXPECT_EQ(fake::world().addba_requests[0].token, 4);
  EXPECT_EQ(fake::world().addba_requests[0].seq, 0x0640);
  fake::world().addba_request_result = 1;
  Rx(MgmtFrame(sim::wifi::kAction, kAp, kAp, req));
  EXPECT_EQ(bridge().sent.size(), 1u);
}

// ---- association-response elements ----

class AssocElements : public StaInput {
 protected:
  // The base set-up asks for this list when it attaches the radio, so the override decides which
  // channels the radio has from the start.
  std::vector<ChanDef> Channels() override { return WideChannels(); }
  // The elements go in without a frame header or fixed fields, straight to the parser and with the
  // joined node. The status is valid on return because the passive call has run the parser by
  // then.
  NTSTATUS Process(const Bytes& ies) {
    NTSTATUS st;
    P([&] { st = ieee80211_process_asresp_elements(ap, ies.data(), static_cast<ULONG>(ies.size())); });
    return st;
  }
};

TEST_F(AssocElements, RatesAndLegacyLinkSpeed) {
  Bytes r31{1, 31};
  for (int i = 0; i < 31; ++i) r31.push_back(static_cast<UCHAR>(2 + i));
  EXPECT_EQ(Process(r31), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Process(Ssid("x")), STATUS_INVALID_PARAMETER);
  fake::world().indications.clear();
  // Five rates and one extended rate merge into six. The speed comes from the highest, 108 units
  // of 500 kb/s or 54 Mb/s, even though it is listed first.
  EXPECT_EQ(Process(Cat({Rates({108, 0x82, 0x84, 11, 22}), Elem(50, {48})})), STATUS_SUCCESS);
  EXPECT_EQ(ap->ni_rates.rs_nrates, 6);
  EXPECT_EQ(LinkSpeeds(), (std::vector<ULONGLONG>{54000000}));
  EXPECT_EQ(ic->ic_assoc_5ghz, 0);
  // Static turbo doubles the legacy speed.
  ieee80211_channel st = *ic->ic_curchan;
  st.chan_flags = 0x2150;
  ic->ic_curchan = &st;
  fake::world().indications.clear();
  ap->ni_chan = ic->ic_bsschan;
  Process(Rates({0x82, 0x84, 11, 22, 108}));
  EXPECT_EQ(LinkSpeeds(), (std::vector<ULONGLONG>{108000000}));
  // The current channel pointed at a local copy; it goes back to the real channel before the copy
  // ends with the test.
  ic->ic_curchan = ic->ic_bsschan;
  // An element running past the end ends the walk: what came before counts.
  EXPECT_EQ(Process(Cat({Rates({0x82, 0x84}), {221, 40, 0x00, 0x50}})), STATUS_SUCCESS);
}

TEST_F(AssocElements, WmeAndVendorElements) {
  ic->ic_vendor_features = 0x20 | 0x01 | 0x04;
  EXPECT_EQ(Process(Cat({Rates({0x82, 0x84}), WmeParam(1), VendorCaps(0x85)})), STATUS_SUCCESS);
  EXPECT_TRUE(ap->ni_flags & IEEE80211_NODE_QOS);
  EXPECT_EQ(ic->ic_assoc_wme, 1);
  EXPECT_EQ(ap->ni_vendor_cap & 0x05, 0x05);
  // No WME, a vendor WME element instead: QoS cleared, vendor WME bit set.
  const Bytes vwme = Elem(221, {0x00, 0x03, 0x7F, 0x02, 0x01, 0x00, 0x05, 0x00, 0x13, 0xA4, 0x2F, 0x00});
  // The node still holds QoS and the capability bits 0x05 from the response before. Each response
  // must replace them and not add to them, so only the vendor WME bit 0x40 remains.
  EXPECT_EQ(Process(Cat({Rates({0x82, 0x84}), vwme})), STATUS_SUCCESS);
  EXPECT_FALSE(ap->ni_flags & IEEE80211_NODE_QOS);
  EXPECT_EQ(ic->ic_assoc_wme, 0);
  EXPECT_EQ(ap->ni_vendor_cap & (0x40 | 0x05), 0x40);
  // A short vendor capability element (no capability byte) counts as none.
  EXPECT_EQ(Process(Cat({Rates({0x82, 0x84}), Elem(221, {0x00, 0x03, 0x7F, 0x01, 0x01})})), STATUS_SUCCESS);
  EXPECT_EQ(ap->ni_vendor_cap & 0x45, 0);
}

// HT is kept only on an HT channel with CCMP or no cipher; in the other cases the node loses its
// HT flag and capabilities and falls back to the legacy 54 Mb/s. With MCS 15 the top speed is 300
// Mb/s at 40 MHz, the short guard interval rate, and 130 Mb/s at 20 MHz, the long guard interval
// rate.
TEST_F(AssocElements, HtOnlyWithoutWepAndTkip) {
  ieee80211_channel ht{};
  ht.chan_freq = 2437;
  ht.chan_ieee = 6;
  ieee80211_rateset* ours = &ic->ic_ht_rates[IEEE80211_MODE_11NG_HT20];
  // Our own HT rates are filled in for MCS 0 to 15, the same range the access point announces, so
  // both sides have MCS 15 in common.
  ours->rs_nrates = 16;
  for (int m = 0; m < 16; ++m) ours->rs_rates[m] = static_cast<UCHAR>(m);
  vap->iv_ht_vendor_ie = 1;
  const Bytes ies = Cat({Rates({0x82, 0x84, 11, 22, 108}), VendorHt(0x33, HtCapBody(0x0062, 0x1B, 0, 15))});
  struct Case {
    const char* name;
    ULONG flags;
    ULONG cipher;
    bool ht;
    ULONGLONG speed;
  };
  const Case kCases[] = {
      {"CCMP at 40 MHz", IEEE80211_CHAN_11NG_HT20 | IEEE80211_CHAN_HT40PLUS, 4, true, 300000000},
      {"CCMP at 20 MHz", IEEE80211_CHAN_11NG_HT20, 4, true, 130000000},
      {"open at 20 MHz", IEEE80211_CHAN_11NG_HT20, 0, true, 130000000},
      {"TKIP", IEEE80211_CHAN_11NG_HT20 | IEEE80211_CHAN_HT40PLUS, 2, false, 54000000},
      {"WEP", IEEE80211_CHAN_11NG_HT20, 0x101, false, 54000000},
      {"WEP-104", IEEE80211_CHAN_11NG_HT20, 5, false, 54000000},
      {"not an HT channel", IEEE80211_CHAN_G, 4, false, 54000000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ht.chan_flags = c.flags;
    ic->ic_curchan = &ht;
    ap->ni_chan = &ht;
    ic->ic_hw11->UnicastCipher = c.cipher;
    // The HT flag and capabilities are set again for each case, as a case without HT clears them;
    // only then does finding them cleared prove anything.
    ap->ni_flags = IEEE80211_NODE_HT;
    ap->ni_htcap = 0x0062;
    fake::world().indications.clear();
    EXPECT_EQ(Process(ies), STATUS_SUCCESS);
    EXPECT_EQ((ap->ni_flags & IEEE80211_NODE_HT) != 0, c.ht);
    if (!c.ht) {
      EXPECT_EQ(ap->ni_htcap, 0);
    }
    EXPECT_EQ(LinkSpeeds(), (std::vector<ULONGLONG>{c.speed}));
    EXPECT_EQ(ic->ic_assoc_ucast_cipher, c.cipher);
  }
  // A short vendor HT element is no HT body.
  ht.chan_flags = IEEE80211_CHAN_11NG_HT20;
  ic->ic_hw11->UnicastCipher = 4;
  fake::world().indications.clear();
  // The body has 3 bytes instead of 26. Channel and cipher would allow HT here, so the legacy
  // speed shows that the element itself was passed over.
  EXPECT_EQ(Process(Cat({Rates({0x82, 0x84, 108}), VendorHt(0x33, {0x62, 0, 0x1B})})), STATUS_SUCCESS);
  EXPECT_EQ(LinkSpeeds(), (std::vector<ULONGLONG>{54000000}));
  // Both pointers refer to the local channel, so they are put back before it goes out of scope and
  // the tear-down runs.
  ic->ic_curchan = ic->ic_bsschan;
  ap->ni_chan = ic->ic_bsschan;
}

}  // namespace
