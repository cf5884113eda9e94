// Element builders and the frames the 802.11 layer sends itself, byte for byte.
#include <platform/dot11.h>

#include "mgmt_fixture.h"
#include "net80211/ieee80211_proto.h"
#include "winvista/mp_wbuf.h"

using namespace n80test;

namespace {

const Bytes kRsnOui = {0x00, 0x0F, 0xAC};
const Bytes kWpaOui = {0x00, 0x50, 0xF2};
// A suite selector is the three OUI bytes followed by a type: Suite(kRsnOui, 4) gives 00 0F AC 04
// (hex).
Bytes Suite(const Bytes& oui, UCHAR type) { return Cat({oui, {type}}); }

class MgmtBuild : public MgmtTest {
 protected:
  void SetUp() override {
    MgmtTest::SetUp();
    bss = vap->iv_bss;
    P([&] { peer = ieee80211_tmp_node(vap, kPeer.b.data()); });
    ASSERT_NE(peer, nullptr);
  }
  void TearDown() override {
    P([&] { ieee80211_node_release(peer); });
    if (vap->iv_app_ie != nullptr) {
      delete[] vap->iv_app_ie;
      vap->iv_app_ie = nullptr;
      vap->iv_app_ie_len = 0;
    }
    MgmtTest::TearDown();
  }
  // The buffer is allocated here and freed by TearDown. An earlier one is not freed on the way, so
  // a test that sets elements twice has to delete the first itself.
  void SetAppIe(const Bytes& ie) {
    vap->iv_app_ie = new UCHAR[ie.size()];
    std::memcpy(vap->iv_app_ie, ie.data(), ie.size());
    vap->iv_app_ie_len = static_cast<USHORT>(ie.size());
  }
  static Bytes Hdr(UCHAR fc0, UCHAR fc1, const sim::MacAddr& a1, const sim::MacAddr& a2, const UCHAR* a3, USHORT seq) {
    Bytes h{fc0, fc1, 0, 0};
    h.insert(h.end(), a1.b.begin(), a1.b.end());
    h.insert(h.end(), a2.b.begin(), a2.b.end());
    h.insert(h.end(), a3, a3 + 6);
    // The sequence number fills the upper 12 bits, above the 4-bit fragment number, low byte
    // first: 1 becomes 10 00 and 0x123 becomes 30 12 (hex).
    h.push_back(static_cast<UCHAR>(seq << 4));
    h.push_back(static_cast<UCHAR>(seq >> 4));
    return h;
  }
  // The body behind the 24-byte header of the last frame sent.
  Bytes LastBody() {
    const Bytes& f = LastSent().bytes;
    return Bytes(f.begin() + 24, f.end());
  }
  template <class F>
  UCHAR* Build(UCHAR* buf, F f) {
    return f(buf);
  }

  ieee80211_node* bss = nullptr;
  ieee80211_node* peer = nullptr;
};

// Element 1 has room for eight rates; the rest go to element 50. With 12 rates that is 8 and 4,
// while 8 or fewer leave the second builder with nothing to write, so it returns buf itself.
TEST_F(MgmtBuild, RatesUpToEightThenExtendedRates) {
  struct Case {
    int count;
    Bytes rates, xrates;
  };
  const Case kCases[] = {
      {12, {1, 8, 2, 4, 11, 22, 12, 18, 24, 36}, {50, 4, 48, 72, 96, 108}},
      {8, {1, 8, 2, 4, 11, 22, 12, 18, 24, 36}, {}},
      {4, {1, 4, 2, 4, 11, 22}, {}},
  };
  // In units of 500 kb/s, so 2 is 1 Mb/s and 108 is 54 Mb/s.
  const UCHAR all[] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.count);
    ieee80211_rateset rs{};
    rs.rs_nrates = static_cast<UCHAR>(c.count);
    std::memcpy(rs.rs_rates, all, static_cast<size_t>(c.count));
    UCHAR buf[64];
    UCHAR* end = ieee80211_add_rates(buf, &rs);
    EXPECT_EQ(Bytes(buf, end), c.rates);
    end = ieee80211_add_xrates(buf, &rs);
    EXPECT_EQ(Bytes(buf, end), c.xrates);
  }
}

// Short slot is where the two purposes part: a probe response reports the slot time in use
// (IEEE80211_F_SHSLOT, 0x0432), an association request what the device can do (IEEE80211_C_SHSLOT,
// 0x0401).
TEST_F(MgmtBuild, CapabilityInformationRules) {
  struct Case {
    const char* name;
    ULONG opmode;
    ULONG flags;
    ULONG caps;
    USHORT proberesp, assocreq;
  };
  const ULONG kBase = IEEE80211_C_WEP;
  const Case kCases[] = {
      {"IBSS with privacy", IEEE80211_OPMODE_IBSS, IEEE80211_F_PRIVACY, kBase, 0x0012, 0x0012},
      {"plus short preamble", IEEE80211_OPMODE_IBSS, IEEE80211_F_PRIVACY | IEEE80211_F_SHPREAMBLE, kBase, 0x0032,
       0x0032},
      {"plus short slot in use", IEEE80211_OPMODE_IBSS,
       IEEE80211_F_PRIVACY | IEEE80211_F_SHPREAMBLE | IEEE80211_F_SHSLOT, kBase, 0x0432, 0x0032},
      {"station: short slot capable", IEEE80211_OPMODE_STATION, 0, kBase | IEEE80211_C_SHSLOT, 0x0001, 0x0401},
      {"spectrum management", IEEE80211_OPMODE_STATION, IEEE80211_F_DOTH, kBase, 0x0101, 0x0101},
      {"monitor", IEEE80211_OPMODE_MONITOR, 0, kBase, 0x0001, 0x0000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ic->ic_opmode = c.opmode;
    ic->ic_flags = c.flags;
    ic->ic_caps = c.caps;
    EXPECT_EQ(ieee80211_mgmt_capinfo(vap, IEEE80211_CAPINFO_FOR_PROBERESP), c.proberesp);
    EXPECT_EQ(ieee80211_mgmt_capinfo(vap, IEEE80211_CAPINFO_FOR_ASSOCREQ), c.assocreq);
  }
  // Short preamble only on a 2 GHz channel.
  TuneTo(6, IEEE80211_CHAN_B);
  ic->ic_flags = IEEE80211_F_SHPREAMBLE;
  EXPECT_EQ(ieee80211_mgmt_capinfo(vap, IEEE80211_CAPINFO_FOR_PROBERESP) & 0x0020, 0x0020);
  ieee80211_channel five{};
  five.chan_flags = IEEE80211_CHAN_A;
  ic->ic_curchan = &five;
  EXPECT_EQ(ieee80211_mgmt_capinfo(vap, IEEE80211_CAPINFO_FOR_PROBERESP) & 0x0020, 0);
}

TEST_F(MgmtBuild, ProbeResponseOfAnIbssInElementOrder) {
  ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  // Added to the fixture's flags, which keep the short preamble: privacy 0x0010, IBSS 0x0002 and
  // short preamble 0x0020 give the 0x32 expected below.
  ic->ic_flags |= IEEE80211_F_PRIVACY | IEEE80211_F_USEPROT;
  ic->ic_hw11->AuthAlgorithm = 7;    // RSNA with PSK
  ic->ic_hw11->UnicastCipher = 4;    // CCMP
  ic->ic_hw11->MulticastCipher = 4;
  const UCHAR bssid[6] = {0x02, 0x00, 0x00, 0x00, 0x05, 0x05};
  // The response describes the network from the BSS node, not from the peer it goes to: BSSID,
  // name, interval 100 and vendor capability 5 are all found again in the expected frame.
  std::memcpy(bss->ni_bssid, bssid, 6);
  bss->ni_esslen = 5;
  std::memcpy(bss->ni_essid, "adhoc", 5);
  bss->ni_intval = 100;
  bss->ni_vendor_cap = 0x05;
  SetAppIe({0xDD, 0x02, 0xAA, 0xBB});

  NTSTATUS st;
  P([&] { st = ieee80211_send_proberesp(peer); });
  ASSERT_EQ(st, STATUS_SUCCESS);
  const Bytes expect = Cat({
      Hdr(0x50, 0x00, kPeer, kOwn, bssid, 0),
      {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x32, 0x00},        // time stamp, interval, capability (short preamble in use)
      Ssid("adhoc"),                                       //
      Rates({0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36}),     // the requester's rates
      Ds(6),                                               //
      Elem(6, {0, 0}),                                     // IBSS parameter set
      Elem(42, {0x02}),                                    // ERP: protection
      Elem(48, Cat({{1, 0}, Suite(kRsnOui, 4), {1, 0}, Suite(kRsnOui, 4), {1, 0}, Suite(kRsnOui, 2), {0, 0}})),
      Elem(50, {48, 72, 96, 108}),                         //
      {221, 9, 0x00, 0x03, 0x7F, 0x01, 0x01, 0x00, 0x05, 0x00, 0x00},  // vendor capability
      {0xDD, 0x02, 0xAA, 0xBB},                            // the operating system's elements
  });
  EXPECT_EQ(LastSent().bytes, expect);
  EXPECT_EQ(LastSent().node, peer);
}

TEST_F(MgmtBuild, ProbeResponseLeavesOutAdditionalElementsThatDoNotFit) {
  ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  // Exactly filling the buffer: sent; one byte more: left out, the frame still goes.
  P([&] { ieee80211_send_proberesp(peer); });
  const size_t own = LastSent().bytes.size();
  for (size_t extra : {IEEE80211_MGMT_FRAME_MAX - own, IEEE80211_MGMT_FRAME_MAX - own + 1, size_t{3000}}) {
    SCOPED_TRACE(extra);
    Bytes blob(extra, 0x5A);
    if (vap->iv_app_ie != nullptr) delete[] vap->iv_app_ie;
    vap->iv_app_ie = nullptr;
    SetAppIe(blob);
    vap->iv_app_ie_len = static_cast<USHORT>(extra);
    NTSTATUS st;
    P([&] { st = ieee80211_send_proberesp(peer); });
    EXPECT_EQ(st, STATUS_SUCCESS);
    // Additional elements go in whole or not at all: with exactly IEEE80211_MGMT_FRAME_MAX - own
    // bytes the frame reaches the maximum, with one more it falls back to own.
    EXPECT_EQ(LastSent().bytes.size(), extra <= IEEE80211_MGMT_FRAME_MAX - own ? own + extra : own);
  }
}

TEST_F(MgmtBuild, ProbeRequestsDirectedAndBroadcast) {
  const UCHAR bssid[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
  const UCHAR extra[] = {0xDD, 0x03, 0x01, 0x02, 0x03};
  NTSTATUS st;
  P([&] {
    st = ieee80211_send_probereq(bss, kOwnMac, kAp.b.data(), bssid, reinterpret_cast<const UCHAR*>("kvnet"), 5,
                                 extra, sizeof(extra));
  });
  ASSERT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(LastSent().bytes, Cat({Hdr(0x40, 0, kAp, kOwn, bssid, 0), Ssid("kvnet"),
                                   Rates({0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36}), Elem(50, {48, 72, 96, 108}),
                                   Bytes(extra, extra + sizeof(extra))}));
  // A zero length is the wildcard, sent as the empty SSID element {0, 0}.
  DOT11_SSID wildcard{};
  const UCHAR bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  P([&] { st = ieee80211_send_probereq_bcast(vap, bcast, &wildcard, nullptr, 0); });
  ASSERT_EQ(st, STATUS_SUCCESS);
  // Compares the header and the two bytes of the SSID element. Sequence number 1 shows that the
  // directed and the broadcast request draw on one counter.
  EXPECT_EQ(Bytes(LastSent().bytes.begin(), LastSent().bytes.begin() + 26),
            Cat({Hdr(0x40, 0, sim::MacAddr::Broadcast(), kOwn, bcast, 1), {0, 0}}));
  // Extra elements longer than the buffer has room for are refused, nothing goes out.
  const size_t before = bridge().sent.size();
  // The array is longer than the 2470 bytes claimed, so the claim itself is backed by memory. A
  // probe response drops elements that do not fit and is still sent; a probe request fails
  // instead.
  Bytes huge(2500, 0xDD);
  P([&] { st = ieee80211_send_probereq(bss, kOwnMac, kAp.b.data(), bssid, nullptr, 0, huge.data(), 2470); });
  EXPECT_EQ(st, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(bridge().sent.size(), before);
}

TEST_F(MgmtBuild, AuthenticationAlgorithmAndChallenge) {
  struct Case {
    ULONG configured;
    UCHAR alg;
  };
  // The configured value 2 is answered with algorithm 1, shared key; the others listed give 0,
  // open system.
  for (const Case& c : {Case{2, 1}, Case{1, 0}, Case{7, 0}, Case{6, 0}}) {
    SCOPED_TRACE(c.configured);
    ic->ic_hw11->AuthAlgorithm = c.configured;
    P([&] { ieee80211_send_auth(peer, 1, 0, nullptr, 0); });
    EXPECT_EQ(LastBody(), (Bytes{c.alg, 0, 1, 0, 0, 0}));
    EXPECT_EQ(LastSent().bytes.size(), 30u);
  }
  ic->ic_hw11->AuthAlgorithm = 2;
  Bytes challenge(128);
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<UCHAR>(i);
  P([&] { ieee80211_send_auth(peer, 3, 0, challenge.data(), 128); });
  const Bytes& f = LastSent().bytes;
  EXPECT_EQ(f.size(), 24u + 6 + 130);
  EXPECT_EQ(f[1], 0x40);  // Protected: the device encrypts it
  EXPECT_EQ(LastBody(), Cat({{1, 0, 3, 0, 0, 0}, Elem(16, challenge)}));
  // Sequence 2 with a challenge (an ad hoc answer) is not protected.
  P([&] { ieee80211_send_auth(peer, 2, 0, challenge.data(), 128); });
  EXPECT_EQ(LastSent().bytes[1], 0x00);
}

TEST_F(MgmtBuild, DeauthenticationAndDisassociation) {
  P([&] {
    ieee80211_send_deauth(peer, 3);
    ieee80211_send_disassoc(peer, 8);
  });
  // Sequence numbers 0 and 1 in the headers show that both frames use the peer's counter, in the
  // order sent; the body is just the reason code, low byte first.
  ASSERT_EQ(bridge().sent.size(), 2u);
  EXPECT_EQ(bridge().sent[0].bytes, Cat({Hdr(0xC0, 0, kPeer, kOwn, peer->ni_bssid, 0), {3, 0}}));
  EXPECT_EQ(bridge().sent[1].bytes, Cat({Hdr(0xA0, 0, kPeer, kOwn, peer->ni_bssid, 1), {8, 0}}));
}

class AssocRequest : public MgmtBuild {
 protected:
  // ni_elems points into ap_ies_, which belongs to the fixture; clearing it first keeps the node's
  // clean-up from treating it as memory of its own.
  void TearDown() override {
    bss->ni_elems = nullptr;  // the test's own copy
    bss->ni_elems_len = 0;
    MgmtBuild::TearDown();
  }
  // The access point's elements as a join copies them into its node.
  void ApElements(const Bytes& ies) {
    // Kept in a member because the node stores a bare pointer, which has to stay valid while the
    // request is built. The pointer is renewed after each assignment, since that may move the
    // data.
    ap_ies_ = ies;
    bss->ni_elems = ap_ies_.data();
    bss->ni_elems_len = static_cast<USHORT>(ap_ies_.size());
  }
  // The station's security settings, as it hands them to the 802.11 layer too.
  void Security(ULONG auth, ULONG cipher) {
    r.sta()->Config.AuthAlgorithm = auth;
    r.sta()->Config.UnicastCipher = cipher;
    ic->ic_hw11->AuthAlgorithm = auth;
    ic->ic_hw11->UnicastCipher = cipher;
  }
  Bytes ap_ies_;

  void SetUp() override {
    MgmtBuild::SetUp();
    std::memcpy(bss->ni_bssid, kAp.b.data(), 6);
    vap->iv_des_nssid = 1;
    vap->iv_des_ssid[0].len = 5;
    std::memcpy(vap->iv_des_ssid[0].ssid, "kvnet", 5);
    ic->ic_lintval = 3;
    // This capability accounts for the 0x0400 in the capability field 0x0421 expected below; the
    // listen interval follows it as 3, 0.
    ic->ic_caps |= IEEE80211_C_SHSLOT;
    ieee80211_node_set_chan(ic, bss);  // the 11g channel's rates
  }
  Bytes Build(BOOLEAN reassoc) {
    UCHAR buf[IEEE80211_ASSOCREQ_MAX];
    ULONG n = 0;
    P([&] { n = ieee80211_build_assocreq(bss, buf, reassoc); });
    return Bytes(buf, buf + n);
  }
};

TEST_F(AssocRequest, PlainAndReassociation) {
  const Bytes tail = Cat({Ssid("kvnet"), Rates({0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36}), Elem(50, {48, 72, 96, 108})});
  EXPECT_EQ(Build(FALSE),
            Cat({Hdr(0x00, 0, sim::MacAddr::From(bss->ni_macaddr), kOwn, kAp.b.data(), 0), {0x21, 0x04, 3, 0}, tail}));
  // The reassociation carries the current access point right after the listen interval.
  const Bytes re = Build(TRUE);
  EXPECT_EQ(re[0], 0x20);
  // Bytes 24 to 27 are capability and listen interval, 28 to 33 the current access point's
  // address; behind them the elements are the same as in the plain request.
  EXPECT_EQ(Bytes(re.begin() + 24, re.begin() + 34), Cat({{0x21, 0x04, 3, 0}, Bytes(kAp.b.begin(), kAp.b.end())}));
  EXPECT_EQ(Bytes(re.begin() + 34, re.end()), tail);
}

TEST_F(AssocRequest, ElementsInOrderWithEveryOption) {
  ic->ic_flags |= IEEE80211_F_DOTH | IEEE80211_F_WME;
  Security(6, 4);  // RSNA, CCMP
  // Options are set on both sides, ours and the access point's: without this node flag the WME
  // element is left out, as a test below shows. The value of iv_qosinfo ends up as the element's
  // last byte.
  bss->ni_elem_flags = IEEE80211_NODE_ELEM_WME;
  vap->iv_qosinfo = 0x0F;
  bss->ni_vendor_cap = IEEE80211_VCAP_FF;
  vap->iv_features = IEEE80211_VCAP_FF;
  // The AP offers TKIP for groups and CCMP or TKIP for pairs, 802.1X or PSK.
  const Bytes apRsn =
      Elem(48, Cat({{1, 0}, Suite(kRsnOui, 2), {2, 0}, Suite(kRsnOui, 4), Suite(kRsnOui, 2), {2, 0}, Suite(kRsnOui, 1),
                    Suite(kRsnOui, 2), {0x0C, 0}}));
  const Bytes apWpa = Elem(221, Cat({kWpaOui, {1}, {1, 0}, Suite(kWpaOui, 2), {1, 0}, Suite(kWpaOui, 2), {1, 0},
                                     Suite(kWpaOui, 2)}));
  // Both an RSN and a WPA element are on offer; with RSNA configured the answer is built from the
  // RSN one.
  ApElements(Cat({Ssid("kvnet"), apRsn, apWpa}));
  ic->ic_bsschan->chan_minpower = 3;
  ic->ic_bsschan->chan_maxpower = 20;
  const Bytes req = Build(FALSE);
  Bytes chans(ic->ic_chan_avail, ic->ic_chan_avail + 26);
  const Bytes expect = Cat({{0x21, 0x05, 3, 0},  // ESS, short preamble, spectrum management, short slot; listen interval
                            Ssid("kvnet"), Rates({0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36}), Elem(33, {3, 20}),
                            Elem(36, chans),
                            // ours: the AP's group suite, our cipher and 802.1X, no capabilities
                            Elem(48, Cat({{1, 0}, Suite(kRsnOui, 2), {1, 0}, Suite(kRsnOui, 4), {1, 0},
                                          Suite(kRsnOui, 1), {0, 0}})),
                            Elem(50, {48, 72, 96, 108}),
                            Elem(221, {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x0F}),
                            {221, 9, 0x00, 0x03, 0x7F, 0x01, 0x01, 0x00, IEEE80211_VCAP_FF, 0x00, 0x00}});
  EXPECT_EQ(Bytes(req.begin() + 24, req.end()), expect);
  // Building the request has a side effect on the station: the group cipher read from the access
  // point's element, suite type 2, is stored as the active multicast cipher.
  EXPECT_EQ(r.sta()->Config.ActiveMulticastCipher, (ULONG)DOT11_CIPHER_ALGO_TKIP);
  // WPA goes last, and not for an IBSS.
  Security(4, 2);  // WPA with PSK, TKIP
  const Bytes ourWpa = Elem(221, Cat({kWpaOui, {1}, {1, 0}, Suite(kWpaOui, 2), {1, 0}, Suite(kWpaOui, 2), {1, 0},
                                      Suite(kWpaOui, 2), {0, 0}}));
  // That is 2 bytes of element header and 24 of body: 4 for OUI and type, 2 for the version, 4 for
  // the group suite, 6 and 6 for the two counted lists, 2 for the capabilities.
  ASSERT_EQ(ourWpa.size(), 26u);
  const Bytes wpa = Build(FALSE);
  EXPECT_EQ(Bytes(wpa.end() - 26, wpa.end()), ourWpa);
  ic->ic_opmode = IEEE80211_OPMODE_IBSS;
  const Bytes ibss = Build(FALSE);
  // Six bytes, number, length, OUI and type, identify the element; a WME element shares the number
  // and OUI but differs in length and type.
  EXPECT_EQ(std::search(ibss.begin(), ibss.end(), ourWpa.begin(), ourWpa.begin() + 6), ibss.end());
}

TEST_F(AssocRequest, NoWmeInformationTowardsAnAccessPointWithoutWme) {
  ic->ic_flags |= IEEE80211_F_WME;
  struct Case {
    const char* name;
    USHORT elem_flags;
    ULONG ext;
    bool wme;
  };
  for (const Case& c : {Case{"AP sent WME", IEEE80211_NODE_ELEM_WME, 0, true},
                        Case{"AP without WME", 0, 0, false},
                        Case{"safe mode", IEEE80211_NODE_ELEM_WME, IEEE80211_FEXT_SAFEMODE, false}}) {
    SCOPED_TRACE(c.name);
    bss->ni_elem_flags = c.elem_flags;
    ic->ic_flags_ext = c.ext;
    const Bytes req = Build(FALSE);
    const UCHAR wme[] = {221, 7, 0x00, 0x50, 0xF2, 0x02, 0x00};
    const bool found = std::search(req.begin(), req.end(), wme, wme + sizeof(wme)) != req.end();
    EXPECT_EQ(found, c.wme);
  }
}

TEST_F(AssocRequest, FailedSecurityElementWritesNothing) {
  const size_t plain = Build(FALSE).size();
  Security(7, 4);
  // The station answers without an element: none from the AP, or one without a group suite.
  for (const Bytes& ap : {Bytes{}, Elem(48, {1, 0}), Elem(48, {1, 0, 0x00, 0x0F})}) {
    SCOPED_TRACE(testing::Message() << ap.size() << "-byte AP element");
    ApElements(ap);
    // The access point's elements are absent, end after the version, or break off inside the group
    // suite, two bytes of four. The same length as plain means that not even an element number or
    // a length byte was left behind.
    EXPECT_EQ(Build(FALSE).size(), plain);
  }
}

// After the country string come triplets of first channel, number of channels and highest power. A
// gap in the numbers or another power starts a new triplet, and a zero pads the element to even
// length: with two triplets 3 + 6 = 9 bytes become 10.
TEST_F(MgmtBuild, CountryElementImage) {
  struct Case {
    const char* name;
    std::vector<ChanDef> chans;
    Bytes expect;
  };
  // Numbers below 15 are placed in the 2.4 GHz band, others in the 5 GHz band: 6 gives 2437 MHz,
  // 36 gives 5180 MHz.
  auto two = [](std::initializer_list<int> nums, ULONG flags) {
    std::vector<ChanDef> v;
    for (int n : nums)
      v.push_back({static_cast<USHORT>(n < 15 ? 2407 + 5 * n : 5000 + 5 * n), flags, static_cast<UCHAR>(n)});
    return v;
  };
  std::vector<ChanDef> bg = two({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, IEEE80211_CHAN_B);
  std::vector<ChanDef> dup = bg;
  for (auto& c : two({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, IEEE80211_CHAN_G)) dup.push_back(c);
  // Channel 6 appears first as turbo and later as a normal channel; the first sight uses up the
  // number, so the run breaks into 1 to 5 and 7 to 11.
  std::vector<ChanDef> turbo_first = two({6}, IEEE80211_CHAN_108G);
  for (auto& c : bg) turbo_first.push_back(c);
  const Case kCases[] = {
      {"channels 1-11, one power: one triplet", bg, {7, 6, 'U', 'S', ' ', 1, 11, 20}},
      {"11g variants are seen before", dup, {7, 6, 'U', 'S', ' ', 1, 11, 20}},
      {"a turbo channel hides its number", turbo_first, {7, 10, 'U', 'S', ' ', 1, 5, 20, 7, 5, 20, 0}},
      {"5 GHz 36 and 40: two triplets and a pad", two({36, 40}, IEEE80211_CHAN_A),
       {7, 10, 'U', 'S', ' ', 36, 1, 20, 40, 1, 20, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    r.SetChannels(c.chans);
    for (int i = 0; i < ic->ic_nchans; ++i) ic->ic_channels[i].chan_maxregpower = 20;
    ic->ic_bsschan = &ic->ic_channels[c.chans.size() - 1];
    std::memcpy(ic->ic_country, "US ", 3);
    ieee80211_build_countryie(ic);
    EXPECT_TRUE(ic->ic_flags_ext & IEEE80211_FEXT_COUNTRYIE);
    EXPECT_EQ(Bytes(ic->ic_country_ie, ic->ic_country_ie + 2 + ic->ic_country_ie[1]), c.expect);
    UCHAR buf[300];
    EXPECT_EQ(Bytes(buf, ieee80211_add_country(buf, ic)), c.expect);
  }
  // A change of power opens a triplet; no country: no element.
  r.SetChannels(two({1, 2, 3}, IEEE80211_CHAN_B));
  // Channels 1 and 2 at 20 form one triplet, channel 3 at 17 another; 9 bytes and a pad make the
  // length 10, or 12 with the element header.
  ic->ic_channels[0].chan_maxregpower = ic->ic_channels[1].chan_maxregpower = 20;
  ic->ic_channels[2].chan_maxregpower = 17;
  ic->ic_bsschan = &ic->ic_channels[0];
  ieee80211_build_countryie(ic);
  EXPECT_EQ(Bytes(ic->ic_country_ie, ic->ic_country_ie + 12), (Bytes{7, 10, 'U', 'S', ' ', 1, 2, 20, 3, 1, 17, 0}));
  // A zeroed country must clear the flag too, and the builder then returns buf with nothing added,
  // which is how a caller sees that there is no element.
  std::memset(ic->ic_country, 0, 3);
  ieee80211_build_countryie(ic);
  EXPECT_FALSE(ic->ic_flags_ext & IEEE80211_FEXT_COUNTRYIE);
  UCHAR buf[8];
  EXPECT_EQ(ieee80211_add_country(buf, ic), buf);
}

TEST_F(MgmtBuild, CountryImageStaysInsideItsBuffer) {
  // 120 channels with numbers that never run on: more triplets than the element can carry.
  std::vector<ChanDef> many;
  // Even numbers 0 to 238 leave a gap after each channel, so each wants a triplet of its own: 120
  // would take 360 bytes, more than a one-byte length can say.
  for (int n = 0; n < 120; ++n) many.push_back({static_cast<USHORT>(5000 + 10 * n), IEEE80211_CHAN_A, static_cast<UCHAR>(2 * n)});
  r.SetChannels(many);
  ic->ic_bsschan = &ic->ic_channels[0];
  std::memcpy(ic->ic_country, "US ", 3);
  ieee80211_build_countryie(ic);
  // 252 is 3 bytes of country string and 83 triplets of 3. One more would make 255, which is odd,
  // and with the pad 256, too much for the length byte.
  EXPECT_EQ(ic->ic_country_ie[1], 252);
  EXPECT_EQ(ic->ic_country_ie[2 + 3 + 3 * 82], 2 * 82);  // the 83rd triplet is the last
}

TEST_F(MgmtBuild, HtElementsInTheirForms) {
  ic->ic_htcap = 0x104E;
  ic->ic_htflags = 0;  // no short GI at 40 MHz
  // Size 3 and density 6 share one byte of the capability body: 3 | 6 << 2 = 0x1B.
  ic->ic_maxampdu = 3;
  ic->ic_mpdudensity = 6;
  ic->ic_cwm_extoffset = 255;
  ic->ic_cwm_width = 1;
  ic->ic_flags_ext |= IEEE80211_FEXT_HTPROT;
  // MCS 0-7 basic, 8-15 not: the supported set has exactly these bits.
  peer->ni_htrates.rs_nrates = 16;
  // Bit 0x80 marks a basic rate: entry 3 is 0x83, entry 9 plain 0x09.
  for (int m = 0; m < 16; ++m) peer->ni_htrates.rs_rates[m] = static_cast<UCHAR>(m < 8 ? (0x80 | m) : m);
  const Bytes cap_body = [] {
    Bytes b = HtCapBody(0x100C, 0x1B, 0, 15);  // 0x0040 and 0x0002 gone: no SGI40, no 40 MHz channel
    return b;
  }();
  const Bytes info_body = [] {
    Bytes b = HtInfoBody(6, 0x07, 0, 7);
    b[2] = 3;
    return b;
  }();
  struct Case {
    const char* name;
    UCHAR vendor, dup;
    Bytes cap, info;
  };
  const Case kCases[] = {
      {"standard", 0, 0, Elem(45, cap_body), Elem(61, info_body)},
      {"vendor", 1, 0, VendorHt(0x33, cap_body), VendorHt(0x34, info_body)},
      {"vendor and the standard duplicate", 1, 1, Cat({VendorHt(0x33, cap_body), Elem(45, cap_body)}),
       Cat({VendorHt(0x34, info_body), Elem(61, info_body)})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // With iv_ht_vendor_ie set the vendor form replaces the standard element; iv_ht_dup_ie puts
    // the standard one behind it again.
    vap->iv_ht_vendor_ie = c.vendor;
    vap->iv_ht_dup_ie = c.dup;
    UCHAR buf[128];
    EXPECT_EQ(Bytes(buf, ieee80211_add_htcap(buf, peer)), c.cap);
    EXPECT_EQ(Bytes(buf, ieee80211_add_htinfo(buf, peer)), c.info);
  }
}

TEST_F(MgmtBuild, ActionFramesAndBlockAckRequest) {
  struct Case {
    const char* name;
    ieee80211_action_req req;
    NTSTATUS status;
    Bytes body;
  };
  fake::World& w = fake::world();
  // The fake driver's answers, which the layer must carry into the frames: 0x1016 appears as 16 10
  // and the start sequence 0x0640 as 40 06, low byte first.
  w.addba_setup_param = 0x1016;
  w.addba_setup_timeout = 0;
  w.addba_setup_seq = 0x0640;
  w.addba_resp_token = 9;
  w.addba_resp_status = 37;
  ic->ic_cwm_width = 1;
  // In the DELBA rows TID 5 fills the top four bits of the parameters, 0x5000, and the initiator
  // adds 0x0800, so the bytes are 00 58 or 00 50.
  const Case kCases[] = {
      {"ADDBA request", {3, 0, 5, 0, 0}, STATUS_SUCCESS, {3, 0, 6, 0x16, 0x10, 0, 0, 0x40, 0x06}},
      {"ADDBA response", {3, 1, 5, 0, 0}, STATUS_SUCCESS, {3, 1, 9, 37, 0, 0x16, 0x10, 0, 0}},
      {"DELBA TID 5 as initiator", {3, 2, 5, 1, 39}, STATUS_SUCCESS, {3, 2, 0x00, 0x58, 39, 0}},
      {"DELBA as recipient", {3, 2, 5, 0, 1}, STATUS_SUCCESS, {3, 2, 0x00, 0x50, 1, 0}},
      {"channel width", {5, 0, 0, 0, 0}, STATUS_SUCCESS, {5, 0, 1}},
      {"other action", {3, 3, 0, 0, 0}, STATUS_INVALID_PARAMETER, {}},
      {"other category", {4, 0, 0, 0, 0}, STATUS_INVALID_PARAMETER, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = bridge().sent.size();
    NTSTATUS st;
    P([&] { st = ieee80211_send_action(peer, &c.req); });
    EXPECT_EQ(st, c.status);
    // A refused request sends nothing, so LastSent() would still be the frame of an earlier row
    // and must not be compared.
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(bridge().sent.size(), before);
      continue;
    }
    EXPECT_EQ(LastSent().bytes[0], 0xD0);
    EXPECT_EQ(LastBody(), c.body);
  }
  // TID 3 lands in the top four bits of the control field, 0x3004, and sequence 100 is shifted by
  // four to 0x0640. The frame has no third address and no sequence control of its own.
  P([&] { ieee80211_send_bar(peer, 3, 100); });
  EXPECT_EQ(LastSent().bytes, Cat({{0x84, 0x00, 0, 0}, Bytes(kPeer.b.begin(), kPeer.b.end()),
                                   Bytes(kOwn.b.begin(), kOwn.b.end()), {0x04, 0x30, 0x40, 0x06}}));
}

TEST_F(MgmtBuild, NullDataGoesStraightToTheDriverCore) {
  ic->ic_opmode = IEEE80211_OPMODE_STATION;
  std::memcpy(bss->ni_bssid, kAp.b.data(), 6);
  for (ULONG pm : {0u, 1u}) {
    SCOPED_TRACE(pm);
    const int awake = fake::world().pwrsave_awake_calls;
    P([&] { ieee80211_send_nulldata(bss, pm); });
    const SentFrame& f = LastSent();
    ASSERT_EQ(f.bytes.size(), 24u);
    EXPECT_EQ(f.bytes[0], 0x48);
    EXPECT_EQ(f.bytes[1], pm ? 0x11 : 0x01);  // To DS, power management
    EXPECT_EQ(Bytes(f.bytes.begin() + 4, f.bytes.begin() + 10), Bytes(kAp.b.begin(), kAp.b.end()));
    // The mark on the buffer has to agree with the power management bit in the header.
    EXPECT_EQ((f.flags & WBUF_FLAG_PWRSAVE) != 0, pm != 0);
    EXPECT_EQ(fake::world().pwrsave_awake_calls, awake + 1);
  }
}

TEST_F(MgmtBuild, NoBufferNoFrameAndNoReference) {
  // With no buffer to be had, a sender that took its node reference first must give it back on the
  // way out, so the count is compared after each.
  bridge().free_buffers = 0;
  const LONG refs = peer->ni_refcnt;
  ieee80211_action_req delba{3, 2, 1, 0, 0};
  UCHAR buf[64] = {};
  struct Case {
    const char* name;
    std::function<NTSTATUS()> send;
  };
  const Case kCases[] = {
      {"probe request", [&] { return ieee80211_send_probereq(peer, kOwnMac, kOwnMac, kOwnMac, nullptr, 0, nullptr, 0); }},
      {"probe response", [&] { return ieee80211_send_proberesp(peer); }},
      {"authentication", [&] { return ieee80211_send_auth(peer, 1, 0, nullptr, 0); }},
      {"deauthentication", [&] { return ieee80211_send_deauth(peer, 1); }},
      {"disassociation", [&] { return ieee80211_send_disassoc(peer, 1); }},
      {"null data", [&] { return ieee80211_send_nulldata(peer, 1); }},
      {"action", [&] { return ieee80211_send_action(peer, &delba); }},
      {"block ack request", [&] { return ieee80211_send_bar(peer, 1, 1); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NTSTATUS st;
    P([&] { st = c.send(); });
    EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(peer->ni_refcnt, refs);
  }
  // The raw frame gives back the caller's reference.
  P([&] { ieee80211_ref_node(peer); });
  NTSTATUS st;
  // Failure uses up the reference taken above, just as completion would, so a caller of the raw
  // send does not release it afterwards.
  P([&] { st = ieee80211_send_rawframe(peer, buf, sizeof(buf)); });
  EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(peer->ni_refcnt, refs);
  EXPECT_TRUE(bridge().sent.empty());
}

TEST_F(MgmtBuild, EveryFrameHoldsOneNodeReferenceUntilItCompletes) {
  // The failure comes after the hand-over here, unlike the missing buffer above, so the completion
  // gives the reference back and not the sender; a second release would show in the count.
  bridge().tx_status = STATUS_UNSUCCESSFUL;
  const LONG refs = peer->ni_refcnt;
  NTSTATUS st;
  P([&] { st = ieee80211_send_deauth(peer, 1); });
  EXPECT_EQ(st, STATUS_UNSUCCESSFUL);  // the driver core's failure, the frame completed by it
  EXPECT_EQ(peer->ni_refcnt, refs);
  // A raw frame travels with the caller's reference, which its completion gives back.
  bridge().tx_status = STATUS_SUCCESS;
  const Bytes raw = MgmtFrame(sim::wifi::kDeauth, kOwn, kPeer, {1, 0}, kPeer);
  P([&] {
    ieee80211_ref_node(peer);
    st = ieee80211_send_rawframe(peer, raw.data(), static_cast<ULONG>(raw.size()));
  });
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(LastSent().bytes, raw);
  EXPECT_EQ(peer->ni_refcnt, refs);
  // Sequence numbers come from the node's counter, one per frame.
  P([&] {
    ieee80211_send_deauth(peer, 1);
    ieee80211_send_deauth(peer, 1);
  });
  const auto& s = bridge().sent;
  // Bytes 22 and 23 are the sequence control, low byte first; with the fragment number in the low
  // four bits, one step of the sequence number is 16.
  EXPECT_EQ((s[s.size() - 1].bytes[22] | s[s.size() - 1].bytes[23] << 8) - (s[s.size() - 2].bytes[22] | s[s.size() - 2].bytes[23] << 8), 16);
}

}  // namespace
