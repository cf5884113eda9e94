// The host's model of the station over time (INIT and OP, the connection family's order, scans,
// time limits, radio, INIT-only sets, defaults and statistics after resets): well-behaved stories
// pass, each hand-made fault fires.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "station_contract.h"

namespace {

using kvhost::StationContract;

// The findings print these as 02:00:00:00:01:01 and 02:00:00:00:01:02; the expected texts below
// depend on the values.
constexpr UCHAR kAp1[6] = {2, 0, 0, 0, 1, 1};
constexpr UCHAR kAp2[6] = {2, 0, 0, 0, 1, 2};

// Copies the object's raw memory, padding included, so T must be a plain structure without
// pointers to own.
template <class T>
std::vector<UCHAR> Bytes(const T& r) {
  std::vector<UCHAR> b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

// Feeds one contract, the clock moving only when told; `traffic` is the frames on the air so far.
struct Feed {
  StationContract c;
  plat::VTime now = 0;
  std::uint64_t traffic = 0;

  Feed() {
    // The callback holds this Feed's address and reads `traffic` when the contract asks, so a Feed
    // must stay where it was built: a copy would go on reading the first one's count.
    c.SetTraffic([this] { return std::optional<std::uint64_t>(traffic); });
  }
  // Stories about default answers and statistics begin here; the others feed the contract as
  // constructed, which already counts as INIT.
  void Init() {
    c.Initializing();
    c.Initialized(now);
  }

  // Time limits are checked by the poll, so a story must come through here for one to run out;
  // changing `now` alone would not raise a finding.
  void At(plat::VTime t) {
    now = t;
    c.Poll(now);
  }
  // `during` runs between the issue and the completion, which is how a story places indications
  // inside a request. An empty buffer is passed as null with length 0.
  void Set(NDIS_OID oid, NDIS_STATUS status = NDIS_STATUS_SUCCESS, std::vector<UCHAR> in = {},
           const std::function<void()>& during = {}) {
    c.OidIssued(NdisRequestSetInformation, oid, now);
    if (during) during();
    c.OidCompleted(NdisRequestSetInformation, oid, status, in.empty() ? nullptr : in.data(), (ULONG)in.size(), now);
  }
  void Query(NDIS_OID oid, std::vector<UCHAR> answer) {
    c.OidIssued(NdisRequestQueryInformation, oid, now);
    c.OidCompleted(NdisRequestQueryInformation, oid, NDIS_STATUS_SUCCESS, answer.data(), (ULONG)answer.size(), now);
  }
  // A PHY and MAC reset; its buffer holds the request, then the confirmation.
  void Reset(bool default_mib = true) {
    DOT11_RESET_REQUEST r{};
    r.dot11ResetType = dot11_reset_type_phy_and_mac;
    r.bSetDefaultMIB = default_mib;
    // One buffer serves both directions, as in a method request: the contract sees the request at
    // the issue and, once the confirmation is copied over its start, the answer at the completion.
    // The full length is reported both times.
    std::vector<UCHAR> b = Bytes(r);
    c.OidIssued(NdisRequestMethod, OID_DOT11_RESET_REQUEST, now, b.data(), (ULONG)b.size());
    const DOT11_STATUS_INDICATION confirm{DOT11_STATUS_RESET_CONFIRM, NDIS_STATUS_SUCCESS};
    std::memcpy(b.data(), &confirm, sizeof confirm);
    c.OidCompleted(NdisRequestMethod, OID_DOT11_RESET_REQUEST, NDIS_STATUS_SUCCESS, b.data(), (ULONG)b.size(), now);
  }
  // A statistics answer of two PHYs whose unicast transmitted-frame count is `sent`.
  void Statistics(ULONGLONG sent) {
    // DOT11_STATISTICS ends in a variable array, so the size is the part before PhyCounters plus
    // two entries, not sizeof the structure.
    std::vector<UCHAR> b(offsetof(DOT11_STATISTICS, PhyCounters) + 2 * sizeof(DOT11_PHY_FRAME_STATISTICS));
    // The count goes into the first 8 bytes of the unicast MAC counters, the "counter 0" of the
    // findings. All the rest stays zero and so cannot exceed the traffic.
    std::memcpy(b.data() + offsetof(DOT11_STATISTICS, MacUcastCounters), &sent, 8);
    Query(OID_DOT11_STATISTICS, b);
  }
  // The number is laid out in host byte order, so on a little-endian machine 1 becomes the bytes
  // 01 00 00 00, as the findings print it.
  void Value(NDIS_OID oid, ULONG v) {
    std::vector<UCHAR> b(4);
    std::memcpy(b.data(), &v, 4);
    Query(oid, b);
  }
  void Ind(NDIS_STATUS code, std::vector<UCHAR> payload = {}) {
    c.Indication(code, payload.empty() ? nullptr : payload.data(), (ULONG)payload.size(), now);
  }
  void Start() {
    DOT11_CONNECTION_START_PARAMETERS p{};
    p.BSSType = dot11_BSS_type_infrastructure;
    Ind(NDIS_STATUS_DOT11_CONNECTION_START, Bytes(p));
  }
  // Leaves the attempt open, with `ap` as the candidate; Associate goes on to its completion.
  void AssociationStart(const UCHAR* ap) {
    DOT11_ASSOCIATION_START_PARAMETERS p{};
    std::memcpy(p.MacAddr, ap, 6);
    Ind(NDIS_STATUS_DOT11_ASSOCIATION_START, Bytes(p));
  }
  // The entry of OID_DOT11_ENUM_ASSOCIATION_INFO for one AP.
  void AssociationInfo(const UCHAR* ap) {
    DOT11_ASSOCIATION_INFO_LIST one{};
    one.uNumOfEntries = one.uTotalNumOfEntries = 1;
    std::memcpy(one.dot11AssocInfo[0].PeerMacAddress, ap, 6);
    Query(OID_DOT11_ENUM_ASSOCIATION_INFO, Bytes(one));
  }
  // A status other than 0 makes a failed attempt: it is closed, but the station is not associated
  // with `ap`.
  void Associate(const UCHAR* ap, ULONG status = 0) {
    AssociationStart(ap);
    DOT11_ASSOCIATION_COMPLETION_PARAMETERS p{};
    std::memcpy(p.MacAddr, ap, 6);
    p.uStatus = status;
    Ind(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, Bytes(p));
  }
  // `code` selects the completion of a connection or of a roam; both carry the same structure
  // here, and status 0 claims success.
  void Complete(NDIS_STATUS code, ULONG status = 0) {
    DOT11_CONNECTION_COMPLETION_PARAMETERS p{};
    p.uStatus = status;
    Ind(code, Bytes(p));
  }
  void Disassociate(const UCHAR* ap) {
    DOT11_DISASSOCIATION_PARAMETERS p{};
    std::memcpy(p.MacAddr, ap, 6);
    Ind(NDIS_STATUS_DOT11_DISASSOCIATION, Bytes(p));
  }
  void PhyState(bool hardware, bool software) {
    DOT11_PHY_STATE_PARAMETERS p{};
    p.bHardwarePhyState = hardware;
    p.bSoftwarePhyState = software;
    Ind(NDIS_STATUS_DOT11_PHY_STATE_CHANGED, Bytes(p));
  }
  // The set's buffer is a single byte. The state change is indicated before the request completes,
  // with the hardware radio on; without `indicate` the contract is left waiting for it.
  void Radio(bool on, bool indicate) {
    Set(OID_DOT11_NIC_POWER_STATE, NDIS_STATUS_SUCCESS, {(UCHAR)on}, [&] {
      if (indicate) PhyState(true, on);
    });
  }
  // A connect whose connection starts inside the request, associated with AP 1.
  void Connected() {
    Set(OID_DOT11_CONNECT_REQUEST, NDIS_STATUS_SUCCESS, {}, [&] { Start(); });
    Associate(kAp1);
    Complete(NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
    Ind(NDIS_STATUS_DOT11_LINK_QUALITY);
  }
  void Mode(ULONG mode) {
    DOT11_CURRENT_OPERATION_MODE m{0, mode};
    Set(OID_DOT11_CURRENT_OPERATION_MODE, NDIS_STATUS_SUCCESS, Bytes(m));
  }
};

TEST(StationContract, AConnectionRoamScanRadioAndDisconnectPass) {
  Feed f;
  // The radio is switched back on below before the connect, because a connect accepted with it off
  // is a finding.
  f.Radio(false, true);
  f.Query(OID_DOT11_NIC_POWER_STATE, {0, 0, 0, 0});
  f.Radio(true, true);
  f.Set(OID_DOT11_DESIRED_SSID_LIST);  // INIT
  f.Set(OID_DOT11_SCAN_REQUEST);
  f.At(plat::kSec);
  f.Ind(NDIS_STATUS_DOT11_SCAN_CONFIRM);
  // A confirmation may come before its request completes, as here, or after it, as in the scan
  // above.
  f.Set(OID_DOT11_SCAN_REQUEST, NDIS_STATUS_SUCCESS, {}, [&] { f.Ind(NDIS_STATUS_DOT11_SCAN_CONFIRM); });
  f.Connected();
  // Refusing an INIT-only set is the right answer in OP; InitOnlySetInOp has the same kind of set
  // accepted.
  f.Set(OID_DOT11_DESIRED_SSID_LIST, STATUS_INVALID_DEVICE_STATE);
  f.At(5 * plat::kSec);
  f.Disassociate(kAp1);
  f.Ind(NDIS_STATUS_DOT11_ROAMING_START);
  f.AssociationStart(kAp2);
  f.AssociationInfo(kAp2);  // the candidate being tried
  // Associate indicates the start for kAp2 a second time, and no finding is expected for the
  // repeat.
  f.Associate(kAp2);
  f.Complete(NDIS_STATUS_DOT11_ROAMING_COMPLETION);
  f.Ind(NDIS_STATUS_DOT11_LINK_QUALITY);
  f.AssociationInfo(kAp2);
  // By now the scans are confirmed, the connection and the roam completed and the link quality
  // given, so this jump must run into no limit.
  f.At(30 * plat::kSec);
  f.Set(OID_DOT11_DISCONNECT_REQUEST, NDIS_STATUS_SUCCESS, {}, [&] { f.Disassociate(kAp2); });
  // The first disconnect has led back to INIT, where another one must be refused.
  f.Set(OID_DOT11_DISCONNECT_REQUEST, STATUS_INVALID_DEVICE_STATE);
  f.Mode(DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
  f.Reset();
  DOT11_CURRENT_OPERATION_MODE m{0, DOT11_OPERATION_MODE_EXTENSIBLE_STATION};
  // The mode set before the reset must still be answered after it, even though the reset asked for
  // the default MIB.
  f.Query(OID_DOT11_CURRENT_OPERATION_MODE, Bytes(m));
  f.c.Halted(60 * plat::kSec);
  EXPECT_EQ(f.c.Take(), std::vector<std::string>{});
}

// A NIC power-state set is the number in its first four bytes, as the miniport reads it: a buffer
// whose first byte is 0 but whose number is not sets the radio on.
TEST(StationContract, ANicPowerSetIsTheNumberOfItsFirstFourBytes) {
  Feed f;
  // Read as a little-endian number these bytes are 0x0000ED00, which is not zero, so the radio is
  // on; a check of the first byte would say off.
  f.Set(OID_DOT11_NIC_POWER_STATE, NDIS_STATUS_SUCCESS, {0, 0xED, 0, 0});
  f.PhyState(true, true);
  f.Query(OID_DOT11_NIC_POWER_STATE, {1});
  // The first four bytes are 0, so the radio goes off; the fifth, 7, does not count.
  f.Set(OID_DOT11_NIC_POWER_STATE, NDIS_STATUS_SUCCESS, {0, 0, 0, 0, 7}, [&] { f.PhyState(true, false); });
  f.Query(OID_DOT11_NIC_POWER_STATE, {0});
  EXPECT_EQ(f.c.Take(), std::vector<std::string>{});
}

// Defaults are the first answers after initialisation; a default-MIB reset brings them back, a
// set ends the check; statistics count no more than the traffic since the last reset.
TEST(StationContract, DefaultsAndStatisticsAfterResetsPass) {
  Feed f;
  // Frames from before the initialisation are the baseline: of the 540 on the air at the first
  // statistics query, 40 count, and the answer of 40 just fits.
  f.traffic = 500;
  f.Init();
  f.Value(OID_DOT11_CURRENT_PHY_ID, 0);
  f.Value(OID_DOT11_DESIRED_BSS_TYPE, dot11_BSS_type_infrastructure);
  f.Value(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, DOT11_AUTH_ALGO_RSNA);
  f.traffic += 40;
  f.Statistics(40);
  f.Set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM);
  f.Value(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, DOT11_AUTH_ALGO_80211_OPEN);  // set, not a default
  // 1000 is far above the traffic, but only the first answer after an initialisation or a reset is
  // compared with it.
  f.Statistics(1000);                                                              // not the first
  f.Reset(true);
  f.Value(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, DOT11_AUTH_ALGO_RSNA);
  f.Statistics(0);
  f.Reset(true);
  // An open algorithm in place of RSNA is reported through TakeWarnings, so it must not appear in
  // the findings taken at the end.
  f.Value(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, DOT11_AUTH_ALGO_80211_OPEN);  // by BSS type: a warning
  EXPECT_EQ(f.c.TakeWarnings().size(), 1u);
  f.Set(OID_DOT11_DESIRED_BSS_TYPE);
  f.Value(OID_DOT11_DESIRED_BSS_TYPE, dot11_BSS_type_independent);
  // No finding is expected here, although the same answer straight after Init is one in
  // PhyIdNotZeroAfterInitialisation.
  f.Value(OID_DOT11_CURRENT_PHY_ID, 1);
  f.Reset(false);
  f.Value(OID_DOT11_DESIRED_BSS_TYPE, dot11_BSS_type_independent);  // kept without the default MIB
  f.traffic += 2;
  // The reset moved the baseline although it kept the MIB: 2 frames since then allow a count of up
  // to 2.
  f.Statistics(2);
  EXPECT_EQ(f.c.Take(), std::vector<std::string>{});
}

// An NDIS reset leaves the adapter in OP (only a dot11 reset or a disconnect ends it): the
// disconnect after it is accepted, and INIT-only sets are accepted after that.
TEST(StationContract, AnNdisResetLeavesTheAdapterInOp) {
  Feed f;
  f.Connected();
  f.Disassociate(kAp1);  // the station's teardown inside the reset
  f.c.ResetCompleted(NDIS_STATUS_SUCCESS, f.now);
  // No disassociation is needed inside this disconnect, as the AP was already dropped in the
  // reset.
  f.Set(OID_DOT11_DISCONNECT_REQUEST);
  f.Set(OID_DOT11_DESIRED_SSID_LIST);
  EXPECT_EQ(f.c.Take(), std::vector<std::string>{});
}

// A story gets a fresh Feed and must break one rule only, so its other steps have to be
// well-behaved. The name becomes part of the test's name and must be unique and made of letters,
// digits or underscores.
struct Bad {
  const char* name;
  std::function<void(Feed&)> story;
  const char* finding;  // a part of the one finding expected
};

const Bad kBad[] = {
    {"LinkQualityInInit", [](Feed& f) { f.Ind(NDIS_STATUS_DOT11_LINK_QUALITY); }, "LINK_QUALITY indicated in INIT"},
    {"StartWithoutConnect", [](Feed& f) { f.Start(); }, "CONNECTION_START indicated in INIT"},
    {"MicFailureAfterDisconnect",
     [](Feed& f) {
       f.Connected();
       // The AP is dropped inside the request, as it should be, so that the late MIC failure is
       // the sole fault.
       f.Set(OID_DOT11_DISCONNECT_REQUEST, NDIS_STATUS_SUCCESS, {}, [&] { f.Disassociate(kAp1); });
       f.Ind(NDIS_STATUS_DOT11_TKIPMIC_FAILURE);
     },
     "TKIPMIC_FAILURE indicated in INIT"},
    {"SecondStart",
     [](Feed& f) {
       f.Connected();
       // Dropping the AP does not end the connection, so the start that follows is a second one.
       f.Disassociate(kAp1);
       f.Start();
     },
     "a second CONNECTION_START"},
    {"RoamBeforeCompletion",
     [](Feed& f) {
       f.Set(OID_DOT11_CONNECT_REQUEST, NDIS_STATUS_SUCCESS, {}, [&] { f.Start(); });
       f.Ind(NDIS_STATUS_DOT11_ROAMING_START);
     },
     "ROAMING_START before the connection completed"},
    {"SuccessWithoutAssociation",
     [](Feed& f) {
       f.Set(OID_DOT11_CONNECT_REQUEST, NDIS_STATUS_SUCCESS, {}, [&] { f.Start(); });
       // The attempt fails, leaving no associated AP, yet the completion below reports status 0.
       f.Associate(kAp1, DOT11_ASSOC_STATUS_UNREACHABLE);
       f.Complete(NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
     },
     "success without a successful association"},
    {"DisassociationOfAStranger",
     [](Feed& f) {
       f.Connected();
       f.Disassociate(kAp2);
     },
     "DISASSOCIATION of 02:00:00:00:01:02, which is not associated"},
    {"TwoApsAtOnce",
     [](Feed& f) {
       f.Connected();
       // The roam starts with kAp1 still associated, and associating with kAp2 then makes two.
       f.Ind(NDIS_STATUS_DOT11_ROAMING_START);
       f.Associate(kAp2);
     },
     "associated with 02:00:00:00:01:02 while still associated with 02:00:00:00:01:01"},
    {"DisconnectReturnsWithTheAttemptOpen",
     [](Feed& f) {
       f.Set(OID_DOT11_CONNECT_REQUEST, NDIS_STATUS_SUCCESS, {}, [&] { f.Start(); });
       // The start in the connect was never followed by a completion, so the connection is still
       // open when this request succeeds.
       f.Set(OID_DOT11_DISCONNECT_REQUEST);
     },
     "a connection still open when the disconnect completed"},
    {"ResetReturnsStillAssociated",
     [](Feed& f) {
       f.Connected();
       f.Reset();
     },
     "still associated with 02:00:00:00:01:01 when the dot11 reset completed"},
    {"HaltWithARoamOpen",
     [](Feed& f) {
       f.Connected();
       f.Disassociate(kAp1);
       f.Ind(NDIS_STATUS_DOT11_ROAMING_START);
       // Halted at the current time, so no limit has run out and the open roam is all there is to
       // report.
       f.c.Halted(f.now);
     },
     "a roam still open at halt"},
    {"ConfirmWithoutScan", [](Feed& f) { f.Ind(NDIS_STATUS_DOT11_SCAN_CONFIRM); }, "SCAN_CONFIRM without an accepted scan"},
    {"ConfirmOfARefusedScan",
     [](Feed& f) {
       // The confirmation arrives before the status is known; the refusal comes with the
       // completion that follows it.
       f.Set(OID_DOT11_SCAN_REQUEST, NDIS_STATUS_DOT11_MEDIA_IN_USE, {},
             [&] { f.Ind(NDIS_STATUS_DOT11_SCAN_CONFIRM); });
     },
     "SCAN_CONFIRM for a refused scan"},
    {"ScanNeverConfirmed",
     [](Feed& f) {
       f.Set(OID_DOT11_SCAN_REQUEST);
       // One tick past the limit, and the poll in At raises the finding; the stories below use
       // their limits the same way.
       f.At(15 * plat::kSec + 1);
     },
     "not confirmed within 15.000 s"},
    {"StartTooLate",
     [](Feed& f) {
       f.Set(OID_DOT11_CONNECT_REQUEST);
       f.At(10 * plat::kSec + 1);
       // The late start must not add a second finding to the one the poll has already made.
       f.Start();
     },
     "no CONNECTION_START within 10.000 s"},
    {"ConnectionTooLong",
     [](Feed& f) {
       f.Set(OID_DOT11_CONNECT_REQUEST, NDIS_STATUS_SUCCESS, {}, [&] { f.Start(); });
       f.At(10 * plat::kSec + 1);
     },
     "a connection open for more than 10.000 s"},
    {"NoLinkQuality",
     [](Feed& f) {
       f.Set(OID_DOT11_CONNECT_REQUEST, NDIS_STATUS_SUCCESS, {}, [&] { f.Start(); });
       f.Associate(kAp1);
       f.Complete(NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
       // Association and completion have both succeeded at time 0, so the missing link quality is
       // the one limit left to pass.
       f.At(15 * plat::kSec + 1);
     },
     "no LINK_QUALITY within 15.000 s"},
    {"ConnectRefusedAfterItsStart",
     [](Feed& f) {
       f.Set(OID_DOT11_CONNECT_REQUEST, NDIS_STATUS_DOT11_MEDIA_IN_USE, {}, [&] {
         f.Start();
         // The connection is closed with a failure before the request completes, so that nothing
         // stays open and the refusal itself is the fault.
         f.Complete(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED);
       });
     },
     "connect request refused after its CONNECTION_START"},
    {"DisconnectInInit", [](Feed& f) { f.Set(OID_DOT11_DISCONNECT_REQUEST); }, "disconnect accepted in INIT"},
    {"ConnectWithTheRadioOff",
     [](Feed& f) {
       f.Radio(false, true);
       f.Set(OID_DOT11_CONNECT_REQUEST, NDIS_STATUS_SUCCESS, {}, [&] { f.Start(); });
     },
     "connect accepted with the software radio off"},
    {"InitOnlySetInOp",
     [](Feed& f) {
       f.Connected();
       f.Set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM);
     },
     "INIT-only set of OID 0x0E010185 accepted in OP"},
    {"InitOnlySetAfterAnNdisResetInOp",
     [](Feed& f) {
       f.Connected();
       f.Disassociate(kAp1);
       // The NDIS reset does not lead back to INIT, hence the same finding as without it.
       f.c.ResetCompleted(NDIS_STATUS_SUCCESS, f.now);
       f.Set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM);
     },
     "INIT-only set of OID 0x0E010185 accepted in OP"},
    {"ModeSetDuringAScan",
     [](Feed& f) {
       f.Set(OID_DOT11_SCAN_REQUEST);
       f.Mode(DOT11_OPERATION_MODE_NETWORK_MONITOR);
       // The scan is confirmed in the end, so that it does not add a finding of its own.
       f.Ind(NDIS_STATUS_DOT11_SCAN_CONFIRM);
     },
     "operation-mode set accepted during a scan"},
    {"ModeLostInAReset",
     [](Feed& f) {
       f.Mode(DOT11_OPERATION_MODE_NETWORK_MONITOR);
       // The reset must keep the mode: network monitor is the 0x80000000 of the finding,
       // extensible station the 0x00000004.
       f.Reset();
       DOT11_CURRENT_OPERATION_MODE m{0, DOT11_OPERATION_MODE_EXTENSIBLE_STATION};
       f.Query(OID_DOT11_CURRENT_OPERATION_MODE, Bytes(m));
     },
     "operation mode 0x00000004 where the host set 0x80000000"},
    {"RadioChangeNotIndicated",
     [](Feed& f) {
       f.Radio(false, false);
       f.At(3 * plat::kSec);
     },
     "no PHY_STATE_CHANGED after the software radio change"},
    {"SoftwareFlipWithoutASet",
     [](Feed& f) {
       f.Radio(false, true);
       f.PhyState(true, true);
     },
     "software PHY state on indicated without a NIC power-state set"},
    {"SoftwareStateLostInAReset",
     [](Feed& f) {
       f.Radio(false, true);
       // This reset asks for the default MIB, and the software radio must stay off even so.
       f.Reset();
       f.Query(OID_DOT11_NIC_POWER_STATE, {1, 0, 0, 0});
     },
     "NIC power state on where the host set it off"},
    {"HardwareStateNotTheIndicatedOne",
     [](Feed& f) {
       f.PhyState(false, true);
       f.Query(OID_DOT11_HARDWARE_PHY_STATE, {1, 0, 0, 0});
     },
     "hardware PHY state on where the last PHY_STATE_CHANGED said off"},
    {"NoAssociationInformationWhileAssociated",
     [](Feed& f) {
       f.Connected();
       // A zeroed list reports 0 entries, though kAp1 is associated.
       DOT11_ASSOCIATION_INFO_LIST none{};
       f.Query(OID_DOT11_ENUM_ASSOCIATION_INFO, Bytes(none));
     },
     "association information of 0 entries while associated with 1"},
    {"AssociationInformationOfAnotherApThanTheCandidate",
     [](Feed& f) {
       f.Connected();
       f.Disassociate(kAp1);
       f.Ind(NDIS_STATUS_DOT11_ROAMING_START);
       // The attempt is left open, so an entry for kAp2 would be accepted, as in the first test;
       // the answer names kAp1, which has been dropped.
       f.AssociationStart(kAp2);
       f.AssociationInfo(kAp1);
     },
     "association information of 1 entries while associated with 0 and trying 02:00:00:00:01:02"},
    {"AssociationInformationAfterTheAttemptFailed",
     [](Feed& f) {
       f.Connected();
       f.Disassociate(kAp1);
       f.Ind(NDIS_STATUS_DOT11_ROAMING_START);
       // The failure closes the attempt, so kAp2 is no longer a candidate and no entry may name
       // it.
       f.Associate(kAp2, DOT11_ASSOC_STATUS_UNREACHABLE);
       f.AssociationInfo(kAp2);
     },
     "association information of 1 entries while associated with 0"},
    {"PhyIdNotZeroAfterInitialisation",
     [](Feed& f) {
       f.Init();
       f.Value(OID_DOT11_CURRENT_PHY_ID, 1);
     },
     "OID 0x0E010192 answered 01000000 after initialisation or a default-MIB reset, where its default is 00000000"},
    {"ADefaultLostInTheReset",
     [](Feed& f) {
       f.Init();
       f.Value(OID_DOT11_HIDDEN_NETWORK_ENABLED, 0);
       // The answer 0 above matches the default; the reset starts the check anew, and the next
       // first answer, 1, fails it.
       f.Reset(true);
       f.Value(OID_DOT11_HIDDEN_NETWORK_ENABLED, 1);
     },
     "answered 01000000 after initialisation or a default-MIB reset, where its default is 00000000"},
    {"StatisticsKeptOverTheReset",
     [](Feed& f) {
       f.Init();
       f.traffic += 100;
       f.Reset(false);
       f.traffic += 3;
       // 90 would fit the 103 frames since the initialisation; it is the reset that lowers the
       // bound to 3.
       f.Statistics(90);
     },
     "statistics unicast MAC counter 0 is 90 in the first answer after the reset, with 3 frames sent or heard since"},
    {"StatisticsNotZeroAtInitialisation",
     [](Feed& f) {
       // These 7 frames precede the initialisation, so the bound is 0 and a count of 5 is too
       // high.
       f.traffic = 7;
       f.Init();
       f.Statistics(5);
     },
     "unicast MAC counter 0 is 5"},
};

class StationContractFindings : public ::testing::TestWithParam<Bad> {};

TEST_P(StationContractFindings, FireOnAHandMadeFault) {
  Feed f;
  GetParam().story(f);
  const std::vector<std::string> found = f.c.Take();
  // Exactly one finding, so a story that trips a second rule fails as well. The assertion stops
  // the test here, which keeps found[0] below from reading an empty list.
  ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
  EXPECT_NE(found[0].find(GetParam().finding), std::string::npos) << found[0];
}

// The last argument names each case after its Bad entry instead of its index, so a failure shows
// which story it was.
INSTANTIATE_TEST_SUITE_P(Host, StationContractFindings, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<Bad>& i) { return std::string(i.param.name); });

}  // namespace
