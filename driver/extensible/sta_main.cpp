// Station record and life cycle: allocation, initialisation and its unwinding, start, halt,
// resets, surprise removal, device power changes, configuration defaults, the common builder of
// every station indication and the TKIP MIC failure indication.
#include <platform/dot11.h>
#include <platform/ke.h>
#include <platform/ndis.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_indicate.h"

namespace {

// Carries a station record through its life: StaAllocate, StaInitialize and StaStart bring it up,
// resets and power changes stop and restart its activity, and StaHalt followed by StaFree takes it
// down. Most of these paths stop the periodic timer before they touch the connection, and reset
// and power-up start it again as their last step. Timer callbacks pass through entry functions
// that count them in TimerCallbacks, and StaFree relies on that count before it releases memory.
// Registry values reach a station only through StaResetConfiguration, so they must be loaded
// before it runs.
static_assert(sizeof(NDIS_STATUS_INDICATION) == 112);

// Registry group 1, shared by every adapter of the driver: each adapter's initialisation
// overwrites it, and a station takes its tunables from it only when its configuration is reset.
STA_REG_PARAMS g_StaRegistry;

constexpr ULONG kDefaultUnreachableThreshold = 2000;  // ms
constexpr ULONG kDefaultAutoConfig = DOT11_PHY_AUTO_CONFIG_ENABLED_FLAG | DOT11_MAC_AUTO_CONFIG_ENABLED_FLAG;
constexpr USHORT kDefaultListenInterval = 3;
constexpr USHORT kDefaultRssiOffset = 6;

// NdisMSleep takes microseconds, so StaFree looks again about every millisecond.
constexpr ULONG kFreePollUs = 1000;

// TRUE means this call took a queued timer off, so its callback will not run for that arming. The
// function test works because StaAllocate zeroes the record, which lets StaFree handle a station
// whose initialisation stopped half way.
BOOLEAN StaCancelTimer(NDIS_MINIPORT_TIMER* timer) {
  if (timer->MiniportTimerFunction == nullptr) return FALSE;  // never initialised
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(timer, &cancelled);
  return cancelled;
}

void StaRunTimerCallback(PSTA_CONTEXT station, PNDIS_TIMER_FUNCTION handler, PVOID s1, PVOID context, PVOID s2,
                         PVOID s3) {
  // The count covers the handler's whole run. The decrement has to be the last access to the
  // record, since StaFree may release it as soon as it reads zero.
  InterlockedIncrement(&station->TimerCallbacks);
  handler(s1, context, s2, s3);
  InterlockedDecrement(&station->TimerCallbacks);
}

// Drops the association of an associated infrastructure station around a power change when the
// wake-up state is the one given: armed (TRUE) or not armed (FALSE).
void StaPowerDropAssociation(PSTA_CONTEXT station, BOOLEAN whenWakeArmed) {
  // Reduced to exactly TRUE or FALSE because it is compared with whenWakeArmed by value; any other
  // nonzero result would match neither.
  const BOOLEAN wakeArmed = Hw11QueryWakeUpEnable(&station->Ic) != 0 ? TRUE : FALSE;
  InterlockedIncrement(&station->RunningOperations);
  KeAcquireSpinLock(&station->ConnectionLock, &station->ConnectionLockIrql);
  if (station->ConnectionState == STA_CONN_CONNECTED && station->SubState == STA_SUB_ASSOCIATED &&
      station->CurrentAp != nullptr && wakeArmed == whenWakeArmed) {
    // The reference held by CurrentAp passes to this local pointer and is given back by
    // StaReleaseBssEntry below. Clearing the field under the lock means that no other path can
    // take over the same reference.
    PSTA_BSS_ENTRY entry = station->CurrentAp;
    station->CurrentAp = nullptr;
    station->SubState = STA_SUB_IDLE;
    // The connection lock is dropped before the entry's lock is taken, so the two are never nested
    // here, and StaLeaveAccessPoint runs with neither held.
    KeReleaseSpinLock(&station->ConnectionLock, station->ConnectionLockIrql);
    KeAcquireSpinLock(&entry->Lock, &entry->LockIrql);
    entry->AssocState = STA_ASSOC_STATE_UNAUTHENTICATED;
    KeReleaseSpinLock(&entry->Lock, entry->LockIrql);
    // The former substate is passed explicitly because the field already reads STA_SUB_IDLE.
    StaLeaveAccessPoint(station, entry, STA_SUB_ASSOCIATED);
    StaReleaseBssEntry(entry);
    Hw11CompleteAssociation(&station->Vap, STATUS_UNSUCCESSFUL);
  } else {
    KeReleaseSpinLock(&station->ConnectionLock, station->ConnectionLockIrql);
  }
  InterlockedDecrement(&station->RunningOperations);
}

}  // namespace

// ---- life cycle -------------------------------------------------------------------------------

NTSTATUS StaAllocate(NDIS_HANDLE adapterHandle, PSTA_CONTEXT* out) {
  *out = nullptr;
  auto* station = static_cast<PSTA_CONTEXT>(MpAllocTracked(adapterHandle, sizeof(STA_CONTEXT), MP_TAG_STATION,
                                                          MP_PRIORITY_NORMAL, "extensible\\sta_main", __LINE__, 0));
  if (station == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Later code depends on the zeroes: StaCancelTimer reads a null function as a timer never set
  // up, and StaFree reads a null list head as a list never initialised.
  std::memset(static_cast<void*>(station), 0, sizeof(*station));
  station->AdapterHandle = adapterHandle;
  // If this fails the record is freed here and *out stays null, so the caller has nothing to
  // release.
  NTSTATUS status = Hw11AllocateContext(station);
  if (!NT_SUCCESS(status)) {
    MpFreeTracked(station);
    return status;
  }
  *out = station;
  return STATUS_SUCCESS;
}

// ---- timer entries ----------------------------------------------------------------------------

VOID StaAuthTimerEntry(PVOID s1, PVOID context, PVOID s2, PVOID s3) {
  // The entry functions, not the handlers they name, are what a timer must be set up with: a
  // handler called directly would not be counted, and StaFree could release the record while it
  // runs.
  StaRunTimerCallback(static_cast<PSTA_CONTEXT>(context), StaAuthTimeout, s1, context, s2, s3);
}
VOID StaAssocTimerEntry(PVOID s1, PVOID context, PVOID s2, PVOID s3) {
  StaRunTimerCallback(static_cast<PSTA_CONTEXT>(context), StaAssocTimeout, s1, context, s2, s3);
}
VOID StaPeriodicTimerEntry(PVOID s1, PVOID context, PVOID s2, PVOID s3) {
  StaRunTimerCallback(static_cast<PSTA_CONTEXT>(context), StaPeriodicTimer, s1, context, s2, s3);
}
VOID StaScanConfirmTimerEntry(PVOID s1, PVOID context, PVOID s2, PVOID s3) {
  StaRunTimerCallback(static_cast<PSTA_CONTEXT>(context), StaDeferredScanConfirm, s1, context, s2, s3);
}
VOID StaConnectStartTimerEntry(PVOID s1, PVOID context, PVOID s2, PVOID s3) {
  StaRunTimerCallback(static_cast<PSTA_CONTEXT>(context), StaConnectStartTimeout, s1, context, s2, s3);
}
VOID StaAttemptTimerEntry(PVOID s1, PVOID context, PVOID s2, PVOID s3) {
  StaRunTimerCallback(static_cast<PSTA_CONTEXT>(context), StaAttemptTimeout, s1, context, s2, s3);
}
// The handler still receives the interface as its context; the owner is looked up only to find the
// record whose count applies.
VOID StaWatchdogTimerEntry(PVOID s1, PVOID context, PVOID s2, PVOID s3) {
  // The ad hoc watchdog's context is the station's interface.
  StaRunTimerCallback(static_cast<ieee80211_ic*>(context)->ic_owner, StaAdhocWatchdog, s1, context, s2, s3);
}

void StaFree(PSTA_CONTEXT station) {
  // No timer of the record may stay queued, and no callback of one still run (cancelling does not
  // wait for a callback already started), once its memory is gone.
  for (;;) {
    // Cancelling is repeated in every round because a callback still running could arm a timer
    // again. If one runs during the first round, the count is 1 and the loop sleeps; the next
    // round cancels whatever that callback armed and then may find 0.
    StaCancelTimer(&station->PeriodicTimer);
    StaCancelTimer(&station->AuthTimer);
    StaCancelTimer(&station->AssocTimer);
    StaCancelTimer(&station->ScanConfirmTimer);
    StaCancelTimer(&station->ConnectStartTimer);
    StaCancelTimer(&station->AttemptTimer);
    // A cancelled watchdog never runs, so its share of WatchdogArmed is taken back here. When the
    // cancel comes too late it returns FALSE and the count is left alone.
    if (StaCancelTimer(&station->Adhoc.WatchdogTimer)) InterlockedDecrement(&station->Adhoc.WatchdogArmed);
    // Exchanging 0 for 0 changes nothing; it serves as an interlocked read.
    if (InterlockedCompareExchange(&station->TimerCallbacks, 0, 0) == 0) break;
    // Sleeping requires PASSIVE_LEVEL, so StaFree must not be called from a timer callback or with
    // a spin lock held.
    NdisMSleep(kFreePollUs);
  }
  // Entries a flush had to keep (still referenced at halt) go with the record.
  if (station->BssList.ListHead.Flink != nullptr) StaBssListFree(&station->BssList);
  StaScanFree(station);
  StaConnectionFree(station);
  StaAdhocFreeWorkItem(station);
  Hw11FreeContext(station);
  MpFreeTracked(station);
}

NTSTATUS StaInitialize(PSTA_CONTEXT station, PMP_ADAPTER adapter, kyr_softc* core) {
  station->Adapter = adapter;
  station->Core = core;
  // Takes the tunables from g_StaRegistry as they are now; values loaded later do not reach this
  // station until its configuration is reset again.
  StaResetConfiguration(station);
  StaBssListInitialize(&station->BssList);
  NTSTATUS status = StaAdhocInitialize(station);
  if (!NT_SUCCESS(status)) {
    StaScanFree(station);
    return status;
  }
  status = StaScanInitialize(station);
  if (NT_SUCCESS(status)) status = StaConnectionInitialize(station);
  // Reached when either the scan or the connection setup fails. The record itself is not freed and
  // stays with the caller.
  if (!NT_SUCCESS(status)) {
    StaScanFree(station);
    StaAdhocFreeWorkItem(station);
  }
  return status;
}

NDIS_STATUS StaStart(PSTA_CONTEXT station) {
  StaStartPeriodicTimer(station);
  return NDIS_STATUS_SUCCESS;
}

void StaHalt(PSTA_CONTEXT station, ULONG haltAction) {
  UNREFERENCED_PARAMETER(haltAction);
  StaStopPeriodicTimer(station);
  StaDisconnectInternal(station, FALSE);
  StaFlushBssList(station);
  StaResetConfiguration(station);
  // The operating mode is asked of the interface, since the configuration reset above has already
  // set DesiredBssType back to infrastructure.
  if (ieee80211_ic_get_opmode(&station->Ic) == IEEE80211_OPMODE_IBSS) StaAdhocStop(&station->Vap, TRUE);
}

NDIS_STATUS StaLoadRegistryParameters(const STA_REG_PARAMS* params) {
  g_StaRegistry = *params;
  return NDIS_STATUS_SUCCESS;
}

void StaResetStart(PSTA_CONTEXT station, ULONG reason) {
  UNREFERENCED_PARAMETER(reason);
  // Set before anything is torn down and cleared only by StaResetEnd, so the two calls must come
  // in pairs; the periodic timer also stays stopped until then.
  station->ResetFlags |= STA_RESET_IN_PROGRESS;
  Hw11LeaveIbss(&station->Vap);
  StaStopPeriodicTimer(station);
  StaDisconnectInternal(station, TRUE);
  StaClearCandidateHistory(station);
  if (ieee80211_ic_get_opmode(&station->Ic) == IEEE80211_OPMODE_IBSS) StaAdhocStop(&station->Vap, FALSE);
  StaRestoreDefaults(station);
  station->LastPmkidCheckTime = 0;
  // Clearing the count is enough: StaIndicatePmkidCandidateList reads no entry beyond it.
  station->PmkidCandidateCount = 0;
  station->UcastExcludedCount = 0;
  station->McastExcludedCount = 0;
}

void StaResetEnd(PSTA_CONTEXT station, ULONG reason) {
  UNREFERENCED_PARAMETER(reason);
  // Cleared before the timer starts, so a pass started by that timer cannot find the flag still
  // set by this reset.
  station->ResetFlags &= ~STA_RESET_IN_PROGRESS;
  StaStartPeriodicTimer(station);
}

void StaHandleSurpriseRemoval(PSTA_CONTEXT station) {
  Hw11LeaveIbss(&station->Vap);
  StaStopPeriodicTimer(station);
  // The link left with the device: the OS hears of it now, not from a reset or halt that
  // touches no hardware.
  StaDisconnectInternal(station, TRUE);
}

void StaPowerDown(PSTA_CONTEXT station, ULONG targetState) {
  UNREFERENCED_PARAMETER(targetState);
  StaStopPeriodicTimer(station);
  // Replaces the 1 that a configuration reset leaves here: after a sleep the flag is 1 only if the
  // network is configured as hidden.
  station->DirectedScan = station->Config.HiddenNetwork ? 1 : 0;
  if (station->Config.DesiredBssType == dot11_BSS_type_independent) {
    StaAdhocPowerDown(station);
    return;
  }
  StaEndJoinForSleep(station);
  // An association kept for wake on wireless survives the sleep.
  StaPowerDropAssociation(station, FALSE);
}

// Counterpart of StaPowerDown. With wake-up armed, going down keeps the association and coming up
// drops it; with wake-up not armed, going down has already dropped it and nothing is left to do
// here.
void StaPowerUp(PSTA_CONTEXT station) {
  Hw11RestoreKeys(&station->Ic);
  if (station->Config.DesiredBssType == dot11_BSS_type_independent) {
    StaAdhocPowerUp(station);
  } else {
    // The association kept over the sleep for wake on wireless ends now.
    StaPowerDropAssociation(station, TRUE);
  }
  StaStartPeriodicTimer(station);
}

// ---- configuration defaults -------------------------------------------------------------------

void StaResetConfiguration(PSTA_CONTEXT station) {
  STA_CONFIG* c = &station->Config;
  // Must come before the memset, which would wipe the pointer to the list and leak it.
  StaFreePrivacyExemptionList(station);
  std::memset(c, 0, sizeof(*c));
  c->DesiredBssType = dot11_BSS_type_infrastructure;
  // The broadcast address as the only entry stands for any BSSID, in step with AcceptAnyBssid.
  std::memset(c->DesiredBssids[0], 0xFF, sizeof(DOT11_MAC_ADDRESS));
  c->DesiredBssidCount = 1;
  c->AcceptAnyBssid = TRUE;
  c->DesiredPhyIds[0] = DOT11_PHY_ID_ANY;
  c->DesiredPhyCount = 1;
  c->ActivePhyId = DOT11_PHY_ID_ANY;
  c->AuthAlgorithm = DOT11_AUTH_ALGO_80211_OPEN;
  c->UnicastCipher = DOT11_CIPHER_ALGO_NONE;
  c->MulticastCiphers[0] = DOT11_CIPHER_ALGO_NONE;
  c->MulticastCipherCount = 1;
  c->ActiveMulticastCipher = DOT11_CIPHER_ALGO_NONE;
  c->UnreachableThreshold = kDefaultUnreachableThreshold;
  c->UnicastUseGroup = TRUE;
  c->AutoConfigEnabled = kDefaultAutoConfig;
  c->ListenInterval = kDefaultListenInterval;
  // Only the low byte counts: a registry value of 0x100 turns background scanning off.
  c->BackgroundScan = static_cast<BOOLEAN>(g_StaRegistry.bkScanEnable & 0xFF);
  c->RssiOffset = kDefaultRssiOffset;
  // These fields lie outside Config, so the memset does not reach them and each has to be set
  // here.
  station->ScanTimeValid = g_StaRegistry.scanTimeValid;
  station->RoamRssiA = g_StaRegistry.roamRssiA;
  station->RoamRssiB = g_StaRegistry.roamRssiB;
  station->RoamRssiBOnly = g_StaRegistry.roamRssiBOnly;
  station->DirectedScan = 1;
}

// Goes further than StaResetConfiguration, which initialisation and halt use alone. The two calls
// follow the reset because it would overwrite any configuration value they set.
void StaRestoreDefaults(PSTA_CONTEXT station) {
  StaResetConfiguration(station);
  StaSetDefaultAuthAlgorithm(station);
  StaApplyPowerMgmtRequest(station, DOT11_POWER_SAVING_NO_POWER_SAVING);
}

// ---- accessors --------------------------------------------------------------------------------

ieee80211_ic* StaGetIc(PSTA_CONTEXT station) { return &station->Ic; }
ieee80211_vap* StaGetVap(PSTA_CONTEXT station) { return &station->Vap; }
ieee80211_node* StaGetBssNode(PSTA_CONTEXT station) { return ieee80211_vap_get_bss_node(&station->Vap); }
// Reads a different field from StaIsAssociated: StaPowerDropAssociation sets SubState to idle
// without writing ConnectionState itself, so the two answers can differ.
BOOLEAN StaIsConnected(PSTA_CONTEXT station) { return station->ConnectionState == STA_CONN_CONNECTED ? TRUE : FALSE; }
BOOLEAN StaIsAssociated(PSTA_CONTEXT station) { return station->SubState == STA_SUB_ASSOCIATED ? TRUE : FALSE; }
BOOLEAN StaGetCurrentBssid(PSTA_CONTEXT station, UCHAR* bssid) {
  // The lock keeps CurrentAp, and with it the reference that holds the entry in memory, in place
  // during the copy. After the unlock the pointer is only compared with null. Without an access
  // point the caller gets six zero bytes and FALSE.
  StaLockConnection(station);
  const PSTA_BSS_ENTRY ap = station->CurrentAp;
  if (ap != nullptr)
    std::memcpy(bssid, ap->Bssid, 6);
  else
    std::memset(bssid, 0, 6);
  StaUnlockConnection(station);
  return ap != nullptr ? TRUE : FALSE;
}

// ---- indications ------------------------------------------------------------------------------

void StaIndicateStatus(PSTA_CONTEXT station, NDIS_STATUS code, PVOID requestId, PVOID buffer, ULONG size) {
  NDIS_STATUS_INDICATION ind;
  std::memset(&ind, 0, sizeof(ind));
  ind.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
  ind.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
  ind.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
  ind.SourceHandle = station->AdapterHandle;
  ind.PortNumber = 0;
  ind.StatusCode = code;
  ind.DestinationHandle = nullptr;
  ind.RequestId = requestId;
  // Only the pointer is stored, so the caller's buffer must stay valid until this function
  // returns.
  ind.StatusBuffer = buffer;
  ind.StatusBufferSize = size;
  MpIndicateStatusRaw(station->Adapter, &ind);
}

// The header must give at least 16 readable bytes: address 2 starts after frame control (2),
// duration (2) and address 1 (6), at byte 10, and is six bytes long.
void StaIndicateTkipMicFailure(PSTA_CONTEXT station, const UCHAR* wh, ULONG keyIndex, BOOLEAN defaultKey) {
  DOT11_TKIPMIC_FAILURE_PARAMETERS p;
  std::memset(&p, 0, sizeof(p));
  p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p.Header.Revision = DOT11_TKIPMIC_FAILURE_PARAMETERS_REVISION_1;
  p.Header.Size = sizeof(p);
  p.bDefaultKeyFailure = defaultKey;
  p.uKeyIndex = keyIndex;
  std::memcpy(p.PeerMac, wh + 10, sizeof(p.PeerMac));  // address 2, the transmitter
  StaIndicateStatus(station, NDIS_STATUS_DOT11_TKIPMIC_FAILURE, nullptr, &p, sizeof(p));
}
