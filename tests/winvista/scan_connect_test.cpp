// The scan gate and the connection requests through the OID path: the scan request's checks, the
// gate's refusals and flags, the operation mode, desired BSS type, connect and disconnect.
#include <cstddef>
#include <cstring>
#include <vector>

#include "harness.h"
#include "winvista/mp_oids.h"
#include "winvista/mp_scan.h"

namespace spine {
namespace {

// Requests are built as raw bytes and go down one of two ways: Set wraps them in an OID request
// for the adapter's Oid entry, while Gate calls MpStartScan directly and so skips the OID path.
// Each test then compares the returned status, the adapter's Flags, BssKind and Dot11State, and
// the calls that the fakes recorded. The fakes' call log and failure table are shared by all steps
// of a test, so steps clear or erase them before the next one. kScanBits masks the scan flags
// together, so one comparison also shows a stray bit.
constexpr ULONG kScanBits = MP_FLAG_SCAN_FULL | MP_FLAG_SCAN_RESTRICTED | MP_FLAG_SCANNING;

// A scan request with n SSID entries of the given length.
std::vector<UCHAR> ScanRequest(ULONG ssids, ULONG ssidLength = 5, ULONG bss = dot11_BSS_type_infrastructure,
                               ULONG type = dot11_scan_type_auto) {
  // The SSID entries start at ucBuffer, byte 56, inside the 60 bytes of the fixed structure, so
  // the buffer runs 4 bytes past the last entry. With one 36-byte entry, the entry ends at 92 and
  // the buffer at 96. The zero fill leaves udot11SSIDsOffset at 0, which puts the first entry
  // right at ucBuffer.
  std::vector<UCHAR> b(sizeof(DOT11_SCAN_REQUEST_V2) + ssids * sizeof(DOT11_SSID), 0);
  auto* r = reinterpret_cast<PDOT11_SCAN_REQUEST_V2>(b.data());
  r->dot11BSSType = static_cast<DOT11_BSS_TYPE>(bss);
  r->dot11ScanType = static_cast<DOT11_SCAN_TYPE>(type);
  r->uNumOfdot11SSIDs = ssids;
  for (ULONG i = 0; i < ssids; ++i) {
    DOT11_SSID s{};
    s.uSSIDLength = ssidLength;
    std::memcpy(r->ucBuffer + i * sizeof(DOT11_SSID), &s, sizeof(s));
  }
  return b;
}

// The last OID request stays in req, so Read and Needed report on the latest Set; another Set
// wipes the earlier counts.
class ScanAndConnect : public Harness {
 protected:
  void SetUp() override {
    Harness::SetUp();
    Load();
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    a = Mp();
    // Calls recorded during initialization are dropped, so that Called cannot match something from
    // before the test.
    fake::S().calls.clear();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so there may be no adapter to
    // halt.
    if (adapter) HaltAndUnload();
    Harness::TearDown();
  }
  NDIS_STATUS Set(NDIS_OID oid, void* buffer, ULONG length) {
    // The request is reused. Without the wipe, BytesRead and BytesNeeded of an earlier call would
    // pass for results of this one.
    std::memset(&req, 0, sizeof(req));
    req.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    req.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    req.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
    req.RequestType = NdisRequestSetInformation;
    req.RequestId = reinterpret_cast<PVOID>(0x51);
    req.DATA.SET_INFORMATION.Oid = oid;
    req.DATA.SET_INFORMATION.InformationBuffer = buffer;
    req.DATA.SET_INFORMATION.InformationBufferLength = length;
    // Starting from a failure keeps a call that never ran from looking like a success.
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    Passive([&] { st = adapter->Oid(&req); });
    return st;
  }
  // ~0u stands for the buffer's full size. An explicit length lets a test claim fewer bytes than
  // the buffer really holds.
  NDIS_STATUS Scan(std::vector<UCHAR> b, ULONG length = ~0u) {
    return Set(OID_DOT11_SCAN_REQUEST, b.data(), length == ~0u ? static_cast<ULONG>(b.size()) : length);
  }
  // The request holds one SSID of valid length, so the tests can put a refusal down to the flags
  // they set or the scan start they made fail.
  NDIS_STATUS Gate(bool restricted = false) {
    auto b = ScanRequest(1);
    reinterpret_cast<PDOT11_SCAN_REQUEST_V2>(b.data())->bRestrictedScan = restricted;
    NDIS_STATUS st = 0;
    Passive([&] { st = MpStartScan(a, reinterpret_cast<PDOT11_SCAN_REQUEST_V2>(b.data()), (ULONG)b.size()); });
    return st;
  }
  ULONG Read() const { return req.DATA.SET_INFORMATION.BytesRead; }
  ULONG Needed() const { return req.DATA.SET_INFORMATION.BytesNeeded; }
  NDIS_OID_REQUEST req{};
  PMP_ADAPTER a = nullptr;
};

TEST_F(ScanAndConnect, ScanRequestChecksInOrder) {
  struct Case {
    const char* name;
    std::vector<UCHAR> buffer;
    ULONG length;
    NDIS_STATUS status;
    ULONG read, needed;
  };
  auto entriesPast = ScanRequest(2);
  auto offsetPast = ScanRequest(1);
  // Added in 32 bits, this offset plus one 36-byte entry would wrap to 0x14 and seem to fit. The
  // expected BytesNeeded is the largest ULONG instead.
  reinterpret_cast<PDOT11_SCAN_REQUEST_V2>(offsetPast.data())->udot11SSIDsOffset = 0xFFFFFFF0u;
  const Case cases[] = {
      {"59 bytes", ScanRequest(1), 59, NDIS_STATUS_INVALID_LENGTH, 59, 60},
      {"no SSID", ScanRequest(0), 60, NDIS_STATUS_INVALID_DATA, 60, 60},
      // The entries start at byte 56: two end at 128.
      {"entries past the buffer", entriesPast, 127, NDIS_STATUS_INVALID_LENGTH, 60, 128},
      {"offset past the buffer", offsetPast, (ULONG)offsetPast.size(), NDIS_STATUS_INVALID_LENGTH, 60, 0xFFFFFFFFu},
      {"SSID of 33", ScanRequest(1, 33), 96, NDIS_STATUS_INVALID_LENGTH, 60, 60},
      {"BSS type 4", ScanRequest(1, 5, 4), 96, STATUS_NOT_SUPPORTED, 60, 60},
      {"scan type 0", ScanRequest(1, 5, 1, 0), 96, STATUS_NOT_SUPPORTED, 60, 60},
      {"scan type forced only", ScanRequest(1, 5, 1, 0x80000000u), 96, STATUS_NOT_SUPPORTED, 60, 60},
      {"passive and forced", ScanRequest(1, 5, 2, 0x80000002u), 96, NDIS_STATUS_SUCCESS, 60, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::S().calls.clear();
    std::vector<UCHAR> b = c.buffer;
    EXPECT_EQ(Set(OID_DOT11_SCAN_REQUEST, b.data(), c.length), c.status);
    EXPECT_EQ(Read(), c.read);
    if (c.status != NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(Needed(), c.needed);
    }
    // The station must see the accepted request and none of the refused ones; the log is cleared
    // for each row, so an earlier call cannot blur this.
    EXPECT_EQ(fake::Called("StaScanRequest"), c.status == NDIS_STATUS_SUCCESS);
  }
  // The station got the OID request's id and the whole buffer.
  ASSERT_FALSE(fake::S().staScanIds.empty());
  // The last row is the accepted one, so these are its values: the id that Set filled in, and 96
  // bytes.
  EXPECT_EQ(fake::S().staScanIds.back(), reinterpret_cast<PVOID>(0x51));
  EXPECT_EQ(fake::S().staScanLength, 96u);

  // Radio off is answered before the length is looked at.
  MpSetFlag(a, MP_FLAG_RADIO_OFF);
  // 10 bytes is well short of the 60 required, so a length check made first would have answered
  // NDIS_STATUS_INVALID_LENGTH.
  EXPECT_EQ(Scan(ScanRequest(1), 10), STATUS_NDIS_DOT11_POWER_STATE_INVALID);
  EXPECT_EQ(Read(), 0u);
  MpClearFlag(a, MP_FLAG_RADIO_OFF);
}

TEST_F(ScanAndConnect, TheGateLetsOneScanRunAndRefusesWhilePausedOrResetting) {
  struct Refusal {
    ULONG flag;
    NDIS_STATUS status;
  };
  for (const Refusal r : {Refusal{MP_FLAG_PAUSED, NDIS_STATUS_PAUSED},
                          Refusal{MP_FLAG_RESET_IN_PROGRESS, NDIS_STATUS_RESET_IN_PROGRESS},
                          Refusal{MP_FLAG_DOT11_RESET, NDIS_STATUS_RESET_IN_PROGRESS}}) {
    MpSetFlag(a, r.flag);
    EXPECT_EQ(Gate(), r.status);
    // A refusal must leave no scan bit behind, or the next request would find a scan running that
    // never started.
    EXPECT_EQ(a->Flags & (LONG)kScanBits, 0);
    MpClearFlag(a, r.flag);
  }
  EXPECT_FALSE(fake::Called("Hw11StartScan"));

  ASSERT_EQ(Gate(true), NDIS_STATUS_SUCCESS);
  // Exactly two bits: a restricted scan does not carry MP_FLAG_SCAN_FULL as well.
  EXPECT_EQ((ULONG)a->Flags & kScanBits, MP_FLAG_SCAN_RESTRICTED | MP_FLAG_SCANNING);
  // A second scan is refused, keeps the first one's kind and makes it forced.
  EXPECT_EQ(Gate(false), NDIS_STATUS_DOT11_MEDIA_IN_USE);
  // The refused request was unrestricted, so a gate that recorded its kind before noticing the
  // running scan would show MP_FLAG_SCAN_FULL here.
  EXPECT_EQ((ULONG)a->Flags & kScanBits, MP_FLAG_SCAN_RESTRICTED | MP_FLAG_SCANNING);
  EXPECT_TRUE(fake::Called("ieee80211_scan_set_forced:1"));
  EXPECT_EQ(fake::S().scanRequests.size(), 1u);
  // Completion clears the scan's kind together with MP_FLAG_SCANNING and passes its status to the
  // station, 0 for success.
  Passive([&] { MpScanComplete(a, NDIS_STATUS_SUCCESS); });
  EXPECT_EQ(a->Flags & (LONG)kScanBits, 0);
  EXPECT_TRUE(fake::Called("StaScanComplete:0"));

  // A failing scan start undoes every scan bit and is the answer.
  fake::S().fail["Hw11StartScan"] = NDIS_STATUS_RESOURCES;
  EXPECT_EQ(Gate(), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(a->Flags & (LONG)kScanBits, 0);
  fake::S().fail.erase("Hw11StartScan");
}

TEST_F(ScanAndConnect, OperationModeAndDesiredBssType) {
  DOT11_CURRENT_OPERATION_MODE mode{0, MP_OPMODE_NETMON};
  EXPECT_EQ(Set(OID_DOT11_CURRENT_OPERATION_MODE, &mode, 7), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(Needed(), 8u);
  ASSERT_EQ(Set(OID_DOT11_CURRENT_OPERATION_MODE, &mode, 8), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(MpTestFlag(a, MP_FLAG_NETMON));
  EXPECT_EQ(a->OperationMode, MP_OPMODE_NETMON);
  mode.uCurrentOpMode = MP_OPMODE_EXTSTA;
  ASSERT_EQ(Set(OID_DOT11_CURRENT_OPERATION_MODE, &mode, 8), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(MpTestFlag(a, MP_FLAG_NETMON));
  mode.uCurrentOpMode = 1;
  EXPECT_EQ(Set(OID_DOT11_CURRENT_OPERATION_MODE, &mode, 8), NDIS_STATUS_INVALID_DATA);
  MpSetFlag(a, MP_FLAG_SCANNING);
  // The mode is still the invalid 1 from the step before, so this answer also shows that a running
  // scan is checked ahead of the value.
  EXPECT_EQ(Set(OID_DOT11_CURRENT_OPERATION_MODE, &mode, 8), NDIS_STATUS_DOT11_MEDIA_IN_USE);
  EXPECT_TRUE(fake::Called("ieee80211_scan_set_forced:1"));
  MpClearFlag(a, MP_FLAG_SCANNING);

  struct Type {
    ULONG value;
    NDIS_STATUS status;
    ULONG kind;
    bool stationTold;
  };
  ULONG v = 0;
  // Three bytes cannot hold the ULONG. This OID answers a short buffer with its own status, unlike
  // the operation mode above.
  EXPECT_EQ(Set(OID_DOT11_DESIRED_BSS_TYPE, &v, 3), NDIS_STATUS_BUFFER_OVERFLOW);
  // The rows build on each other: 2 moves the kind to ad hoc, 1 moves it back to infrastructure,
  // and the two refused values must then leave infrastructure in place without telling the
  // station.
  for (const Type t : {Type{2, NDIS_STATUS_SUCCESS, MP_BSS_ADHOC, true}, Type{1, NDIS_STATUS_SUCCESS, MP_BSS_INFRA, true},
                       Type{3, STATUS_NOT_SUPPORTED, MP_BSS_INFRA, false},
                       Type{4, NDIS_STATUS_INVALID_DATA, MP_BSS_INFRA, false}}) {
    fake::S().calls.clear();
    v = t.value;
    EXPECT_EQ(Set(OID_DOT11_DESIRED_BSS_TYPE, &v, 4), t.status) << t.value;
    EXPECT_EQ(a->BssKind, t.kind) << t.value;
    EXPECT_EQ(fake::Called("StaSetDesiredBssType:" + std::to_string(t.value)), t.stationTold) << t.value;
  }
}

TEST_F(ScanAndConnect, ConnectWritesTheRegisterFirstThenRefusesInOrder) {
  struct Case {
    ULONG flags;
    NDIS_STATUS status;
  };
  // Each of the first three rows sets two neighbouring conditions and expects the status of the
  // stronger one. Together they fix the order: reset, halting, hardware error, radio off.
  const Case cases[] = {
      {MP_FLAG_RESET_IN_PROGRESS | MP_FLAG_HALTING, NDIS_STATUS_RESET_IN_PROGRESS},
      {MP_FLAG_HALTING | MP_FLAG_HARDWARE_ERROR, NDIS_STATUS_DOT11_MEDIA_IN_USE},
      {MP_FLAG_HARDWARE_ERROR | MP_FLAG_RADIO_OFF, NDIS_STATUS_HARD_ERRORS},
      {MP_FLAG_RADIO_OFF, NDIS_STATUS_DOT11_POWER_STATE_INVALID},
  };
  for (const Case& c : cases) {
    fake::S().regWrites.clear();
    fake::S().calls.clear();
    MpSetFlag(a, c.flags);
    EXPECT_EQ(Set(OID_DOT11_CONNECT_REQUEST, nullptr, 0), c.status);
    MpClearFlag(a, c.flags);
    // Exactly one write per request, even a refused one: the register is written before the flags
    // are looked at.
    ASSERT_EQ(fake::S().regWrites.size(), 1u);
    EXPECT_EQ(fake::S().regWrites[0], std::make_pair(0xB28u, 0x05050505u));
    EXPECT_FALSE(fake::Called("StaConnect"));
    EXPECT_EQ(a->Dot11State, MP_DOT11_STATE_INIT);
  }

  // Disconnect in INIT is refused; a connect takes the adapter to OP.
  EXPECT_EQ(Set(OID_DOT11_DISCONNECT_REQUEST, nullptr, 0), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(Set(OID_DOT11_CONNECT_REQUEST, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->Dot11State, MP_DOT11_STATE_OP);
  EXPECT_EQ(a->BssKind, MP_BSS_INFRA);
  // In OP the register is still written, the request refused.
  fake::S().regWrites.clear();
  // The adapter is already in OP from the connect above, so the state alone causes this refusal.
  EXPECT_EQ(Set(OID_DOT11_CONNECT_REQUEST, nullptr, 0), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(fake::S().regWrites.size(), 1u);
  // A disconnect with nothing left to tear down still answers success and returns to INIT.
  fake::S().fail["StaDisconnect"] = STATUS_UNSUCCESSFUL;
  MpSetFlag(a, MP_FLAG_SCANNING);
  EXPECT_EQ(Set(OID_DOT11_DISCONNECT_REQUEST, nullptr, 0), NDIS_STATUS_SUCCESS);
  // The scan flag was set by hand; a disconnect that finds it set also stops the scan in the
  // hardware layer.
  EXPECT_TRUE(fake::Called("Hw11StopScan"));
  MpClearFlag(a, MP_FLAG_SCANNING);
  EXPECT_EQ(a->Dot11State, MP_DOT11_STATE_INIT);
  fake::S().fail.erase("StaDisconnect");
}

// MP_BSS_NONE leaves the choice open: infrastructure is tried first and ad hoc second. The kind
// that worked is stored in BssKind, and the later disconnect uses it to pick the ad hoc teardown.
TEST_F(ScanAndConnect, AFailedInfrastructureConnectWithoutABssKindTriesAdHoc) {
  a->BssKind = MP_BSS_NONE;
  fake::S().fail["StaConnect"] = NDIS_STATUS_DOT11_MEDIA_IN_USE;
  EXPECT_EQ(Set(OID_DOT11_CONNECT_REQUEST, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_LT(fake::IndexOf("StaConnect"), fake::IndexOf("StaAdhocConnect"));
  EXPECT_EQ(a->BssKind, MP_BSS_ADHOC);
  EXPECT_EQ(a->Dot11State, MP_DOT11_STATE_OP);
  fake::S().calls.clear();
  EXPECT_EQ(Set(OID_DOT11_DISCONNECT_REQUEST, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(fake::Called("StaAdhocDisconnect"));
  // With the infrastructure kind set, a refused connect is the answer.
  a->BssKind = MP_BSS_INFRA;
  fake::S().calls.clear();
  // StaConnect is still set to fail and the disconnect has brought the state back to INIT, so only
  // BssKind differs from the first attempt.
  EXPECT_EQ(Set(OID_DOT11_CONNECT_REQUEST, nullptr, 0), NDIS_STATUS_DOT11_MEDIA_IN_USE);
  EXPECT_FALSE(fake::Called("StaAdhocConnect"));
  fake::S().fail.erase("StaConnect");
}

}  // namespace
}  // namespace spine
