// Node set-up from scan entries, the join, ad hoc start and merge, neighbours, peers, temporary
// nodes and the BSS node reset.
#include "mgmt_fixture.h"

using namespace n80test;

namespace {

// Fixture for the node tests. EntryFor sends a beacon through the receive path and returns the
// entry the fake BSS list then holds, Join hands that entry to ieee80211_sta_join, and the tests
// read the outcome from vap->iv_bss and the radio's ic fields.
class NodeSetup : public MgmtTest {
 protected:
  // Wide channels whose HT variants carry exactly the HT mode's flags.
  std::vector<ChanDef> Channels() override {
    std::vector<ChanDef> v = WideChannels();
    for (ChanDef& c : v)
      if (c.flags & IEEE80211_CHAN_HT20) c.flags &= ~static_cast<ULONG>(IEEE80211_CHAN_OFDM);
    return v;
  }
  // The scan entry the fake BSS list keeps for a beacon of kAp with these elements.
  STA_BSS_ENTRY* EntryFor(const Bytes& ies, USHORT capinfo = 0x0001, USHORT intval = 100,
                          const sim::MacAddr& from = kAp) {
    Bytes f = BeaconFrame(from, from, capinfo, ies);
    // The beacon interval follows the 24-byte header and the 8-byte timestamp, low byte first:
    // 1000 (0x03E8) goes in as 0xE8, 0x03.
    f[32] = static_cast<UCHAR>(intval);
    f[33] = static_cast<UCHAR>(intval >> 8);
    Rx(f);
    return fake::BssEntryOf(r.sta(), from.b.data());
  }
  NTSTATUS Join(STA_BSS_ENTRY* se) {
    // st gets its value only inside the lambda, so P has to have run it by the time it returns.
    NTSTATUS st;
    P([&] { st = ieee80211_sta_join(vap, se); });
    return st;
  }
  // The lookup takes a reference, which is given back at once so that the reference counts the
  // tests check stay undisturbed. The pointer returned is therefore good only while the table or
  // another holder keeps the node.
  ieee80211_node* Find(const UCHAR* mac) {
    ieee80211_node* ni = nullptr;
    P([&] { ni = ieee80211_find_node(&ic->ic_sta, mac); });
    if (ni != nullptr) P([&] { ieee80211_node_release(ni); });
    return ni;
  }
  // Rates are in units of 500 kb/s with 0x80 marking a basic rate: 0x82 is 1 Mb/s and basic, 0x6C
  // (108) is 54 Mb/s and not basic.
  static Bytes Base() { return Cat({Ssid("kvnet"), Rates({0x82, 0x84, 0x8B, 0x96, 0x0C, 0x18, 0x30, 0x6C}), Ds(6)}); }
};

TEST_F(NodeSetup, JoinMakesTheAccessPointsNodeTheBssNode) {
  // ERP element 42 holds 0x06: bit 1 asks for protection, bit 2 for Barker preambles. Element 7 is
  // the country: "DE ", then first channel 1, 13 channels, 20 dBm.
  const Bytes ies = Cat({Base(), Elem(42, {0x06}), Elem(7, {'D', 'E', ' ', 1, 13, 20}), WmeParam(1)});
  // Capability 0x0401 is ESS (bit 0) plus short slot time (bit 10).
  STA_BSS_ENTRY* se = EntryFor(ies, 0x0401);
  ASSERT_EQ(Join(se), STATUS_SUCCESS);
  ieee80211_node* ni = vap->iv_bss;
  EXPECT_EQ(Bytes(ni->ni_macaddr, ni->ni_macaddr + 6), Bytes(kAp.b.begin(), kAp.b.end()));
  EXPECT_EQ(Find(kAp.b.data()), ni);
  EXPECT_EQ(ic->ic_bsschan, ni->ni_chan);
  EXPECT_EQ(ni->ni_chan->chan_ieee, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ni->ni_essid), ni->ni_esslen), "kvnet");
  EXPECT_EQ(ni->ni_capinfo, 0x0401);
  EXPECT_EQ(ni->ni_erp, 0x06);
  EXPECT_EQ(std::memcmp(ni->ni_cc, "DE ", 3), 0);
  EXPECT_EQ(ni->ni_elem_flags, IEEE80211_NODE_ELEM_WME);
  EXPECT_EQ(ni->ni_tstamp, 1000u);
  // The lowest rate keeps its basic bit, so it is 0x82 and not 2.
  EXPECT_EQ(ni->ni_minrate, 0x82);
  // The node keeps the beacon's elements whole and in their order, besides the fields parsed out
  // of them.
  EXPECT_EQ(ni->ni_elems_len, ies.size());
  EXPECT_EQ(Bytes(ni->ni_elems, ni->ni_elems + ni->ni_elems_len), ies);
  // Our 11g rates that the AP lists, with our basic bits.
  EXPECT_EQ(Bytes(ni->ni_rates.rs_rates, ni->ni_rates.rs_rates + ni->ni_rates.rs_nrates),
            (Bytes{0x82, 0x84, 0x8B, 0x96, 12, 24, 48, 108}));
  // The first two flags come from ERP bits 1 and 2, the short slot flag from capability bit 10.
  EXPECT_TRUE(ic->ic_flags & IEEE80211_F_USEPROT);
  EXPECT_TRUE(ic->ic_flags & IEEE80211_F_USEBARKER);
  EXPECT_TRUE(ic->ic_flags & IEEE80211_F_SHSLOT);
  // The beacon's parameter set had count 1, yet the join leaves the count at none. An association
  // response that also carries count 1 is thus still taken as new, which the JoinWme test relies
  // on.
  EXPECT_EQ(ic->ic_wme.wme_param_count, IEEE80211_WME_COUNT_NONE);
  // Joining a network without short slot and ERP protection after it takes both back.
  ASSERT_EQ(Join(EntryFor(Cat({Base(), Elem(42, {0x00})}), 0x0001, 100, kOther)), STATUS_SUCCESS);
  EXPECT_FALSE(ic->ic_flags & IEEE80211_F_SHSLOT);
  EXPECT_FALSE(ic->ic_flags & (IEEE80211_F_USEPROT | IEEE80211_F_USEBARKER));
}

TEST_F(NodeSetup, RejoinReusesTheNodeAndReplacesItsElements) {
  const Bytes longer = Cat({Base(), Elem(42, {0x00}), Elem(221, Bytes(40, 0x11))});
  const Bytes shorter = Base();
  ASSERT_EQ(Join(EntryFor(shorter)), STATUS_SUCCESS);
  ieee80211_node* first = vap->iv_bss;
  // The baseline is taken after the first join, so a reference leaked or dropped by a rejoin shows
  // as a difference.
  const LONG refs = first->ni_refcnt;
  // The list first grows and then shrinks: the longer one must fit a node that was set up with the
  // shorter, and afterwards the length must come down so that no old bytes count as elements.
  for (const Bytes* ies : {&longer, &shorter}) {
    ASSERT_EQ(Join(EntryFor(*ies)), STATUS_SUCCESS);
    EXPECT_EQ(vap->iv_bss, first);
    EXPECT_EQ(first->ni_refcnt, refs);
    EXPECT_EQ(Bytes(first->ni_elems, first->ni_elems + first->ni_elems_len), *ies);
  }
}

TEST_F(NodeSetup, BeaconIntervalIsClamped) {
  struct Case {
    USHORT in, out;
  };
  // The interval is held to 25 through 500: 10 is raised to 25, 1000 is cut to 500, and both
  // limits pass unchanged.
  for (const Case& c : {Case{10, 25}, Case{25, 25}, Case{100, 100}, Case{500, 500}, Case{1000, 500}}) {
    SCOPED_TRACE(c.in);
    // Each round joins the same access point, so the reused node must take the new interval over
    // the one from the round before.
    ASSERT_EQ(Join(EntryFor(Base(), 0x0001, c.in)), STATUS_SUCCESS);
    EXPECT_EQ(vap->iv_bss->ni_intval, c.out);
    EXPECT_EQ(vap->iv_bss->ni_lintval, ic->ic_lintval);
  }
}

TEST_F(NodeSetup, AnEntryWithoutAChannelFailsTheJoin) {
  // Channel 14 is not in the radio's table.
  STA_BSS_ENTRY* se = EntryFor(Cat({Ssid("kvnet"), Rates({2}), Ds(14)}));
  // Kept to show that a failed join leaves the interface on the BSS node it had.
  ieee80211_node* before = vap->iv_bss;
  ic->ic_bcn_chan_check = 1;
  se = EntryFor(Cat({Ssid("kvnet"), Rates({2}), Ds(14)}));
  ASSERT_NE(se, nullptr);
  se->Channel = 0;  // no receive channel kept: the DS element's 14 counts
  EXPECT_EQ(Join(se), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(vap->iv_bss, before);
  // The node made for the join stays in the table only as the table's: the join's reference went.
  ieee80211_node* ni = Find(kAp.b.data());
  ASSERT_NE(ni, nullptr);
  EXPECT_EQ(ni->ni_refcnt, 1);
}

TEST_F(NodeSetup, ShortCountryAndVendorElementsAreNotRead) {
  // Vendor features are on here so that the zero capability below can only come from the element
  // being too short, not from the feature check.
  vap->iv_features = IEEE80211_VCAP_TURBOP;
  // The country body has two of the three bytes ni_cc takes, and the vendor body ends after four
  // bytes, before any capability. Reading either would take bytes of whatever follows.
  ASSERT_EQ(Join(EntryFor(Cat({Base(), Elem(7, {'D', 'E'}), Elem(221, {0x00, 0x03, 0x7F, 0x01})}))), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(vap->iv_bss->ni_cc, "\0\0\0", 3), 0);
  EXPECT_EQ(vap->iv_bss->ni_vendor_cap, 0);
  ASSERT_EQ(Join(EntryFor(Cat({Base(), VendorCaps(0x05)}))), STATUS_SUCCESS);
  EXPECT_EQ(vap->iv_bss->ni_vendor_cap, 0x05);
  // Without vendor features of our own the element is not taken.
  vap->iv_features = 0;
  // The node still holds 0x05 from the join before, so the zero shows that a rejoin clears the
  // field even when it skips the element.
  ASSERT_EQ(Join(EntryFor(Cat({Base(), VendorCaps(0x05)}))), STATUS_SUCCESS);
  EXPECT_EQ(vap->iv_bss->ni_vendor_cap, 0);
}

TEST_F(NodeSetup, HtFieldsOnAnHtChannel) {
  // Our side offers MCS 0 to 7 only, which bounds the common set checked at the end.
  ieee80211_rateset* ours = &ic->ic_ht_rates[IEEE80211_MODE_11NG_HT20];
  ours->rs_nrates = 8;
  for (int m = 0; m < 8; ++m) ours->rs_rates[m] = static_cast<UCHAR>(m);
  // The HT bodies of this beacon travel in vendor elements, so their use is switched on before the
  // join.
  vap->iv_ht_vendor_ie = 1;
  STA_BSS_ENTRY* se =
      EntryFor(Cat({Base(), VendorHt(0x33, HtCapBody(0x0062, 0x1B, 0, 15)), VendorHt(0x34, HtInfoBody(6, 0x04, 0, 3))}));
  ASSERT_EQ(Join(se), STATUS_SUCCESS);
  ieee80211_node* ni = vap->iv_bss;
  // The HT fields below depend on the join having picked the HT20 variant of channel 6, so the
  // test stops here if it did not.
  ASSERT_TRUE(ni->ni_chan->chan_flags & IEEE80211_CHAN_HT20);
  EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_HT);
  // Both values come from the byte 0x1B: its low two bits are 3, giving 8192 << 3 = 65,536, and
  // the next three bits are 6, the density.
  EXPECT_EQ(ni->ni_maxampdu, 65536u);
  EXPECT_EQ(ni->ni_mpdudensity, 6);
  // The MCS both sides have, the first four basic.
  EXPECT_EQ(Bytes(ni->ni_htrates.rs_rates, ni->ni_htrates.rs_rates + ni->ni_htrates.rs_nrates),
            (Bytes{0x80, 0x81, 0x82, 0x83, 4, 5, 6, 7}));
}

TEST_F(NodeSetup, ResetBssGivesANodeOutsideTheTable) {
  ASSERT_EQ(Join(EntryFor(Base())), STATUS_SUCCESS);
  // Set by hand so that the checks below can tell values carried over to the new BSS node from
  // defaults.
  vap->iv_bss->ni_vendor_cap = 0x05;
  vap->iv_bss->ni_txpower = 17;
  NTSTATUS st;
  P([&] { st = ieee80211_reset_bss(vap); });
  ASSERT_EQ(st, STATUS_SUCCESS);
  ieee80211_node* bss = vap->iv_bss;
  EXPECT_EQ(Bytes(bss->ni_macaddr, bss->ni_macaddr + 6), Bytes(kOwnMac, kOwnMac + 6));
  EXPECT_EQ(bss->ni_table, nullptr);
  // With no table behind it, the node's one reference is the interface's.
  EXPECT_EQ(bss->ni_refcnt, 1);
  EXPECT_EQ(Find(kOwnMac), nullptr);
  EXPECT_EQ(Find(kAp.b.data()), nullptr);  // the interface's nodes left the table
  EXPECT_EQ(bss->ni_vendor_cap, 0x05);
  EXPECT_EQ(bss->ni_txpower, 17);
  EXPECT_EQ(bss->ni_intval, 100);
  // Without memory: the message and the old BSS node stays.
  fake::world().node_alloc_failures = 1;
  P([&] { st = ieee80211_reset_bss(vap); });
  EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(vap->iv_bss, bss);
  EXPECT_EQ(fake::world().debug.back(), "Failed to create bss node\n");
}

TEST_F(NodeSetup, NodeChannelNeedsABssChannel) {
  ieee80211_node* ni = nullptr;
  P([&] { ni = ieee80211_tmp_node(vap, kPeer.b.data()); });
  ASSERT_NE(ni, nullptr);
  // A temporary node starts on the current BSS channel with our operating rates for the mode, 11g
  // here.
  EXPECT_EQ(ni->ni_chan, ic->ic_bsschan);
  EXPECT_EQ(ni->ni_rates.rs_nrates, ic->ic_op_rates[IEEE80211_MODE_11G].rs_nrates);
  EXPECT_EQ(ni->ni_table, nullptr);
  ieee80211_channel* keep = ic->ic_bsschan;
  // The "any" channel counts as no BSS channel: ieee80211_node_set_chan then reports it and leaves
  // the node's channel alone. ni_chan is cleared first so that a write would show.
  ic->ic_bsschan = ieee80211_chan_any();
  ni->ni_chan = nullptr;
  ieee80211_node_set_chan(ic, ni);
  EXPECT_EQ(ni->ni_chan, nullptr);
  EXPECT_EQ(fake::world().debug.back(), "bss channel not setup\n");
  ic->ic_bsschan = keep;
  P([&] { ieee80211_node_release(ni); });
}

// Adds an ad hoc radio on channel 6 that wants the SSID "kvadhoc". The base set-up has to run
// first because it provides the ic that is switched and tuned here.
class AdhocSetup : public NodeSetup {
 protected:
  void SetUp() override {
    NodeSetup::SetUp();
    NTSTATUS st;
    P([&] { st = ieee80211_switch_opmode(ic, IEEE80211_OPMODE_IBSS); });
    ASSERT_EQ(st, STATUS_SUCCESS);
    TuneTo(6, IEEE80211_CHAN_G);
    // ieee80211_match_ibss compares a node's SSID with this one, by length as well as bytes.
    DOT11_SSID& want = r.sta()->Config.DesiredSsid;
    want.uSSIDLength = 7;
    std::memcpy(want.ucSSID, "kvadhoc", 7);
  }
};

TEST_F(AdhocSetup, CreateIbssAndMergeNode) {
  const UCHAR bssid[6] = {0x02, 0, 0, 0, 5, 5};
  NTSTATUS st;
  P([&] { st = ieee80211_create_ibss(vap, bssid, reinterpret_cast<const UCHAR*>("kvadhoc"), 7); });
  ASSERT_EQ(st, STATUS_SUCCESS);
  ieee80211_node* bss = vap->iv_bss;
  // Unlike the node from ieee80211_reset_bss, the BSS node of a created network is in the station
  // table.
  EXPECT_EQ(bss->ni_table, &ic->ic_sta);
  EXPECT_EQ(bss->ni_refcnt, 2);  // the table's and the interface's
  EXPECT_EQ(std::memcmp(bss->ni_bssid, bssid, 6), 0);

  ieee80211_node* other = nullptr;
  P([&] { other = ieee80211_tmp_node(vap, kPeer.b.data()); });
  const UCHAR obssid[6] = {0x02, 0, 0, 0, 6, 6};
  // The fields set from here on differ from the running network's, so each check after the merge
  // proves a copy.
  std::memcpy(other->ni_bssid, obssid, 6);
  other->ni_intval = 200;
  other->ni_capinfo = 0x0022;
  other->ni_erp = 0x02;
  other->ni_esslen = 3;
  std::memcpy(other->ni_essid, "abc", 3);
  other->ni_tstamp = 77;
  // Tuning to 11 is only a way to get that channel's pointer. The radio goes back to 6 before the
  // merge, so the move to 11 checked below is the merge's own doing.
  TuneTo(11, IEEE80211_CHAN_G);
  other->ni_chan = ic->ic_bsschan;
  TuneTo(6, IEEE80211_CHAN_G);
  P([&] { st = ieee80211_ibss_merge_node(vap, other); });
  ASSERT_EQ(st, STATUS_SUCCESS);
  ieee80211_node* merged = vap->iv_bss;
  EXPECT_NE(merged, bss);
  // The merge builds a new BSS node under our own address and takes over the other network's
  // BSSID, interval, capabilities, ERP, timestamp and channel.
  EXPECT_EQ(std::memcmp(merged->ni_macaddr, kOwnMac, 6), 0);
  EXPECT_EQ(std::memcmp(merged->ni_bssid, obssid, 6), 0);
  EXPECT_EQ(merged->ni_intval, 200);
  EXPECT_EQ(merged->ni_capinfo, 0x0022);
  EXPECT_EQ(merged->ni_erp, 0x02);
  EXPECT_EQ(merged->ni_tstamp, 77u);
  EXPECT_EQ(ic->ic_bsschan, other->ni_chan);
  EXPECT_EQ(merged->ni_chan, other->ni_chan);
  // Replacing vap->iv_bss gave back the interface's reference, taking the count from 2 to 1.
  EXPECT_EQ(bss->ni_refcnt, 1);  // only the table's now
  P([&] { ieee80211_node_release(other); });
}

TEST_F(AdhocSetup, MatchIbss) {
  ieee80211_node* ni = nullptr;
  P([&] { ni = ieee80211_tmp_node(vap, kPeer.b.data()); });
  struct Case {
    const char* name;
    USHORT capinfo;
    const char* ssid;
    bool off_channel;
    ULONG opmode;
    BOOLEAN match;
  };
  // The operating mode picks the capability bit required: 0x0002 (IBSS) in ad hoc mode, 0x0001
  // (ESS) in station mode. "kvadhoc2" shares the first seven bytes, so only the length check turns
  // it down.
  const Case kCases[] = {
      {"IBSS, our SSID", 0x0002, "kvadhoc", false, IEEE80211_OPMODE_IBSS, TRUE},
      {"ESS capability in IBSS mode", 0x0001, "kvadhoc", false, IEEE80211_OPMODE_IBSS, FALSE},
      {"another SSID", 0x0002, "kvadhoX", false, IEEE80211_OPMODE_IBSS, FALSE},
      {"a longer SSID", 0x0002, "kvadhoc2", false, IEEE80211_OPMODE_IBSS, FALSE},
      {"a channel not in use", 0x0002, "kvadhoc", true, IEEE80211_OPMODE_IBSS, FALSE},
      {"ESS in station mode", 0x0001, "kvadhoc", false, IEEE80211_OPMODE_STATION, TRUE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ni->ni_capinfo = c.capinfo;
    ni->ni_esslen = static_cast<UCHAR>(std::strlen(c.ssid));
    std::memcpy(ni->ni_essid, c.ssid, ni->ni_esslen);
    ic->ic_opmode = c.opmode;
    // All channels are switched on again each round, so the bit cleared for one case does not fail
    // the next.
    std::memset(ic->ic_chan_active, 0xFF, sizeof(ic->ic_chan_active));
    // Channel n is bit n % 8 of byte n / 8, so channel 6 is bit 6 of byte 0.
    if (c.off_channel) ic->ic_chan_active[0] &= static_cast<UCHAR>(~(1u << 6));
    EXPECT_EQ(ieee80211_match_ibss(vap, ni), c.match);
  }
  // A network on channel 11 matches when bit 11 of the active set (byte 1, bit 3) is on, and only then.
  ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  ieee80211_channel* const on6 = ni->ni_chan;
  for (LONG i = 0; i < ic->ic_nchans; i++)
    if (ic->ic_channels[i].chan_ieee == 11) ni->ni_chan = &ic->ic_channels[i];
  // Guards against a channel table without an 11, where the loop would leave the node on channel
  // 6.
  ASSERT_EQ(ni->ni_chan->chan_ieee, 11);
  ni->ni_capinfo = 0x0002;
  ni->ni_esslen = 7;
  std::memcpy(ni->ni_essid, "kvadhoc", 7);
  // One bit on among zeros, then the same bit off among ones: a lookup at a wrong byte or bit
  // fails one of the two checks.
  std::memset(ic->ic_chan_active, 0, sizeof(ic->ic_chan_active));
  ic->ic_chan_active[1] = 1u << 3;
  EXPECT_TRUE(ieee80211_match_ibss(vap, ni));
  std::memset(ic->ic_chan_active, 0xFF, sizeof(ic->ic_chan_active));
  ic->ic_chan_active[1] = static_cast<UCHAR>(~(1u << 3));
  EXPECT_FALSE(ieee80211_match_ibss(vap, ni));
  ni->ni_chan = on6;
  ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  P([&] { ieee80211_node_release(ni); });
}

TEST_F(AdhocSetup, MergeNeverWithItselfOrItsOwnNetwork) {
  const UCHAR bssid[6] = {0x02, 0, 0, 0, 5, 5};
  P([&] { ieee80211_create_ibss(vap, bssid, reinterpret_cast<const UCHAR*>("kvadhoc"), 7); });
  ieee80211_node* bss = vap->iv_bss;
  ieee80211_node* same = nullptr;
  P([&] { same = ieee80211_tmp_node(vap, kPeer.b.data()); });
  // Capability and SSID would pass ieee80211_match_ibss, so what stops the first merge with this
  // node is its BSSID, which ieee80211_tmp_node copied from the BSS node.
  same->ni_capinfo = 0x0002;
  same->ni_esslen = 7;
  std::memcpy(same->ni_essid, "kvadhoc", 7);
  int merged = -1;
  P([&] { merged = ieee80211_ibss_merge(bss); });
  EXPECT_EQ(merged, 0);
  P([&] { merged = ieee80211_ibss_merge(same); });  // same BSSID
  EXPECT_EQ(merged, 0);
  // Refusing our own node or our own BSSID does not count as a failed merge in the statistics.
  EXPECT_EQ(vap->iv_stats.is_ibss_nomerge, 0u);
  // Out of memory for the merged node: the message names the BSSID, nothing changes.
  const UCHAR other[6] = {0x02, 0, 0, 0, 6, 6};
  std::memcpy(same->ni_bssid, other, 6);
  fake::world().node_alloc_failures = 1;
  P([&] { merged = ieee80211_ibss_merge(same); });
  EXPECT_EQ(merged, 0);
  EXPECT_EQ(vap->iv_bss, bss);
  EXPECT_EQ(fake::world().debug.back(), "ieee80211_ibss_merge: failed to merge with bssid: 02:00:00:00:06:06\n");
  // The one allocation failure is used up, so the same node now merges: the call returns 1 and the
  // interface is taken to the RUN state.
  P([&] { merged = ieee80211_ibss_merge(same); });
  EXPECT_EQ(merged, 1);
  EXPECT_EQ(fake::neighbours().newstates.back().first, IEEE80211_STATE_RUN);
  EXPECT_EQ(vap->iv_state, IEEE80211_STATE_RUN);
  P([&] { ieee80211_node_release(same); });
}

TEST_F(AdhocSetup, NeighboursPeersAndTemporaryNodes) {
  const UCHAR bssid[6] = {0x02, 0, 0, 0, 5, 5};
  P([&] { ieee80211_create_ibss(vap, bssid, reinterpret_cast<const UCHAR*>("kvadhoc"), 7); });
  ieee80211_node_set_chan(ic, vap->iv_bss);
  r.machine().RunFor(plat::kMs);

  // A neighbour from a scan entry: in the table, no reference for the caller, last seen now.
  STA_BSS_ENTRY* se = EntryFor(Cat({Ssid("kvadhoc"), Rates({0x82, 0x84}), Ds(6)}), 0x0002, 100, kPeer);
  ieee80211_node* nb = Find(kPeer.b.data());
  ASSERT_NE(nb, nullptr);  // the beacon input made it already
  EXPECT_EQ(nb->ni_refcnt, 1);
  EXPECT_EQ(nb->ni_last_seen, static_cast<ULONGLONG>(r.machine().Now()));
  ieee80211_node* again = nullptr;
  // The address is already in the table, so the same node is refreshed and returned with its count
  // still 1. The caller must not release it.
  P([&] { again = ieee80211_add_neighbor(nb, se); });
  EXPECT_EQ(again, nb);
  EXPECT_EQ(nb->ni_refcnt, 1);

  // A neighbour whose entry has no usable channel leaves the table again.
  STA_BSS_ENTRY* bad = EntryFor(Cat({Ssid("kvadhoc"), Rates({2}), Ds(6)}), 0x0002, 100, kOther);
  bad->Channel = 14;
  // Starts as a non-null value so that the null checked below must come from the call.
  ieee80211_node* none = reinterpret_cast<ieee80211_node*>(1);
  // Counted after EntryFor, whose beacon input may itself make nodes, so only the failed call is
  // measured.
  const int live = fake::world().live_kyr_nodes;
  P([&] { none = ieee80211_add_neighbor(vap->iv_bss, bad); });
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(fake::world().live_kyr_nodes, live);
  // Dropping the failed neighbour must not free a node while the table lock is held.
  EXPECT_EQ(fake::world().freed_under_table_lock, 0);

  // A peer: the BSS node's BSSID and rates, the driver core's new-association set-up.
  vap->iv_bss->ni_rates.rs_nrates = 2;
  ieee80211_node* peer = nullptr;
  P([&] { peer = ieee80211_add_ibss_peer(vap, kOther.b.data()); });
  ASSERT_NE(peer, nullptr);
  // The single reference is the table's; as with a neighbour, the caller gets none to release.
  EXPECT_EQ(peer->ni_refcnt, 1);
  EXPECT_EQ(std::memcmp(peer->ni_bssid, bssid, 6), 0);
  EXPECT_EQ(peer->ni_rates.rs_nrates, 2);
  EXPECT_EQ(fake::world().newassoc_calls, 1);

  // A temporary node: outside the table, one reference for the caller.
  ieee80211_node* tmp = nullptr;
  P([&] { tmp = ieee80211_tmp_node(vap, kAp.b.data()); });
  EXPECT_EQ(tmp->ni_table, nullptr);
  EXPECT_EQ(tmp->ni_refcnt, 1);
  EXPECT_EQ(std::memcmp(tmp->ni_bssid, bssid, 6), 0);
  EXPECT_EQ(Find(kAp.b.data()), nullptr);
  // The caller's reference is the only one, so this release ends the node.
  P([&] { ieee80211_node_release(tmp); });
}

}  // namespace
