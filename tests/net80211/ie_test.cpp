// Element tests, legacy and HT rate negotiation, and the WME and HT parsers.
#include "mgmt_fixture.h"

using namespace n80test;

namespace {

// Feeds hand-built elements to the rate, WME and HT parsers and checks what they leave behind. The
// fixture adds a temporary node to the base fixture's radio: the rate and HT parsers write to that
// node, and the WME parsers write to the radio's shared WME state. Within a test the calls build
// on one another, so a changed count, a repeated marking or a cleared width is judged against what
// the call before it left. The last test needs no radio, since its identifier checks read nothing
// but the element's bytes.
Bytes RateSet(const ieee80211_rateset& rs) { return Bytes(rs.rs_rates, rs.rs_rates + rs.rs_nrates); }

class ElementParsing : public MgmtTest {
 protected:
  void SetUp() override {
    MgmtTest::SetUp();
    P([&] { ni = ieee80211_tmp_node(vap, kAp.b.data()); });
    ASSERT_NE(ni, nullptr);
  }
  void TearDown() override {
    // The node goes back before the base class takes down the radio and vap it was made on.
    P([&] { ieee80211_node_release(ni); });
    MgmtTest::TearDown();
  }
  std::vector<ChanDef> Channels() override { return WideChannels(); }
  ieee80211_node* ni = nullptr;
};

// Our 11g set as attach leaves it: 1, 2, 5.5 and 11 Mb/s basic.
const Bytes kOur11g = {0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 48, 72, 96, 108};

// The negotiation cases below take their expected basic bits (0x80) and order from this set, so a
// change in it shows up here first.
TEST_F(ElementParsing, OurRatesAreTheRadiosBasicMarkedSet) {
  EXPECT_EQ(RateSet(ic->ic_sup_rates[IEEE80211_MODE_11G]), kOur11g);
}

TEST_F(ElementParsing, LegacyRateNegotiation) {
  Bytes many;
  // Values 2 to 35 are all different and have no basic bit, so the 30 that are kept can be
  // compared by position.
  for (int i = 0; i < 34; ++i) many.push_back(static_cast<UCHAR>(2 + i));
  struct Case {
    const char* name;
    Bytes rates, xrates;
    int flags;
    int result;
    Bytes node;
    // Counted once per call, not per lost rate: 34 offered rates lose four and the counter rises
    // by 1.
    ULONG overflow;
  };
  // Basic marks come from our set, not the peer's: 0x98 and 0x8C come out as 24 and 12, while 0x04
  // becomes 0x84. Sorting ignores the 0x80 bit, or 0x96 (22) would land after 108. Without the
  // sort flag our own order stays, 0x96 before 12; with it 12 comes before 0x96. A refusal returns
  // 0 but still leaves the common rates in the node.
  const Case kCases[] = {
      {"8 and 26 keep 30", Bytes(many.begin(), many.begin() + 8), Bytes(many.begin() + 8, many.end()), 0, 1,
       Bytes(many.begin(), many.begin() + 30), 1},
      {"without negotiation the peer's set as it is", {0x96, 0x02, 0x6C}, {}, 0, 1, {0x96, 0x02, 0x6C}, 0},
      {"sort", {108, 2, 0x96}, {}, IEEE80211_F_DOSORT, 1, {2, 0x96, 108}, 0},
      {"intersect in our order with our basic bits", {0x6C, 0x98, 0x82, 0x04, 0x8C}, {}, IEEE80211_F_DONEGO, 1,
       {0x82, 0x84, 12, 24, 108}, 0},
      {"extended rates count", {2, 4, 11, 22}, {12, 24, 48}, IEEE80211_F_DONEGO, 1, {0x82, 0x84, 0x8B, 0x96, 12, 24, 48},
       0},
      {"a missing basic rate refuses", {4, 11, 22, 12, 24}, {}, IEEE80211_F_DONEGO | IEEE80211_F_DOBRS, 0,
       {0x84, 0x8B, 0x96, 12, 24}, 0},
      {"all basic rates present", {2, 4, 11, 22}, {}, IEEE80211_F_DONEGO | IEEE80211_F_DOBRS, 1,
       {0x82, 0x84, 0x8B, 0x96}, 0},
      {"association response flags", {108, 22, 2, 4, 11, 12}, {}, IEEE80211_F_DOSORT | IEEE80211_F_DOFRATE | IEEE80211_F_DONEGO,
       1, {0x82, 0x84, 0x8B, 12, 0x96, 108}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The counter would otherwise carry the first case's overflow into the cases that expect 0.
    vap->iv_stats.is_rx_rstoobig = 0;
    const Bytes r = Elem(1, c.rates);
    const Bytes x = Elem(50, c.xrates);
    // With no extended rates the parser gets a null pointer, as for an absent element, not an
    // element of length zero.
    EXPECT_EQ(ieee80211_setup_rates(ni, r.data(), c.xrates.empty() ? nullptr : x.data(), c.flags), c.result);
    EXPECT_EQ(RateSet(ni->ni_rates), c.node);
    EXPECT_EQ(vap->iv_stats.is_rx_rstoobig, c.overflow);
  }
}

TEST_F(ElementParsing, HtRatesFromTheMcsSet) {
  ieee80211_channel ht{};
  ht.chan_freq = 2437;
  // The HT20 flags agree with the mode whose set is filled below, the one the negotiated calls are
  // compared with.
  ht.chan_flags = IEEE80211_CHAN_11NG_HT20;
  ht.chan_ieee = 6;
  ni->ni_chan = &ht;
  ieee80211_rateset* ours = &ic->ic_ht_rates[IEEE80211_MODE_11NG_HT20];
  ours->rs_nrates = 0;
  // MCS 0 alone carries the basic bit, which makes it the one MCS a peer must support under the
  // negotiation flags below.
  for (int m = 0; m < 16; ++m) ours->rs_rates[ours->rs_nrates++] = static_cast<UCHAR>(m == 0 ? 0x80 : m);

  // MCS 0-15: sixteen MCS, no overflow.
  Bytes body = HtCapBody(0, 0, 0, 15);
  EXPECT_EQ(ieee80211_setup_ht_rates(ni, body.data(), 0), 1);
  EXPECT_EQ(ni->ni_htrates.rs_nrates, 16);
  EXPECT_EQ(vap->iv_stats.is_rx_rstoobig, 0u);

  // All 128 bits: the walk stops at 30 and counts the overflow.
  body = HtCapBody(0, 0, 0, 127);
  EXPECT_EQ(ieee80211_setup_ht_rates(ni, body.data(), 0), 1);
  EXPECT_EQ(ni->ni_htrates.rs_nrates, 30);
  // Entry 29 holding MCS 29 shows that the lowest MCS are kept, in order, and the higher ones
  // dropped.
  EXPECT_EQ(ni->ni_htrates.rs_rates[29], 29);
  EXPECT_EQ(vap->iv_stats.is_rx_rstoobig, 1u);

  // Negotiated against our set: our order and our basic MCS 0; a peer without MCS 0 is refused.
  body = HtCapBody(0, 0, 0, 7);
  const int nego = IEEE80211_F_DOFRATE | IEEE80211_F_DONEGO | IEEE80211_F_DOBRS;
  EXPECT_EQ(ieee80211_setup_ht_rates(ni, body.data(), nego), 1);
  EXPECT_EQ(RateSet(ni->ni_htrates), (Bytes{0x80, 1, 2, 3, 4, 5, 6, 7}));
  body = HtCapBody(0, 0, 1, 7);
  EXPECT_EQ(ieee80211_setup_ht_rates(ni, body.data(), nego), 0);

  // No body: an empty set.
  EXPECT_EQ(ieee80211_setup_ht_rates(ni, nullptr, IEEE80211_F_DONEGO), 1);
  // A null body returns 1 like a good one, so the zero count is what shows that the set from the
  // calls above was not kept.
  EXPECT_EQ(ni->ni_htrates.rs_nrates, 0);
}

TEST_F(ElementParsing, BasicMcsFromTheHtInformation) {
  const Bytes cap = HtCapBody(0, 0, 0, 15);
  // The node's set must be filled first, because the basic marking only changes entries that are
  // already there.
  ieee80211_setup_ht_rates(ni, cap.data(), 0);
  const Bytes info = HtInfoBody(6, 0, 0, 7);
  ieee80211_setup_basic_ht_rates(ni, info.data());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ni->ni_htrates.rs_rates[i], i < 8 ? (0x80 | i) : i) << i;
  // Marking again leaves the marks as they are.
  ieee80211_setup_basic_ht_rates(ni, info.data());
  // The mark has to be set as a bit: adding 0x80 a second time would wrap 0x87 to 0x07, and
  // toggling would clear it.
  EXPECT_EQ(ni->ni_htrates.rs_rates[7], 0x87);
}

TEST_F(ElementParsing, WmeParameterElement) {
  ieee80211_wme_state* wme = &ic->ic_wme;
  // With no count stored yet, the first element is bound to differ and its parameters are taken.
  wme->wme_param_count = IEEE80211_WME_COUNT_NONE;
  UCHAR qos = 0xAA;
  Bytes e = WmeParam(0x81, 0x08);  // count 1, U-APSD, voice admission-controlled
  EXPECT_EQ(ieee80211_parse_wmeparams(vap, e.data(), &qos), 1);
  // The caller gets the whole QoS info byte, U-APSD bit included, while the stored count is its
  // low part, 1.
  EXPECT_EQ(qos, 0x81);
  EXPECT_EQ(wme->wme_param_count, 1);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wme->wme_params[i].acp_aifsn, 2 + i);
    EXPECT_EQ(wme->wme_params[i].acp_acm, i == 3 ? 1 : 0);
    EXPECT_EQ(wme->wme_params[i].acp_logcwmin, 4 - i);
    EXPECT_EQ(wme->wme_params[i].acp_logcwmax, 10 - i);
    EXPECT_EQ(wme->wme_params[i].acp_txop, i * 10);
  }
  // The same count leaves the parameters alone.
  Bytes same = WmeParam(0x01, 0x0F);
  // 0x01 differs from the earlier 0x81 in the U-APSD bit but not in the count, so the new
  // admission bits (0x0F) are not taken.
  EXPECT_EQ(ieee80211_parse_wmeparams(vap, same.data(), &qos), 0);
  EXPECT_EQ(wme->wme_params[0].acp_acm, 0);
  // A changed count copies all four records.
  Bytes next = WmeParam(0x02, 0x0F);
  EXPECT_EQ(ieee80211_parse_wmeparams(vap, next.data(), &qos), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wme->wme_params[i].acp_acm, 1);
  // Shorter than 24: too short, nothing read.
  Bytes shorty(next.begin(), next.begin() + 2 + 23);
  // The length byte is lowered along with the data, so the element agrees with itself and is
  // merely one byte short.
  shorty[1] = 23;
  EXPECT_EQ(ieee80211_parse_wmeparams(vap, shorty.data(), &qos), -1);
}

TEST_F(ElementParsing, VendorWmeElement) {
  // Count 5 is followed by one record: 0x13 is admission control plus AIFSN 3, 0xA4 holds CWmin 4
  // in its low half and CWmax 10 in its high half, and 0x2F 0x00 is the little-endian TXOP.
  Bytes e = Elem(221, {0x00, 0x03, 0x7F, 0x02, 0x01, 0x00, 0x05, 0x00, 0x13, 0xA4, 0x2F, 0x00});
  EXPECT_EQ(ieee80211_parse_vendor_wme(vap, e.data()), 1);
  const ieee80211_wme_acparams& be = ic->ic_wme.wme_params[0];
  EXPECT_EQ(be.acp_acm, 1);
  EXPECT_EQ(be.acp_aifsn, 3);
  EXPECT_EQ(be.acp_logcwmin, 4);
  EXPECT_EQ(be.acp_logcwmax, 10);
  EXPECT_EQ(be.acp_txop, 0x2F);
  EXPECT_EQ(ic->ic_wme.wme_param_count, 5);
  // The bytes are all still there; the length byte alone causes the refusal.
  e[1] = 11;
  EXPECT_EQ(ieee80211_parse_vendor_wme(vap, e.data()), -1);
}

TEST_F(ElementParsing, HtCapabilityAndInformation) {
  struct Case {
    const char* name;
    USHORT htflags;
    USHORT cap;
    UCHAR ampdu;
    USHORT node_cap;
    ULONG width;
    ULONG maxampdu;
    UCHAR density;
  };
  // The low two bits of the A-MPDU byte scale 8192 and the next three are the density: 0x1B gives
  // 8192 << 3 = 65536 and 6, 0x05 gives 16384 and 1. Short GI at 40 MHz (0x0040) survives only if
  // our side has it too, and width follows bit 0x0002.
  const Case kCases[] = {
      {"0x1B: 65,536 bytes, density 6", 0x0001, 0x0062, 0x1B, 0x0062, 1, 65536, 6},
      {"no short GI at 40 MHz on our side", 0x0000, 0x0062, 0x00, 0x0022, 1, 8192, 0},
      {"20 MHz only clears the width", 0x0001, 0x0040, 0x05, 0x0040, 0, 16384, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ic->ic_htflags = c.htflags;
    // Width starts at 1 so that the 20 MHz case proves it is cleared rather than never set.
    ni->ni_chwidth = 1;
    ni->ni_flags = 0;
    const Bytes body = HtCapBody(c.cap, c.ampdu, 0, 7);
    ieee80211_parse_htcap(ni, body.data());
    EXPECT_EQ(ni->ni_htcap, c.node_cap);
    EXPECT_EQ(ni->ni_chwidth, c.width);
    EXPECT_EQ(ni->ni_maxampdu, c.maxampdu);
    EXPECT_EQ(ni->ni_mpdudensity, c.density);
    EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_HT);
  }
  // The last case left the width at 0, so 0x05 has to raise it. 0x01 then keeps the secondary
  // channel offset but drops the width bit 0x04.
  Bytes info = HtInfoBody(6, 0x05);
  ieee80211_parse_htinfo(ni, info.data());
  EXPECT_EQ(ni->ni_chwidth, 1u);
  info[1] = 0x01;
  ieee80211_parse_htinfo(ni, info.data());
  EXPECT_EQ(ni->ni_chwidth, 0u);
}

TEST(ElementTests, VendorAndWmeElementsByLengthAndIdentifier) {
  struct Case {
    const char* name;
    Bytes ie;
    int caps, vwme, wmeparam;
  };
  // The shortened rows keep their bytes and change the length alone, so the length must be checked
  // as well as the identifier. The last three rows share the OUI of the WME parameter element and
  // differ in length, type or subtype.
  const Case kCases[] = {
      {"vendor capability", {221, 4, 0x00, 0x03, 0x7F, 0x01}, 1, 0, 0},
      {"vendor capability, length 3", {221, 3, 0x00, 0x03, 0x7F, 0x01}, 0, 0, 0},
      {"vendor WME", {221, 4, 0x00, 0x03, 0x7F, 0x02}, 0, 1, 0},
      {"WME parameter", {221, 6, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01}, 0, 0, 1},
      {"WME parameter, length 5", {221, 5, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01}, 0, 0, 0},
      {"WME information", {221, 7, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00}, 0, 0, 0},
      {"WPA", {221, 6, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00}, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ieee80211_is_vendor_caps_ie(c.ie.data()), c.caps);
    EXPECT_EQ(ieee80211_is_vendor_wme_ie(c.ie.data()), c.vwme);
    EXPECT_EQ(ieee80211_is_wme_param_ie(c.ie.data()), c.wmeparam);
  }
}

}  // namespace
