// The beacon frame: its bytes over configurations with every recorded position on its element,
// and the in-place update (capability, WME, aggressive mode, channel switch, HT width).
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "mgmt_fixture.h"
#include "net80211/ieee80211_beacon.h"
#include "net80211/ieee80211_proto.h"
#include "winvista/mp_wbuf.h"

using namespace n80test;

namespace {

const Bytes kRsnOui = {0x00, 0x0F, 0xAC};
Bytes Suite(UCHAR type) { return Cat({kRsnOui, {type}}); }
const UCHAR kBssid[6] = {0x02, 0x00, 0x00, 0x00, 0x05, 0x05};

// The 24-byte header expected on a beacon: frame control 0x80, zero duration, broadcast as address
// 1, our own address, the BSSID, and a zero sequence control.
Bytes BeaconHdr() {
  Bytes h{0x80, 0x00, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  h.insert(h.end(), kOwn.b.begin(), kOwn.b.end());
  h.insert(h.end(), kBssid, kBssid + 6);
  h.push_back(0);
  h.push_back(0);
  return h;
}

// Holds one beacon at a time together with the offsets recorded for it. The pointers in bo point
// into wb's data, so they are good only until Release or the next Alloc; a test that wants the old
// contents must copy them first.
class BeaconFrame : public MgmtTest {
 protected:
  void SetUp() override {
    MgmtTest::SetUp();
    bss = vap->iv_bss;
    ic->ic_opmode = IEEE80211_OPMODE_IBSS;
    std::memcpy(bss->ni_bssid, kBssid, 6);
    bss->ni_esslen = 5;
    std::memcpy(bss->ni_essid, "adhoc", 5);
    bss->ni_intval = 100;
  }
  void TearDown() override {
    // The beacon goes before the base class takes the interface down, and the element buffer is
    // freed here because SetAppIe allocated it with new[].
    Release();
    if (vap->iv_app_ie != nullptr) {
      delete[] vap->iv_app_ie;
      vap->iv_app_ie = nullptr;
      vap->iv_app_ie_len = 0;
    }
    MgmtTest::TearDown();
  }
  void SetAppIe(const Bytes& ie) {
    delete[] vap->iv_app_ie;
    vap->iv_app_ie = new UCHAR[ie.size()];
    std::memcpy(vap->iv_app_ie, ie.data(), ie.size());
    vap->iv_app_ie_len = static_cast<USHORT>(ie.size());
  }
  // Builds a fresh beacon (the earlier one is released) and answers its bytes.
  Bytes Alloc() {
    Release();
    P([&] { wb = ieee80211_beacon_alloc(bss, &bo); });
    EXPECT_NE(wb, nullptr);
    return wb ? Frame() : Bytes{};
  }
  Bytes Frame() const { return Bytes(wb->data, wb->data + wb->len); }
  int Update() {
    int r = -1;
    P([&] { r = ieee80211_beacon_update(bss, &bo, wb, 0); });
    return r;
  }
  void Release() {
    if (wb == nullptr) return;
    P([&] { ieee80211_release_wbuf(wb); });
    wb = nullptr;
  }
  size_t Off(const UCHAR* p) const { return static_cast<size_t>(p - wb->data); }

  ieee80211_node* bss = nullptr;
  wbuf* wb = nullptr;
  ieee80211_beacon_offsets bo{};
};

TEST_F(BeaconFrame, GoldenBytesAndRecordedPositions) {
  // RSN IBSS with protection, vendor capability and the operating system's element.
  ic->ic_flags |= IEEE80211_F_PRIVACY | IEEE80211_F_USEPROT;
  ic->ic_hw11->AuthAlgorithm = 7;
  ic->ic_hw11->UnicastCipher = 4;
  ic->ic_hw11->MulticastCipher = 4;
  bss->ni_vendor_cap = 0x05;
  SetAppIe({0xDD, 0x02, 0xAA, 0xBB});
  // Version 1, group suite 4, one pairwise suite 4, one key management suite 2 and zero
  // capabilities, with the two-byte counts in little-endian order.
  const Bytes rsn = Elem(48, Cat({{1, 0}, Suite(4), {1, 0}, Suite(4), {1, 0}, Suite(2), {0, 0}}));
  const Bytes vendor = {221, 9, 0x00, 0x03, 0x7F, 0x01, 0x01, 0x00, 0x05, 0x00, 0x00};
  const Bytes ibss_fixed = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x32, 0x00};  // IBSS, privacy, short preamble
  const Bytes rates = Rates({0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
  // Twelve rates are more than the eight that the supported rates element takes: 12, 18, 24 and 36
  // (0x0C to 0x24) complete the first element, and 48, 72, 96 and 108 go to element 50 as 0x30,
  // 0x48, 0x60 and 0x6C.
  const UCHAR kRates[] = {0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 48, 72, 96, 108};
  bss->ni_rates.rs_nrates = sizeof kRates;
  std::memcpy(bss->ni_rates.rs_rates, kRates, sizeof kRates);
  EXPECT_EQ(Alloc(), Cat({BeaconHdr(), ibss_fixed, Ssid("adhoc"), rates, Ds(6), Elem(6, {0, 0}), Elem(42, {0x02}), rsn,
                          Elem(50, {0x30, 0x48, 0x60, 0x6C}), vendor, {0xDD, 0x02, 0xAA, 0xBB}}));
  // 24 header bytes, 8 of time stamp and 2 of beacon interval come before the capability field.
  EXPECT_EQ(Off(bo.bo_caps), 34u);
  // In an IBSS bo_tim marks the IBSS parameters element instead of a TIM; it has 2 header and 2
  // body bytes, which puts the trailer 4 bytes on.
  EXPECT_EQ(*bo.bo_tim, IEEE80211_ELEMID_IBSSPARMS);
  EXPECT_EQ(bo.bo_tim_present, 0);
  EXPECT_EQ(bo.bo_tim_trailer, bo.bo_tim + 4);
  EXPECT_EQ(bo.bo_pwrcnstr_trailer, bo.bo_tim_trailer);  // no country, no power constraint
  ASSERT_NE(bo.bo_erp, nullptr);
  EXPECT_EQ(*bo.bo_erp, IEEE80211_ELEMID_ERP);
  EXPECT_EQ(bo.bo_wme, nullptr);
  EXPECT_EQ(bo.bo_htinfo, nullptr);
  EXPECT_EQ(*bo.bo_ht_trailer, 221);  // the vendor capability follows where HT would be
  EXPECT_EQ(Off(bo.bo_vendor_trailer), wb->len - 4u);
  EXPECT_EQ(bo.bo_tim_trailerlen, wb->data + wb->len - bo.bo_tim_trailer);
  EXPECT_EQ(bo.bo_pwrcnstr_trailerlen, wb->data + wb->len - bo.bo_pwrcnstr_trailer);
  EXPECT_EQ(wbuf_get_node(wb), bss);

  // Outside IBSS: ESS capability, a TIM with the DTIM period, WME parameters; a hidden SSID is
  // empty while probe responses still carry it; country and power constraint where asked.
  ic->ic_opmode = IEEE80211_OPMODE_AP;
  ic->ic_flags = IEEE80211_F_HIDESSID | IEEE80211_F_WME | IEEE80211_F_DOTH;
  ic->ic_country[0] = 'U', ic->ic_country[1] = 'S', ic->ic_country[2] = 'I';
  ieee80211_build_countryie(ic);
  vap->iv_dtim_period = 3;
  bss->ni_vendor_cap = 0;
  ic->ic_power_ref = 0;
  const Bytes frame = Alloc();
  EXPECT_EQ(Bytes(frame.begin() + 24, frame.begin() + 38),
            Cat({{0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x01}, {0, 0}}));  // ESS + spectrum management, no SSID
  EXPECT_EQ(bo.bo_tim_present, 1);
  // Element 5, length 4, DTIM count 0, period 3 from iv_dtim_period, then an empty bitmap control
  // and bitmap.
  EXPECT_EQ(Bytes(bo.bo_tim, bo.bo_tim + 6), (Bytes{5, 4, 0, 3, 0, 0}));
  EXPECT_EQ(*bo.bo_tim_trailer, IEEE80211_ELEMID_COUNTRY);
  // The power constraint element is 3 bytes long and ends where its trailer begins, so its ID sits
  // at -3.
  EXPECT_EQ(bo.bo_pwrcnstr_trailer[-3], IEEE80211_ELEMID_PWRCNSTR);
  ASSERT_NE(bo.bo_wme, nullptr);
  EXPECT_EQ(Bytes(bo.bo_wme, bo.bo_wme + 6), (Bytes{221, 24, 0x00, 0x50, 0xF2, 0x02}));
  EXPECT_EQ(bo.bo_vendor_trailer, bo.bo_ht_trailer);
  Release();
  P([&] { ieee80211_send_proberesp(bss); });
  EXPECT_EQ(Bytes(LastSent().bytes.begin() + 36, LastSent().bytes.begin() + 43), Ssid("adhoc"));
}

TEST_F(BeaconFrame, NoBssChannelStillAFrame) {
  ic->ic_bsschan = ieee80211_chan_any();
  fake::world().debug.clear();
  const Bytes f = Alloc();
  ASSERT_FALSE(f.empty());
  EXPECT_NE(std::find(fake::world().debug.begin(), fake::world().debug.end(), "no bss chan\n"),
            fake::world().debug.end());
  EXPECT_EQ(bo.bo_erp, nullptr);
  EXPECT_EQ(Bytes(bo.bo_tim - 3, bo.bo_tim), Ds(0));
}

TEST_F(BeaconFrame, AdditionalElementsOnlyWhenTheyFit) {
  const size_t own = Alloc().size();
  // Exactly fitting, one byte too many, and far too many. 60,000 still fits a USHORT, so the
  // length reaches the size check without wrapping.
  for (size_t extra : {IEEE80211_MGMT_FRAME_MAX - own, IEEE80211_MGMT_FRAME_MAX - own + 1, size_t{60000}}) {
    SCOPED_TRACE(extra);
    SetAppIe(Bytes(extra, 0x5A));
    vap->iv_app_ie_len = static_cast<USHORT>(extra);
    EXPECT_EQ(Alloc().size(), extra <= IEEE80211_MGMT_FRAME_MAX - own ? own + extra : own);
    EXPECT_EQ(bo.bo_tim_trailerlen, wb->data + wb->len - bo.bo_tim_trailer);
  }
}

TEST_F(BeaconFrame, UpdateRewritesCapabilityAndWmeOnce) {
  ic->ic_flags |= IEEE80211_F_WME;
  Alloc();
  ic->ic_flags |= IEEE80211_F_PRIVACY;
  ic->ic_wme.wme_adv_params[0].acp_aifsn = 7;
  ic->ic_flags |= IEEE80211_F_WMEUPDATE;
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(bo.bo_caps[0], 0x32);
  // Byte 10 opens the first parameter record, after 2 header bytes, 4 of OUI and type, then
  // subtype, version, QoS info and a reserved byte; AIFSN is its low nibble.
  EXPECT_EQ(bo.bo_wme[10] & 0x0F, 7);
  EXPECT_FALSE(ic->ic_flags & IEEE80211_F_WMEUPDATE);
  // Without the flag the element stays as it was.
  ic->ic_wme.wme_adv_params[0].acp_aifsn = 9;
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(bo.bo_wme[10] & 0x0F, 7);
}

TEST_F(BeaconFrame, AggressiveModeDecision) {
  ic->ic_flags |= IEEE80211_F_WME;
  ic->ic_vendor_features |= 0x40;
  ieee80211_wme_state& w = ic->ic_wme;
  w.wme_hipri_switch_thresh = 10;
  w.wme_hipri_switch_hysteresis = 3;
  Alloc();
  // The outcome depends on the traffic count alone, not on the mode before: 11 is over the
  // threshold of 10, so the mode goes off and the count restarts at the hysteresis of 3; 10 is not
  // over it, so the mode goes on and the count restarts at 0.
  struct Case {
    bool on;
    ULONG traffic;
    bool on_after;
    ULONG traffic_after;
  } const kCases[] = {{true, 11, false, 3}, {true, 10, true, 0}, {false, 11, false, 3}, {false, 10, true, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.on << " " << c.traffic);
    w.wme_flags = c.on ? IEEE80211_WME_F_AGGRMODE : 0;
    w.wme_hipri_traffic = c.traffic;
    Update();
    EXPECT_EQ((w.wme_flags & IEEE80211_WME_F_AGGRMODE) != 0, c.on_after);
    EXPECT_EQ(w.wme_hipri_traffic, c.traffic_after);
  }
  // Without the vendor feature nothing is decided.
  ic->ic_vendor_features = 0;
  w.wme_hipri_traffic = 50;
  Update();
  EXPECT_EQ(w.wme_hipri_traffic, 50u);
}

TEST_F(BeaconFrame, ScheduledChannelSwitchRebuildsOnTheNewChannel) {
  Alloc();
  ic->ic_flags |= IEEE80211_F_DOTH | IEEE80211_F_CHANSWITCH;
  ic->ic_chanswitch_count = 2;
  ic->ic_chanswitch_ieee = 11;
  vap->iv_chanchange_count = 1;  // not due yet
  Update();
  EXPECT_EQ(ic->ic_bsschan->chan_ieee, 6);
  // The test moves the counter itself: at 2 it has reached ic_chanswitch_count, and the next
  // Update carries out the switch.
  vap->iv_chanchange_count = 2;
  fake::world().tuned.clear();
  Update();
  EXPECT_EQ(ic->ic_bsschan->chan_ieee, 11);
  EXPECT_EQ(ic->ic_curchan, ic->ic_bsschan);
  EXPECT_EQ(fake::world().tuned, (std::vector<int>{11}));
  EXPECT_EQ(vap->iv_chanchange_count, 0);
  EXPECT_FALSE(ic->ic_flags & IEEE80211_F_CHANSWITCH);
  EXPECT_EQ(Bytes(bo.bo_tim - 3, bo.bo_tim), Ds(11));
  EXPECT_EQ(wb->len, bo.bo_tim_trailer + bo.bo_tim_trailerlen - wb->data);

  // An unknown channel ends the update: the capability is not rewritten either.
  ic->ic_flags |= IEEE80211_F_CHANSWITCH | IEEE80211_F_PRIVACY;
  ic->ic_chanswitch_ieee = 99;
  vap->iv_chanchange_count = 2;
  // The new privacy flag would change this byte if the capability were written, so an unchanged
  // value shows that the update stopped before it.
  const UCHAR cap0 = bo.bo_caps[0];
  Update();
  EXPECT_EQ(bo.bo_caps[0], cap0);
  EXPECT_EQ(ic->ic_bsschan->chan_ieee, 11);
}

class HtBeacon : public BeaconFrame {
 protected:
  std::vector<ChanDef> Channels() override { return WideChannels(); }
};

TEST_F(HtBeacon, UpdateSetsTheWidthInEveryHtInformationForm) {
  TuneTo(6, IEEE80211_CHAN_11NG_HT20 | IEEE80211_CHAN_OFDM);
  struct Case {
    UCHAR vendor, dup;
  } const kCases[] = {{0, 0}, {1, 0}, {1, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.vendor) << int(c.dup));
    vap->iv_ht_vendor_ie = c.vendor;
    vap->iv_ht_dup_ie = c.dup;
    ic->ic_cwm_width = 0;
    Alloc();
    ASSERT_NE(bo.bo_htinfo, nullptr);
    // The HT information starts after the 2-byte element header, or after 4 more bytes of OUI and
    // type in the vendor form.
    UCHAR* body = bo.bo_htinfo + (c.vendor ? 6 : 2);
    // The second element starts after the first one's 2 header bytes and its length, and its own
    // body 2 bytes later; with a length of 26, for example, that is 30 bytes on.
    UCHAR* dup = c.dup ? bo.bo_htinfo + 2 + bo.bo_htinfo[1] + 2 : nullptr;
    // Bit 0x04 of the second body byte is the channel width: clear for 20 MHz only, set when a
    // wider channel is allowed.
    EXPECT_EQ(body[1] & 0x04, 0);
    ic->ic_cwm_width = 1;
    Update();
    EXPECT_EQ(body[1] & 0x04, 0x04);
    if (dup != nullptr) {
      EXPECT_EQ(dup[1] & 0x04, 0x04);
    }
    ic->ic_cwm_width = 0;
    Update();
    EXPECT_EQ(body[1] & 0x04, 0);
    EXPECT_EQ(bo.bo_ht_trailer, bo.bo_vendor_trailer);
  }
}

TEST_F(BeaconFrame, TsharkReadsAnIbssBeacon) {
  if (!std::filesystem::exists(KV_TSHARK)) GTEST_SKIP() << "tshark not installed";
  const Bytes f = Alloc();
  const std::string path = ::testing::TempDir() + "beacon-" + std::to_string(getpid()) + ".pcap";
  // The link type is bare 802.11, without a radio header, because f starts at the frame control
  // field.
  pcap_t* pd = pcap_open_dead(DLT_IEEE802_11, 65535);
  pcap_dumper_t* d = pcap_dump_open(pd, path.c_str());
  ASSERT_NE(d, nullptr);
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
  pcap_dump(reinterpret_cast<u_char*>(d), &h, f.data());
  // Closing the dump flushes the frame to disk, which has to happen before tshark opens the file.
  pcap_dump_close(d);
  pcap_close(pd);
  // The filter wants element 6 present and element 5 absent, so tshark itself confirms that an
  // IBSS beacon carries no TIM. A match prints one line, hence the count of 1 below.
  const std::string cmd = std::string(KV_TSHARK) + " -r '" + path +
                          "' -Y 'wlan.fc.type_subtype == 8 && wlan.fixed.capabilities.ibss == 1 && "
                          "wlan.tag.number == 6 && !(wlan.tag.number == 5) && wlan.ssid == \"adhoc\" && "
                          "!_ws.malformed' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int lines = 0;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) ++lines;
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(lines, 1);
  std::filesystem::remove(path);
}

}  // namespace
