// Scan and roam scheduling: the periodic pass that decides between nothing, the cached BSS list
// and an internal scan; scan completion and the operating system's scan requests; link quality
// and PMKID candidates.
#include <platform/dot11.h>
#include <platform/ke.h>
#include <platform/ndis.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_channel.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_scan.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_ie.h"
#include "winvista/mp_scan.h"

namespace {

constexpr ULONG kDefaultScanRequestSize = 448;
constexpr ULONG kDefaultPhyInfoOffset = 36;
// The pass interval is also the unit of BackgroundScanTicks, which counts passes. StaScanOrRoamDue
// compares that count with ScanTimeValid, while StaCachedCandidatesSuffice compares ScanTimeValid
// with seconds, so the two agree as long as this stays at one second.
constexpr ULONG kPeriodMs = 1000;
constexpr ULONG kSoonMs = 10;
// StaUpdateScanBackoff doubles the interval from 1 up to 64 seconds; the next doubling gives 128,
// which is past this limit, and starts again at 1.
constexpr ULONG kBackoffLimit = 70;
constexpr ULONGLONG kLinkQualityPeriod = 15;  // s
// The last link quality noted when its indication could not be made (no quality is this
// large): it is still owed, and the next pass makes it.
constexpr ULONG kLinkQualityOwed = 0xFFFFFFFFu;
constexpr ULONGLONG kPmkidPeriod = 120;       // s
constexpr ULONG kScanTypeAuto = 3;
// A flag bit carried on top of the scan type, so it is combined with kScanTypeAuto by OR and
// tested with a mask.
constexpr ULONG kScanTypeForced = 0x80000000u;

// Whole seconds, rounded down: 15.9 s counts as 15. A clock that stepped back gives 0, so nothing
// looks overdue, instead of the huge value an unsigned subtraction would give.
ULONGLONG SecondsSince(ULONGLONG now, ULONGLONG then) {
  return now >= then ? (now - then) / STA_TIME_UNITS_PER_SECOND : 0;
}

BOOLEAN Associated(PSTA_CONTEXT station) {
  return station->ConnectionState >= STA_CONN_CONNECTING && station->SubState == STA_SUB_ASSOCIATED;
}

// Covers the substates between idle and associated. Below STA_CONN_CONNECTING both this and
// Associated are false, whatever SubState holds.
BOOLEAN AttemptRunning(PSTA_CONTEXT station) {
  return station->ConnectionState >= STA_CONN_CONNECTING && station->SubState != STA_SUB_IDLE &&
         station->SubState != STA_SUB_ASSOCIATED;
}

// Flag and timer are set together, so callers hold ConnectionLock. StaRequestScan sets the timer
// directly instead, because the flag is still set when it has just cancelled a pending timer.
void ArmPeriodic(PSTA_CONTEXT station, ULONG ms) {
  station->ScanFlags |= STA_SCAN_TIMER_ARMED;
  NdisMSetTimer(&station->PeriodicTimer, ms);
}

// The roam threshold of the radio's BSS channel; STA_LINK_NONE for a channel without one.
LONG RoamThreshold(PSTA_CONTEXT station) {
  const ieee80211_channel* c = station->Ic.ic_bsschan;
  if (c == nullptr || c == ieee80211_chan_any()) return STA_LINK_NONE;
  const ULONG f = c->chan_flags;
  // Each test against a two-bit mask needs both bits, and the first match wins. Flags of 0xe0
  // contain both 0xa0 and 0xc0 and take RoamRssiBOnly because that test comes first.
  if ((f & 0x140) == 0x140) return static_cast<LONG>(station->RoamRssiA);
  if ((f & 0xa0) == 0xa0) return static_cast<LONG>(station->RoamRssiBOnly);
  if ((f & 0xc0) == 0xc0 || (f & 0x480) == 0x480) return static_cast<LONG>(station->RoamRssiB);
  // The last two tests need their single bit plus at least one bit of 0x70000, and are reached
  // when none of the pairs above matched.
  if ((f & 0x100) != 0 && (f & 0x70000) != 0) return static_cast<LONG>(station->RoamRssiA);
  if ((f & 0x80) != 0 && (f & 0x70000) != 0) return static_cast<LONG>(station->RoamRssiB);
  return STA_LINK_NONE;
}

// ConnectionLock held.
BOOLEAN StaRoamNeeded(PSTA_CONTEXT station) {
  if (station->Config.DesiredBssType == dot11_BSS_type_independent) return FALSE;
  if (station->ConnectionState >= STA_CONN_CONNECTING && station->SubState == STA_SUB_IDLE) return TRUE;
  return station->SubState == STA_SUB_ASSOCIATED && station->RoamWanted ? TRUE : FALSE;
}

// ConnectionLock held; released around the connection and roaming steps.
void StaConnectionStep(PSTA_CONTEXT station) {
  if (station->ConnectionState == STA_CONN_CONNECTING && station->SubState == STA_SUB_IDLE) {
    StaUnlockConnection(station);
    StaBeginConnection(station, FALSE);
    StaLockConnection(station);
  } else if (station->ConnectionState == STA_CONN_CONNECTED && StaRoamNeeded(station)) {
    StaUnlockConnection(station);
    StaRoam(station);
    StaLockConnection(station);
  }
}

}  // namespace

// ---- set-up -----------------------------------------------------------------------------------

NTSTATUS StaScanInitialize(PSTA_CONTEXT station) {
  NdisMInitializeTimer(&station->PeriodicTimer, station->AdapterHandle, StaPeriodicTimerEntry, station);
  NdisMInitializeTimer(&station->ScanConfirmTimer, station->AdapterHandle, StaScanConfirmTimerEntry, station);
  // The backoff has to start above zero, since doubling zero would leave it there.
  station->ScanBackoff = 1;
  // One request buffer serves all internal scans. StaPeriodicTimer rewrites its scan type and SSID
  // before each start; the fields set here stay as they are.
  auto* r = static_cast<PDOT11_SCAN_REQUEST_V2>(MpAllocTracked(station->AdapterHandle, kDefaultScanRequestSize,
                                                               MP_TAG_STATION, MP_PRIORITY_NORMAL,
                                                               "extensible\\sta_scan", __LINE__, 0));
  if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(r, 0, kDefaultScanRequestSize);
  r->dot11BSSType = dot11_BSS_type_infrastructure;
  std::memset(r->dot11BSSID, 0xFF, sizeof(r->dot11BSSID));
  r->dot11ScanType = static_cast<DOT11_SCAN_TYPE>(kScanTypeAuto);
  r->bRestrictedScan = FALSE;
  r->uPhyTypeInfosOffset = kDefaultPhyInfoOffset;
  station->DefaultScanRequest = r;
  station->DefaultScanRequestLength = kDefaultScanRequestSize;
  return STATUS_SUCCESS;
}

// Frees the two request buffers and clears the pointers, so a second call does nothing. It does
// not touch the timers: they must be stopped first, because a pass writes into DefaultScanRequest.
void StaScanFree(PSTA_CONTEXT station) {
  if (station->DefaultScanRequest != nullptr) MpFreeTracked(station->DefaultScanRequest);
  station->DefaultScanRequest = nullptr;
  station->DefaultScanRequestLength = 0;
  if (station->OsScanRequest != nullptr) MpFreeTracked(station->OsScanRequest);
  station->OsScanRequest = nullptr;
}

// ---- periodic timer ---------------------------------------------------------------------------

void StaStartPeriodicTimer(PSTA_CONTEXT station) {
  // Scan and link quality times restart from now, so the first pass sees almost no time elapsed
  // and can connect from the cached list if it holds candidates. A station waiting to connect gets
  // that pass after 10 ms instead of a second.
  const ULONGLONG now = OS_GET_TIME();
  StaLockConnection(station);
  station->ScanFlags &= ~STA_SCAN_TIMER_STOPPED;
  station->LastScanTime = now;
  station->LastLinkQualityTime = now;
  station->BackgroundScanTicks = 0;
  const BOOLEAN soon = station->ConnectionState >= STA_CONN_CONNECTING && station->SubState == STA_SUB_IDLE;
  ArmPeriodic(station, soon ? kSoonMs : kPeriodMs);
  StaUnlockConnection(station);
}

void StaStopPeriodicTimer(PSTA_CONTEXT station) {
  StaLockConnection(station);
  // Set before the cancel, so that a pass or scan already under way finds the mark at its end and
  // does not arm the timer again.
  station->ScanFlags |= STA_SCAN_TIMER_STOPPED;
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&station->PeriodicTimer, &cancelled);
  // A successful cancel means the pending pass will not run, so there is nobody left to clear
  // these flags.
  if (cancelled) station->ScanFlags &= ~(STA_SCAN_TIMER_ARMED | STA_SCAN_PASS_RUNNING);
  const BOOLEAN running = (station->ScanFlags & STA_SCAN_PASS_RUNNING) != 0;
  StaUnlockConnection(station);
  // The wait takes ConnectionLock on each turn, so it has to come after the unlock.
  if (running) StaWaitInternalScanEnd(station);
}

// Brings the next pass forward and bars it from using the cached list. The mark does not make a
// scan due by itself: StaScanOrRoamDue and StaMayScanNow still decide. Nothing is recorded while a
// pass is running or the timer is stopped.
void StaRequestScan(PSTA_CONTEXT station) {
  if ((station->ScanFlags & (STA_SCAN_PASS_RUNNING | STA_SCAN_TIMER_STOPPED)) != 0) return;
  station->ScanFlags |= STA_SCAN_FORCED_WANTED;
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&station->PeriodicTimer, &cancelled);
  // The timer is set again only if it was still pending. If the cancel came too late, the pass
  // that has already fired is left to pick up the mark.
  if (cancelled) NdisMSetTimer(&station->PeriodicTimer, kSoonMs);
}

// Polls until the running pass has cleared STA_SCAN_PASS_RUNNING, asking the hardware to stop on
// every turn. The caller must not hold ConnectionLock and must run at PASSIVE_LEVEL, because
// NdisMSleep blocks. The sleep is given in microseconds: 10 * 1000 is 10 ms.
void StaWaitInternalScanEnd(PSTA_CONTEXT station) {
  for (;;) {
    StaLockConnection(station);
    const BOOLEAN running = (station->ScanFlags & STA_SCAN_PASS_RUNNING) != 0;
    StaUnlockConnection(station);
    if (!running) return;
    Hw11StopScan(&station->Ic);
    // A pass that has not reached the gate yet ends on its own within the tick.
    NdisMSleep(kSoonMs * 1000);
  }
}

// Reports the operating system's own scan; an internal scan is not counted here.
BOOLEAN StaIsScanInProgress(PSTA_CONTEXT station) {
  return (station->ScanFlags & STA_SCAN_OS_REQUEST) != 0 ? TRUE : FALSE;
}

// A link without a reading counts as good enough, so a missing value does not start a roam.
// Equality passes too: with a threshold of 20, a link of 20 stays and 19 does not.
BOOLEAN StaIsLinkAboveRoamThreshold(PSTA_CONTEXT station) {
  const LONG threshold = RoamThreshold(station);
  const LONG link = kyr_get_bss_beacon_rssi(&station->Vap);
  return link == STA_LINK_NONE || link >= threshold ? TRUE : FALSE;
}

// ConnectionLock held.
BOOLEAN StaScanOrRoamDue(PSTA_CONTEXT station) {
  station->RoamWanted = 0;
  station->RoamForBeaconLoss = 0;
  if (station->ConnectionState >= STA_CONN_CONNECTING && station->SubState == STA_SUB_IDLE) {
    station->RoamWanted = 1;  // not associated but should be
    return TRUE;
  }
  if (station->ConnectionState == STA_CONN_CONNECTED && station->SubState == STA_SUB_ASSOCIATED) {
    if (station->BeaconLost) {
      station->RoamWanted = 1;  // no beacon for a while
      station->RoamForBeaconLoss = 1;
      return TRUE;
    }
    if (station->Config.DesiredBssType == dot11_BSS_type_infrastructure && !StaIsLinkAboveRoamThreshold(station)) {
      station->RoamWanted = 1;  // low link quality
      return TRUE;
    }
  }
  if (!station->Config.BackgroundScan) return FALSE;
  // The old count is compared, then incremented. With ScanTimeValid at 60, the passes after a
  // reset see 0 to 59 and do nothing, and the 61st sees 60 and is due. The count is not reset
  // here, so a pass that is then refused leaves the scan due for the next one.
  const ULONG ticks = station->BackgroundScanTicks++;
  return ticks >= station->ScanTimeValid ? TRUE : FALSE;  // periodic scan
}

// ConnectionLock held.
BOOLEAN StaMayScanNow(PSTA_CONTEXT station, BOOLEAN roamWanted) {
  // A monitor stays on the channel it was given, and a scan of its own would make the host's
  // operation-mode change fail while it runs.
  if (ieee80211_ic_get_opmode(&station->Ic) == IEEE80211_OPMODE_MONITOR) return FALSE;
  if ((station->ScanFlags & (STA_SCAN_OS_REQUEST | STA_SCAN_TIMER_STOPPED)) != 0) {
    // The needed roam cannot scan for itself now, so the request is passed on by marking the scan
    // state as forced.
    if (roamWanted) ieee80211_scan_set_forced(&station->Ic, 1);
    return FALSE;
  }
  if ((station->ResetFlags & STA_RESET_IN_PROGRESS) != 0) return FALSE;
  // With background scanning off, an associated station leaves its channel for beacon loss alone.
  // A weak link sets RoamWanted but is still turned away here.
  if (Associated(station) && !station->RoamForBeaconLoss && !station->Config.BackgroundScan) return FALSE;
  // While media is streaming, a scan is allowed if there is no link to disturb: not connecting,
  // idle, or beacons lost. An associated station that still hears its beacons is refused, even
  // with background scanning on.
  if (station->Config.MediaStreaming) {
    return station->ConnectionState < STA_CONN_CONNECTING || station->RoamForBeaconLoss ||
                   station->SubState == STA_SUB_IDLE
               ? TRUE
               : FALSE;
  }
  if (AttemptRunning(station)) return FALSE;
  if ((station->Adhoc.State & STA_ADHOC_JOINING) != 0) return FALSE;
  return TRUE;
}

// ConnectionLock held.
BOOLEAN StaCachedCandidatesSuffice(PSTA_CONTEXT station) {
  if ((station->ScanFlags & (STA_SCAN_FORCED_WANTED | STA_SCAN_LIST_FLUSHED)) != 0) return FALSE;
  const ULONGLONG interval = station->RoamWanted ? station->ScanBackoff : 1;
  const ULONGLONG elapsed = SecondsSince(OS_GET_TIME(), station->LastScanTime);
  // A new scan needs both limits to have passed, so the larger one counts. With a backoff of 8 and
  // ScanTimeValid of 5, the list is still used at 6 seconds and refused at 8. Without a wanted
  // roam the backoff is replaced by 1.
  if (elapsed >= interval && elapsed >= station->ScanTimeValid) return FALSE;
  return StaCountCandidates(station, TRUE) > 0 ? TRUE : FALSE;
}

// Beacon loss is cleared on every call, because the pass or scan has now acted on it. The interval
// grows only when twice is set, which StaScanComplete does after a successful internal scan; using
// the cached list leaves it unchanged.
void StaUpdateScanBackoff(PSTA_CONTEXT station, BOOLEAN twice) {
  station->BeaconLost = 0;
  if (!twice) return;
  station->ScanBackoff *= 2;
  if (station->ScanBackoff > kBackoffLimit) station->ScanBackoff = 1;
}

// One pass of the timer: link quality first, then the two gates, then either a connection step
// from the cached list or an internal scan. If a scan starts, the pass stays marked as running
// until StaScanComplete ends it; in the other cases it ends here and arms the next one.
VOID StaPeriodicTimer(PVOID, PVOID context, PVOID, PVOID) {
  auto* station = static_cast<PSTA_CONTEXT>(context);
  const ULONGLONG now = OS_GET_TIME();
  const ULONG lastQuality = ieee80211_ic_get_opmode(&station->Ic) == IEEE80211_OPMODE_IBSS
                                ? station->Adhoc.LastLinkQuality
                                : station->LastLinkQuality;
  // Done before ConnectionLock is taken, since StaCheckLinkQuality takes it itself. Seconds are
  // rounded down, so the regular check comes at 16 seconds; an owed indication is tried again on
  // each pass.
  if (SecondsSince(now, station->LastLinkQualityTime) > kLinkQualityPeriod || lastQuality == kLinkQualityOwed) {
    StaCheckLinkQuality(station, FALSE);
    station->LastLinkQualityTime = now;
  }
  StaLockConnection(station);
  station->ScanFlags &= ~STA_SCAN_TIMER_ARMED;
  station->ScanFlags |= STA_SCAN_PASS_RUNNING;
  if (StaScanOrRoamDue(station) && StaMayScanNow(station, station->RoamWanted)) {
    if (StaCachedCandidatesSuffice(station)) {
      // Clearing BeaconLost first does not cancel the roam: StaConnectionStep goes by RoamWanted,
      // which stays set.
      StaUpdateScanBackoff(station, FALSE);
      StaConnectionStep(station);
    } else {
      station->BackgroundScanTicks = 0;
      station->ScanFlags |= STA_SCAN_INTERNAL_STARTED;
      // Copied while the lock is held, as the request is filled in after it has been released.
      const BOOLEAN forced = station->RoamWanted;
      StaUnlockConnection(station);
      PDOT11_SCAN_REQUEST_V2 r = station->DefaultScanRequest;
      r->dot11ScanType = static_cast<DOT11_SCAN_TYPE>(forced ? (kScanTypeAuto | kScanTypeForced) : kScanTypeAuto);
      DOT11_SSID ssid;
      std::memset(&ssid, 0, sizeof(ssid));
      // Without a directed scan the SSID stays zeroed; its length of 0 is the wildcard that
      // matches any network.
      if (station->DirectedScan) ssid = station->Config.DesiredSsid;
      std::memcpy(r->ucBuffer, &ssid, sizeof(ssid));
      // Offsets count from ucBuffer. The single SSID entry lies at 0 and takes 4 + 32 = 36 bytes,
      // which is where the PHY type entries were set to begin.
      r->udot11SSIDsOffset = 0;
      r->uNumOfdot11SSIDs = 1;
      // Stamped before the start, so a scan that is refused also restarts the time measured by
      // StaCachedCandidatesSuffice.
      station->LastScanTime = now;
      // Started: StaScanComplete re-arms the timer.
      if (MpStartScan(station->Adapter, r, station->DefaultScanRequestLength) == NDIS_STATUS_SUCCESS) return;
      // The start failed and no completion will end the pass, so it falls through to the common
      // end, which expects the lock.
      StaLockConnection(station);
    }
  }
  // Reached by each pass that has no scan outstanding. Clearing STA_SCAN_PASS_RUNNING releases a
  // waiter in StaWaitInternalScanEnd, and a stop made during the pass leaves the timer unarmed.
  if ((station->ScanFlags & STA_SCAN_TIMER_STOPPED) != 0) {
    station->ScanFlags &= ~(STA_SCAN_PASS_RUNNING | STA_SCAN_INTERNAL_STARTED);
  } else {
    station->ScanFlags &= ~(STA_SCAN_PASS_RUNNING | STA_SCAN_INTERNAL_STARTED);
    ArmPeriodic(station, kPeriodMs);
  }
  StaUnlockConnection(station);
}

// ---- scan completion and the operating system's requests --------------------------------------

void StaScanComplete(PSTA_CONTEXT station, NDIS_STATUS status) {
  StaLockConnection(station);
  if ((station->ScanFlags & STA_SCAN_INTERNAL_STARTED) != 0) {
    station->ScanFlags &= ~(STA_SCAN_INTERNAL_STARTED | STA_SCAN_FORCED_WANTED);
    // After a failed internal scan there is no connection step, and BeaconLost and the backoff
    // keep their values.
    if (status == NDIS_STATUS_SUCCESS) {
      StaConnectionStep(station);
      StaUpdateScanBackoff(station, TRUE);
    }
    if ((station->ScanFlags & STA_SCAN_TIMER_STOPPED) == 0) ArmPeriodic(station, kPeriodMs);
    // Cleared after the connection step, so a waiter in StaWaitInternalScanEnd does not go on
    // while that step is still at work with the lock released.
    station->ScanFlags &= ~STA_SCAN_PASS_RUNNING;
  } else {
    station->ScanFlags &= ~STA_SCAN_OS_HANDED_OVER;
    PDOT11_SCAN_REQUEST_V2 copy = station->OsScanRequest;
    // Detached under the lock, so ownership passes to this call before the copy is freed outside
    // it.
    station->OsScanRequest = nullptr;
    StaUnlockConnection(station);
    if (copy != nullptr) MpFreeTracked(copy);
    StaIndicateScanConfirm(station, status);
    station->OsScanRequestId = nullptr;
    StaLockConnection(station);
    // The mark is dropped after the confirmation, so a request arriving in between is still
    // answered as in use.
    station->ScanFlags &= ~STA_SCAN_OS_REQUEST;
    station->BackgroundScanTicks = 0;
  }
  // The flush mark goes with the lock too: the flush sets it under the same lock.
  station->ScanFlags &= ~STA_SCAN_LIST_FLUSHED;
  StaUnlockConnection(station);
  // The lock must be released by now, as the check takes it itself and tests the algorithm again
  // under it.
  if (station->Config.AuthAlgorithm == DOT11_AUTH_ALGO_RSNA) StaCheckPmkidCandidates(station);
}

// Confirms the request that StaScanRequest answered without scanning. The id and status were
// stored before the timer was set, and the owed mark is cleared after the indication, so
// StaScanConfirmOwed stays true until the confirmation has been made.
VOID StaDeferredScanConfirm(PVOID, PVOID context, PVOID, PVOID) {
  auto* station = static_cast<PSTA_CONTEXT>(context);
  StaIndicateStatus(station, NDIS_STATUS_DOT11_SCAN_CONFIRM, station->DeferredScanRequestId,
                    &station->DeferredScanStatus, sizeof(station->DeferredScanStatus));
  StaLockConnection(station);
  station->ScanFlags &= ~STA_SCAN_CONFIRM_OWED;
  StaUnlockConnection(station);
}

BOOLEAN StaScanConfirmOwed(PSTA_CONTEXT station) {
  return (station->ScanFlags & STA_SCAN_CONFIRM_OWED) != 0 ? TRUE : FALSE;
}

// Takes one scan request from the operating system at a time. It is refused as in use, answered at
// once without a scan, or copied and started; StaScanComplete then frees the copy and confirms it.
NDIS_STATUS StaScanRequest(PSTA_CONTEXT station, PVOID requestId, PDOT11_SCAN_REQUEST_V2 request, ULONG length) {
  const BOOLEAN forced = (static_cast<ULONG>(request->dot11ScanType) & kScanTypeForced) != 0;
  if ((station->ScanFlags & STA_SCAN_OS_REQUEST) != 0) {
    // A forced request is still refused, but it turns the scan already running into a forced one.
    if (forced) ieee80211_scan_set_forced(&station->Ic, 1);
    return NDIS_STATUS_DOT11_MEDIA_IN_USE;
  }
  KeAcquireSpinLock(&station->Adhoc.Lock, &station->Adhoc.LockIrql);
  // The ad hoc state is copied under its own lock, which is released before ConnectionLock is
  // taken, so the two are not nested here.
  const ULONG adhoc = station->Adhoc.State;
  KeReleaseSpinLock(&station->Adhoc.Lock, station->Adhoc.LockIrql);
  if ((adhoc & STA_ADHOC_JOINING) != 0) return NDIS_STATUS_DOT11_MEDIA_IN_USE;

  StaLockConnection(station);
  station->ScanFlags |= STA_SCAN_OS_REQUEST;
  // The rule of StaMayScanNow for associated stations, extended to a connected ad hoc network:
  // with background scanning off and beacons present, the radio stays on its channel.
  if ((Associated(station) || (adhoc & STA_ADHOC_CONNECTED) != 0) && !station->RoamForBeaconLoss &&
      !station->Config.BackgroundScan) {
    station->ScanFlags &= ~(STA_SCAN_OS_REQUEST | STA_SCAN_OS_HANDED_OVER);
    // The request is answered without scanning; its confirmation follows once it has returned.
    // Until then the OS counts a scan under way.
    station->ScanFlags |= STA_SCAN_CONFIRM_OWED;
    station->DeferredScanRequestId = requestId;
    station->DeferredScanStatus = NDIS_STATUS_SUCCESS;
    NdisMSetTimer(&station->ScanConfirmTimer, 0);
    StaUnlockConnection(station);
    return NDIS_STATUS_SUCCESS;
  }
  // STA_SCAN_OS_REQUEST is already set, so StaMayScanNow refuses any new internal scan during this
  // wait. The lock must be free for the running pass to finish, and the attempt test below comes
  // afterwards because that pass may have started a connection.
  if ((station->ScanFlags & STA_SCAN_PASS_RUNNING) != 0) {
    StaUnlockConnection(station);
    StaWaitInternalScanEnd(station);
    StaLockConnection(station);
  }
  NDIS_STATUS status;
  PDOT11_SCAN_REQUEST_V2 copy = nullptr;
  if (AttemptRunning(station) && !forced) {
    status = NDIS_STATUS_DOT11_MEDIA_IN_USE;
    StaUnlockConnection(station);
  } else {
    station->ScanFlags |= STA_SCAN_OS_HANDED_OVER;
    StaUnlockConnection(station);
    copy = static_cast<PDOT11_SCAN_REQUEST_V2>(MpAllocTracked(station->AdapterHandle, length, MP_TAG_STATION,
                                                              MP_PRIORITY_NORMAL, "extensible\\sta_scan", __LINE__, 0));
    if (copy == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      // The scan goes on after this call returns, while the request belongs to the caller, so the
      // scan works on a copy.
      std::memcpy(copy, request, length);
      station->OsScanRequest = copy;
      station->OsScanRequestId = requestId;
      station->LastScanTime = OS_GET_TIME();
      status = MpStartScan(station->Adapter, copy, length);
    }
  }
  // All failures after the request was marked end here. The marks are withdrawn so that the next
  // request is not refused as in use, and the copy is freed; it is null if an attempt blocked the
  // scan or the allocation failed.
  if (status != NDIS_STATUS_SUCCESS) {
    StaLockConnection(station);
    station->ScanFlags &= ~(STA_SCAN_OS_REQUEST | STA_SCAN_OS_HANDED_OVER);
    if (station->OsScanRequest == copy) station->OsScanRequest = nullptr;
    station->OsScanRequestId = nullptr;
    StaUnlockConnection(station);
    if (copy != nullptr) MpFreeTracked(copy);
  }
  return status;
}

// ---- link quality and PMKID candidates -----------------------------------------------------------

void StaCheckLinkQuality(PSTA_CONTEXT station, BOOLEAN forced) {
  UCHAR address[sizeof(DOT11_MAC_ADDRESS)];
  LONG link = 0;
  ULONG last = 0;
  const ULONG opmode = ieee80211_ic_get_opmode(&station->Ic);
  if (opmode == IEEE80211_OPMODE_STATION) {
    StaLockConnection(station);
    PSTA_BSS_ENTRY ap = station->CurrentAp;
    if (station->SubState != STA_SUB_ASSOCIATED || ap == nullptr) {
      StaUnlockConnection(station);
      return;
    }
    std::memcpy(address, ap->TransmitterAddress, sizeof(address));
    link = ap->LinkValue == STA_LINK_NONE ? 0 : StaLinkToDb(ap->LinkValue);
    last = station->LastLinkQuality;
    StaUnlockConnection(station);
  } else if (opmode == IEEE80211_OPMODE_IBSS) {
    // The state, the link, the address and the last value are read under the one hold.
    KeAcquireSpinLock(&station->Adhoc.Lock, &station->Adhoc.LockIrql);
    const BOOLEAN connected = (station->Adhoc.State & STA_ADHOC_CONNECTED) != 0;
    ieee80211_node* bss = nullptr;
    // The node pointer doubles as the success mark: it stays null when not connected, when there
    // is no reading or when there is no node, and the check then ends.
    if (connected && StaAdhocGetLinkRssi(station, &link) == STATUS_SUCCESS) bss = StaGetBssNode(station);
    if (bss != nullptr) {
      std::memcpy(address, bss->ni_bssid, sizeof(address));
      last = station->Adhoc.LastLinkQuality;
    }
    KeReleaseSpinLock(&station->Adhoc.Lock, station->Adhoc.LockIrql);
    if (bss == nullptr) return;
  } else {
    return;
  }
  const ULONG quality = ieee80211_rssi_to_quality(link);
  // Integer division makes bands of 20, which hides small changes: 41 to 59 stays in band 2 and is
  // not indicated, while 59 to 60 moves to band 3 and is.
  if (!forced && quality / 20 == last / 20) return;
  const ULONG noted = StaIndicateLinkQuality(station, address, quality) == STATUS_SUCCESS ? quality : kLinkQualityOwed;
  if (opmode == IEEE80211_OPMODE_STATION) {
    station->LastLinkQuality = noted;
  } else {
    station->Adhoc.LastLinkQuality = noted;
  }
}

// Builds the list of access points worth pre-authenticating with and indicates it when its
// membership changes. It runs for an associated RSNA station, at most once every 120 seconds; a
// last check time of 0 means none was made, and lets it run at once.
void StaCheckPmkidCandidates(PSTA_CONTEXT station) {
  // The check keeps its own candidate array: a roam may be walking the station's list meanwhile.
  PSTA_BSS_ENTRY found[STA_MAX_CANDIDATES];
  ULONG count = 0;
  StaLockConnection(station);
  const ULONGLONG now = OS_GET_TIME();
  if (station->Config.AuthAlgorithm != DOT11_AUTH_ALGO_RSNA || station->ConnectionState != STA_CONN_CONNECTED ||
      station->SubState != STA_SUB_ASSOCIATED ||
      (station->LastPmkidCheckTime != 0 && SecondsSince(now, station->LastPmkidCheckTime) < kPmkidPeriod)) {
    StaUnlockConnection(station);
    return;
  }
  // Stamped before collecting, so a check that finds no candidates also uses up the period.
  station->LastPmkidCheckTime = now;
  StaCollectCandidates(station, TRUE, &station->BssList, found, &count);
  if (count == 0) {
    StaUnlockConnection(station);
    return;
  }
  // The limit applies to what is compared and stored. The collected entries beyond it must still
  // be released, which is why the release loop runs to count.
  const ULONG n = count < STA_MAX_PMKID_CANDIDATES ? count : STA_MAX_PMKID_CANDIDATES;
  // The order of entries is ignored: A, B against a stored B, A is no change. A different count,
  // or one address that is not stored, rebuilds the list.
  BOOLEAN changed = n != station->PmkidCandidateCount ? TRUE : FALSE;
  for (ULONG i = 0; i < n && !changed; ++i) {
    BOOLEAN listed = FALSE;
    for (ULONG j = 0; j < station->PmkidCandidateCount && !listed; ++j)
      listed = std::memcmp(found[i]->Bssid, station->PmkidCandidates[j].Bssid, sizeof(DOT11_MAC_ADDRESS)) == 0;
    if (!listed) changed = TRUE;
  }
  if (changed) {
    ULONG written = 0;
    for (ULONG i = 0; i < n; ++i) {
      PSTA_BSS_ENTRY e = found[i];
      // The entry's lock is taken inside ConnectionLock, and it covers the whole parse because the
      // parsed element points into the entry's own element buffer.
      KeAcquireSpinLock(&e->Lock, &e->LockIrql);
      UCHAR length = 0;
      const UCHAR* body = nullptr;
      STA_RSN_ELEMENT rsn;
      if (MpIeFindElement(e->Ies, e->IesLength, STA_RSN_ELEMENT_ID, &length, &body) == STATUS_SUCCESS &&
          StaParseRsnElement(body, STA_OUI_RSN, length, &rsn) == NDIS_STATUS_SUCCESS) {
        std::memcpy(station->PmkidCandidates[written].Bssid, e->Bssid, sizeof(DOT11_MAC_ADDRESS));
        station->PmkidCandidates[written].Flags =
            (rsn.Capabilities & 1) != 0 ? DOT11_PMKID_CANDIDATE_PREAUTH_ENABLED : 0;
        // Entries without a readable RSN element are skipped and later ones close the gap, so the
        // stored count can be smaller than n.
        written++;
      }
      KeReleaseSpinLock(&e->Lock, e->LockIrql);
    }
    station->PmkidCandidateCount = written;
  }
  // Each collected entry is released exactly once, after its last use; the indication below works
  // from the stored addresses and flags.
  for (ULONG i = 0; i < count; ++i) StaReleaseBssEntry(found[i]);
  if (changed) StaIndicatePmkidCandidateList(station);
  StaUnlockConnection(station);
}
