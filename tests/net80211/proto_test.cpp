// Interface state changes, beacon miss, header sizes, rate utilities, ERP/slot/preamble.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_scan.h"
#include "radio_fixture.h"

using namespace n80test;

namespace {

// Exercises interface state changes, the reaction to missed beacons, header sizes, rate set
// helpers and the ERP flags. A test attaches a Radio, writes the starting state straight into the
// ic, vap or node, calls one function, and compares the fields and the events that the fakes
// recorded. EventTexts picks events by prefix and returns their texts, so that a whole sequence of
// driver core, power save and probe calls is checked in one comparison. Attaching may leave events
// behind, so the log is cleared before the call under test.
std::vector<std::string> EventTexts(std::initializer_list<const char*> prefixes) {
  std::vector<std::string> v;
  for (const fake::Event& e : fake::EventsWith(prefixes)) v.push_back(e.what);
  return v;
}

struct StateCase {
  const char* name;
  LONG from, to;
  // The status that the fake driver core returns for the change; result below is what the caller
  // of ieee80211_new_state must get.
  NTSTATUS driver;
  NTSTATUS result;
  LONG final_state;
  std::vector<std::string> events;  // driver core and power save, in order
};

TEST(InterfaceState, Changes) {
  // The driver core is told first, and power save follows only if it agreed: a refusal leaves the
  // interface in JOIN with no power save event. RUN to RUN still reaches the driver core but does
  // not enter power save again, while SCAN to SCAN does nothing. Going to INIT adds "ps init",
  // after "ps run leave" if the interface was in RUN.
  const StateCase kCases[] = {
      {"same state", IEEE80211_STATE_SCAN, IEEE80211_STATE_SCAN, STATUS_SUCCESS, STATUS_SUCCESS,
       IEEE80211_STATE_SCAN, {}},
      {"init to scan", IEEE80211_STATE_INIT, IEEE80211_STATE_SCAN, STATUS_SUCCESS, STATUS_SUCCESS,
       IEEE80211_STATE_SCAN, {"newstate SCAN"}},
      {"join to run", IEEE80211_STATE_JOIN, IEEE80211_STATE_RUN, STATUS_SUCCESS, STATUS_SUCCESS, IEEE80211_STATE_RUN,
       {"newstate RUN", "ps run enter"}},
      {"run to run", IEEE80211_STATE_RUN, IEEE80211_STATE_RUN, STATUS_SUCCESS, STATUS_SUCCESS, IEEE80211_STATE_RUN,
       {"newstate RUN"}},
      {"run to scan", IEEE80211_STATE_RUN, IEEE80211_STATE_SCAN, STATUS_SUCCESS, STATUS_SUCCESS,
       IEEE80211_STATE_SCAN, {"newstate SCAN", "ps run leave"}},
      {"run to init", IEEE80211_STATE_RUN, IEEE80211_STATE_INIT, STATUS_SUCCESS, STATUS_SUCCESS,
       IEEE80211_STATE_INIT, {"newstate INIT", "ps run leave", "ps init"}},
      {"join to init", IEEE80211_STATE_JOIN, IEEE80211_STATE_INIT, STATUS_SUCCESS, STATUS_SUCCESS,
       IEEE80211_STATE_INIT, {"newstate INIT", "ps init"}},
      {"driver core refuses", IEEE80211_STATE_JOIN, IEEE80211_STATE_RUN, STATUS_INSUFFICIENT_RESOURCES,
       STATUS_INSUFFICIENT_RESOURCES, IEEE80211_STATE_JOIN, {"newstate RUN"}},
  };
  for (const StateCase& c : kCases) {
    Radio r;
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    // Written directly, because reaching the state through ieee80211_new_state would run the very
    // code under test and log events of its own.
    r.vap()->iv_state = c.from;
    fake::neighbours().events.clear();
    fake::neighbours().newstate_status = c.driver;
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    // The 7 is just a recognisable argument; the check below expects the driver core to receive it
    // unchanged.
    r.Passive([&] { st = ieee80211_new_state(r.vap(), c.to, 7); });
    EXPECT_EQ(st, c.result) << c.name;
    EXPECT_EQ(r.vap()->iv_state, c.final_state) << c.name;
    EXPECT_EQ(EventTexts({"newstate", "ps "}), c.events) << c.name;
    // A change without events never reached the driver core, so the list may be empty and back()
    // would not be valid.
    if (!c.events.empty()) {
      EXPECT_EQ(fake::neighbours().newstates.back().second, 7u) << c.name;
    }
    // Put back while the radio still exists, so that neither its teardown nor the next case meets
    // the refusal.
    fake::neighbours().newstate_status = STATUS_SUCCESS;
  }
}

// An associated station: interface in RUN with an access point as BSS node.
class BeaconMiss : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    ieee80211_node* ni = r.vap()->iv_bss;
    const UCHAR ap[6] = {0x02, 0xAA, 0, 0, 0, 1};
    std::memcpy(ni->ni_bssid, ap, 6);
    std::memcpy(ni->ni_essid, "home", 4);
    // The name is copied without a terminator, so the length field alone says where it ends.
    ni->ni_esslen = 4;
    r.vap()->iv_state = IEEE80211_STATE_RUN;
    // Any value but zero will do; the escalation has to be seen setting it to 0.
    entry.HostTimestamp = 12345;
    r.sta()->CurrentAp = &entry;
    fake::neighbours().events.clear();
  }
  // The entry is declared after the radio and is therefore destroyed first. Without this the
  // radio's teardown would hold a pointer to a dead object.
  void TearDown() override { r.sta()->CurrentAp = nullptr; }
  void Miss() {
    r.machine().RunAsDpc("bmiss", [&] { ieee80211_beacon_miss(r.ic()); });
  }
  std::vector<std::string> Acts() { return EventTexts({"probe", "newstate"}); }

  Radio r;
  STA_BSS_ENTRY entry{};
};

TEST_F(BeaconMiss, FirstReportProbesTheApSecondDropsToScan) {
  Miss();
  EXPECT_EQ(Acts(), std::vector<std::string>{"probe 'home' ch1"});
  ASSERT_EQ(fake::neighbours().probes.size(), 1u);
  // The probe is addressed to the access point and not broadcast; its destination and its BSSID
  // are both the node's BSSID.
  EXPECT_EQ(fake::neighbours().probes[0].da, std::vector<UCHAR>(r.vap()->iv_bss->ni_bssid, r.vap()->iv_bss->ni_bssid + 6));
  EXPECT_EQ(fake::neighbours().probes[0].bssid, fake::neighbours().probes[0].da);
  EXPECT_EQ(r.vap()->iv_bmiss_count, 1u);
  EXPECT_EQ(r.sta()->BeaconLost, 0);

  Miss();
  EXPECT_EQ(Acts(), (std::vector<std::string>{"probe 'home' ch1", "newstate SCAN"}));
  EXPECT_EQ(r.vap()->iv_state, IEEE80211_STATE_SCAN);
  // The counter starts again at 0, so the first miss after a later association probes instead of
  // dropping the link at once.
  EXPECT_EQ(r.vap()->iv_bmiss_count, 0u);
  EXPECT_EQ(r.sta()->BeaconLost, 1);
  EXPECT_EQ(entry.HostTimestamp, 0u);  // stale for the next candidate selection

  Miss();  // no longer in RUN: ignored
  EXPECT_EQ(Acts().size(), 2u);
}

TEST_F(BeaconMiss, AFrameFromTheApBetweenReportsCancelsTheEscalation) {
  Miss();
  r.vap()->iv_bmiss_count = 0;  // what frame input does for a frame from the BSS
  // The counter has gone from 1 to 0 and now back to 1, so this report is treated as a first one.
  Miss();
  EXPECT_EQ(Acts(), (std::vector<std::string>{"probe 'home' ch1", "probe 'home' ch1"}));
  EXPECT_EQ(r.vap()->iv_state, IEEE80211_STATE_RUN);
  EXPECT_EQ(r.sta()->BeaconLost, 0);
}

TEST_F(BeaconMiss, ReportsAreIgnoredOffChannelAndDuringAChannelSwitch) {
  InterlockedExchange(&r.ic()->ic_hw11->Scan.ss_tx_allowed, 0);  // the scan engine is away
  Miss();
  EXPECT_TRUE(Acts().empty());
  // If an ignored report were counted, the first real one back on the home channel would be taken
  // for the second and end the association.
  EXPECT_EQ(r.vap()->iv_bmiss_count, 0u);
  InterlockedExchange(&r.ic()->ic_hw11->Scan.ss_tx_allowed, 1);

  r.ic()->ic_flags_ext |= IEEE80211_FEXT_CSA_PENDING;
  // Two reports would be enough to leave RUN if they counted, so a single one would prove less.
  Miss();
  Miss();
  EXPECT_TRUE(Acts().empty());
  r.ic()->ic_flags_ext &= ~IEEE80211_FEXT_CSA_PENDING;

  Miss();  // back home: the next report probes
  EXPECT_EQ(Acts(), std::vector<std::string>{"probe 'home' ch1"});
}

TEST(BeaconMissTurbo, DynamicTurboIsToggledWithTheLinkSpeed) {
  Radio r;
  std::vector<ChanDef> chans = BgChannels();
  // The turbo channel lies on the same 2412 MHz as 11g channel 1, which gives the switch a
  // counterpart to move to.
  chans.push_back({2412, IEEE80211_CHAN_108G, 1});
  ASSERT_EQ(r.Attach(chans), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  ieee80211_vap* vap = r.vap();
  ic->ic_curchan = ic->ic_bsschan = &ic->ic_channels[1];  // 11g channel 1
  vap->iv_features |= 0x01;
  ieee80211_node* ni = vap->iv_bss;
  ni->ni_vendor_cap = 0x01;
  ni->ni_rates.rs_nrates = 2;
  ni->ni_rates.rs_rates[0] = 0x82;
  ni->ni_rates.rs_rates[1] = 0x80 | 108;  // 54 Mbit/s, basic
  vap->iv_state = IEEE80211_STATE_RUN;

  r.machine().RunAsDpc("bmiss", [&] { ieee80211_beacon_miss(ic); });
  // The first report moves the current channel to its turbo counterpart, and the second, below,
  // moves it back and drops the interface to SCAN.
  EXPECT_EQ(ic->ic_curchan->chan_flags, static_cast<ULONG>(IEEE80211_CHAN_108G));
  ASSERT_EQ(fake::world().indications.size(), 1u);
  NDIS_LINK_STATE ls;
  std::memcpy(&ls, fake::world().indications[0].second.data(), sizeof(ls));
  // The last rate is 108 units of 500 kbit/s, or 54000000, and twice that is indicated. The basic
  // bit must be removed before the sum is done.
  EXPECT_EQ(ls.XmitLinkSpeed, 108000000u);  // doubled on the turbo channel

  r.machine().RunAsDpc("bmiss", [&] { ieee80211_beacon_miss(ic); });
  EXPECT_EQ(ic->ic_curchan, &ic->ic_channels[1]);  // turbo off again
  EXPECT_EQ(vap->iv_state, IEEE80211_STATE_SCAN);

  // A node without legacy rates indicates no speed rather than one read from beyond its set.
  vap->iv_state = IEEE80211_STATE_RUN;
  // The speed comes from the last rate, and with a count of 0 the index of the last rate would be
  // -1.
  ni->ni_rates.rs_nrates = 0;
  fake::world().indications.clear();
  r.machine().RunAsDpc("bmiss", [&] { ieee80211_beacon_miss(ic); });
  EXPECT_TRUE(fake::world().indications.empty());
}

TEST(HeaderSizes, AnyFrame) {
  struct {
    const char* name;
    UCHAR fc0, fc1;
    // The padded size is rounded up to a multiple of 4: 10 becomes 12, 26 becomes 28, and 16, 24
    // and 32 stay as they are.
    ULONG size, padded;
  } const kFrames[] = {
      {"ACK", 0xD4, 0x00, 10, 12},          {"CTS", 0xC4, 0x00, 10, 12},
      {"RTS", 0xB4, 0x00, 16, 16},          {"PS-Poll", 0xA4, 0x00, 16, 16},
      {"beacon", 0x80, 0x00, 24, 24},       {"data", 0x08, 0x01, 24, 24},
      {"data both DS", 0x08, 0x03, 30, 32}, {"QoS data", 0x88, 0x01, 26, 28},
      {"QoS data both DS", 0x88, 0x03, 32, 32},
  };
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  for (const auto& f : kFrames) {
    // Only the two frame control bytes are given and the rest is zero, since the type and the DS
    // bits are enough to determine the size.
    UCHAR wh[32] = {f.fc0, f.fc1};
    EXPECT_EQ(ieee80211_any_hdrsize(wh), f.size) << f.name;
    // ieee80211_any_hdrspace follows the alignment flag, so it is checked with the flag off and
    // on. ieee80211_any_hdrsize does not take the ic and gives the bare size.
    r.ic()->ic_flags &= ~IEEE80211_F_DATAPAD;
    EXPECT_EQ(ieee80211_any_hdrspace(r.ic(), wh), f.size) << f.name;
    r.ic()->ic_flags |= IEEE80211_F_DATAPAD;
    EXPECT_EQ(ieee80211_any_hdrspace(r.ic(), wh), f.padded) << f.name;
  }
}

ieee80211_rateset Set(std::initializer_list<UCHAR> rates) {
  ieee80211_rateset rs{};
  // The count doubles as the next free index, so rates keep the order in which they are listed.
  for (UCHAR r : rates) rs.rs_rates[rs.rs_nrates++] = r;
  return rs;
}

// Copies just the used entries, so comparing two vectors also compares the counts.
std::vector<UCHAR> Rates(const ieee80211_rateset& rs) { return {rs.rs_rates, rs.rs_rates + rs.rs_nrates}; }

TEST(RateSets, Utilities) {
  Radio r;  // for the debug log
  ieee80211_rateset a = Set({2, 4, 11, 0x96});
  const ieee80211_rateset b = Set({0x82, 0x16});
  ieee80211_rateset out{};
  // Rates match without regard to the basic bit, and the result keeps the bytes of the first set:
  // 2 matches 0x82 and stays 2, while 0x96 matches 0x16 and stays 0x96.
  ieee80211_intersect_rates(&a, &b, &out);
  EXPECT_EQ(Rates(out), (std::vector<UCHAR>{2, 0x96}));

  ieee80211_rateset unsorted = Set({0x96, 4, 0x82, 11, 108, 12});
  // The order also ignores the basic bit: 0x82 sorts as 2 and 0x96 as 22, between 12 and 108.
  // Sorting the raw bytes would put both behind 108.
  ieee80211_sort_rates(&unsorted);
  EXPECT_EQ(Rates(unsorted), (std::vector<UCHAR>{0x82, 4, 11, 12, 0x96, 108}));

  // Only the marked rates, 2 and 4, are required of the other set. 11 and 22 are unmarked, so
  // their absence would not matter.
  const ieee80211_rateset basic = Set({0x82, 0x84, 11, 22});
  EXPECT_EQ(ieee80211_check_basic_rates(&basic, &b), 0);                   // 4 is missing
  EXPECT_EQ(ieee80211_check_basic_rates(&basic, &a), 1);                   // 2 and 4 present
  EXPECT_EQ(ieee80211_rate_check_stub(nullptr, nullptr), 1);

  struct {
    ULONG mode;
    std::vector<UCHAR> want;
  } const kBasic[] = {
      {IEEE80211_MODE_11B, {0x82, 0x84, 11, 22, 12, 108}},
      {IEEE80211_MODE_11G, {0x82, 0x84, 0x8B, 0x96, 12, 108}},
      {IEEE80211_MODE_11NG_HT40MINUS, {0x82, 0x84, 0x8B, 0x96, 12, 108}},
      {IEEE80211_MODE_11A, {2, 4, 11, 22, 0x8C, 108}},
      {IEEE80211_MODE_AUTO, {2, 4, 11, 22, 12, 108}},
      {IEEE80211_MODE_FH, {2, 4, 11, 22, 12, 108}},
  };
  for (const auto& c : kBasic) {
    // The set starts with some rates marked and others not, so a mode has to clear marks as well
    // as set them. 11b, for instance, marks 4 but turns 0x96 back into 22, and AUTO removes every
    // mark.
    ieee80211_rateset rs = Set({0x82, 4, 11, 0x96, 12, 108});
    ieee80211_set_basic_rates(&rs, c.mode);
    EXPECT_EQ(Rates(rs), c.want) << c.mode;
  }
  ieee80211_rateset keep = Set({0x82, 4});
  // A mode outside the known range leaves the set untouched and only writes to the debug log.
  ieee80211_set_basic_rates(&keep, 13);
  EXPECT_EQ(Rates(keep), (std::vector<UCHAR>{0x82, 4}));
  EXPECT_EQ(fake::world().debug.back(), "invalid mode 13");

  ieee80211_rateset op = Set({2, 4, 11, 22, 12});
  const ieee80211_rateset sup = Set({0x82, 0x84, 0x8B, 0x96, 12, 18});
  // Marks are copied for rates present in both sets: 22 becomes 0x96, and 12 stays unmarked as it
  // is in the second set. 18 appears only in the second set and is not added.
  ieee80211_mark_basic_rates(&op, &sup);
  EXPECT_EQ(Rates(op), (std::vector<UCHAR>{0x82, 0x84, 0x8B, 0x96, 12}));
}

TEST(Erp, FlagsPerMode) {
  struct {
    const char* name;
    ULONG opmode;
    ULONG caps;
    ChanDef chan;
    // On 11g an access point with the capability gets short slot, and a station does not even
    // though it has the capability. The 5 GHz rows get both features with no capability set.
    bool short_slot, short_preamble;
  } const kCases[] = {
      {"11b station", IEEE80211_OPMODE_STATION, 0, {2412, IEEE80211_CHAN_B, 1}, false, false},
      {"11b station, short preamble capable", IEEE80211_OPMODE_STATION, IEEE80211_C_SHPREAMBLE,
       {2412, IEEE80211_CHAN_B, 1}, false, true},
      {"11g station", IEEE80211_OPMODE_STATION, IEEE80211_C_SHSLOT, {2412, IEEE80211_CHAN_G, 1}, false, false},
      {"11g access point", IEEE80211_OPMODE_AP, IEEE80211_C_SHSLOT, {2412, IEEE80211_CHAN_G, 1}, true, false},
      {"11g access point without short slot", IEEE80211_OPMODE_AP, 0, {2412, IEEE80211_CHAN_G, 1}, false, false},
      {"dynamic CCK-OFDM access point", IEEE80211_OPMODE_AP, IEEE80211_C_SHSLOT, {2412, IEEE80211_CHAN_PUREG, 1},
       true, false},
      {"11ng access point", IEEE80211_OPMODE_AP, IEEE80211_C_SHSLOT, {2412, IEEE80211_CHAN_11NG_HT20, 1}, true, false},
      {"11a", IEEE80211_OPMODE_STATION, 0, {5180, IEEE80211_CHAN_A, 36}, true, true},
      {"11na", IEEE80211_OPMODE_STATION, 0, {5180, IEEE80211_CHAN_11NA_HT20, 36}, true, true},
  };
  for (const auto& c : kCases) {
    Radio r;
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    ieee80211_ic* ic = r.ic();
    ieee80211_channel ch{};
    ch.chan_freq = c.chan.freq;
    ch.chan_flags = c.chan.flags;
    ch.chan_ieee = c.chan.ieee;
    ic->ic_curchan = &ch;
    ic->ic_opmode = c.opmode;
    ic->ic_caps = c.caps;
    // The slot flag starts as the opposite of what is expected and protection starts on, so the
    // checks pass only if the reset really writes them.
    ic->ic_flags = IEEE80211_F_USEPROT | (c.short_slot ? 0u : static_cast<ULONG>(IEEE80211_F_SHSLOT));
    fake::world().updateslot_calls.clear();
    ieee80211_reset_erp(ic, ic->ic_curmode);
    EXPECT_FALSE(ic->ic_flags & IEEE80211_F_USEPROT) << c.name;
    EXPECT_EQ((ic->ic_flags & IEEE80211_F_SHSLOT) != 0, c.short_slot) << c.name;
    EXPECT_EQ((ic->ic_flags & IEEE80211_F_SHPREAMBLE) != 0, c.short_preamble) << c.name;
    EXPECT_EQ((ic->ic_flags & IEEE80211_F_USEBARKER) != 0, !c.short_preamble) << c.name;
    // The braces hold one element of value 1, so the slot time must be updated exactly once and
    // with that argument.
    EXPECT_EQ(fake::world().updateslot_calls, std::vector<ULONG>{1}) << c.name;
    // The channel is a local that goes away before the radio does, so the pointer has to return to
    // the radio's own table first.
    ic->ic_curchan = &ic->ic_channels[0];
    ic->ic_opmode = IEEE80211_OPMODE_STATION;
  }
}

TEST(Erp, CountersResetBetweenGAndOtherModes) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  ieee80211_ic* ic = r.ic();
  struct {
    USHORT from;
    ULONG to;
    // The counters are cleared when a change enters or leaves the pair of 11G and TURBO_G. Moving
    // between those two keeps them, as does 11B to 11A. 11NG_HT20 counts as outside the pair, so
    // going there from 11G clears them.
    bool reset;
  } const kModes[] = {{IEEE80211_MODE_11B, IEEE80211_MODE_11G, true},     {IEEE80211_MODE_11G, IEEE80211_MODE_TURBO_G, false},
                      {IEEE80211_MODE_TURBO_G, IEEE80211_MODE_11A, true}, {IEEE80211_MODE_11B, IEEE80211_MODE_11A, false},
                      {IEEE80211_MODE_11G, IEEE80211_MODE_11NG_HT20, true}};
  for (const auto& m : kModes) {
    ic->ic_curmode = m.from;
    ic->ic_nonerpsta = 3;
    ic->ic_longslotsta = 2;
    ieee80211_reset_erp(ic, m.to);
    EXPECT_EQ(ic->ic_nonerpsta == 0 && ic->ic_longslotsta == 0, m.reset) << m.from << "->" << m.to;
  }
}

TEST(Protocol, MacTextAndInertWme) {
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  const UCHAR mac[6] = {0x00, 0x1a, 0x2B, 0xff, 0x05, 0x60};
  // Each byte is printed as two lowercase digits, so 5 appears as 05 and 0x2B as 2b.
  EXPECT_STREQ(ieee80211_macaddr_string(mac), "00:1a:2b:ff:05:60");

  EXPECT_EQ(r.ic()->ic_wme.wme_enabled, 1u);
  EXPECT_EQ(r.ic()->ic_wme.wme_update_count, 3u);
  // A planted value that the three calls below must leave alone; the update count must stay at 3
  // as well.
  r.ic()->ic_wme.wme_params[1].acp_aifsn = 9;
  ieee80211_wme_join(r.vap());
  ieee80211_wme_defaults(r.vap());
  ieee80211_wme_update_if_enabled(r.vap());
  EXPECT_EQ(r.ic()->ic_wme.wme_params[1].acp_aifsn, 9);
  EXPECT_EQ(r.ic()->ic_wme.wme_update_count, 3u);

  // Starts away from the default, so that 2346 can only come from the call.
  r.vap()->iv_rtsthreshold = 100;
  ieee80211_set_default_thresholds(r.vap());
  EXPECT_EQ(r.vap()->iv_rtsthreshold, 2346);
  EXPECT_EQ(r.vap()->iv_fragthreshold, 2346);
}

}  // namespace
