// Ad hoc (IBSS) connections: the connect work item that joins a peer's IBSS or starts a new one,
// every peer of the IBSS as an association of its own, the watchdog over silent peers, disconnect,
// stop, the power transitions, association information and the link value of the IBSS.
//
// Lock order: Adhoc.Lock before the node table's lock; ConnectionLock and Adhoc.Lock are never
// held together. Nothing that may take the node table's lock again (key deletion, frame sends,
// node releases) runs while the table's lock is held: the walks collect referenced nodes and act
// after releasing it.
#include <platform/dot11.h>
#include <platform/ke.h>
#include <platform/ndis.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_scan.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_ie.h"

namespace {

constexpr ULONG kWatchdogMs = 2000;
constexpr UINT kJoinWaitMs = 2000;
constexpr ULONG kJoinOnlyRetries = 200;
constexpr ULONG kRetrySleepUs = 100 * 1000;
constexpr ULONG kCancelPollUs = 100 * 1000;
constexpr ULONG kStopPollUs = 1000 * 1000;
constexpr ULONG kThresholdMinMs = 5000;
constexpr ULONG kThresholdMaxMs = 30000;
// Turns a millisecond setting into the unit that OS_GET_TIME and ni_last_seen are compared in, so
// the watchdog does its sums without further conversion.
constexpr ULONGLONG kUnitsPerMs = STA_TIME_UNITS_PER_SECOND / 1000;
constexpr ULONGLONG kNodeMaxAge = 30 * STA_TIME_UNITS_PER_SECOND;
constexpr ULONG kUnansweredProbes = 2;  // probes sent before a silent peer is dropped
constexpr ULONG kHoldOffPasses = 3;     // a hold-off count above this ends the hold-off
constexpr ULONG kAssocInfoOffset = 16;
constexpr ULONG kAssocInfoSize = 328;
constexpr ULONG kCompletionFixed = DOT11_SIZEOF_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_1;
constexpr ULONG kBeaconFixed = 12;  // time stamp, beacon interval, capability information
constexpr ULONG kPeerLeft = DOT11_ASSOC_STATUS_PEER_DISASSOCIATED + 8;
constexpr USHORT kDeauthLeaving = 3;
constexpr UCHAR kElementRsn = STA_RSN_ELEMENT_ID;
// Peers one walk of the node table acts on; the rest wait for the next walk.
constexpr ULONG kMaxDeferred = 64;

// Peer association states (ni_assoc_state).
constexpr LONG kPeerHeldOff = 0;
// A peer in this state is taken as an association by its next matching beacon, while a peer in
// state 0 is passed over until the watchdog moves it here.
constexpr LONG kPeerIdle = dot11_assoc_state_unauth_unassoc;
constexpr LONG kPeerAssociated = dot11_assoc_state_auth_assoc;

// Stands for all peers at once in the single disassociation that StaAdhocDisconnect indicates.
const UCHAR kBroadcast[sizeof(DOT11_MAC_ADDRESS)] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// StaAdhocEnumAssociationInfo advances through the caller's buffer by kAssocInfoSize but copies
// sizeof the record, so the two must stay equal.
static_assert(sizeof(DOT11_ASSOCIATION_INFO_EX) == kAssocInfoSize);
static_assert(sizeof(DOT11_CONNECTION_START_PARAMETERS) == 52);
static_assert(sizeof(DOT11_ASSOCIATION_START_PARAMETERS) == 56);
static_assert(sizeof(DOT11_DISASSOCIATION_PARAMETERS) == 24);
// Pins the layout BuildAssociationCompletion writes: 88 bytes of fixed part, 4 for one PHY id and
// 12 for the beacon's head make 104, and the peer's elements start there.
static_assert(kCompletionFixed + sizeof(ULONG) + kBeaconFixed == 104);

PSTA_CONTEXT StationOf(ieee80211_vap* vap) { return vap->iv_ic->ic_owner; }
PSTA_CONTEXT StationOf(ieee80211_node* node) { return node->ni_ic->ic_owner; }

// The saved IRQL lives in the shared record, so only the holder of the lock may touch it. The spin
// lock is not recursive: ReadState, SetBits, ClearBits and SetState take it themselves and must
// not be called while it is held.
void LockAdhoc(PSTA_ADHOC a) { KeAcquireSpinLock(&a->Lock, &a->LockIrql); }
void UnlockAdhoc(PSTA_ADHOC a) { KeReleaseSpinLock(&a->Lock, a->LockIrql); }

// Gives a snapshot that may be out of date once the lock is released. A decision that goes with a
// state change has to test and write State under one hold of the lock, as StaAdhocConnect and
// StaAdhocDisconnect do.
ULONG ReadState(PSTA_ADHOC a) {
  LockAdhoc(a);
  const ULONG state = a->State;
  UnlockAdhoc(a);
  return state;
}

// Compares the whole word and not one bit. As soon as a stop or a disconnect adds its own bit,
// this turns FALSE, and the beacon, authentication and leave handlers ignore the peers from then
// on.
BOOLEAN IsConnected(PSTA_ADHOC a) { return ReadState(a) == STA_ADHOC_CONNECTED ? TRUE : FALSE; }

void SetBits(PSTA_ADHOC a, ULONG bits) {
  LockAdhoc(a);
  a->State |= bits;
  UnlockAdhoc(a);
}

void ClearBits(PSTA_ADHOC a, ULONG bits) {
  LockAdhoc(a);
  a->State &= ~bits;
  UnlockAdhoc(a);
}

// Replaces the whole word, unlike SetBits, so request and stopping bits go too. That is how a
// finished disconnect or stop returns to a plain idle state.
void SetState(PSTA_ADHOC a, ULONG state) {
  LockAdhoc(a);
  a->State = state;
  UnlockAdhoc(a);
}

bool SsidIsDesired(const STA_CONFIG* c, const UCHAR* ssid, ULONG length) {
  // The bound on the configured length comes first because it keeps memcmp inside ucSSID. An empty
  // desired SSID matches only an empty one here; callers that want it to mean any SSID must test
  // for that themselves.
  return c->DesiredSsid.uSSIDLength <= DOT11_SSID_MAX_LENGTH && length == c->DesiredSsid.uSSIDLength &&
         std::memcmp(ssid, c->DesiredSsid.ucSSID, length) == 0;
}

bool AddressIn(const DOT11_MAC_ADDRESS* list, ULONG count, ULONG capacity, const UCHAR* mac) {
  // The smaller of the stored count and the array's capacity limits the loop, so a count larger
  // than the array cannot lead to a read past its end.
  const ULONG n = count < capacity ? count : capacity;
  for (ULONG i = 0; i < n; ++i)
    if (IEEE80211_ADDR_EQ(list[i], mac)) return true;
  return false;
}

bool IsExcluded(const STA_CONFIG* c, const UCHAR* mac) {
  return AddressIn(c->ExcludedMacs, c->ExcludedMacCount, STA_MAX_EXCLUDED_MACS, mac);
}

void IndicateDisassociation(PSTA_CONTEXT station, const UCHAR* mac, ULONG reason) {
  DOT11_DISASSOCIATION_PARAMETERS p;
  std::memset(&p, 0, sizeof(p));
  p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p.Header.Revision = DOT11_DISASSOCIATION_PARAMETERS_REVISION_1;
  p.Header.Size = sizeof(p);
  std::memcpy(p.MacAddr, mac, sizeof(p.MacAddr));
  p.uReason = reason;
  StaIndicateStatus(station, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, &p, sizeof(p));
}

// A peer that was associated is not any more: told to the OS, and its keys go.
void DropPeer(PSTA_CONTEXT station, ieee80211_node* node, ULONG reason) {
  IndicateDisassociation(station, node->ni_macaddr, reason);
  Hw11DeleteKeysForAddress(&station->Vap, node->ni_macaddr);
}

void IndicateConnectionStart(PSTA_CONTEXT station, BOOLEAN success) {
  DOT11_CONNECTION_START_PARAMETERS p;
  std::memset(&p, 0, sizeof(p));
  p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p.Header.Revision = DOT11_CONNECTION_START_PARAMETERS_REVISION_1;
  p.Header.Size = sizeof(p);
  p.BSSType = dot11_BSS_type_independent;
  const ieee80211_node* bss = StaGetBssNode(station);
  // After a failed attempt, or without a BSS node, AdhocBSSID keeps the zeros from the memset.
  if (success && bss != nullptr) std::memcpy(p.AdhocBSSID, bss->ni_bssid, sizeof(p.AdhocBSSID));
  p.AdhocSSID = station->Config.DesiredSsid;
  StaIndicateStatus(station, NDIS_STATUS_DOT11_CONNECTION_START, nullptr, &p, sizeof(p));
}

void IndicateConnectionCompletion(PSTA_CONTEXT station, NDIS_STATUS status) {
  DOT11_CONNECTION_COMPLETION_PARAMETERS p;
  std::memset(&p, 0, sizeof(p));
  p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p.Header.Revision = DOT11_CONNECTION_COMPLETION_PARAMETERS_REVISION_1;
  p.Header.Size = sizeof(p);
  // Only success and abort have a status of their own. Any other code, such as STATUS_NOT_FOUND
  // after candidates that did not answer, is reported as a plain failure.
  p.uStatus = status == NDIS_STATUS_SUCCESS          ? DOT11_ASSOC_STATUS_SUCCESS
              : status == NDIS_STATUS_REQUEST_ABORTED ? DOT11_ASSOC_STATUS_CANCELLED
                                                      : DOT11_ASSOC_STATUS_FAILURE;
  StaIndicateStatus(station, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, nullptr, &p, sizeof(p));
}

void IndicateAssociationStart(PSTA_CONTEXT station, const ieee80211_node* node) {
  DOT11_ASSOCIATION_START_PARAMETERS p;
  std::memset(&p, 0, sizeof(p));
  p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p.Header.Revision = DOT11_ASSOCIATION_START_PARAMETERS_REVISION_1;
  p.Header.Size = sizeof(p);
  std::memcpy(p.MacAddr, node->ni_macaddr, sizeof(p.MacAddr));
  p.SSID = station->Config.DesiredSsid;
  StaIndicateStatus(station, NDIS_STATUS_DOT11_ASSOCIATION_START, nullptr, &p, sizeof(p));
}

void PutLe16(PUCHAR p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

// The ASSOCIATION_COMPLETION block of a peer: the fixed part, the active PHY, then the peer's
// beacon body (time stamp, interval, capability, elements). NULL when it could not be allocated.
PUCHAR BuildAssociationCompletion(PSTA_CONTEXT station, const ieee80211_node* node, ULONG* out) {
  const STA_CONFIG* c = &station->Config;
  // The stored length counts only when there is an element pointer. Without one the block ends
  // after the 12-byte beacon head, and the copy further down is skipped.
  const ULONG elements = node->ni_elems != nullptr ? node->ni_elems_len : 0;
  const ULONG size = kCompletionFixed + sizeof(ULONG) + kBeaconFixed + elements;
  auto* block = static_cast<PUCHAR>(MpAllocTracked(station->AdapterHandle, size, MP_TAG_MINIPORT,
                                                   MP_PRIORITY_NORMAL, "extensible\\sta_adhoc", __LINE__, 0));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, size);
  auto* p = reinterpret_cast<PDOT11_ASSOCIATION_COMPLETION_PARAMETERS>(block);
  p->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p->Header.Revision = DOT11_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_1;
  // The header gives the size of the fixed part only; the variable parts are found through the
  // offset and size pairs. With 40 bytes of elements the block is 144 bytes: PHY id at 88, beacon
  // at 92, beacon size 52.
  p->Header.Size = kCompletionFixed;
  std::memcpy(p->MacAddr, node->ni_macaddr, sizeof(p->MacAddr));
  p->uStatus = DOT11_ASSOC_STATUS_SUCCESS;
  p->AuthAlgo = static_cast<DOT11_AUTH_ALGORITHM>(c->AuthAlgorithm);
  p->UnicastCipher = static_cast<DOT11_CIPHER_ALGORITHM>(c->UnicastCipher);
  p->MulticastCipher = static_cast<DOT11_CIPHER_ALGORITHM>(c->ActiveMulticastCipher);
  p->bFourAddressSupported = FALSE;
  p->bPortAuthorized = FALSE;
  p->ucActiveQoSProtocol = StaNodeHasFlag(node, IEEE80211_NODE_QOS) ? 1 : 0;
  p->DSInfo = DOT11_DS_UNKNOWN;
  ULONG at = kCompletionFixed;
  // ActivePhyId is what StaAdhocStartIbss stored when the IBSS came up, so this is the PHY of the
  // running IBSS and not one worked out from the peer.
  const ULONG phyId = StaReportedPhyId(station, c->ActivePhyId);
  p->uActivePhyListOffset = at;
  p->uActivePhyListSize = sizeof(ULONG);
  std::memcpy(block + at, &phyId, sizeof(phyId));
  at += sizeof(ULONG);
  p->uBeaconOffset = at;
  p->uBeaconSize = kBeaconFixed + elements;
  const ULONGLONG tstamp = node->ni_tstamp;
  // Beacon fields are little-endian on the air, so the time stamp is written byte by byte, lowest
  // first, and PutLe16 does the same for the interval and the capability.
  for (ULONG i = 0; i < 8; ++i) block[at + i] = static_cast<UCHAR>(tstamp >> (8 * i));
  PutLe16(block + at + 8, node->ni_intval);
  PutLe16(block + at + 10, node->ni_capinfo);
  if (elements != 0) std::memcpy(block + at + kBeaconFixed, node->ni_elems, elements);
  *out = size;
  return block;
}

// The PHY type a peer's channel gives; 0 when it gives none.
ULONG PeerPhyType(const ieee80211_channel* chan) {
  // The result 0 makes StaAdhocIsPeerAcceptable refuse the peer, so a node without a definite
  // channel is never joined or associated.
  if (chan == nullptr || chan == ieee80211_chan_any()) return 0;
  const ULONG f = chan->chan_flags;
  const bool g2 = (f & IEEE80211_CHAN_2GHZ) != 0;
  if ((f & IEEE80211_CHAN_5GHZ) != 0 && (f & IEEE80211_CHAN_OFDM) != 0) return HW11_PHY_TYPE_OFDM;
  // CCK is tested before OFDM and DYN, so a 2 GHz channel that carries both CCK and OFDM flags
  // counts as HRDSSS and not as ERP.
  if (g2 && (f & IEEE80211_CHAN_CCK) != 0) return HW11_PHY_TYPE_HRDSSS;
  if (g2 && (f & (IEEE80211_CHAN_OFDM | IEEE80211_CHAN_DYN)) != 0) return HW11_PHY_TYPE_ERP;
  return 0;
}

// Cancels the watchdog and waits until no pass of it can run any more.
void StopWatchdog(PSTA_ADHOC a) {
  // Before calling this, make WatchdogMayRunLocked false, by a further bit in State or by
  // WatchdogHeld. Otherwise a running pass keeps setting the timer again and the wait below may
  // not end. The wait sleeps, so the caller must be at PASSIVE_LEVEL.
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&a->WatchdogTimer, &cancelled);
  if (cancelled) {
    // A cancelled timer will not run its handler, so the count that its pass would have dropped is
    // dropped here.
    InterlockedDecrement(&a->WatchdogArmed);
    return;
  }
  // A running pass finds the connection gone (or the watchdog held) and drops the count.
  while (InterlockedCompareExchange(&a->WatchdogArmed, 0, 0) != 0) NdisMSleep(kCancelPollUs);
}

void ArmWatchdog(PSTA_ADHOC a) {
  // Counted before the timer is set, so that a pass firing at once finds its own count to drop.
  // One count stands for the whole chain of passes, not for a single one.
  InterlockedIncrement(&a->WatchdogArmed);
  NdisMSetTimer(&a->WatchdogTimer, kWatchdogMs);
}

// Adhoc.Lock held: a pass may run (and re-arm) only while connected and not held by a power-down.
bool WatchdogMayRunLocked(PSTA_ADHOC a) { return a->State == STA_ADHOC_CONNECTED && !a->WatchdogHeld; }

enum PeerWork : UCHAR { kWorkProbe, kWorkDropExcluded, kWorkDropUnreachable, kWorkDeauth };

// One action noted during a walk under the table lock and carried out after it. The reference
// keeps the node valid in between, even if the walk unlinks it from the table.
struct Deferred {
  ieee80211_node* node;  // referenced
  PeerWork work;
};

// Must be called without the node table's lock, since sends, key deletion and the release may take
// it. It uses up the reference of each entry, so the caller must not touch the nodes afterwards.
void RunDeferred(PSTA_CONTEXT station, const Deferred* list, ULONG count) {
  ieee80211_ic* ic = &station->Ic;
  for (ULONG i = 0; i < count; ++i) {
    ieee80211_node* ni = list[i].node;
    switch (list[i].work) {
      case kWorkProbe:
        ieee80211_send_probereq(ni, ic->ic_myaddr, ni->ni_macaddr, ni->ni_bssid, ni->ni_essid, ni->ni_esslen, nullptr,
                                0);
        break;
      case kWorkDropExcluded:
        DropPeer(station, ni, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS);
        break;
      case kWorkDropUnreachable:
        DropPeer(station, ni, DOT11_ASSOC_STATUS_UNREACHABLE);
        break;
      case kWorkDeauth:
        ieee80211_send_deauth(ni, kDeauthLeaving);
        break;
    }
    ieee80211_node_release(ni);
  }
}

VOID ConnectWorkItemRoutine(PVOID context, NDIS_HANDLE workItem) {
  UNREFERENCED_PARAMETER(workItem);
  StaAdhocConnectWorkItem(static_cast<ieee80211_vap*>(context));
}

// Tries the candidates in table order until one IBSS is up; releases every reference.
NDIS_STATUS JoinCandidates(PSTA_CONTEXT station, ieee80211_node** candidates, ULONG count) {
  NDIS_STATUS status = STATUS_NOT_FOUND;
  SetBits(&station->Adhoc, STA_ADHOC_JOINING);
  // A scan still running would take the radio off the channel of the IBSS to be joined, so it is
  // stopped before the first join.
  Hw11StopScan(&station->Ic);
  for (ULONG i = 0; i < count; ++i) {
    status = StaAdhocJoinPeer(candidates[i]);
    // An abort means a stop is waiting for this work item, so the remaining candidates are not
    // tried. Other failures move on to the next candidate.
    if (status == NDIS_STATUS_REQUEST_ABORTED) break;
    if (status != NDIS_STATUS_SUCCESS) continue;
    // Joining only waits for the peer to answer; this second step brings the IBSS up with the peer
    // as its model. If it fails, the next candidate gets its turn.
    status = StaAdhocStartIbss(&station->Vap, candidates[i], nullptr);
    if (status == NDIS_STATUS_SUCCESS) break;
  }
  // Covers the entire array, including candidates that were not reached, because the collector
  // took a reference on each one.
  for (ULONG i = 0; i < count; ++i) ieee80211_node_release(candidates[i]);
  ClearBits(&station->Adhoc, STA_ADHOC_JOINING);
  return status;
}

// A new IBSS of our own. FALSE when none may start (no SSID, or a beacon period not above the
// ATIM window): the attempt then ends without indications.
BOOLEAN StartOwnIbss(PSTA_CONTEXT station, NDIS_STATUS* status) {
  const STA_CONFIG* c = &station->Config;
  ieee80211_ic* ic = &station->Ic;
  if (Hw11QueryBeaconPeriod(ic) <= Hw11QueryAtimWindow(&station->Vap) || c->DesiredSsid.uSSIDLength == 0)
    return FALSE;
  UCHAR bssid[sizeof(DOT11_MAC_ADDRESS)];
  // When the configuration names BSSIDs, the new IBSS takes the first of them; otherwise an
  // address is made from the station's own MAC address.
  if (!c->AcceptAnyBssid && c->DesiredBssidCount != 0)
    std::memcpy(bssid, c->DesiredBssids[0], sizeof(bssid));
  else
    StaMakeAdhocBssid(ic->ic_myaddr, bssid);
  *status = NDIS_STATUS_SUCCESS;
  // The current PHY is kept if the configuration allows it; otherwise the first desired one is
  // set. If that fails, the function still returns TRUE with the error in status, so the failure
  // is indicated.
  if (!StaIsPhyIdDesired(station, static_cast<ULONG>(Hw11GetOperatingPhyId(ic))))
    *status = Hw11SetOperatingPhyId(ic, c->DesiredPhyIds[0]);
  if (*status != NDIS_STATUS_SUCCESS) return TRUE;
  SetBits(&station->Adhoc, STA_ADHOC_JOINING);
  Hw11StopScan(ic);
  *status = StaAdhocStartIbss(&station->Vap, nullptr, bssid);
  ClearBits(&station->Adhoc, STA_ADHOC_JOINING);
  return TRUE;
}

}  // namespace

// ---- set-up -----------------------------------------------------------------------------------

NTSTATUS StaAdhocInitialize(PSTA_CONTEXT station) {
  PSTA_ADHOC a = &station->Adhoc;
  a->State = STA_ADHOC_IDLE;
  KeInitializeSpinLock(&a->Lock);
  a->WorkItem = NdisAllocateIoWorkItem(station->AdapterHandle);
  // On this failure the event and the timer have not been initialised yet, so nothing that waits
  // on the one or cancels the other may run afterwards.
  if (a->WorkItem == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NdisInitializeEvent(&a->JoinEvent);
  // The timer gets the entry routine and not StaAdhocWatchdog itself, so each pass runs inside the
  // station's count of timer callbacks. The context is the radio record, which the handler casts
  // back.
  NdisMInitializeTimer(&a->WatchdogTimer, station->AdapterHandle, StaWatchdogTimerEntry, &station->Ic);
  a->WatchdogArmed = 0;
  a->WatchdogHeld = FALSE;
  return STATUS_SUCCESS;
}

void StaAdhocFreeWorkItem(PSTA_CONTEXT station) {
  if (station->Adhoc.WorkItem != nullptr) NdisFreeIoWorkItem(station->Adhoc.WorkItem);
  // Clearing the pointer makes a second call harmless, as well as a call after a failed
  // allocation.
  station->Adhoc.WorkItem = nullptr;
}

// ---- connect ----------------------------------------------------------------------------------

NDIS_STATUS StaAdhocConnect(PSTA_CONTEXT station) {
  PSTA_ADHOC a = &station->Adhoc;
  StaLockConnection(station);
  // The scan flags belong to the connection lock, which may not be held together with Adhoc.Lock.
  // They are therefore read and the lock released before State is looked at.
  const BOOLEAN osScan = (station->ScanFlags & STA_SCAN_OS_REQUEST) != 0 ? TRUE : FALSE;
  StaUnlockConnection(station);
  if (osScan) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  LockAdhoc(a);
  if (a->State != STA_ADHOC_IDLE) {
    UnlockAdhoc(a);
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Set before the work item is queued. It makes a second connect request fail, so the single work
  // item is not queued twice, and it is the bit StaAdhocStop waits on.
  a->State |= STA_ADHOC_CONNECT_REQUESTED;
  UnlockAdhoc(a);
  NdisQueueIoWorkItem(a->WorkItem, ConnectWorkItemRoutine, &station->Vap);
  return NDIS_STATUS_SUCCESS;
}

void StaAdhocConnectWorkItem(ieee80211_vap* vap) {
  PSTA_CONTEXT station = StationOf(vap);
  PSTA_ADHOC a = &station->Adhoc;
  const STA_CONFIG* c = &station->Config;
  // The attempt starts clean: keys of earlier peers go and all nodes return to the idle state,
  // held-off ones included, so their beacons can make them associations again. No deauthentication
  // is sent.
  Hw11DeleteNonStaticKeys(vap);
  StaAdhocResetPeers(vap, FALSE);

  // The scheduler scans at its next tick while the attempt looks for peers.
  StaLockConnection(station);
  station->BackgroundScanTicks = station->ScanTimeValid;
  station->ScanFlags |= STA_SCAN_FORCED_WANTED;
  StaUnlockConnection(station);

  NDIS_STATUS status;
  ULONG retries = 0;
  for (;;) {
    ieee80211_node* candidates[STA_MAX_CANDIDATES];
    ULONG count = 0;
    StaAdhocCollectCandidates(&station->Ic, candidates, &count);
    status = STATUS_NOT_FOUND;
    if (count != 0) {
      status = JoinCandidates(station, candidates, count);
    } else if (c->IbssJoinOnly) {
      StaLockConnection(station);
      StaRequestScan(station);
      StaUnlockConnection(station);
    }
    // Catches a stop that came during the round, even if a join has just succeeded. The result is
    // then indicated as cancelled and State ends idle.
    if (status != NDIS_STATUS_REQUEST_ABORTED && (ReadState(a) & STA_ADHOC_STOPPING) != 0)
      status = NDIS_STATUS_REQUEST_ABORTED;
    if (!c->IbssJoinOnly || status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_REQUEST_ABORTED) break;
    // The count is compared before it grows, so there are at most 201 rounds with 200 sleeps of
    // 100 ms between them: 20 seconds, plus the time spent in joins. Giving up is reported as an
    // abort, which also keeps a new IBSS from being started.
    if (retries++ == kJoinOnlyRetries) {
      status = NDIS_STATUS_REQUEST_ABORTED;
      break;
    }
    NdisMSleep(kRetrySleepUs);
  }

  BOOLEAN indicate = TRUE;
  // With IbssJoinOnly set, the loop ends only in success or an abort, so this line starts an IBSS
  // of our own only when that setting is off.
  if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_REQUEST_ABORTED) indicate = StartOwnIbss(station, &status);
  if (indicate) {
    IndicateConnectionStart(station, status == NDIS_STATUS_SUCCESS ? TRUE : FALSE);
    IndicateConnectionCompletion(station, status);
  }

  StaLockConnection(station);
  station->BackgroundScanTicks = 0;
  StaUnlockConnection(station);

  LockAdhoc(a);
  // State is tested again under the lock because a stop may have arrived while the indications
  // were made. Test and change share one hold, so CONNECTED cannot overwrite a stopping bit
  // unseen.
  if (status == NDIS_STATUS_SUCCESS && (a->State & STA_ADHOC_STOPPING) != 0) status = NDIS_STATUS_REQUEST_ABORTED;
  if (indicate && status == NDIS_STATUS_SUCCESS) {
    // The assignment also removes STA_ADHOC_CONNECT_REQUESTED. Only from here on do beacons create
    // peer associations, as StaAdhocPeerBeacon asks for exactly this state.
    a->State = STA_ADHOC_CONNECTED;
    UnlockAdhoc(a);
    ArmWatchdog(a);
    return;
  }
  a->State = STA_ADHOC_IDLE;
  UnlockAdhoc(a);
}

NTSTATUS StaAdhocCollectCandidates(ieee80211_ic* ic, ieee80211_node** array, ULONG* count) {
  PSTA_CONTEXT station = ic->ic_owner;
  const STA_CONFIG* c = &station->Config;
  *count = 0;
  LOCK_STATE state;
  // FALSE asks for shared access: the walk changes no links or peer states, it only takes
  // references.
  NdisAcquireReadWriteLock(&ic->ic_sta.nt_lock, FALSE, &state);
  if (!c->ExcludeAll) {
    for (ieee80211_node* ni = ic->ic_sta.nt_node; ni != nullptr && *count < STA_MAX_CANDIDATES;
         ni = ni->ni_list_next) {
      if (!c->AcceptAnyBssid &&
          !AddressIn(c->DesiredBssids, c->DesiredBssidCount, STA_MAX_DESIRED_BSSIDS, ni->ni_bssid))
        continue;
      // An empty desired SSID lets any SSID through at this point, whereas SsidIsDesired alone
      // would accept only an empty one.
      if (c->DesiredSsid.uSSIDLength != 0 && !SsidIsDesired(c, ni->ni_essid, ni->ni_esslen)) continue;
      if (!StaAdhocIsPeerAcceptable(ni)) continue;
      // Nodes that do not fit are left out from the start, and at STA_MAX_CANDIDATES the walk
      // ends. The caller owns the references; JoinCandidates releases them.
      array[(*count)++] = ieee80211_ref_node(ni);
    }
  }
  NdisReleaseReadWriteLock(&ic->ic_sta.nt_lock, &state);
  return STATUS_SUCCESS;
}

BOOLEAN StaAdhocIsPeerAcceptable(ieee80211_node* node) {
  PSTA_CONTEXT station = StationOf(node);
  ieee80211_ic* ic = &station->Ic;
  // Runs both under the node table's lock, from the candidate walk, and without it, from the
  // beacon handler. Nothing called from here may therefore take that lock.
  if (IsExcluded(&station->Config, node->ni_macaddr)) return FALSE;
  const ULONG phyType = PeerPhyType(node->ni_chan);
  if (phyType == 0) return FALSE;
  const ULONG phyId = StaGetPhyIdForType(ic, phyType);
  if (!StaIsPhyIdDesired(station, phyId)) return FALSE;
  const UCHAR* elements = node->ni_elems;
  const ULONG length = elements != nullptr ? node->ni_elems_len : 0;
  STA_RATE_SET basic;
  if (StaGetElementRates(elements, length, TRUE, &basic) != STATUS_SUCCESS) return FALSE;
  // Only the peer's basic rates are checked, since a member of the IBSS has to support these;
  // other rates it offers do not matter for joining.
  if (Hw11ValidateOperationalRates(ic, phyId, basic.Rates, basic.Count) != NDIS_STATUS_SUCCESS) return FALSE;
  const bool radioPrivacy = (ic->ic_flags & IEEE80211_F_PRIVACY) != 0;
  // Privacy has to agree in both directions: an open peer is refused when the radio uses privacy,
  // and a protected one when it does not.
  if ((node->ni_capinfo & DOT11_CAPABILITY_INFO_PRIVACY) == 0) return radioPrivacy ? FALSE : TRUE;
  if (!radioPrivacy) return FALSE;
  const hw11_context* hw = ic->ic_hw11;
  // The RSN element is required and checked only for RSNA-PSK with CCMP. For other settings,
  // agreement on the privacy bit is enough.
  if (hw->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA_PSK && hw->UnicastCipher == HW11_CIPHER_CCMP) {
    UCHAR rsnLength = 0;
    const UCHAR* rsn = nullptr;
    if (MpIeFindElement(elements, length, kElementRsn, &rsnLength, &rsn) != STATUS_SUCCESS) return FALSE;
    STA_RSN_ELEMENT parsed;
    if (StaParseRsnElement(rsn, STA_OUI_RSN, rsnLength, &parsed) != NDIS_STATUS_SUCCESS) return FALSE;
    if (!StaCheckRsnElement(station, &parsed)) return FALSE;
  }
  return TRUE;
}

NDIS_STATUS StaAdhocJoinPeer(ieee80211_node* node) {
  PSTA_CONTEXT station = StationOf(node);
  PSTA_ADHOC a = &station->Adhoc;
  if ((ReadState(a) & STA_ADHOC_STOPPING) != 0) return NDIS_STATUS_REQUEST_ABORTED;
  // The reset must come before the join starts. Done afterwards, it could wipe out the signal of a
  // quick answer; left out, the signal of an earlier join would count for this one.
  NdisResetEvent(&a->JoinEvent);
  const NDIS_STATUS status = Hw11JoinIbss(node);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The stop bit is not looked at during this wait, so a stop may have to sit out the full 2000 ms
  // before the next check sees it.
  return NdisWaitEvent(&a->JoinEvent, kJoinWaitMs) ? NDIS_STATUS_SUCCESS : STATUS_NOT_FOUND;
}

void StaAdhocJoinComplete(ieee80211_node* node, NDIS_STATUS status) {
  // A failed join sets nothing; StaAdhocJoinPeer learns of it when its wait runs out and moves on
  // with STATUS_NOT_FOUND.
  if (status == NDIS_STATUS_SUCCESS) NdisSetEvent(&StationOf(node)->Adhoc.JoinEvent);
}

NDIS_STATUS StaAdhocStartIbss(ieee80211_vap* vap, ieee80211_node* node, const UCHAR* bssid) {
  PSTA_CONTEXT station = StationOf(vap);
  const NDIS_STATUS status = Hw11StartIbss(vap, node, bssid);
  if (status == NDIS_STATUS_SUCCESS)
    station->Config.ActivePhyId = StaGetPhyIdForType(&station->Ic, Hw11GetOperatingPhyType(&station->Ic));
  return status;
}

// ---- peers ------------------------------------------------------------------------------------

void StaAdhocPeerBeacon(ieee80211_node* node) {
  PSTA_CONTEXT station = StationOf(node);
  if (!IsConnected(&station->Adhoc)) return;
  const ieee80211_node* bss = StaGetBssNode(station);
  if (bss == nullptr || node == bss) return;
  // A peer belongs to our IBSS only if both BSSID and SSID agree with ours. The same test serves
  // for letting it in and for dropping it.
  const bool match = IEEE80211_ADDR_EQ(node->ni_bssid, bss->ni_bssid) &&
                     SsidIsDesired(&station->Config, node->ni_essid, node->ni_esslen);
  if (node->ni_assoc_state == kPeerAssociated && !match) {
    // The peer becomes idle and not held off, so it can be associated again as soon as a beacon
    // matches once more.
    node->ni_assoc_state = kPeerIdle;
    DropPeer(station, node, kPeerLeft);
    return;
  }
  // A held-off peer stops here as well, because its state is not the idle one. This keeps a late
  // beacon from bringing back a peer that has just said it is leaving.
  if (node->ni_assoc_state != kPeerIdle || !match || !StaAdhocIsPeerAcceptable(node)) return;
  kyr_newassoc(node, TRUE);
  ULONG size = 0;
  PUCHAR completion = BuildAssociationCompletion(station, node, &size);
  if (completion == nullptr) return;  // the next matching beacon tries again
  // The start has to reach the operating system before the completion. The block is built before
  // either, so a failed allocation cannot leave a start without its completion.
  IndicateAssociationStart(station, node);
  StaIndicateStatus(station, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, completion, size);
  MpFreeTracked(completion);
  // Set only after both indications, so until then the peer does not count as associated for the
  // other handlers.
  node->ni_assoc_state = kPeerAssociated;
  StaCheckLinkQuality(station, TRUE);
}

void StaAdhocAuthReceived(ieee80211_node* node, USHORT algorithm, USHORT sequence) {
  PSTA_CONTEXT station = StationOf(node);
  if (!IsConnected(&station->Adhoc) || node == StaGetBssNode(station)) return;
  // Only the first frame of an open-system exchange (algorithm 0, sequence 1) is answered, and
  // only for a peer already associated through its beacons. The reply creates no state; in an IBSS
  // the beacon does that.
  if (algorithm != 0 || sequence != 1 || node->ni_assoc_state != kPeerAssociated) return;
  ieee80211_send_auth(node, 2, 0, nullptr, 0);
}

void StaAdhocPeerLeft(ieee80211_node* node, USHORT reason) {
  UNREFERENCED_PARAMETER(reason);
  PSTA_CONTEXT station = StationOf(node);
  if (!IsConnected(&station->Adhoc) || node == StaGetBssNode(station)) return;
  if (node->ni_assoc_state != kPeerAssociated) return;
  // State 0 shuts out the peer's beacons until the watchdog ends the hold-off, and the count
  // starts from zero for each departure.
  node->ni_assoc_state = kPeerHeldOff;
  node->ni_holdoff = 0;
  DropPeer(station, node, kPeerLeft);
}

VOID StaAdhocWatchdog(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3) {
  UNREFERENCED_PARAMETER(systemSpecific1);
  UNREFERENCED_PARAMETER(systemSpecific2);
  UNREFERENCED_PARAMETER(systemSpecific3);
  auto* ic = static_cast<ieee80211_ic*>(context);
  PSTA_CONTEXT station = ic->ic_owner;
  PSTA_ADHOC a = &station->Adhoc;
  LockAdhoc(a);
  // A pass that may not run ends the chain, so it gives back the count that ArmWatchdog took.
  // StopWatchdog waits for exactly that.
  if (!WatchdogMayRunLocked(a)) {
    UnlockAdhoc(a);
    InterlockedDecrement(&a->WatchdogArmed);
    return;
  }
  UnlockAdhoc(a);

  const STA_CONFIG* c = &station->Config;
  ULONG thresholdMs = c->UnreachableThreshold;
  // The configured value is kept between 5 and 30 seconds: 2000 becomes 5000 and 60000 becomes
  // 30000.
  if (thresholdMs < kThresholdMinMs) thresholdMs = kThresholdMinMs;
  if (thresholdMs > kThresholdMaxMs) thresholdMs = kThresholdMaxMs;
  const ULONGLONG threshold = thresholdMs * kUnitsPerMs;
  const ieee80211_node* bss = StaGetBssNode(station);
  Deferred work[kMaxDeferred];
  ULONG n = 0;

  LOCK_STATE state;
  NdisAcquireReadWriteLock(&ic->ic_sta.nt_lock, TRUE, &state);
  const ULONGLONG now = OS_GET_TIME();
  ieee80211_node* next = nullptr;
  ieee80211_node* dead = nullptr;
  for (ieee80211_node* ni = ic->ic_sta.nt_node; ni != nullptr; ni = next) {
    // Read in advance because unlinking takes the node out of the list and the dead chain reuses
    // its ni_list_next.
    next = ni->ni_list_next;
    if (ni == bss) continue;
    if (ni->ni_assoc_state == kPeerAssociated && IsExcluded(c, ni->ni_macaddr)) {
      // Tested before the state or the probe count changes, so a peer without room is left as it
      // was and the next pass handles it in full.
      if (n == kMaxDeferred) continue;  // the next pass
      ni->ni_assoc_state = kPeerIdle;
      work[n++] = {ieee80211_ref_node(ni), kWorkDropExcluded};
    } else if (ni->ni_assoc_state == kPeerAssociated && ni->ni_last_seen + threshold < now) {
      if (n == kMaxDeferred) continue;
      // With a 5000 ms threshold, a probe count of 0 and passes at 2, 4, 6, 8 and 10 seconds after
      // the last frame, the peer is probed at 6 and 8 and dropped at 10. The continue also skips
      // the age check, so a peer still being probed stays in the table.
      if (ni->ni_probe_count++ < kUnansweredProbes) {
        if (ieee80211_scan_tx_allowed(ic)) work[n++] = {ieee80211_ref_node(ni), kWorkProbe};
        continue;
      }
      ni->ni_assoc_state = kPeerIdle;
      // The reference is taken before the age check below. If the node is unlinked in this same
      // pass, it stays valid until RunDeferred has indicated the drop and released it.
      work[n++] = {ieee80211_ref_node(ni), kWorkDropUnreachable};
    }
    // The old count is compared, so from 0 the passes see 0, 1, 2, 3 and 4, and the fifth frees
    // the peer. At one pass every two seconds, the hold-off lasts roughly 8 to 10 seconds.
    if (ni->ni_assoc_state == kPeerHeldOff && ni->ni_holdoff++ > kHoldOffPasses) ni->ni_assoc_state = kPeerIdle;
    if (ni->ni_last_seen + kNodeMaxAge < now) {
      // A node whose last reference went is chained through its unused list link and freed
      // once the table lock is released.
      ieee80211_node* gone = ieee80211_node_unlink(&ic->ic_sta, ni);
      if (gone != nullptr) {
        gone->ni_list_next = dead;
        dead = gone;
      }
    }
  }
  NdisReleaseReadWriteLock(&ic->ic_sta.nt_lock, &state);
  while (dead != nullptr) {
    ieee80211_node* gone = dead;
    dead = gone->ni_list_next;
    gone->ni_list_next = nullptr;
    ieee80211_node_reclaim(gone);
  }
  RunDeferred(station, work, n);

  LockAdhoc(a);
  // State is read afresh, since a disconnect, stop or power-down may have come during the walk.
  // When the chain goes on, the next pass inherits the count, so it is not raised again.
  const bool again = WatchdogMayRunLocked(a);
  UnlockAdhoc(a);
  if (again)
    NdisMSetTimer(&a->WatchdogTimer, kWatchdogMs);
  else
    InterlockedDecrement(&a->WatchdogArmed);
}

void StaAdhocResetPeers(ieee80211_vap* vap, BOOLEAN sendDeauth) {
  PSTA_CONTEXT station = StationOf(vap);
  ieee80211_node_table* nt = &station->Ic.ic_sta;
  // Every walk moves the associated peers it has room for to state 1; the deauthentications go
  // out after the lock is released, and the walks end once none was associated.
  for (;;) {
    Deferred work[kMaxDeferred];
    ULONG n = 0;
    bool more = false;
    LOCK_STATE state;
    NdisAcquireReadWriteLock(&nt->nt_lock, TRUE, &state);
    for (ieee80211_node* ni = nt->nt_node; ni != nullptr; ni = ni->ni_list_next) {
      if (sendDeauth && ni->ni_assoc_state == kPeerAssociated) {
        // A peer that does not fit keeps its associated state, which is how the next walk finds
        // it. With 100 associated peers the first walk handles 64 and the second 36.
        if (n == kMaxDeferred) {
          more = true;
          continue;
        }
        work[n++] = {ieee80211_ref_node(ni), kWorkDeauth};
      }
      // Also ends any hold-off. Nothing is indicated and no keys are deleted here; callers that
      // need this do it themselves.
      ni->ni_assoc_state = kPeerIdle;
    }
    NdisReleaseReadWriteLock(&nt->nt_lock, &state);
    RunDeferred(station, work, n);
    if (!more) return;
  }
}

// ---- disconnect, stop, power ------------------------------------------------------------------

NDIS_STATUS StaAdhocDisconnect(PSTA_CONTEXT station) {
  PSTA_ADHOC a = &station->Adhoc;
  LockAdhoc(a);
  if (a->State != STA_ADHOC_CONNECTED) {
    UnlockAdhoc(a);
    return STATUS_INVALID_DEVICE_STATE;
  }
  // From here IsConnected is FALSE, so no beacon can associate a peer during the teardown, and the
  // watchdog may no longer set its timer, as StopWatchdog requires. StaAdhocStop waits for this
  // bit.
  a->State |= STA_ADHOC_DISCONNECT_REQUESTED;
  UnlockAdhoc(a);
  StopWatchdog(a);
  Hw11LeaveIbss(&station->Vap);
  IndicateDisassociation(station, kBroadcast, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS);
  StaAdhocResetPeers(&station->Vap, TRUE);
  // Comes last because it admits a new connect request and lets a waiting stop go on; before this
  // point the teardown would overlap with either.
  SetState(a, STA_ADHOC_IDLE);
  return NDIS_STATUS_SUCCESS;
}

void StaAdhocStop(ieee80211_vap* vap, BOOLEAN resetBss) {
  PSTA_CONTEXT station = StationOf(vap);
  PSTA_ADHOC a = &station->Adhoc;
  LockAdhoc(a);
  // Set before the wait so that a running connect attempt sees it between joins and ends early,
  // and so that the watchdog may not go on.
  a->State |= STA_ADHOC_STOPPING;
  while ((a->State & (STA_ADHOC_CONNECT_REQUESTED | STA_ADHOC_DISCONNECT_REQUESTED)) != 0) {
    // The lock is let go during the sleep because the connect work item and the disconnect need it
    // to clear their bits. The caller must be at PASSIVE_LEVEL.
    UnlockAdhoc(a);
    NdisMSleep(kStopPollUs);
    LockAdhoc(a);
  }
  UnlockAdhoc(a);
  if (resetBss) ieee80211_reset_bss(vap);
  StopWatchdog(a);
  // Done whatever the state was, so it also takes down an IBSS that came up just before the
  // attempt was turned into an abort.
  Hw11LeaveIbss(vap);
  SetState(a, STA_ADHOC_IDLE);
}

void StaAdhocPowerDown(PSTA_CONTEXT station) {
  PSTA_ADHOC a = &station->Adhoc;
  LockAdhoc(a);
  const bool connected = a->State == STA_ADHOC_CONNECTED;
  // A pass racing the cancel must not re-arm: the state stays CONNECTED over the sleep.
  if (connected) a->WatchdogHeld = TRUE;
  UnlockAdhoc(a);
  // WatchdogHeld, set above, is what lets this wait end, because State alone would still allow the
  // pass to go on.
  if (connected) StopWatchdog(a);
  Hw11StopIbss(&station->Vap);
}

void StaAdhocPowerUp(PSTA_CONTEXT station) {
  PSTA_ADHOC a = &station->Adhoc;
  LockAdhoc(a);
  const bool connected = a->State == STA_ADHOC_CONNECTED;
  // Cleared before the watchdog is armed again, or its first pass would find itself held and end
  // the chain.
  a->WatchdogHeld = FALSE;
  UnlockAdhoc(a);
  if (!connected) return;
  ieee80211_node* bss = StaGetBssNode(station);
  if (bss != nullptr) bss->ni_tstamp = 0;
  ieee80211_new_state(&station->Vap, IEEE80211_STATE_RUN, 0);
  ArmWatchdog(a);
}

// ---- association information, link value ------------------------------------------------------

NDIS_STATUS StaAdhocEnumAssociationInfo(ieee80211_vap* vap, PDOT11_ASSOCIATION_INFO_LIST list, ULONG length) {
  PSTA_CONTEXT station = StationOf(vap);
  ieee80211_ic* ic = &station->Ic;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  // A buffer no longer than the 16-byte head leaves no room, instead of a difference that wraps
  // round to a huge number.
  ULONG room = length > kAssocInfoOffset ? length - kAssocInfoOffset : 0;
  auto* at = reinterpret_cast<PUCHAR>(list) + kAssocInfoOffset;
  LOCK_STATE state;
  NdisAcquireReadWriteLock(&ic->ic_sta.nt_lock, TRUE, &state);
  for (ieee80211_node* ni = ic->ic_sta.nt_node; ni != nullptr; ni = ni->ni_list_next) {
    if (IEEE80211_ADDR_EQ(ni->ni_macaddr, ic->ic_myaddr) || ni->ni_assoc_state != kPeerAssociated) continue;
    // Counts the associated peers whether or not they fit, so the caller can size a second
    // request. With 700 bytes, 684 remain for records: two take 656, and a third peer gives a
    // total of 3, two entries and NDIS_STATUS_BUFFER_OVERFLOW.
    list->uTotalNumOfEntries++;
    if (room < kAssocInfoSize) {
      result = NDIS_STATUS_BUFFER_OVERFLOW;
      room = 0;
      continue;
    }
    DOT11_ASSOCIATION_INFO_EX e;
    std::memset(&e, 0, sizeof(e));
    std::memcpy(e.PeerMacAddress, ni->ni_macaddr, sizeof(e.PeerMacAddress));
    std::memcpy(e.BSSID, ni->ni_bssid, sizeof(e.BSSID));
    e.usCapabilityInformation = ni->ni_capinfo;
    e.usListenInterval = station->Config.ListenInterval;
    e.dot11AssociationState = static_cast<DOT11_ASSOCIATION_STATE>(ni->ni_assoc_state);
    std::memcpy(at, &e, sizeof(e));
    at += kAssocInfoSize;
    room -= kAssocInfoSize;
    list->uNumOfEntries++;
  }
  NdisReleaseReadWriteLock(&ic->ic_sta.nt_lock, &state);
  return result;
}

NTSTATUS StaAdhocGetLinkRssi(PSTA_CONTEXT station, LONG* link) {
  ieee80211_node_table* nt = &station->Ic.ic_sta;
  NTSTATUS status = STATUS_NOT_FOUND;
  LOCK_STATE state;
  NdisAcquireReadWriteLock(&nt->nt_lock, TRUE, &state);
  // With an empty table link is not written, so the caller must look at the status before using
  // it.
  if (nt->nt_node != nullptr) {
    *link = kyr_node_get_rssi(nt->nt_node);
    status = STATUS_SUCCESS;
  }
  NdisReleaseReadWriteLock(&nt->nt_lock, &state);
  return status;
}
