// Native 802.11 status indications of the station: each payload built from the station record
// and the BSS entry it concerns, raised through StaIndicateStatus.
#include <platform/dot11.h>
#include <platform/ke.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"

namespace {

// Reports the station's association, connection, roaming, link quality, scan and PMKID events to
// the operating system. Small fixed payloads are built on the stack, while the association
// completion and the link quality report use a tracked allocation that is freed right after the
// raise. Fields of a BSS entry are copied under that entry's lock, and the lock is dropped before
// anything is raised, so a caller must not already hold it. The association completion also
// consumes the entry's saved request and response frames.
constexpr ULONG kMacHeaderLength = 24;
constexpr ULONG kCompletionFixed = DOT11_SIZEOF_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_1;
constexpr ULONG kLinkQualitySize = sizeof(DOT11_LINK_QUALITY_PARAMETERS) + sizeof(DOT11_LINK_QUALITY_ENTRY);

static_assert(sizeof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS) == kCompletionFixed);
// 12 bytes of parameters plus 7 of entry (a six-byte address and one quality byte). Padding in
// either structure would shift the entry from where the receiver looks for it.
static_assert(kLinkQualitySize == 19);

// Zeroes the whole record first, so a field the caller does not set goes out as 0. Size is taken
// from the static type, so T must be the complete payload structure and not a prefix of a longer
// block.
template <class T>
void InitHeader(T* record, UCHAR revision = 1) {
  std::memset(record, 0, sizeof(*record));
  record->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  record->Header.Revision = revision;
  record->Header.Size = sizeof(T);
}

// Length of a saved association frame without its MAC header; 0 when there is none.
ULONG FrameBodyLength(const UCHAR* frame, USHORT length) {
  // A 74-byte frame yields 50, while a frame of exactly 24 bytes, a shorter one or a null pointer
  // yields 0. Testing the length first keeps the subtraction from wrapping.
  return frame != nullptr && length >= kMacHeaderLength ? length - kMacHeaderLength : 0;
}

}  // namespace

NTSTATUS StaIndicateAssociationStart(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry) {
  DOT11_ASSOCIATION_START_PARAMETERS p;
  InitHeader(&p, DOT11_ASSOCIATION_START_PARAMETERS_REVISION_1);
  // The spin lock is not recursive: a caller that already holds the entry's lock would deadlock
  // here.
  KeAcquireSpinLock(&entry->Lock, &entry->LockIrql);
  std::memcpy(p.MacAddr, entry->TransmitterAddress, sizeof(p.MacAddr));
  KeReleaseSpinLock(&entry->Lock, entry->LockIrql);
  // The SSID is the configured one, not the entry's, since an entry heard with a hidden SSID has
  // SsidLength 0.
  p.SSID = station->Config.DesiredSsid;
  StaIndicateStatus(station, NDIS_STATUS_DOT11_ASSOCIATION_START, nullptr, &p, sizeof(p));
  return STATUS_SUCCESS;
}

// Raises the completion even when memory is short: the fixed part then goes out alone and the
// caller gets STATUS_INSUFFICIENT_RESOURCES. That result therefore means a reduced indication, not
// a missing one.
NTSTATUS StaIndicateAssociationCompletion(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG status) {
  const STA_CONFIG* c = &station->Config;
  NTSTATUS result = STATUS_SUCCESS;
  DOT11_ASSOCIATION_COMPLETION_PARAMETERS spare;
  // Held from the sizing to the last copy: if the body or a saved frame changed in between, the
  // copies could overrun a block sized for the old lengths.
  KeAcquireSpinLock(&entry->Lock, &entry->LockIrql);

  const ULONG request = FrameBodyLength(entry->AssocRequest, entry->AssocRequestLength);
  const ULONG response = FrameBodyLength(entry->AssocResponse, entry->AssocResponseLength);
  // Layout is fixed part, one ULONG PHY id, beacon body, request body, response body. With a body
  // of 200 and a request body of 50, the parts after the fixed size F start at F, F+4, F+204 and
  // F+254.
  const ULONG full = kCompletionFixed + sizeof(ULONG) + entry->BodyLength + request + response;
  auto* block = static_cast<PUCHAR>(MpAllocTracked(station->AdapterHandle, full, MP_TAG_STATION, MP_PRIORITY_NORMAL,
                                                   "extensible\\sta_connect", __LINE__, 0));
  ULONG size = full;
  if (block == nullptr) {
    result = STATUS_INSUFFICIENT_RESOURCES;
    // From here size tells the two cases apart: full is larger than the fixed part by at least the
    // PHY id, so size == full holds only for the allocated block.
    size = kCompletionFixed;
    block = station->AssocCompletionBuffer != nullptr ? static_cast<PUCHAR>(station->AssocCompletionBuffer)
                                                      : reinterpret_cast<PUCHAR>(&spare);
  }
  std::memset(block, 0, size);
  auto* p = reinterpret_cast<PDOT11_ASSOCIATION_COMPLETION_PARAMETERS>(block);
  p->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p->Header.Revision = DOT11_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_1;
  p->Header.Size = kCompletionFixed;
  std::memcpy(p->MacAddr, entry->TransmitterAddress, sizeof(p->MacAddr));
  p->uStatus = status;
  // On failure the algorithm, cipher and QoS fields keep the zeroes of the memset.
  if (status == DOT11_ASSOC_STATUS_SUCCESS) {
    p->AuthAlgo = static_cast<DOT11_AUTH_ALGORITHM>(c->AuthAlgorithm);
    p->UnicastCipher = static_cast<DOT11_CIPHER_ALGORITHM>(c->UnicastCipher);
    p->MulticastCipher = static_cast<DOT11_CIPHER_ALGORITHM>(c->ActiveMulticastCipher);
    p->bReAssocReq = FALSE;
    p->bReAssocResp = FALSE;
    p->bFourAddressSupported = FALSE;
    p->bPortAuthorized = FALSE;
    // There may be no BSS node, in which case QoS is reported as inactive.
    const ieee80211_node* bss = StaGetBssNode(station);
    p->ucActiveQoSProtocol = bss != nullptr && StaNodeHasFlag(bss, IEEE80211_NODE_QOS) ? 1 : 0;
    p->DSInfo = DOT11_DS_UNKNOWN;
  }
  // Only the allocated block has room behind the fixed part. In the fallback the offsets and sizes
  // stay 0, which tells the receiver that no lists follow.
  if (size == full) {
    ULONG at = kCompletionFixed;
    const ULONG phyId = StaReportedPhyId(station, c->ActivePhyId);
    p->uActivePhyListOffset = at;
    p->uActivePhyListSize = sizeof(ULONG);
    std::memcpy(block + at, &phyId, sizeof(phyId));
    at += sizeof(ULONG);
    p->uBeaconOffset = at;
    p->uBeaconSize = entry->BodyLength;
    if (entry->BodyLength != 0) std::memcpy(block + at, entry->Buffer, entry->BodyLength);
    at += entry->BodyLength;
    if (request != 0) {
      p->uAssocReqOffset = at;
      p->uAssocReqSize = request;
      std::memcpy(block + at, entry->AssocRequest + kMacHeaderLength, request);
      at += request;
    }
    if (response != 0) {
      p->uAssocRespOffset = at;
      p->uAssocRespSize = response;
      std::memcpy(block + at, entry->AssocResponse + kMacHeaderLength, response);
    }
  }
  // The saved frames belong to this attempt only.
  if (entry->AssocRequest != nullptr) MpFreeTracked(entry->AssocRequest);
  // Both frames are freed on the fallback path too, and the pointers and lengths are cleared
  // together under the lock, so a later completion for this entry neither frees them twice nor
  // reports old frames.
  if (entry->AssocResponse != nullptr) MpFreeTracked(entry->AssocResponse);
  entry->AssocRequest = nullptr;
  entry->AssocResponse = nullptr;
  entry->AssocRequestLength = 0;
  entry->AssocResponseLength = 0;
  KeReleaseSpinLock(&entry->Lock, entry->LockIrql);

  // Raised with the entry unlocked. The block must last until the call returns; only an allocated
  // one is freed then, as the fallback is either the station's own buffer or the local spare.
  StaIndicateStatus(station, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, block, size);
  if (size == full) MpFreeTracked(block);
  return result;
}

// Like the other simple start and completion indications, this returns STATUS_SUCCESS in every
// case: StaIndicateStatus gives no result that could be passed on.
NTSTATUS StaIndicateConnectionStart(PSTA_CONTEXT station) {
  DOT11_CONNECTION_START_PARAMETERS p;
  InitHeader(&p, DOT11_CONNECTION_START_PARAMETERS_REVISION_1);
  p.BSSType = static_cast<DOT11_BSS_TYPE>(station->Config.DesiredBssType);
  StaIndicateStatus(station, NDIS_STATUS_DOT11_CONNECTION_START, nullptr, &p, sizeof(p));
  return STATUS_SUCCESS;
}

NTSTATUS StaIndicateConnectionCompletion(PSTA_CONTEXT station, ULONG status) {
  DOT11_CONNECTION_COMPLETION_PARAMETERS p;
  InitHeader(&p, DOT11_CONNECTION_COMPLETION_PARAMETERS_REVISION_1);
  p.uStatus = status;
  StaIndicateStatus(station, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, nullptr, &p, sizeof(p));
  return STATUS_SUCCESS;
}

NTSTATUS StaIndicateRoamingStart(PSTA_CONTEXT station, ULONG reason) {
  DOT11_ROAMING_START_PARAMETERS p;
  InitHeader(&p, DOT11_ROAMING_START_PARAMETERS_REVISION_1);
  p.uRoamingReason = reason;
  StaIndicateStatus(station, NDIS_STATUS_DOT11_ROAMING_START, nullptr, &p, sizeof(p));
  return STATUS_SUCCESS;
}

NTSTATUS StaIndicateRoamingCompletion(PSTA_CONTEXT station, ULONG status) {
  DOT11_ROAMING_COMPLETION_PARAMETERS p;
  InitHeader(&p, DOT11_ROAMING_COMPLETION_PARAMETERS_REVISION_1);
  p.uStatus = status;
  StaIndicateStatus(station, NDIS_STATUS_DOT11_ROAMING_COMPLETION, nullptr, &p, sizeof(p));
  return STATUS_SUCCESS;
}

void StaIndicateDisassociation(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG reason) {
  DOT11_DISASSOCIATION_PARAMETERS p;
  InitHeader(&p, DOT11_DISASSOCIATION_PARAMETERS_REVISION_1);
  // Only the address is needed, so the lock covers just the copy; the raise runs without it.
  KeAcquireSpinLock(&entry->Lock, &entry->LockIrql);
  std::memcpy(p.MacAddr, entry->TransmitterAddress, sizeof(p.MacAddr));
  KeReleaseSpinLock(&entry->Lock, entry->LockIrql);
  p.uReason = reason;
  StaIndicateStatus(station, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, &p, sizeof(p));
}

// Unlike the association completion there is no fallback here: without memory nothing is raised
// and the caller gets the error. The peer pointer must give six readable bytes.
NTSTATUS StaIndicateLinkQuality(PSTA_CONTEXT station, const UCHAR* peer, ULONG quality) {
  auto* block = static_cast<PUCHAR>(MpAllocTracked(station->AdapterHandle, kLinkQualitySize, MP_TAG_STATION,
                                                   MP_PRIORITY_NORMAL, "extensible\\sta_scan", __LINE__, 0));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(block, 0, kLinkQualitySize);
  DOT11_LINK_QUALITY_PARAMETERS p;
  InitHeader(&p, DOT11_LINK_QUALITY_PARAMETERS_REVISION_1);
  p.uLinkQualityListSize = 1;
  p.uLinkQualityListOffset = sizeof(p);
  std::memcpy(block, &p, sizeof(p));
  DOT11_LINK_QUALITY_ENTRY e;
  std::memcpy(e.PeerMacAddr, peer, sizeof(e.PeerMacAddr));
  // One byte goes out, so a quality above 255 would lose its upper bits: 256 would be reported as
  // 0.
  e.ucLinkQuality = static_cast<UCHAR>(quality);
  std::memcpy(block + sizeof(p), &e, sizeof(e));
  StaIndicateStatus(station, NDIS_STATUS_DOT11_LINK_QUALITY, nullptr, block, kLinkQualitySize);
  MpFreeTracked(block);
  return STATUS_SUCCESS;
}

// The confirmation is matched to its request by OsScanRequestId, so that field must still hold the
// id of the request being confirmed when this is called.
void StaIndicateScanConfirm(PSTA_CONTEXT station, NDIS_STATUS status) {
  NDIS_STATUS payload = status;
  StaIndicateStatus(station, NDIS_STATUS_DOT11_SCAN_CONFIRM, station->OsScanRequestId, &payload, sizeof(payload));
}

void StaIndicatePmkidCandidateList(PSTA_CONTEXT station) {
  struct {
    DOT11_PMKID_CANDIDATE_LIST_PARAMETERS list;
    DOT11_BSSID_CANDIDATE entries[STA_MAX_PMKID_CANDIDATES];
  } p;
  // The entries must follow the list header without a gap, because uCandidateListOffset is given
  // as the size of that header.
  static_assert(sizeof(p) == sizeof(DOT11_PMKID_CANDIDATE_LIST_PARAMETERS) + 3 * sizeof(DOT11_BSSID_CANDIDATE));
  std::memset(&p, 0, sizeof(p));
  // Bounds the loop and the reported size by the local array: a count of 5 would be sent as 3.
  const ULONG count =
      station->PmkidCandidateCount < STA_MAX_PMKID_CANDIDATES ? station->PmkidCandidateCount : STA_MAX_PMKID_CANDIDATES;
  p.list.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p.list.Header.Revision = DOT11_PMKID_CANDIDATE_LIST_PARAMETERS_REVISION_1;
  p.list.Header.Size = sizeof(p.list);
  p.list.uCandidateListSize = count;
  p.list.uCandidateListOffset = sizeof(p.list);
  for (ULONG i = 0; i < count; ++i) {
    std::memcpy(p.entries[i].BSSID, station->PmkidCandidates[i].Bssid, sizeof(DOT11_MAC_ADDRESS));
    p.entries[i].uFlags = station->PmkidCandidates[i].Flags;
  }
  // Only the filled entries are sent: with two candidates the size is the header plus two entries,
  // and the unused third stays behind. A count of 0 still raises an indication, with an empty
  // list.
  StaIndicateStatus(station, NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, nullptr, &p,
                    static_cast<ULONG>(sizeof(p.list) + count * sizeof(DOT11_BSSID_CANDIDATE)));
}
