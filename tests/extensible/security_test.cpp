// RSN and WPA elements: parsing (bounded), checking against the station's settings, the suite
// maps and the elements the station writes; rates, PHY ids, the ad hoc BSSID and node flags.
// Element bytes come from the world's own builders.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "station_fixture.h"
#include "world/frame.h"
#include "world/wpa.h"

namespace {

using sim::Bytes;
using sim::crypto::Cipher;
using statest::BareStation;

// The element body after id and length (after 00-50-F2-01 too for WPA).
Bytes Body(const Bytes& element) {
  std::size_t skip = element[0] == sim::wifi::kEidVendor ? 6 : 2;
  return Bytes(element.begin() + static_cast<long>(skip), element.end());
}

Bytes RsnIe(Cipher group, std::vector<Cipher> pairwise, std::vector<std::uint8_t> akm = {2}) {
  sim::wpa::SecurityIe ie;
  ie.group = group;
  ie.pairwise = std::move(pairwise);
  ie.akm = std::move(akm);
  return sim::wpa::BuildIe(ie);
}

// The element holds pointers into the buffer it was parsed from, and copy dies on return, so
// callers may read the counts and Oui but not the suites. Tests that need the suite accessors call
// StaParseRsnElement on a buffer they keep alive.
NDIS_STATUS Parse(const Bytes& body, ULONG oui, STA_RSN_ELEMENT* out) {
  // Exact-size heap copy: AddressSanitizer sees any read past the body.
  std::vector<UCHAR> copy(body.begin(), body.end());
  NDIS_STATUS st = StaParseRsnElement(copy.empty() ? nullptr : copy.data(), oui, (ULONG)copy.size(), out);
  out->GroupSuite = out->PairwiseSuites = out->AkmSuites = out->Pmkids = nullptr;  // point into copy
  return st;
}

struct ParseCase {
  const char* name;
  Bytes body;
  NDIS_STATUS status;
  USHORT group, pairwise, akm, pmkids;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, FieldsAreReadInOrderAndEveryCountIsBounded) {
  const ParseCase& c = GetParam();
  STA_RSN_ELEMENT e;
  EXPECT_EQ(Parse(c.body, STA_OUI_RSN, &e), c.status);
  if (c.status != NDIS_STATUS_SUCCESS) return;
  EXPECT_EQ(e.Oui, STA_OUI_RSN);
  EXPECT_EQ(e.GroupPresent, c.group);
  EXPECT_EQ(e.PairwiseCount, c.pairwise);
  EXPECT_EQ(e.AkmCount, c.akm);
  EXPECT_EQ(e.PmkidCount, c.pmkids);
}

// The cuts in the table follow from this body's layout: version 0-1, group suite 2-5, pairwise
// count 6-7, two pairwise suites 8-15, AKM count 16-17, one AKM suite 18-21, capabilities 22-23,
// 24 bytes in all. Cutting to 15 thus loses the last byte of the second pairwise suite.
Bytes Full() { return Body(RsnIe(Cipher::Tkip, {Cipher::Ccmp, Cipher::Tkip})); }
Bytes Cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}
Bytes WithPmkids(int count, std::size_t bytes) {
  Bytes b = Full();
  b.push_back(static_cast<std::uint8_t>(count));
  b.push_back(0);
  b.insert(b.end(), bytes, 0xAB);
  return b;
}
// Version, group, then a pairwise count the body cannot hold.
Bytes Counting(std::uint16_t count) {
  // The result is 12 bytes, with room for one suite after the count. A count of 64 needs 256
  // bytes, 0 in 8 bits; 16384 needs 65536, 0 in 16 bits; 65535 needs 262140, which is 65532 in 16
  // bits.
  Bytes b = Cut(Full(), 6);
  b.push_back(static_cast<std::uint8_t>(count));
  b.push_back(static_cast<std::uint8_t>(count >> 8));
  b.insert(b.end(), 4, 0x00);
  return b;
}

// A body may end after the version, group suite, pairwise list, AKM list or capabilities, here at
// 2, 6, 16, 22 or 24 bytes, and what it leaves out counts as zero. An end inside a field is
// refused, as is a count whose list does not follow in full. A PMKID list must also fill the rest
// exactly: 16 bytes for one pass, 15 and 17 do not.
const ParseCase kParse[] = {
    {"Empty", {}, NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0},
    {"OneByte", {1}, NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0},
    {"VersionOnly", {1, 0}, NDIS_STATUS_SUCCESS, 0, 0, 0, 0},
    {"GroupCutShort", Cut(Full(), 5), NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0},
    {"GroupOnly", Cut(Full(), 6), NDIS_STATUS_SUCCESS, 1, 0, 0, 0},
    {"EndsAfterPairwiseCountOfOne", [] { Bytes b = Cut(Full(), 6); b.insert(b.end(), {1, 0}); return b; }(),
     NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0},
    {"PairwiseListCutShort", Cut(Full(), 15), NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0},
    {"NoAkm", Cut(Full(), 16), NDIS_STATUS_SUCCESS, 1, 2, 0, 0},
    {"AkmCountCutShort", Cut(Full(), 17), NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0},
    {"NoCapabilities", Cut(Full(), 22), NDIS_STATUS_SUCCESS, 1, 2, 1, 0},
    {"CapabilitiesCutShort", Cut(Full(), 23), NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0},
    {"Complete", Full(), NDIS_STATUS_SUCCESS, 1, 2, 1, 0},
    {"PmkidCountCutShort", [] { Bytes b = Full(); b.push_back(1); return b; }(), NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0},
    {"OnePmkidFifteenBytes", WithPmkids(1, 15), NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0},
    {"OnePmkidSixteenBytes", WithPmkids(1, 16), NDIS_STATUS_SUCCESS, 1, 2, 1, 1},
    {"OnePmkidSeventeenBytes", WithPmkids(1, 17), NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0},
    // Counts whose byte size wraps in 8 or 16 bits must not pass for a short list.
    {"PairwiseCount64", Counting(64), NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0},
    {"PairwiseCount16384", Counting(16384), NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0},
    {"PairwiseCount65535", Counting(65535), NDIS_STATUS_INVALID_DATA, 0, 0, 0, 0},
    {"PmkidCountZero", WithPmkids(0, 0), NDIS_STATUS_SUCCESS, 1, 2, 1, 0},
};
INSTANTIATE_TEST_SUITE_P(Rsn, ParseTable, ::testing::ValuesIn(kParse),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(RsnElement, PmkidCountWhoseByteSizeWrapsIsRefused) {
  Bytes b = Full();
  // No PMKID bytes follow, so a size held in 16 bits would match the nothing that is left and let
  // the count through.
  b.insert(b.end(), {0x00, 0x10});  // 4096 PMKIDs: 65536 bytes, 0 in 16 bits
  STA_RSN_ELEMENT e;
  EXPECT_EQ(Parse(b, STA_OUI_RSN, &e), NDIS_STATUS_INVALID_DATA);
}

TEST(RsnElement, AccessorsMapSuitesAndAnswerZeroBeyondTheCounts) {
  // b must outlive e, since the accessors read the suites through pointers into it.
  Bytes b = Full();
  STA_RSN_ELEMENT e;
  ASSERT_EQ(StaParseRsnElement(b.data(), STA_OUI_RSN, (ULONG)b.size(), &e), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StaRsnGroupCipher(&e), (ULONG)DOT11_CIPHER_ALGO_TKIP);
  EXPECT_EQ(StaRsnPairwiseCipher(&e, 0), (ULONG)DOT11_CIPHER_ALGO_CCMP);
  EXPECT_EQ(StaRsnPairwiseCipher(&e, 1), (ULONG)DOT11_CIPHER_ALGO_TKIP);
  EXPECT_EQ(StaRsnPairwiseCipher(&e, 2), 0u);
  EXPECT_EQ(StaRsnAkmAuth(&e, 0), (ULONG)DOT11_AUTH_ALGO_RSNA_PSK);
  EXPECT_EQ(StaRsnAkmAuth(&e, 1), 0u);
  // The same e is parsed into again: the TKIP group of the first parse must not show through when
  // the second body has none.
  Bytes v = {1, 0};
  ASSERT_EQ(StaParseRsnElement(v.data(), STA_OUI_RSN, 2, &e), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StaRsnGroupCipher(&e), 0u);
}

TEST(SuiteMaps, CiphersAndAkmsBothWays) {
  struct Row {
    ULONG type, cipher;
  };
  for (Row r : {Row{1, 1}, Row{2, 2}, Row{4, 4}, Row{5, 5}, Row{3, 0}, Row{6, 0}, Row{0, 0}}) {
    EXPECT_EQ(StaCipherFromSuite(STA_OUI_RSN, STA_SUITE(STA_OUI_RSN, r.type)), r.cipher) << r.type;
    EXPECT_EQ(StaCipherFromSuite(STA_OUI_WPA, STA_SUITE(STA_OUI_WPA, r.type)), r.cipher) << r.type;
  }
  EXPECT_EQ(StaCipherFromSuite(STA_OUI_RSN, STA_SUITE(STA_OUI_WPA, 4)), 0u);  // another OUI
  EXPECT_EQ(StaSuiteFromCipher(STA_OUI_RSN, DOT11_CIPHER_ALGO_WEP40), STA_SUITE(STA_OUI_RSN, 1));
  EXPECT_EQ(StaSuiteFromCipher(STA_OUI_WPA, DOT11_CIPHER_ALGO_TKIP), STA_SUITE(STA_OUI_WPA, 2));
  EXPECT_EQ(StaSuiteFromCipher(STA_OUI_RSN, DOT11_CIPHER_ALGO_WEP104), STA_SUITE(STA_OUI_RSN, 5));
  // The way back is not symmetric: a cipher other than WEP40, TKIP or WEP104 yields the CCMP
  // suite, even 0 and 0x101, so the result cannot tell whether the cipher was supported.
  for (ULONG other : {0u, 4u, 0x101u}) EXPECT_EQ(StaSuiteFromCipher(STA_OUI_RSN, other), STA_SUITE(STA_OUI_RSN, 4));

  EXPECT_EQ(StaAuthFromAkmSuite(STA_SUITE(STA_OUI_RSN, 1)), 6u);
  EXPECT_EQ(StaAuthFromAkmSuite(STA_SUITE(STA_OUI_RSN, 2)), 7u);
  EXPECT_EQ(StaAuthFromAkmSuite(STA_SUITE(STA_OUI_WPA, 1)), 3u);
  EXPECT_EQ(StaAuthFromAkmSuite(STA_SUITE(STA_OUI_WPA, 2)), 4u);
  // An unknown AKM type becomes 1, open system. The reverse map turns 1 into the RSN 802.1X suite,
  // so the round trip does not return the original suite.
  EXPECT_EQ(StaAuthFromAkmSuite(STA_SUITE(STA_OUI_RSN, 3)), 1u);
  EXPECT_EQ(StaAkmSuiteFromAuth(3), STA_SUITE(STA_OUI_WPA, 1));
  EXPECT_EQ(StaAkmSuiteFromAuth(4), STA_SUITE(STA_OUI_WPA, 2));
  EXPECT_EQ(StaAkmSuiteFromAuth(7), STA_SUITE(STA_OUI_RSN, 2));
  for (ULONG other : {1u, 2u, 6u}) EXPECT_EQ(StaAkmSuiteFromAuth(other), STA_SUITE(STA_OUI_RSN, 1));
}

// ---- the check --------------------------------------------------------------------------------

void Configure(BareStation& s, ULONG bssType, ULONG auth, ULONG unicast, std::vector<ULONG> multicast) {
  // bssType 1 is infrastructure, 2 is ad hoc. Entries beyond the new count keep their values from
  // an earlier call, so MulticastCipherCount alone says which are valid.
  STA_CONFIG& c = s->Config;
  c.DesiredBssType = bssType;
  c.AuthAlgorithm = auth;
  c.UnicastCipher = unicast;
  c.MulticastCipherCount = (ULONG)multicast.size();
  for (size_t i = 0; i < multicast.size(); ++i) c.MulticastCiphers[i] = multicast[i];
}

BOOLEAN Check(BareStation& s, const Bytes& element) {
  // body stays alive until the return because e points into it. The parse has to succeed, so that
  // a FALSE comes from the check itself.
  Bytes body = Body(element);
  STA_RSN_ELEMENT e;
  EXPECT_EQ(StaParseRsnElement(body.data(), element[0] == 48 ? STA_OUI_RSN : STA_OUI_WPA, (ULONG)body.size(), &e),
            NDIS_STATUS_SUCCESS);
  return StaCheckRsnElement(s.get(), &e);
}

// The first four refusals each break one requirement of the accepted baseline, which pins each to
// its reason. The AP offers TKIP as group, CCMP and TKIP as pairwise and PSK as AKM.
TEST(RsnCheck, EachTestRefusesAlone) {
  const Bytes ap = RsnIe(Cipher::Tkip, {Cipher::Ccmp, Cipher::Tkip});
  BareStation s;
  Configure(s, 1, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, {DOT11_CIPHER_ALGO_TKIP, DOT11_CIPHER_ALGO_CCMP});
  EXPECT_TRUE(Check(s, ap));

  Bytes v2 = ap;
  v2[2] = 2;  // version
  EXPECT_FALSE(Check(s, v2));
  Configure(s, 1, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, {DOT11_CIPHER_ALGO_CCMP});
  EXPECT_FALSE(Check(s, ap));  // group TKIP not enabled
  Configure(s, 1, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_WEP104, {DOT11_CIPHER_ALGO_TKIP});
  EXPECT_FALSE(Check(s, ap));  // no pairwise suite maps to the unicast cipher
  Configure(s, 1, DOT11_AUTH_ALGO_RSNA, DOT11_CIPHER_ALGO_CCMP, {DOT11_CIPHER_ALGO_TKIP});
  EXPECT_FALSE(Check(s, ap));  // AKM is PSK

  // An element with a version only has no group suite.
  Bytes bare = {48, 2, 1, 0};
  // NONE in the multicast list equals the 0 that StaRsnGroupCipher answers for an absent group
  // suite, so comparing ciphers alone would accept the group.
  Configure(s, 1, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, {DOT11_CIPHER_ALGO_NONE});
  EXPECT_FALSE(Check(s, bare));
}

TEST(RsnCheck, AdhocNeedsOneSuiteEachNoCapabilitiesAndNoPmkid) {
  BareStation s;
  Configure(s, 2, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, {DOT11_CIPHER_ALGO_CCMP});
  EXPECT_TRUE(Check(s, RsnIe(Cipher::Ccmp, {Cipher::Ccmp})));
  // The wanted CCMP is in the list, and an infrastructure station accepts such a pair; here the
  // second suite alone causes the refusal.
  EXPECT_FALSE(Check(s, RsnIe(Cipher::Ccmp, {Cipher::Ccmp, Cipher::Tkip})));
  EXPECT_FALSE(Check(s, RsnIe(Cipher::Ccmp, {Cipher::Ccmp}, {2, 1})));
  sim::wpa::SecurityIe caps;
  caps.capabilities = 1;
  EXPECT_FALSE(Check(s, sim::wpa::BuildIe(caps)));
  // A PMKID count and one PMKID are appended after the capabilities: 22 + 2 + 16 = 40 bytes, so
  // the length byte becomes 38.
  Bytes pmkid = RsnIe(Cipher::Ccmp, {Cipher::Ccmp});
  pmkid.insert(pmkid.end(), {1, 0});
  pmkid.insert(pmkid.end(), 16, 0x11);
  pmkid[1] = static_cast<std::uint8_t>(pmkid.size() - 2);
  EXPECT_FALSE(Check(s, pmkid));
}

// ---- the elements the station writes ----------------------------------------------------------

struct Written {
  NDIS_STATUS status;
  Bytes bytes;
  ULONG remaining;
};

// bytes is what lies before the cursor after the call, so it is empty when the cursor did not
// move. room is just the number told to the station; the buffer itself holds 128 bytes, and the
// longest element expected here is 72.
Written Append(BareStation& s, const Bytes& apElements, ULONG room = 1000) {
  std::vector<UCHAR> elements(apElements.begin(), apElements.end());
  Bytes out(128, 0xEE);
  UCHAR* cursor = out.data();
  ULONG remaining = room;
  NDIS_STATUS st = StaAppendRsnElement(s.get(), elements.data(), (ULONG)elements.size(), &cursor, &remaining);
  out.resize((size_t)(cursor - out.data()));
  return {st, out, remaining};
}

void AddPmkids(BareStation& s, int n) {
  s->Config.PmkidCount = (ULONG)n;
  for (int i = 0; i < n; ++i) std::memset(s->Config.Pmkids[i].PMKID, 0x10 + i, 16);
}

// Id and length 2, version 2, group 4, pairwise count and suite 6, AKM count and suite 6,
// capabilities 2: 22 bytes with a length byte of 20. PMKIDs are left out for PSK. The group suite
// comes from the AP's element and also becomes ActiveMulticastCipher.
TEST(StationElement, RsnForPskIs22BytesEvenWithPmkids) {
  BareStation s;
  Configure(s, 1, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, {DOT11_CIPHER_ALGO_TKIP});
  AddPmkids(s, 2);
  Written w = Append(s, RsnIe(Cipher::Tkip, {Cipher::Ccmp}));
  ASSERT_EQ(w.status, NDIS_STATUS_SUCCESS);
  const Bytes expected = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 2, 1, 0, 0x00, 0x0F, 0xAC, 4,
                          1,  0,  0x00, 0x0F, 0xAC, 2, 0, 0};
  EXPECT_EQ(w.bytes, expected);
  EXPECT_EQ(w.remaining, 1000u - 22);
  EXPECT_EQ(s->Config.ActiveMulticastCipher, (ULONG)DOT11_CIPHER_ALGO_TKIP);
}

TEST(StationElement, RsnaWithTwoPmkidsIs56Bytes) {
  BareStation s;
  Configure(s, 1, DOT11_AUTH_ALGO_RSNA, DOT11_CIPHER_ALGO_CCMP, {DOT11_CIPHER_ALGO_CCMP});
  AddPmkids(s, 2);
  Written w = Append(s, RsnIe(Cipher::Ccmp, {Cipher::Ccmp}, {1}));
  ASSERT_EQ(w.status, NDIS_STATUS_SUCCESS);
  // The 22 basic bytes gain a 2-byte PMKID count and two PMKIDs of 16, which makes 56. The AKM
  // suite is at 16, the count at 22, the PMKIDs at 24 and 40.
  ASSERT_EQ(w.bytes.size(), 56u);
  EXPECT_EQ(w.bytes[1], 54);
  EXPECT_EQ(Bytes(w.bytes.begin() + 16, w.bytes.begin() + 20), (Bytes{0x00, 0x0F, 0xAC, 1}));
  EXPECT_EQ(Bytes(w.bytes.begin() + 22, w.bytes.begin() + 24), (Bytes{2, 0}));
  EXPECT_EQ(Bytes(w.bytes.begin() + 24, w.bytes.begin() + 40), Bytes(16, 0x10));
  EXPECT_EQ(Bytes(w.bytes.begin() + 40, w.bytes.end()), Bytes(16, 0x11));
  EXPECT_EQ(w.remaining, 1000u - 56);
}

TEST(StationElement, WpaPskCopiesTheGroupSuiteAndNamesTheUnicastCipher) {
  BareStation s;
  Configure(s, 1, DOT11_AUTH_ALGO_WPA_PSK, DOT11_CIPHER_ALGO_TKIP, {DOT11_CIPHER_ALGO_TKIP});
  sim::wpa::SecurityIe ie;
  ie.proto = sim::wpa::Proto::Wpa;
  ie.group = Cipher::Tkip;
  ie.pairwise = {Cipher::Tkip};
  Bytes ap = sim::wpa::BuildIe(ie);
  Written w = Append(s, ap);
  ASSERT_EQ(w.status, NDIS_STATUS_SUCCESS);
  const Bytes expected = {0xDD, 0x18, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01,
                          0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x00};
  EXPECT_EQ(w.bytes, expected);
  // The AP still offers TKIP alone, yet the element then names CCMP: the pairwise suite follows
  // the station's setting, not the AP's list. It sits at bytes 14 to 17, after header, version,
  // group and count.
  s->Config.UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
  w = Append(s, ap);
  EXPECT_EQ(Bytes(w.bytes.begin() + 14, w.bytes.begin() + 18), (Bytes{0x00, 0x50, 0xF2, 0x04}));
}

TEST(StationElement, NothingIsWrittenWithoutAUsableApElement) {
  BareStation s;
  Configure(s, 1, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, {DOT11_CIPHER_ALGO_CCMP});
  s->Config.ActiveMulticastCipher = 99;
  struct Case {
    const char* what;
    Bytes elements;
  };
  // The truncated row claims 20 body bytes but has 8, and the malformed one has a single byte of
  // group suite. The version-only body parses successfully, so its refusal is a rule of the append
  // itself.
  const Case cases[] = {
      {"no element", {0, 3, 'a', 'b', 'c'}},
      {"truncated element", Cut(RsnIe(Cipher::Ccmp, {Cipher::Ccmp}), 10)},
      {"malformed body", {48, 3, 1, 0, 0x00}},
      // A body with no group suite: the request would have nothing to copy.
      {"version only", {48, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    Written w = Append(s, c.elements);
    EXPECT_NE(w.status, NDIS_STATUS_SUCCESS) << c.what;
    EXPECT_TRUE(w.bytes.empty()) << c.what;
    EXPECT_EQ(w.remaining, 1000u) << c.what;
  }
  EXPECT_EQ(s->Config.ActiveMulticastCipher, 99u);
}

TEST(StationElement, AnElementIsWrittenOnlyIntoTheRoomLeft) {
  struct Case {
    const char* what;
    ULONG auth, cipher;
    int pmkids;
    bool wpa;
    ULONG size;
  };
  // The sizes are the exact needs: 22 for plain RSN, 22 + 2 + 3 * 16 = 72 with PMKIDs, and 26 for
  // WPA, whose header is 4 bytes longer.
  const Case cases[] = {{"RSN", DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, 0, false, 22},
                        {"RSN with three PMKIDs", DOT11_AUTH_ALGO_RSNA, DOT11_CIPHER_ALGO_CCMP, 3, false, 72},
                        {"WPA", DOT11_AUTH_ALGO_WPA_PSK, DOT11_CIPHER_ALGO_TKIP, 0, true, 26}};
  for (const Case& c : cases) {
    BareStation s;
    Configure(s, 1, c.auth, c.cipher, {c.cipher});
    AddPmkids(s, c.pmkids);
    sim::wpa::SecurityIe ie;
    ie.proto = c.wpa ? sim::wpa::Proto::Wpa : sim::wpa::Proto::Rsn;
    ie.group = c.wpa ? Cipher::Tkip : Cipher::Ccmp;
    ie.pairwise = {ie.group};
    const Bytes ap = sim::wpa::BuildIe(ie);
    s->Config.ActiveMulticastCipher = 99;
    // One byte short must leave cursor, room and ActiveMulticastCipher as they were; exactly
    // enough must succeed and bring the room to 0.
    Written w = Append(s, ap, c.size - 1);
    EXPECT_EQ(w.status, NDIS_STATUS_BUFFER_OVERFLOW) << c.what;
    EXPECT_TRUE(w.bytes.empty()) << c.what << ": the cursor stays";
    EXPECT_EQ(w.remaining, c.size - 1) << c.what;
    EXPECT_EQ(s->Config.ActiveMulticastCipher, 99u) << c.what;
    w = Append(s, ap, c.size);
    EXPECT_EQ(w.status, NDIS_STATUS_SUCCESS) << c.what;
    EXPECT_EQ(w.bytes.size(), c.size) << c.what;
    EXPECT_EQ(w.remaining, 0u) << c.what;
  }
  BareStation s;
  hw11_context hw{};
  s->Ic.ic_hw11 = &hw;
  Bytes out(22, 0xEE);
  UCHAR* cursor = out.data();
  ULONG remaining = 21;
  // The configured variant obeys the same rule: 21 bytes of room for a 22-byte element leave even
  // the 0xEE filling intact, so no partial element appears.
  EXPECT_EQ(StaAppendConfiguredRsnElement(s.get(), &cursor, &remaining), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(cursor, out.data());
  EXPECT_EQ(out, Bytes(22, 0xEE));
  // hw was declared after s and is destroyed before it, so the pointer is withdrawn while both
  // still exist.
  s->Ic.ic_hw11 = nullptr;
}

TEST(StationElement, ConfiguredRsnTakesTheHw11Settings) {
  BareStation s;
  hw11_context hw{};
  hw.AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
  hw.UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
  hw.MulticastCipher = DOT11_CIPHER_ALGO_TKIP;
  s->Ic.ic_hw11 = &hw;
  Bytes out(22);
  UCHAR* cursor = out.data();
  ULONG remaining = 50;
  EXPECT_EQ(StaAppendConfiguredRsnElement(s.get(), &cursor, &remaining), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(cursor, out.data() + 22);
  EXPECT_EQ(remaining, 28u);
  const Bytes expected = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 2, 1, 0, 0x00, 0x0F, 0xAC, 4,
                          1,  0,  0x00, 0x0F, 0xAC, 2, 0, 0};
  EXPECT_EQ(out, expected);
  s->Ic.ic_hw11 = nullptr;
}

// ---- rates ------------------------------------------------------------------------------------

TEST(ElementRates, SupportedThenExtendedWithOrWithoutTheBasicOnes) {
  sim::Writer w;
  const std::uint8_t rates[] = {0x82, 0x84, 0x0B, 0x16};
  const std::uint8_t ext[] = {0x0C, 0x98, 0x24};
  // The extended element comes first in the buffer, yet the supported rates lead the set: the
  // order goes by element id, not by position.
  w.Elem(sim::wifi::kEidSsid, std::string_view{"x"}).Elem(sim::wifi::kEidExtRates, ext).Elem(sim::wifi::kEidRates, rates);
  Bytes e = w.Take();
  STA_RATE_SET set;
  ASSERT_EQ(StaGetElementRates(e.data(), (ULONG)e.size(), FALSE, &set), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(set.Rates, set.Rates + set.Count), (Bytes{0x82, 0x84, 0x0B, 0x16, 0x0C, 0x98, 0x24}));
  // TRUE keeps the rates with the basic bit 0x80: 0x82, 0x84 and 0x98 stay, while 0x0B, 0x16, 0x0C
  // and 0x24 go.
  ASSERT_EQ(StaGetElementRates(e.data(), (ULONG)e.size(), TRUE, &set), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(set.Rates, set.Rates + set.Count), (Bytes{0x82, 0x84, 0x98}));
  Bytes noRates = {50, 1, 0x0C};
  EXPECT_NE(StaGetElementRates(noRates.data(), 3, FALSE, &set), STATUS_SUCCESS);
}

TEST(ElementRates, TwoFullElementsAreRefusedWithoutOverrun) {
  // 255 + 255 rates from the air against a set of 140.
  Bytes e = {1, 255};
  e.insert(e.end(), 255, 0x82);
  e.insert(e.end(), {50, 255});
  e.insert(e.end(), 255, 0x8C);
  auto set = std::make_unique<STA_RATE_SET>();  // exact size: AddressSanitizer sees an overrun
  EXPECT_EQ(StaGetElementRates(e.data(), (ULONG)e.size(), TRUE, set.get()), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(set->Count, 0u);
  // 140 exactly still fits.
  Bytes fits = {1, 100};
  // These rates all carry 0x80, so the basic filter drops none and 100 + 40 fills the set exactly.
  fits.insert(fits.end(), 100, 0x82);
  fits.insert(fits.end(), {50, 40});
  fits.insert(fits.end(), 40, 0x8C);
  EXPECT_EQ(StaGetElementRates(fits.data(), (ULONG)fits.size(), TRUE, set.get()), STATUS_SUCCESS);
  EXPECT_EQ(set->Count, 140u);
}

// ---- PHY ids, ad hoc BSSID, node flags --------------------------------------------------------

TEST(PhyIds, LookupAndTheIdsTheOperatingSystemSees) {
  BareStation s;
  hw11_context hw{};
  const ULONG types[] = {5, 4, 6, 0x80000000u, 0x80000002u, 0x80000003u, 0x80000004u, 0x80000007u};
  hw.PhyCount = 8;
  for (ULONG i = 0; i < 8; ++i) {
    hw.PhyTypes[i] = types[i];
    hw.PhyIdOfMode[stafake::ModeOfPhyType(types[i])] = i;
  }
  s->Ic.ic_hw11 = &hw;
  EXPECT_EQ(StaGetPhyIdForType(&s->Ic, 6), 2u);
  EXPECT_EQ(StaGetPhyIdForType(&s->Ic, 0x80000007u), 7u);
  EXPECT_EQ(StaGetPhyIdForType(&s->Ic, 0x80000006u), STA_PHY_ID_NONE);
  struct Row {
    ULONG id, reported;
  };
  // Ids 0 to 2 have standard types and are reported unchanged. Ids 3 to 7 have types from
  // 0x80000000 up and are reported as 1 or 2, the ids of types 4 and 6; id 5, for example, becomes
  // 2. DOT11_PHY_ID_ANY passes through.
  for (Row r : {Row{0, 0}, Row{1, 1}, Row{2, 2}, Row{3, 1}, Row{4, 1}, Row{5, 2}, Row{6, 1}, Row{7, 2},
                Row{DOT11_PHY_ID_ANY, DOT11_PHY_ID_ANY}})
    EXPECT_EQ(StaReportedPhyId(s.get(), r.id), r.reported) << r.id;
  s->Ic.ic_hw11 = nullptr;
}

TEST(AdhocBssid, LocallyAdministeredIndividualAndKeepsTheLastTwoBytes) {
  plat::Machine m;
  // The first byte has the group bit set, which must not survive: the two low bits have to come
  // out as 0x02, locally administered and individual.
  const UCHAR mac[6] = {0x01, 0x0B, 0x6B, 0x11, 0x22, 0x33};
  std::vector<std::vector<UCHAR>> seen;
  for (int i = 0; i < 50; ++i) {
    UCHAR bssid[6];
    StaMakeAdhocBssid(mac, bssid);
    EXPECT_EQ(bssid[0] & 0x03, 0x02);
    EXPECT_EQ(bssid[4], 0x22);
    EXPECT_EQ(bssid[5], 0x33);
    seen.emplace_back(bssid, bssid + 6);
    // The clock has to move between calls for the address to change; the first and last lie 49 *
    // 37 = 1813 ms apart.
    m.RunFor(37 * plat::kMs);
  }
  EXPECT_NE(seen.front(), seen.back());  // the time moves the middle bytes
}

TEST(NodeFlags, AnyBitOfTheMask) {
  ieee80211_node n{};
  n.ni_flags = IEEE80211_NODE_QOS;
  EXPECT_EQ(StaNodeHasFlag(&n, IEEE80211_NODE_QOS), 1u);
  EXPECT_EQ(StaNodeHasFlag(&n, IEEE80211_NODE_HT), 0u);
  // One set bit of the two is enough, and the answer is 1 rather than the matching bits.
  EXPECT_EQ(StaNodeHasFlag(&n, IEEE80211_NODE_QOS | IEEE80211_NODE_HT), 1u);
}

}  // namespace
