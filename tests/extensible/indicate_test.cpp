// The station's Native 802.11 indications, byte by byte, and the host's checks of them.
#include <gtest/gtest.h>
#include <platform/faults.h>

#include <cstring>

#include "host.h"
#include "station_fixture.h"
#include "winvista/mp_alloc.h"

namespace {

using statest::BssFrame;
using statest::StationTest;

// memcpy lets a field be read at an offset that is not aligned for T. Nothing checks the range, so
// a caller asserts the size of the buffer first.
template <class T>
T At(const std::vector<UCHAR>& b, size_t offset = 0) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

// The size in the header is that of the fixed record, not of the whole buffer: an association
// completion of 324 bytes still says 88, a candidate list of 36 bytes says 12. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void ExpectHeader(const std::vector<UCHAR>& b, USHORT size) {
  ASSERT_GE(b.size(), 4u);
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(At<USHORT>(b, 2), size);
}

// Each test builds an entry, raises an indication at dispatch level and takes it out of the test
// layer's record with Single, which also runs the host's own checks on the bytes.
class IndicateTest : public StationTest {
 protected:
  // The only indication raised since the last call, checked against the host's contract.
  stafake::Indication Single(NDIS_STATUS code) {
    // The record is copied and then cleared, so the next call sees only what was raised after this
    // one. A test must therefore fetch each indication before it raises another.
    auto all = stafake::L().indications;
    stafake::L().indications.clear();
    EXPECT_EQ(all.size(), 1u);
    // The count above is only an EXPECT, so without this return all[0] would be read from an empty
    // vector.
    if (all.empty()) return {};
    EXPECT_EQ(all[0].code, code);
    EXPECT_EQ(all[0].source, Handle());
    EXPECT_EQ(all[0].port, 0u);
    auto findings = kvhost::CheckStationIndication(all[0].code, all[0].bytes.data(), (ULONG)all[0].bytes.size());
    // The streamed findings[0] is evaluated only when the expectation fails, that is, when there
    // is a finding to print.
    EXPECT_TRUE(findings.empty()) << findings[0];
    return all[0];
  }
  // An entry whose body (fixed fields and elements) is `bodyLength` bytes.
  PSTA_BSS_ENTRY Entry(size_t bodyLength) {
    BssFrame f;
    f.Ssid("kvnet").Element(1, {0x82, 0x84, 0x8b, 0x96});
    // The body is 12 bytes of fixed fields plus the elements. The filler element takes what is
    // left after its own two bytes of id and length, so bodyLength must be at least have + 2, or
    // the unsigned subtraction wraps. The filler must also fit the one-byte length of an element.
    const size_t have = 12 + f.elements.size();
    f.Element(221, std::vector<std::uint8_t>(bodyLength - have - 2, 0x5A));
    PSTA_BSS_ENTRY e = Add(f.Build());
    EXPECT_EQ(e->BodyLength, bodyLength);
    return e;
  }
  // Gives the entry association frames of the given total lengths, MAC header included. A length
  // of 0 leaves that frame out. They come from the tracked pool under the station's tag because
  // the completion indication takes them off the entry.
  void SaveFrames(PSTA_BSS_ENTRY e, USHORT request, USHORT response) {
    auto frame = [&](USHORT n, UCHAR fill) {
      auto* p = static_cast<PUCHAR>(MpAllocTracked(Handle(), n, MP_TAG_STATION, MP_PRIORITY_NORMAL, "test", 1, 0));
      // The 24 header bytes are all 0xEE and byte i after them is fill + i, so a byte in the
      // indication tells which frame and which offset it was copied from.
      for (USHORT i = 0; i < n; ++i) p[i] = i < 24 ? 0xEE : static_cast<UCHAR>(fill + i);
      return p;
    };
    if (request) {
      e->AssocRequest = frame(request, 0x10);
      e->AssocRequestLength = request;
    }
    if (response) {
      e->AssocResponse = frame(response, 0x40);
      e->AssocResponseLength = response;
    }
  }
  // The two ciphers differ, so a swap of unicast and multicast in the completion shows up. PHY id
  // 1 is the value expected in the active PHY list.
  void Secure() {
    STA_CONFIG& c = sta_->Config;
    c.AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
    c.UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
    c.ActiveMulticastCipher = DOT11_CIPHER_ALGO_TKIP;
    c.ActivePhyId = 1;
  }
};

TEST_F(IndicateTest, SuccessfulAssociationCompletionCarriesPhyBeaconRequestAndResponse) {
  PSTA_BSS_ENTRY e = Entry(120);
  SaveFrames(e, 90, 70);
  Secure();
  ieee80211_node bss{};
  bss.ni_flags = IEEE80211_NODE_QOS;
  // The node lives on this test's stack, so the pointer is taken back right after the call, before
  // the fixture is torn down. Its QoS flag is what the check for QoS protocol 1 relies on.
  sta_->Vap.iv_bss = &bss;
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  AtDispatch([&] { st = StaIndicateAssociationCompletion(sta_, e, 0); });
  sta_->Vap.iv_bss = nullptr;
  EXPECT_EQ(st, STATUS_SUCCESS);
  auto i = Single(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
  const auto& b = i.bytes;
  // 88 bytes of fixed part, 4 for one PHY id, 120 of beacon body, 90 - 24 = 66 of request and 70 -
  // 24 = 46 of response make 324. The offsets below are the running sums: 88, 92, 212 and 278.
  ASSERT_EQ(b.size(), 324u);
  ExpectHeader(b, 88);
  auto p = At<DOT11_ASSOCIATION_COMPLETION_PARAMETERS>(b);
  EXPECT_EQ(std::memcmp(p.MacAddr, e->TransmitterAddress, 6), 0);
  EXPECT_EQ(p.uStatus, 0u);
  EXPECT_EQ(p.AuthAlgo, DOT11_AUTH_ALGO_RSNA_PSK);
  EXPECT_EQ(p.UnicastCipher, DOT11_CIPHER_ALGO_CCMP);
  EXPECT_EQ(p.MulticastCipher, DOT11_CIPHER_ALGO_TKIP);
  EXPECT_FALSE(p.bReAssocReq || p.bReAssocResp || p.bFourAddressSupported || p.bPortAuthorized);
  EXPECT_EQ(p.ucActiveQoSProtocol, 1);
  EXPECT_EQ(p.DSInfo, DOT11_DS_UNKNOWN);
  EXPECT_EQ(p.uActivePhyListOffset, 88u);
  EXPECT_EQ(p.uActivePhyListSize, 4u);
  EXPECT_EQ(At<ULONG>(b, 88), 1u);
  EXPECT_EQ(p.uBeaconOffset, 92u);
  EXPECT_EQ(p.uBeaconSize, 120u);
  EXPECT_EQ(p.uAssocReqOffset, 212u);
  EXPECT_EQ(p.uAssocReqSize, 66u);
  EXPECT_EQ(p.uAssocRespOffset, 278u);
  EXPECT_EQ(p.uAssocRespSize, 46u);
  // The OR is zero only if each of the four fields is zero.
  EXPECT_EQ(p.uIHVDataOffset | p.uIHVDataSize | p.uEncapTableOffset | p.uEncapTableSize, 0u);
  EXPECT_EQ(std::memcmp(b.data() + 92, e->Buffer, 120), 0);
  EXPECT_EQ(b[212], 0x10 + 24);  // the request without its MAC header
  EXPECT_EQ(b[278], 0x40 + 24);
  // The last byte of the response: 323 - 278 = 45 into the copy, which is byte 45 + 24 = 69 of the
  // saved frame.
  EXPECT_EQ(b[323], (UCHAR)(0x40 + 69));
  // The completion leaves no frame on the entry, so a later one cannot report these again.
  EXPECT_EQ(e->AssocRequest, nullptr);
  EXPECT_EQ(e->AssocResponse, nullptr);
  EXPECT_EQ(e->AssocRequestLength + e->AssocResponseLength, 0);
}

TEST_F(IndicateTest, FailedAssociationsCarryTheBeaconAndWhatWasSentButNoSecurity) {
  // With security configured, the zero algorithm fields checked below result from the failure and
  // not from an empty configuration.
  Secure();
  struct Case {
    const char* what;
    ULONG status;
    USHORT request;
    ULONG size;
  };
  // Without a request the buffer ends after the beacon, at 212 bytes; with one of 90 bytes it has
  // 66 more, 278.
  for (Case c : {Case{"time-out after the request", 2, 90, 88 + 4 + 120 + 66},
                 Case{"join that did not start", 10, 0, 88 + 4 + 120},
                 Case{"refused", 0x30000 + 17, 90, 88 + 4 + 120 + 66}}) {
    PSTA_BSS_ENTRY e = Entry(120);
    SaveFrames(e, c.request, 0);
    AtDispatch([&] { StaIndicateAssociationCompletion(sta_, e, c.status); });
    auto i = Single(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    ASSERT_EQ(i.bytes.size(), c.size) << c.what;
    auto p = At<DOT11_ASSOCIATION_COMPLETION_PARAMETERS>(i.bytes);
    EXPECT_EQ(p.uStatus, c.status) << c.what;
    EXPECT_EQ((ULONG)p.AuthAlgo | (ULONG)p.UnicastCipher | (ULONG)p.MulticastCipher | (ULONG)p.DSInfo, 0u) << c.what;
    EXPECT_EQ(p.uBeaconOffset, 92u) << c.what;
    EXPECT_EQ(p.uAssocReqSize, c.request ? 66u : 0u) << c.what;
    EXPECT_EQ(p.uAssocRespSize, 0u) << c.what;
    // Each pass adds its own entry to an empty list. The pointer e must not be used after the
    // flush.
    Passive([&] { StaFlushBssList(sta_); });
  }
}

TEST_F(IndicateTest, WithoutMemoryTheCompletionIsTheFixedPartAndTheFramesStillGo) {
  PSTA_BSS_ENTRY e = Entry(120);
  SaveFrames(e, 90, 70);
  Secure();
  // Starts as success, so the error expected below can only come from the call.
  NTSTATUS st = STATUS_SUCCESS;
  {
    // The rule covers the call alone: the entry and its frames had to be allocated before it.
    plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("pool.alloc"));
    AtDispatch([&] { st = StaIndicateAssociationCompletion(sta_, e, 0); });
  }
  EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
  auto i = Single(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
  ASSERT_EQ(i.bytes.size(), 88u);
  auto p = At<DOT11_ASSOCIATION_COMPLETION_PARAMETERS>(i.bytes);
  EXPECT_EQ(p.AuthAlgo, DOT11_AUTH_ALGO_RSNA_PSK);
  EXPECT_EQ(p.DSInfo, DOT11_DS_UNKNOWN);
  // No variable part follows the 88 bytes, so no offset may point past them, while the security
  // fields above are still filled in.
  EXPECT_EQ(p.uActivePhyListOffset | p.uActivePhyListSize | p.uBeaconOffset | p.uBeaconSize | p.uAssocReqOffset |
                p.uAssocRespOffset,
            0u);
  EXPECT_EQ(e->AssocRequest, nullptr);
  EXPECT_EQ(e->AssocResponse, nullptr);
}

TEST_F(IndicateTest, FixedRecordsOfTheConnectionSteps) {
  PSTA_BSS_ENTRY e = Entry(60);
  sta_->Config.DesiredSsid.uSSIDLength = 5;
  std::memcpy(sta_->Config.DesiredSsid.ucSSID, "kvnet", 5);

  AtDispatch([&] { StaIndicateAssociationStart(sta_, e); });
  auto i = Single(NDIS_STATUS_DOT11_ASSOCIATION_START);
  ASSERT_EQ(i.bytes.size(), 56u);
  ExpectHeader(i.bytes, 56);
  auto as = At<DOT11_ASSOCIATION_START_PARAMETERS>(i.bytes);
  EXPECT_EQ(std::memcmp(as.MacAddr, e->TransmitterAddress, 6), 0);
  EXPECT_EQ(as.SSID.uSSIDLength, 5u);
  EXPECT_EQ(std::memcmp(as.SSID.ucSSID, "kvnet", 5), 0);
  EXPECT_EQ(as.uIHVDataOffset | as.uIHVDataSize, 0u);

  AtDispatch([&] { StaIndicateConnectionStart(sta_); });
  i = Single(NDIS_STATUS_DOT11_CONNECTION_START);
  ASSERT_EQ(i.bytes.size(), 52u);
  ExpectHeader(i.bytes, 52);
  // BSS type 1 is infrastructure. Everything after it describes an ad hoc network and has to stay
  // zero here.
  EXPECT_EQ(At<ULONG>(i.bytes, 4), 1u);
  EXPECT_TRUE(std::all_of(i.bytes.begin() + 8, i.bytes.end(), [](UCHAR c) { return c == 0; }));

  struct Status {
    NDIS_STATUS code;
    ULONG value;
    std::function<void()> raise;
  };
  // Both records are just the header and one status, hence 8 bytes with the value at offset 4.
  for (const Status& s : std::vector<Status>{
           {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 6, [&] { StaIndicateConnectionCompletion(sta_, 6); }},
           {NDIS_STATUS_DOT11_ROAMING_COMPLETION, 0, [&] { StaIndicateRoamingCompletion(sta_, 0); }}}) {
    AtDispatch(s.raise);
    i = Single(s.code);
    ASSERT_EQ(i.bytes.size(), 8u);
    ExpectHeader(i.bytes, 8);
    EXPECT_EQ(At<ULONG>(i.bytes, 4), s.value);
  }

  AtDispatch([&] { StaIndicateRoamingStart(sta_, 11); });
  i = Single(NDIS_STATUS_DOT11_ROAMING_START);
  ASSERT_EQ(i.bytes.size(), 52u);
  // The reason is the last field. The ad hoc BSSID and SSID lie before it, in bytes 4 to 47, and
  // stay zero.
  EXPECT_EQ(At<ULONG>(i.bytes, 48), 11u);
  EXPECT_TRUE(std::all_of(i.bytes.begin() + 4, i.bytes.begin() + 48, [](UCHAR c) { return c == 0; }));

  AtDispatch([&] { StaIndicateDisassociation(sta_, e, 0x20004); });
  i = Single(NDIS_STATUS_DOT11_DISASSOCIATION);
  ASSERT_EQ(i.bytes.size(), 24u);
  ExpectHeader(i.bytes, 24);
  auto d = At<DOT11_DISASSOCIATION_PARAMETERS>(i.bytes);
  EXPECT_EQ(std::memcmp(d.MacAddr, e->TransmitterAddress, 6), 0);
  EXPECT_EQ(d.uReason, 0x20004u);
  EXPECT_EQ(d.uIHVDataOffset | d.uIHVDataSize, 0u);
}

TEST_F(IndicateTest, ScanConfirmPmkidCandidatesAndLinkQuality) {
  // Only the address matters: it must come back unchanged as the request id of the indication.
  int requestTag = 0;
  sta_->OsScanRequestId = &requestTag;
  AtDispatch([&] { StaIndicateScanConfirm(sta_, NDIS_STATUS_SUCCESS); });
  auto i = Single(NDIS_STATUS_DOT11_SCAN_CONFIRM);
  EXPECT_EQ(i.request_id, &requestTag);
  // The scan confirm is a bare 4-byte status without an object header, so ExpectHeader does not
  // apply.
  EXPECT_EQ(i.bytes, std::vector<UCHAR>(4, 0));

  sta_->PmkidCandidateCount = 2;
  std::memset(sta_->PmkidCandidates[0].Bssid, 0xA1, 6);
  sta_->PmkidCandidates[0].Flags = DOT11_PMKID_CANDIDATE_PREAUTH_ENABLED;
  std::memset(sta_->PmkidCandidates[1].Bssid, 0xB2, 6);
  AtDispatch([&] { StaIndicatePmkidCandidateList(sta_); });
  i = Single(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST);
  // 12 bytes of header, count and offset, then two entries of 12 bytes: 6 of address, 2 of padding
  // and 4 of flags. Comparing whole entries also demands that the padding is zero.
  ASSERT_EQ(i.bytes.size(), 36u);
  ExpectHeader(i.bytes, 12);
  EXPECT_EQ(At<ULONG>(i.bytes, 4), 2u);
  EXPECT_EQ(At<ULONG>(i.bytes, 8), 12u);
  EXPECT_EQ(std::vector<UCHAR>(i.bytes.begin() + 12, i.bytes.begin() + 24),
            (std::vector<UCHAR>{0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0xA1, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(std::vector<UCHAR>(i.bytes.begin() + 24, i.bytes.end()),
            (std::vector<UCHAR>{0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0, 0, 0, 0, 0, 0}));

  const UCHAR peer[6] = {2, 0, 0, 0, 1, 1};
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  AtDispatch([&] { st = StaIndicateLinkQuality(sta_, peer, 80); });
  EXPECT_EQ(st, STATUS_SUCCESS);
  i = Single(NDIS_STATUS_DOT11_LINK_QUALITY);
  // A 12-byte fixed part with count 1 and offset 12, then a packed entry of 7 bytes, the address
  // and the quality: 19 in all.
  EXPECT_EQ(i.bytes, (std::vector<UCHAR>{0x80, 1, 12, 0, 1, 0, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0, 1, 1, 80}));

  // The rule holds until the test ends, so this step comes last. Unlike the association
  // completion, link quality has no shorter form: without memory nothing is raised.
  plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("pool.alloc"));
  AtDispatch([&] { st = StaIndicateLinkQuality(sta_, peer, 80); });
  EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(stafake::L().indications.empty());
}

// ---- the host's checks of station indications ---------------------------------------------------

struct BadIndication {
  // The name becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores. The finding is a piece of the expected message, not all of it.
  const char* name;
  NDIS_STATUS code;
  std::vector<UCHAR> bytes;
  const char* finding;
};

// Builds a valid record and then spoils it. The header is filled in before edit runs, so edit can
// overwrite it; trim shortens only the buffer, so the header still claims the full size. T has to
// be named by the caller, since it cannot be deduced from {} and a lambda.
template <class T>
std::vector<UCHAR> Record(T r, std::function<void(T&)> edit = {}, int trim = 0) {
  r.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof(T)};
  if (edit) edit(r);
  std::vector<UCHAR> b(reinterpret_cast<UCHAR*>(&r), reinterpret_cast<UCHAR*>(&r) + sizeof(T));
  b.resize(b.size() - trim);
  return b;
}

using Completion = DOT11_ASSOCIATION_COMPLETION_PARAMETERS;
// Each entry breaks a single rule and leaves the rest valid, because the test accepts exactly one
// finding. A zeroed record with a proper header is the starting point for most of them.
const BadIndication kBad[] = {
    {"ScanConfirmOfEightBytes", NDIS_STATUS_DOT11_SCAN_CONFIRM, std::vector<UCHAR>(8), "not 4"},
    {"NoHeader", NDIS_STATUS_DOT11_DISASSOCIATION, {0x80, 1}, "holds no object header"},
    {"WrongType", NDIS_STATUS_DOT11_CONNECTION_COMPLETION,
     Record<DOT11_CONNECTION_COMPLETION_PARAMETERS>({}, [](auto& r) { r.Header.Type = 0x81; }), "header type"},
    {"WrongRevision", NDIS_STATUS_DOT11_ROAMING_COMPLETION,
     Record<DOT11_ROAMING_COMPLETION_PARAMETERS>({}, [](auto& r) { r.Header.Revision = 2; }), "header revision 2"},
    {"CompletionRevisionThree", NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
     Record<Completion>({}, [](auto& r) { r.Header.Revision = 3; }), "header revision 3"},
    {"SizeOfAnotherRevision", NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
     Record<Completion>({}, [](auto& r) { r.Header.Size = 96; }), "header size 96, not 88"},
    {"RevisionTwoOfEightyEightBytes", NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
     Record<Completion>({}, [](auto& r) { r.Header = {0x80, 2, 96}; }), "shorter than its 96-byte record"},
    {"BufferShorterThanTheRecord", NDIS_STATUS_DOT11_ASSOCIATION_START,
     Record<DOT11_ASSOCIATION_START_PARAMETERS>({}, {}, 1), "shorter than its 56-byte record"},
    {"UndefinedCompletionStatus", NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
     Record<Completion>({}, [](auto& r) { r.uStatus = 14; }), "uStatus 0x0000000E"},
    {"UndefinedConnectionStatus", NDIS_STATUS_DOT11_CONNECTION_COMPLETION,
     Record<DOT11_CONNECTION_COMPLETION_PARAMETERS>({}, [](auto& r) { r.uStatus = 0x40000; }), "uStatus"},
    {"UndefinedReason", NDIS_STATUS_DOT11_DISASSOCIATION,
     Record<DOT11_DISASSOCIATION_PARAMETERS>({}, [](auto& r) { r.uReason = 0x7FFFFFFF; }), "uReason"},
    {"UndefinedRoamingReason", NDIS_STATUS_DOT11_ROAMING_START,
     Record<DOT11_ROAMING_START_PARAMETERS>({}, [](auto& r) { r.uRoamingReason = 20; }), "uRoamingReason"},
    {"AdhocBssidOfAnInfrastructureConnection", NDIS_STATUS_DOT11_CONNECTION_START,
     Record<DOT11_CONNECTION_START_PARAMETERS>({}, [](auto& r) {
       // The type has to be set, since the zeroed record does not say infrastructure. One nonzero
       // byte, here the last, is enough to make the address count as present.
       r.BSSType = dot11_BSS_type_infrastructure;
       r.AdhocBSSID[5] = 1;
     }),
     "ad hoc BSSID"},
    {"MicKeyIndexFour", NDIS_STATUS_DOT11_TKIPMIC_FAILURE,
     Record<DOT11_TKIPMIC_FAILURE_PARAMETERS>({}, [](auto& r) { r.uKeyIndex = 4; }), "key index 4"},
    {"LinkQualityAboveOneHundred", NDIS_STATUS_DOT11_LINK_QUALITY,
     {0x80, 1, 12, 0, 1, 0, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0, 1, 1, 101}, "is 101"},
};

class HostChecks : public ::testing::TestWithParam<BadIndication> {};

TEST_P(HostChecks, FireOnAHandMadeIndication) {
  const BadIndication& c = GetParam();
  auto f = kvhost::CheckStationIndication(c.code, c.bytes.data(), (ULONG)c.bytes.size());
  // Exactly one, so a check that fires needlessly beside the right one fails too. It is an ASSERT
  // because f[0] is read next.
  ASSERT_EQ(f.size(), 1u) << (f.empty() ? "no finding" : f[0]);
  EXPECT_NE(f[0].find(c.finding), std::string::npos) << f[0];
}
INSTANTIATE_TEST_SUITE_P(Indications, HostChecks, ::testing::ValuesIn(kBad),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(HostChecks, DefinedStatusRangesPass) {
  // 13 is the neighbour of the 14 that the table above expects to be reported.
  for (ULONG s : {0u, 13u, 0x10006u, 0x2FFFFu, 0x30011u, 0x80000000u, 0xFFFFFFFFu}) {
    auto r = Record<DOT11_CONNECTION_COMPLETION_PARAMETERS>({}, [&](auto& p) { p.uStatus = s; });
    EXPECT_TRUE(kvhost::CheckStationIndication(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, r.data(), 8).empty()) << s;
  }
  // Record gives 88 bytes whose header claims revision 2 and 96 bytes. Growing the buffer to 96
  // makes it valid; the same header over 88 bytes is an entry of kBad.
  auto rev2 = Record<Completion>({}, [](auto& r) { r.Header = {0x80, 2, 96}; });
  rev2.resize(96);
  EXPECT_TRUE(kvhost::CheckStationIndication(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, rev2.data(), 96).empty());
}

}  // namespace
