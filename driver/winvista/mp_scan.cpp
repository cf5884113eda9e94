// Scan gate: the operating system's scan request and its checks, the one entry of every scan,
// and the two calls of the 802.11 layer that close the loop.
#include "winvista/mp_scan.h"

#include <platform/dot11.h>

#include <cstddef>
#include <cstring>

#include "extensible/sta_api.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_scan.h"
#include "winvista/mp_send.h"

namespace {

// The SSID list sits in ucBuffer behind the fixed fields, so this is only the floor for a request;
// MpValidateScanRequest then works out the length the list needs.
constexpr ULONG kScanRequestMinimum = 60;
constexpr ULONG kScanBits = MP_FLAG_SCAN_FULL | MP_FLAG_SCAN_RESTRICTED | MP_FLAG_SCANNING;
constexpr ULONG kForced = 0x80000000u;

static_assert(sizeof(DOT11_SCAN_REQUEST_V2) == kScanRequestMinimum);
static_assert(sizeof(DOT11_SSID) == 36);

// The forced bit is stripped before the comparison: 0x80000001 becomes 1, an active scan, and
// passes. The forced bit alone leaves 0, which is no scan type, and is refused.
BOOLEAN ScanTypeSupported(ULONG type) {
  const ULONG base = type & ~kForced;
  return base == dot11_scan_type_active || base == dot11_scan_type_passive || base == dot11_scan_type_auto ? TRUE
                                                                                                             : FALSE;
}

}  // namespace

// The caller must have checked that length covers the fixed fields, since they are read here at
// once. *needed is written only when the SSID list runs past the buffer.
NDIS_STATUS MpValidateScanRequest(PMP_ADAPTER adapter, const DOT11_SCAN_REQUEST_V2* request, ULONG length,
                                  PULONG needed) {
  UNREFERENCED_PARAMETER(adapter);
  // A wildcard scan still needs one entry, with uSSIDLength 0; an empty list is refused.
  if (request->uNumOfdot11SSIDs == 0) return NDIS_STATUS_INVALID_DATA;
  // Every SSID entry must lie inside the buffer the request came in.
  const ULONGLONG end = static_cast<ULONGLONG>(offsetof(DOT11_SCAN_REQUEST_V2, ucBuffer)) +
                        request->udot11SSIDsOffset +
                        static_cast<ULONGLONG>(request->uNumOfdot11SSIDs) * sizeof(DOT11_SSID);
  // The sum is made in 64 bits because offset and count come from the request and could wrap in
  // 32. With ucBuffer at byte 56, one SSID at offset 0 ends at 56 + 36 = 92, so a bare 60-byte
  // request fails here.
  if (end > length) {
    *needed = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(end);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const UCHAR* ssids = request->ucBuffer + request->udot11SSIDsOffset;
  for (ULONG i = 0; i < request->uNumOfdot11SSIDs; ++i) {
    // The offset is the requester's choice and may be unaligned, hence the copy instead of a cast.
    DOT11_SSID ssid;
    std::memcpy(&ssid, ssids + static_cast<size_t>(i) * sizeof(DOT11_SSID), sizeof(ssid));
    if (ssid.uSSIDLength > DOT11_SSID_MAX_LENGTH) return NDIS_STATUS_INVALID_LENGTH;
  }
  const ULONG bss = request->dot11BSSType;
  if (bss != dot11_BSS_type_infrastructure && bss != dot11_BSS_type_independent && bss != dot11_BSS_type_any)
    return STATUS_NOT_SUPPORTED;
  if (!ScanTypeSupported(static_cast<ULONG>(request->dot11ScanType))) return STATUS_NOT_SUPPORTED;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetScanRequest(PMP_ADAPTER a, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  *read = 0;
  if (MpTestFlag(a, MP_FLAG_RADIO_OFF)) return STATUS_NDIS_DOT11_POWER_STATE_INVALID;
  *needed = kScanRequestMinimum;
  if (length < kScanRequestMinimum) {
    *read = length;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *read = kScanRequestMinimum;
  auto* request = static_cast<PDOT11_SCAN_REQUEST_V2>(buffer);
  const NDIS_STATUS status = MpValidateScanRequest(a, request, length, needed);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The id of the OID request being served goes along with the scan; it is null when none is
  // pending.
  PVOID id = a->PendingOidRequest != nullptr ? a->PendingOidRequest->RequestId : nullptr;
  return StaScanRequest(a->Station, id, request, length);
}

// The adapter lock is held across the flag changes and Hw11StartScan. When the adapter is both
// paused and resetting, the paused status wins.
NDIS_STATUS MpStartScan(PMP_ADAPTER a, PDOT11_SCAN_REQUEST_V2 request, ULONG length) {
  MpAcquireAdapterLock(a);
  NDIS_STATUS status;
  if (MpTestFlag(a, MP_FLAG_PAUSED)) {
    status = NDIS_STATUS_PAUSED;
  } else if (MpTestFlag(a, MP_FLAG_RESET_IN_PROGRESS | MP_FLAG_DOT11_RESET)) {
    status = NDIS_STATUS_RESET_IN_PROGRESS;
  } else {
    const ULONG kind = request->bRestrictedScan ? MP_FLAG_SCAN_RESTRICTED : MP_FLAG_SCAN_FULL;
    // InterlockedOr returns the flags as they were, so one step both claims the scan and shows
    // whether another holds it. If a full scan runs and a restricted one is asked for, the
    // restricted bit just set is taken out again.
    const ULONG before = static_cast<ULONG>(InterlockedOr(&a->Flags, static_cast<LONG>(kind)));
    if ((before & kScanBits) != 0) {
      // One scan at a time: only the running scan's kind stays, and it is made to end soon.
      const ULONG undo = (before & MP_FLAG_SCAN_RESTRICTED) != 0 ? MP_FLAG_SCAN_FULL : MP_FLAG_SCAN_RESTRICTED;
      InterlockedAnd(&a->Flags, static_cast<LONG>(~undo));
      ieee80211_scan_set_forced(StaGetIc(a->Station), 1);
      status = NDIS_STATUS_DOT11_MEDIA_IN_USE;
    } else {
      // Set before the start, so sends are already gated by MpScanAllowsSend while the 802.11
      // layer begins.
      InterlockedOr(&a->Flags, static_cast<LONG>(MP_FLAG_SCANNING));
      status = Hw11StartScan(StaGetIc(a->Station), request, length);
      if (status != NDIS_STATUS_SUCCESS) InterlockedAnd(&a->Flags, static_cast<LONG>(~kScanBits));
    }
  }
  MpReleaseAdapterLock(a);
  return status;
}

void MpResumeSends(PMP_ADAPTER a) { MpResumeSendsLocked(a); }

// The scan bits go first: with them still set, a new scan would be answered as in use and the
// resumed sends would still be gated. The caller must not hold the adapter lock, which the resume
// takes.
void MpScanComplete(PMP_ADAPTER a, NDIS_STATUS status) {
  InterlockedAnd(&a->Flags, static_cast<LONG>(~kScanBits));
  StaScanComplete(a->Station, status);
  MpResumeSendsLocked(a);
}
