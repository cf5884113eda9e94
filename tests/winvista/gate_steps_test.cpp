// Steps of the scan gate, the default-key set and the tunnel seen only in the flag word, the
// station's calls and the tunnel's answer: the kind a refused scan leaves behind, the default key id
// after a key of index 0, and the BSS-list rule at the 12-byte boundary.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "winvista/mp_private.h"
#include "winvista/mp_scan.h"

namespace spine {
namespace {

// Masks out the adapter's other flags, so comparisons see the scan state alone.
constexpr ULONG kScanBits = MP_FLAG_SCAN_FULL | MP_FLAG_SCAN_RESTRICTED | MP_FLAG_SCANNING;

// Each test starts with a loaded driver, an initialised adapter and an empty call log, and ends by
// halting and unloading, which also checks for leftover allocations.
class GateSteps : public Harness {
 protected:
  void SetUp() override {
    Harness::SetUp();
    Load();
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    a = Mp();
    // Drops the calls made during initialisation, which could otherwise satisfy a test's lookups.
    fake::S().calls.clear();
  }
  void TearDown() override {
    // The adapter is null when loading failed before creating it; then there is nothing to halt.
    if (adapter) HaltAndUnload();
    Harness::TearDown();
  }
  // Starts a scan by calling MpStartScan directly, without an OID request. The buffer has room for
  // one SSID after the fixed part, and the zero fill makes that SSID's length 0.
  NDIS_STATUS Gate(bool restricted) {
    std::vector<UCHAR> b(sizeof(DOT11_SCAN_REQUEST_V2) + sizeof(DOT11_SSID), 0);
    auto* r = reinterpret_cast<PDOT11_SCAN_REQUEST_V2>(b.data());
    r->dot11BSSType = dot11_BSS_type_infrastructure;
    r->dot11ScanType = dot11_scan_type_auto;
    r->uNumOfdot11SSIDs = 1;
    r->bRestrictedScan = restricted;
    NDIS_STATUS st = 0;
    Passive([&] { st = MpStartScan(a, r, (ULONG)b.size()); });
    return st;
  }
  // Sends the set request through the adapter's OID entry. The data is taken by value, giving the
  // handler a writable copy, and the request lives on this stack, so the handler has to finish
  // before returning.
  NDIS_STATUS Set(NDIS_OID oid, std::vector<UCHAR> data) {
    NDIS_OID_REQUEST req{};
    req.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    req.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    req.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
    req.RequestType = NdisRequestSetInformation;
    req.DATA.SET_INFORMATION.Oid = oid;
    req.DATA.SET_INFORMATION.InformationBuffer = data.data();
    req.DATA.SET_INFORMATION.InformationBufferLength = (ULONG)data.size();
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    Passive([&] { st = adapter->Oid(&req); });
    return st;
  }
  PMP_ADAPTER a = nullptr;
};

TEST_F(GateSteps, ARefusedScanLeavesOnlyTheRunningScansKind) {
  const struct {
    bool runningRestricted, secondRestricted;
  } rows[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "running " << (row.runningRestricted ? "restricted" : "full") << ", then "
                                    << (row.secondRestricted ? "restricted" : "full"));
    fake::S().calls.clear();
    ASSERT_EQ(Gate(row.runningRestricted), NDIS_STATUS_SUCCESS);
    // For the row {true, false} this is RESTRICTED with SCANNING; a FULL bit showing up after the
    // second call would have come from the refused scan.
    const ULONG running = (row.runningRestricted ? MP_FLAG_SCAN_RESTRICTED : MP_FLAG_SCAN_FULL) | MP_FLAG_SCANNING;
    EXPECT_EQ((ULONG)a->Flags & kScanBits, running);
    EXPECT_EQ(Gate(row.secondRestricted), NDIS_STATUS_DOT11_MEDIA_IN_USE);
    EXPECT_EQ((ULONG)a->Flags & kScanBits, running);
    EXPECT_EQ(fake::IndexOf("ieee80211_scan_set_forced:1") >= 0, true) << "the running scan is made forced";
    // A count of one shows that the refused scan never reached the 802.11 layer.
    EXPECT_EQ(std::count(fake::S().calls.begin(), fake::S().calls.end(), std::string("Hw11StartScan")), 1);
    // Ends the running scan; without this the next row's first scan would be refused as well.
    Passive([&] { MpScanComplete(a, NDIS_STATUS_SUCCESS); });
    EXPECT_EQ((ULONG)a->Flags & kScanBits, 0u);
  }
  // A kind bit left alone by a scan start that failed would refuse the next scan.
  fake::S().fail["Hw11StartScan"] = NDIS_STATUS_RESOURCES;
  // The second kind must also get RESOURCES: MEDIA_IN_USE here would mean the first failure left
  // the gate closed.
  for (bool restricted : {false, true}) EXPECT_EQ(Gate(restricted), NDIS_STATUS_RESOURCES);
  EXPECT_EQ((ULONG)a->Flags & kScanBits, 0u);
  fake::S().fail.erase("Hw11StartScan");
  EXPECT_EQ(Gate(false), NDIS_STATUS_SUCCESS);
  Passive([&] { MpScanComplete(a, NDIS_STATUS_SUCCESS); });
}

TEST_F(GateSteps, OnlySettingKeyZeroMakesItTheDefaultKey) {
  // Only the first row both names index 0 and sets a key; the others change the index, the delete
  // flag or both.
  const struct {
    ULONG index;
    bool remove;
    bool madeDefault;
  } rows[] = {{0, false, true}, {0, true, false}, {1, false, false}, {3, true, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "key " << row.index << (row.remove ? " deleted" : " set"));
    // The key bytes start at ucKey, so the size is that offset plus 13 rather than the size of the
    // structure.
    std::vector<UCHAR> key(offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey) + 13, 0);
    auto* k = reinterpret_cast<PDOT11_CIPHER_DEFAULT_KEY_VALUE>(key.data());
    k->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    k->Header.Revision = DOT11_CIPHER_DEFAULT_KEY_VALUE_REVISION_1;
    k->Header.Size = sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE);
    k->uKeyIndex = row.index;
    k->AlgorithmId = DOT11_CIPHER_ALGO_WEP104;
    k->bDelete = row.remove;
    k->usKeyLength = 13;
    fake::S().calls.clear();
    EXPECT_EQ(Set(OID_DOT11_CIPHER_DEFAULT_KEY, key), NDIS_STATUS_SUCCESS);
    // The station gets the key request for deletions too; only the default id call depends on the
    // row.
    EXPECT_GE(fake::IndexOf("StaSetCipherDefaultKey"), 0);
    EXPECT_EQ(fake::IndexOf("StaSetCipherDefaultKeyId") >= 0, row.madeDefault);
  }
  // A key the station refused is not made the default either.
  fake::S().fail["StaSetCipherDefaultKey"] = NDIS_STATUS_INVALID_DATA;
  // The zero fill leaves index 0 and bDelete false, the one combination made default above, so a
  // missing id call can only come from the refusal.
  std::vector<UCHAR> key(offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey) + 5, 0);
  auto* k = reinterpret_cast<PDOT11_CIPHER_DEFAULT_KEY_VALUE>(key.data());
  k->Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_CIPHER_DEFAULT_KEY_VALUE_REVISION_1,
               (USHORT)sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE)};
  k->usKeyLength = 5;
  fake::S().calls.clear();
  EXPECT_EQ(Set(OID_DOT11_CIPHER_DEFAULT_KEY, key), NDIS_STATUS_INVALID_DATA);
  EXPECT_LT(fake::IndexOf("StaSetCipherDefaultKeyId"), 0);
  fake::S().fail.erase("StaSetCipherDefaultKey");
}

TEST_F(GateSteps, ThroughTheTunnelAPartialBssListIsSuccessOnlyPastTheListHead) {
  // The station has more entries than fit: its list answer is a buffer overflow.
  fake::S().fail["StaEnumBssList"] = NDIS_STATUS_BUFFER_OVERFLOW;
  // The rows straddle the 12-byte list head: 11 and 12 bytes keep the station's overflow, while 13
  // already turns it into success.
  const struct {
    ULONG output;
    NDIS_STATUS status;
  } rows[] = {{11, NDIS_STATUS_BUFFER_OVERFLOW}, {12, NDIS_STATUS_BUFFER_OVERFLOW}, {13, NDIS_STATUS_SUCCESS},
              {64, NDIS_STATUS_SUCCESS}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output);
    // The long form of a method request: kind 2, the inner OID, 24 more bytes of header.
    std::vector<UCHAR> buffer(64, 0);
    // Two ULONGs take 8 bytes; with the 24 that stay zero they make up the 32 bytes passed as
    // input length.
    const ULONG head[2] = {2, OID_DOT11_ENUM_BSS_LIST};
    std::memcpy(buffer.data(), head, sizeof head);
    ULONG written = 0, read = 0, needed = 0;
    NDIS_STATUS st = 0;
    // One buffer serves as input and output, so its 64 bytes cover the 32-byte request as well as
    // the largest output row.
    Passive([&] { st = MpNicSpecificExtension(a, buffer.data(), 32, row.output, &written, &read, &needed); });
    EXPECT_EQ(st, row.status);
    // Holds for the overflow rows too: the count written must not exceed the room offered.
    EXPECT_LE(written, row.output);
  }
  fake::S().fail.erase("StaEnumBssList");
}

}  // namespace
}  // namespace spine
