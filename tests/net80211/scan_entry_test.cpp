// Scan entries over the BSS list: which entries the frames of one transmitter leave and which one
// each frame is handed, the frame's SSID, the element accessors' length checks and the entry's
// channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensible/sta_context.h"
#include "mgmt_fixture.h"
#include "net80211/ieee80211_channel.h"
#include "net80211/ieee80211_scan_entry.h"

using namespace n80test;

namespace {

// Sends built beacon and probe response frames through the matching rule on a simulated radio,
// then compares the result, the entry handed out and the BSS list after each one. Frame describes
// the frame, Make turns it into bytes, and Match runs it as a DPC and gives the reference back
// before Entries reads the list. Later tests lay element bytes behind a hand-built entry, so that
// length limits and the channel lookup are checked without a frame. Some of them change radio
// state that later checks in the same test depend on, such as the HT flag and the mode mask.
constexpr UCHAR kProbeResp = sim::wifi::kProbeResp;

struct Frame {
  std::string ssid;  // "-": no SSID element; "\0\0\0": zero bytes
  UCHAR subtype = sim::wifi::kBeacon;
  bool truncated_last = false;  // the last element's length runs past the frame
};

class ScanEntries : public MgmtTest {
 protected:
  Bytes Make(const Frame& f) {
    Bytes ies;
    // "-" adds no element at all, while an empty string adds an SSID element of length 0. Copying
    // by iterators keeps embedded zero bytes.
    if (f.ssid != "-") ies = Elem(0, Bytes(f.ssid.begin(), f.ssid.end()));
    ies = Cat({ies, Rates({0x82, 0x84, 12, 24}), Ds(6)});
    // The vendor element claims 9 body bytes but 2 follow, so it ends 7 bytes past the frame while
    // the elements before it stay well formed.
    if (f.truncated_last) ies = Cat({ies, Bytes{221, 9, 0x00, 0x50}});
    return BeaconFrame(kAp, kAp, 0x0001, ies, 1000, f.subtype);
  }
  // Runs the matching rule over the frame as the beacon input does; returns its result and the
  // SSID of the entry handed out ("" none), giving the reference back.
  int Match(const Frame& f, std::string* handed) {
    const Bytes frame = Make(f);
    // Neither 0 nor 1, so a DPC body that did not run cannot pass for a result.
    int result = -1;
    r.machine().RunAsDpc("rx", [&] {
      wbuf* wb = fake::RxFrame(frame);
      STA_BSS_ENTRY* out = nullptr;
      result = ieee80211_find_update_matched_scan_entry(vap, wb, &out);
      *handed = out == nullptr ? "" : std::string(reinterpret_cast<char*>(out->Ssid), out->SsidLength);
      // The SSID was copied out above because the entry must not be read once its reference is
      // given back.
      if (out != nullptr) ieee80211_release_scan_entry(out);
      MpWbufRelease(wb);
    });
    return result;
  }
  // Keeps the order in which BssEntries returns the entries, so comparing the result also checks
  // their order. A zero-length SSID shows as "(hidden)".
  std::vector<std::string> Entries() {
    std::vector<std::string> v;
    for (STA_BSS_ENTRY* e : fake::BssEntries(r.sta()))
      v.push_back(e->SsidLength == 0 ? "(hidden)" : std::string(reinterpret_cast<char*>(e->Ssid), e->SsidLength));
    return v;
  }
};

TEST_F(ScanEntries, FramesOfOneTransmitter) {
  const std::string zeros(4, '\0');
  struct Step {
    Frame frame;
    int result;
    std::string handed;
    std::vector<std::string> entries;
    const char* debug;  // expected last debug line, or nullptr
  };
  // Steps of a case share one list: the entries left by one step are what the next step's frame
  // meets.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the third case the hidden entry stays when the probe response adds "abc". From then on a
  // beacon without a name is handed "abc", whether its SSID element is empty or missing.
  const std::vector<Case> cases = {
      {"named beacons keep one entry",
       {{{"abc"}, 1, "abc", {"abc"}, nullptr}, {{"abc"}, 1, "abc", {"abc"}, nullptr}}},
      {"a hidden beacon of a new transmitter makes an entry and hands out none",
       {{{""}, 1, "", {"(hidden)"}, nullptr}, {{zeros}, 1, "", {"(hidden)"}, nullptr}}},
      {"probe response names a hidden network; the next hidden beacon gets the named entry",
       {{{""}, 1, "", {"(hidden)"}, nullptr},
        {{"abc", kProbeResp}, 1, "abc", {"(hidden)", "abc"}, nullptr},
        {{""}, 1, "abc", {"(hidden)", "abc"}, nullptr},
        {{"-"}, 1, "abc", {"(hidden)", "abc"}, nullptr}}},
      {"two names of one transmitter",
       {{{"abc"}, 1, "abc", {"abc"}, nullptr}, {{"xyz"}, 1, "xyz", {"abc", "xyz"}, nullptr}}},
      {"33-byte SSID counts as none",
       {{{std::string(33, 'x')}, 1, "", {"(hidden)"}, nullptr}}},
      {"a truncated last element fails the add",
       {{{"abc", sim::wifi::kBeacon, true}, 0, "", {}, "ieee80211_find_update_matched_scan_entry: failed to add a new scan entry.\n"}}},
      {"a truncated last element fails the update and changes no entry",
       {{{"abc"}, 1, "abc", {"abc"}, nullptr},
        {{"abc", sim::wifi::kBeacon, true}, 0, "", {"abc"}, "ieee80211_find_update_matched_scan_entry: failed to update scan entry.\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the list so that no case sees entries of the one before. The last case's list is
    // left in place for the check after the loop.
    fake::FreeBssList(r.sta());
    fake::InitBssList(r.sta());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      // Cleared before the frame is matched, so that the last debug line can come from this step
      // alone.
      fake::world().debug.clear();
      std::string handed;
      EXPECT_EQ(Match(s.frame, &handed), s.result);
      EXPECT_EQ(handed, s.handed);
      EXPECT_EQ(Entries(), s.entries);
      // A null debug means the output is not checked, not that none is expected.
      if (s.debug != nullptr) {
        ASSERT_FALSE(fake::world().debug.empty());
        EXPECT_EQ(fake::world().debug.back(), s.debug);
      }
      // Match has already given its reference back, so a count above 1 here would mean that
      // matching kept an extra one.
      for (STA_BSS_ENTRY* e : fake::BssEntries(r.sta())) EXPECT_EQ(e->RefCount, 1);
    }
  }
  // A refused frame leaves the entry's elements as the last good frame left them.
  STA_BSS_ENTRY* e = fake::BssEntries(r.sta())[0];
  // 36 is the 24-byte header plus 12 bytes of fixed beacon fields. That leaves 14 element bytes
  // (SSID 5, rates 6, DS 3); had the refused frame been stored, there would be 18.
  EXPECT_EQ(ieee80211_scan_entry_ielen(e), Make({"abc"}).size() - 36);
}

TEST_F(ScanEntries, FrameSsid) {
  struct Case {
    Bytes ies;
    int result;
    int ssid_len;  // -1: no pointer
  };
  // An absent, over-long or all-zero SSID still gives result 1, but no pointer. In the last row
  // the SSID is good, yet the DS element claims 4 bytes and has 1, so the whole frame gives 0.
  const std::vector<Case> cases = {
      {Cat({Ssid("abc"), Ds(6)}), 1, 3},
      {Ds(6), 1, -1},
      {Cat({Elem(0, Bytes(32, 'a'))}), 1, 32},
      {Cat({Elem(0, Bytes(33, 'a'))}), 1, -1},
      {Cat({Elem(0, Bytes(5, 0))}), 1, -1},
      {Cat({Ssid("abc"), Bytes{3, 4, 6}}), 0, -1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes frame = BeaconFrame(kAp, kAp, 1, cases[i].ies);
    wbuf* wb = fake::RxFrame(frame);
    // Starts as a non-null dummy that is never dereferenced, so the null checks below prove that
    // the call itself cleared it.
    const UCHAR* ssid = reinterpret_cast<const UCHAR*>(1);
    ULONG len = 99;
    EXPECT_EQ(ieee80211_get_beacon_ssid(wb, &ssid, &len), cases[i].result);
    if (cases[i].ssid_len < 0) {
      EXPECT_EQ(ssid, nullptr);
    } else {
      ASSERT_NE(ssid, nullptr);
      EXPECT_EQ(static_cast<int>(len), cases[i].ssid_len);
      // 24 header bytes, 12 fixed bytes and 2 bytes of element id and length. The pointer leads
      // into the frame itself, so it is good only until the wbuf is released.
      EXPECT_EQ(ssid, wb->data + 38);
    }
    MpWbufRelease(wb);
  }
}

// An entry over element bytes of its own.
struct OwnEntry {
  STA_BSS_ENTRY e{};
  Bytes ies;
  explicit OwnEntry(Bytes b, ULONG phy = 6) : ies(std::move(b)) {
    // Points into this object's own vector, so the entry must not outlive it, and a copied
    // OwnEntry would still point at the original's bytes.
    e.Ies = ies.data();
    e.IesLength = static_cast<ULONG>(ies.size());
    e.PhyType = phy;
  }
};

TEST_F(ScanEntries, ElementsTooShortForTheirReadersAreAbsent) {
  struct Case {
    const char* name;
    Bytes ies;
    const UCHAR* (*read)(const STA_BSS_ENTRY*);
    bool found;
    size_t at = 0;  // where in `ies` the element found starts
  };
  // Rows mostly sit at or just past a reader's limit: 30 rates are found and 31 are not. The
  // vendor HT body of 25 bytes makes a length of 29, as OUI and type add 4.
  const std::vector<Case> cases = {
      {"30 rates", Elem(1, Bytes(30, 2)), ieee80211_scan_entry_rates, true},
      {"31 rates", Elem(1, Bytes(31, 2)), ieee80211_scan_entry_rates, false},
      {"country of 3", Elem(7, {'U', 'S', ' '}), ieee80211_scan_entry_country, true},
      {"country of 2", Elem(7, {'U', 'S'}), ieee80211_scan_entry_country, false},
      {"HT capability of 26", Elem(45, Bytes(26, 0)), ieee80211_scan_entry_htcap, true},
      {"HT capability of 25", Elem(45, Bytes(25, 0)), ieee80211_scan_entry_htcap, false},
      {"HT information of 21", Elem(61, Bytes(21, 0)), ieee80211_scan_entry_htinfo, false},
      {"vendor HT capability of 29", VendorHt(0x33, Bytes(25, 0)), ieee80211_scan_entry_vendor_htcap, false},
      {"TIM of 3", Elem(5, {0, 1, 0}), ieee80211_scan_entry_tim, false},
      {"CSA of 2", Elem(37, {1, 6}), ieee80211_scan_entry_csa, false},
      {"quiet of 5", Elem(40, {1, 1, 1, 0, 0}), ieee80211_scan_entry_quiet, false},
      {"second vendor element is the WME one", Cat({VendorCaps(0), WmeParam(0)}), ieee80211_scan_entry_wme, true, 11},
      {"WME with only an OUI", Elem(221, {0x00, 0x50, 0xF2}), ieee80211_scan_entry_wme, false},
  };
  for (const Case& c : cases) {
    // The 3-byte SSID element in front makes the reader walk the list, and explains the 3 in the
    // offset check below.
    OwnEntry o(Cat({Ssid("x"), c.ies}));
    const UCHAR* ie = c.read(&o.e);
    EXPECT_EQ(ie != nullptr, c.found) << c.name;
    if (ie != nullptr) {
      EXPECT_EQ(ie, o.ies.data() + 3 + c.at) << c.name;
    }
  }
  // ERP: a short element or another PHY type reads as 0.
  OwnEntry erp(Elem(42, {0x07})), short_erp(Elem(42, Bytes{})), dsss_erp(Elem(42, {0x07}), 5);
  EXPECT_EQ(ieee80211_scan_entry_erp(&erp.e), 0x07);
  EXPECT_EQ(ieee80211_scan_entry_erp(&short_erp.e), 0);
  EXPECT_EQ(ieee80211_scan_entry_erp(&dsss_erp.e), 0);

  // HT bodies: the standard element with duplicates on, else the vendor form; NULL when short.
  const Bytes both = Cat({Elem(45, Bytes(26, 1)), VendorHt(0x33, Bytes(26, 2))});
  OwnEntry o(both);
  vap->iv_ht_dup_ie = 1;
  EXPECT_EQ(ieee80211_scan_entry_htcap_body(vap, &o.e), o.ies.data() + 2);
  vap->iv_ht_dup_ie = 0;
  // 28 bytes skip the standard element (2 + 26), and 6 more skip the vendor element's id, length,
  // OUI and type.
  EXPECT_EQ(ieee80211_scan_entry_htcap_body(vap, &o.e), o.ies.data() + 28 + 6);
  OwnEntry short_vendor(Cat({Elem(45, Bytes(26, 1)), VendorHt(0x33, Bytes(25, 2))}));
  // The flag is still 0 here, and a short vendor element does not fall back to the valid standard
  // one before it.
  EXPECT_EQ(ieee80211_scan_entry_htcap_body(vap, &short_vendor.e), nullptr);
}

// A radio with HT20 variants on 2.4 and 5 GHz.
class ScanEntriesWide : public ScanEntries {
 protected:
  std::vector<ChanDef> Channels() override { return WideChannels(); }
};

TEST_F(ScanEntriesWide, EntryChannel) {
  struct Case {
    const char* name;
    std::vector<ULONG> modes;  // modes the radio keeps (the others are taken away)
    ULONG phy;
    UCHAR number;
    bool ds;
    int chan;      // expected channel number, 0 NULL, -1 the current channel
    ULONG flags;   // expected flags when chan > 0
  };
  // The DS element says 11 throughout, so rows expecting 6 or 36 show that a non-zero entry number
  // wins over it. Number 14 gives NULL rather than falling back to 11.
  const std::vector<Case> cases = {
      {"ERP", {}, 6, 6, true, 6, IEEE80211_CHAN_G},
      {"DSSS", {}, 5, 6, true, 6, IEEE80211_CHAN_B},
      {"HT40+ folds to HT20", {}, 0x80000006u, 6, true, 6, IEEE80211_CHAN_11NG_HT20 | IEEE80211_CHAN_OFDM},
      {"HT40+ without HT20 folds to ERP", {IEEE80211_MODE_11NG_HT20}, 0x80000006u, 6, true, 6, IEEE80211_CHAN_G},
      {"5 GHz HT40- folds to OFDM without HT20", {IEEE80211_MODE_11NA_HT20}, 0x80000005u, 36, true, 36,
       IEEE80211_CHAN_A},
      {"number 0: the DS element's", {}, 6, 0, true, 11, IEEE80211_CHAN_G},
      {"number 0 without DS: the current channel", {}, 6, 0, false, -1, 0},
      {"no such channel", {}, 6, 14, true, 0, 0},
  };
  const ULONG modecaps = ic->ic_modecaps;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's removals, which would otherwise add up.
    ic->ic_modecaps = modecaps;
    // Clears the bit of each listed mode, so the list names the modes taken away and an empty one
    // leaves the mask whole.
    for (ULONG m : c.modes) ic->ic_modecaps &= ~(1u << m);
    OwnEntry o(c.ds ? Cat({Ssid("x"), Ds(11)}) : Ssid("x"), c.phy);
    o.e.Channel = c.number;
    ieee80211_channel* ch = ieee80211_scan_entry_channel(ic, &o.e);
    if (c.chan == 0) {
      EXPECT_EQ(ch, nullptr);
    } else if (c.chan < 0) {
      EXPECT_EQ(ch, ic->ic_curchan);
    } else {
      ASSERT_NE(ch, nullptr);
      EXPECT_EQ(ch->chan_ieee, c.chan);
      EXPECT_EQ(ch->chan_flags, c.flags);
    }
  }
  ic->ic_modecaps = modecaps;
}

}  // namespace
