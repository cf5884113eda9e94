// Infrastructure connection: connect and roaming attempts over the ranked candidates, the end of
// each try, the teardown, the goodbye to an AP, association information and the send gate.
#include <platform/dot11.h>
#include <platform/ke.h>
#include <platform/ndis.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_scan.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"

namespace {

constexpr ULONG kAssocCompletionFallbackSize = 88;
constexpr ULONG kJoinBeacons = 10;
constexpr ULONG kTeardownSleepUs = 10000;
constexpr ULONG kAssocInfoOffset = 16;
constexpr ULONG kAssocInfoSize = 328;
constexpr ULONG kChannelSwitchPending = 0x10000;
// An attempt (connection or roam) ends within 10 s; a try may take the authentication's four
// frames and the association's timer (5 s) after the join, so none starts past the 5th second.
constexpr ULONGLONG kAttemptLimit = 10 * STA_TIME_UNITS_PER_SECOND;
constexpr ULONGLONG kTryBudget = 5 * STA_TIME_UNITS_PER_SECOND;
// A try can still outlast the attempt on a device that answers slowly or not at all. The attempt
// is overdue from kAttemptDueMs on: the wait under way (the join's, the authentication's, the
// association's) expires at once, and so does every one the try goes on to, checked every
// kAttemptDueTickMs. From kAttemptIoMs on its message I/O fails at once, so that a step held up in
// the device's I/O ends too, and the completions come before the 10th second.
constexpr ULONG kAttemptDueMs = 8500;
constexpr ULONG kAttemptDueTickMs = 100;
constexpr ULONG kAttemptIoMs = 9000;
// An accepted connect owes its CONNECTION_START within 10 s: one that waits for a scan starts
// after this long whatever the scan does.
constexpr ULONG kConnectScanWaitMs = 6000;
// The radio is not free for a try while a scan runs or the chip is stopped (reset, sleep, halt).
constexpr ULONG kRadioBusy = STA_SCAN_OS_REQUEST | STA_SCAN_OS_HANDED_OVER | STA_SCAN_PASS_RUNNING |
                             STA_SCAN_INTERNAL_STARTED | STA_SCAN_TIMER_STOPPED;

static_assert(sizeof(DOT11_ASSOCIATION_INFO_EX) == kAssocInfoSize);

BOOLEAN ConnectionWanted(PSTA_CONTEXT station) { return station->ConnectionState >= STA_CONN_CONNECTING; }

// Power save stays off while an attempt runs; the level is applied again at its end.
void HoldPowerSave(PSTA_CONTEXT station) {
  const ULONG level = station->Config.PowerSaveLevel;
  if (level == 0) return;
  StaApplyPowerMgmtRequest(station, 0);
  station->Config.PowerSaveLevel = level;
}

void DropCandidates(PSTA_CONTEXT station) {
  const ULONG listed = station->CandidateCount < STA_MAX_CANDIDATES ? station->CandidateCount : STA_MAX_CANDIDATES;
  for (ULONG i = 0; i < listed; ++i) {
    if (station->Candidates[i] != nullptr) StaReleaseBssEntry(station->Candidates[i]);
    station->Candidates[i] = nullptr;
  }
  station->CandidateCount = 0;
}

// FALSE once the attempt could not finish one more try within its limit.
BOOLEAN AttemptHasTime(PSTA_CONTEXT station) {
  const ULONGLONG now = OS_GET_TIME();
  const ULONGLONG elapsed = now >= station->AttemptStartTime ? now - station->AttemptStartTime : 0;
  return elapsed + kTryBudget <= kAttemptLimit ? TRUE : FALSE;
}

// The attempt starts now: its clock, its bound and the bound of its I/O.
void StartAttemptClock(PSTA_CONTEXT station) {
  StaLockConnection(station);
  station->AttemptStartTime = OS_GET_TIME();
  station->AttemptOverdue = FALSE;
  StaUnlockConnection(station);
  kyr_attempt_bound_io(&station->Ic, kAttemptIoMs);
  NdisMSetTimer(&station->AttemptTimer, kAttemptDueMs);
}

// The waits of the try under way expire now, as their own timers would have them.
void ExpireAttemptWaits(PSTA_CONTEXT station) {
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&station->AssocTimer, &cancelled);
  if (cancelled) StaAssocTimeout(nullptr, station, nullptr, nullptr);
  cancelled = FALSE;
  NdisMCancelTimer(&station->AuthTimer, &cancelled);
  if (cancelled) StaAuthTimeout(nullptr, station, nullptr, nullptr);
  Hw11ExpireJoinWait(&station->Ic);
}

// Walks the candidates from CandidateIndex on until one try is under way, the list is exhausted
// (6), the attempt has no time left (6) or no connection is wanted any more (5). roaming: the
// attempt needs CONNECTED rather than CONNECTING or CONNECTED.
NDIS_STATUS TryCandidatesFrom(PSTA_CONTEXT station, BOOLEAN roaming) {
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  while (station->CandidateIndex < station->CandidateCount) {
    StaLockConnection(station);
    const BOOLEAN wanted = roaming ? station->ConnectionState == STA_CONN_CONNECTED : ConnectionWanted(station);
    if (!wanted) {
      StaUnlockConnection(station);
      StaCompleteConnection(station, DOT11_ASSOC_STATUS_CANCELLED);
      return last;
    }
    station->SubState = STA_SUB_SELECTING;
    StaUnlockConnection(station);
    if (!AttemptHasTime(station)) break;
    last = StaTryCandidate(station, station->Candidates[station->CandidateIndex]);
    if (last == NDIS_STATUS_SUCCESS) return last;
    station->CandidateIndex++;
  }
  StaCompleteConnection(station, DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED);
  return last;
}

NDIS_STATUS BeginConnection(PSTA_CONTEXT station, BOOLEAN fromOs, BOOLEAN useList);

NTSTATUS StaJoinCandidate(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG beacons) {
  StaLockConnection(station);
  if (!ConnectionWanted(station)) {
    StaUnlockConnection(station);
    return STATUS_UNSUCCESSFUL;
  }
  station->SubState = STA_SUB_JOINING;
  StaUnlockConnection(station);
  // The 802.11 layer copies the entry's fields and elements under the entry's own lock.
  NDIS_STATUS status = Hw11JoinBss(&station->Vap, entry, beacons);
  if (status == NDIS_STATUS_PENDING) return STATUS_SUCCESS;
  if (status == NDIS_STATUS_SUCCESS) status = STATUS_UNSUCCESSFUL;  // a join must end in StaJoinComplete
  StaLockConnection(station);
  station->SubState = STA_SUB_CANDIDATE;
  StaUnlockConnection(station);
  return status;
}

}  // namespace

// ---- set-up -----------------------------------------------------------------------------------

NTSTATUS StaConnectionInitialize(PSTA_CONTEXT station) {
  NdisMInitializeTimer(&station->AuthTimer, station->AdapterHandle, StaAuthTimerEntry, station);
  NdisMInitializeTimer(&station->AssocTimer, station->AdapterHandle, StaAssocTimerEntry, station);
  NdisMInitializeTimer(&station->ConnectStartTimer, station->AdapterHandle, StaConnectStartTimerEntry, station);
  NdisMInitializeTimer(&station->AttemptTimer, station->AdapterHandle, StaAttemptTimerEntry, station);
  KeInitializeMutex(&station->ConnectionMutex, 0);
  KeInitializeSpinLock(&station->ConnectionLock);
  station->ConnectionState = STA_CONN_IDLE;
  station->SubState = STA_SUB_IDLE;
  station->AssocCompletionBuffer = MpAllocTracked(station->AdapterHandle, kAssocCompletionFallbackSize, MP_TAG_STATION,
                                                  MP_PRIORITY_NORMAL, "extensible\\sta_connect", __LINE__, 0);
  return station->AssocCompletionBuffer != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void StaConnectionFree(PSTA_CONTEXT station) {
  if (station->AssocCompletionBuffer != nullptr) MpFreeTracked(station->AssocCompletionBuffer);
  station->AssocCompletionBuffer = nullptr;
}

// ---- attempts ---------------------------------------------------------------------------------

NDIS_STATUS StaConnect(PSTA_CONTEXT station) { return StaBeginConnection(station, TRUE); }

NDIS_STATUS StaBeginConnection(PSTA_CONTEXT station, BOOLEAN fromOs) { return BeginConnection(station, fromOs, TRUE); }

namespace {

// useList FALSE: the radio is busy, the attempt is started and ends without a try.
NDIS_STATUS BeginConnection(PSTA_CONTEXT station, BOOLEAN fromOs, BOOLEAN useList) {
  InterlockedIncrement(&station->RunningOperations);
  StaLockConnection(station);
  NDIS_STATUS refusal = NDIS_STATUS_SUCCESS;
  if (fromOs && (station->ScanFlags & STA_SCAN_OS_REQUEST) != 0) {
    refusal = NDIS_STATUS_DOT11_MEDIA_IN_USE;
  } else if (fromOs && station->ConnectionState != STA_CONN_IDLE) {
    refusal = NDIS_STATUS_RESET_IN_PROGRESS;
  } else if (!fromOs && (station->ConnectionState != STA_CONN_CONNECTING || station->SubState != STA_SUB_IDLE)) {
    // Not waiting for a start any more (the scan's step and the wait's bound may both come).
    refusal = STATUS_UNSUCCESSFUL;
  }
  if (refusal != NDIS_STATUS_SUCCESS) {
    StaUnlockConnection(station);
    InterlockedDecrement(&station->RunningOperations);
    return refusal;
  }
  station->SubState = STA_SUB_SELECTING;
  station->ConnectionState = STA_CONN_CONNECTING;
  station->ConnectAwaitsScan = FALSE;  // this call indicates the start, or waits for the scan again
  const BOOLEAN passRunning = (station->ScanFlags & STA_SCAN_PASS_RUNNING) != 0;
  StaUnlockConnection(station);
  if (fromOs && passRunning) StaWaitInternalScanEnd(station);
  HoldPowerSave(station);
  if (useList) {
    StaBuildCandidateList(station, FALSE);
  } else {
    DropCandidates(station);
  }
  if (fromOs && station->CandidateCount == 0) {
    StaLockConnection(station);
    station->SubState = STA_SUB_IDLE;
    if (ConnectionWanted(station)) {
      station->ConnectAwaitsScan = TRUE;
      StaRequestScan(station);
      NdisMSetTimer(&station->ConnectStartTimer, kConnectScanWaitMs);
    }
    StaUnlockConnection(station);
    InterlockedDecrement(&station->RunningOperations);
    return NDIS_STATUS_SUCCESS;
  }
  StartAttemptClock(station);
  station->AttemptIndicated = STA_ATTEMPT_CONNECTION;
  StaIndicateConnectionStart(station);
  station->CandidateIndex = 0;
  const NDIS_STATUS last = TryCandidatesFrom(station, FALSE);
  // Once the start is indicated the outcome travels in the completion.
  return fromOs ? NDIS_STATUS_SUCCESS : last;
}

}  // namespace

// The connect still waits for its scan: it starts now, with the cached list when the radio is
// free, else with no try (CONNECTION_COMPLETION "candidate list exhausted").
VOID StaConnectStartTimeout(PVOID, PVOID context, PVOID, PVOID) {
  auto* station = static_cast<PSTA_CONTEXT>(context);
  StaLockConnection(station);
  const BOOLEAN owed = station->ConnectAwaitsScan && station->ConnectionState == STA_CONN_CONNECTING &&
                               station->SubState == STA_SUB_IDLE
                           ? TRUE
                           : FALSE;
  const BOOLEAN radioFree =
      (station->ScanFlags & kRadioBusy) == 0 && (station->ResetFlags & STA_RESET_IN_PROGRESS) == 0 ? TRUE : FALSE;
  StaUnlockConnection(station);
  if (owed) (void)BeginConnection(station, FALSE, radioFree);
}

// Fires kAttemptDueMs into the attempt, then every kAttemptDueTickMs until it has completed. The
// attempt it finds may be a later one than the one that armed it: it only acts once that one is due.
VOID StaAttemptTimeout(PVOID, PVOID context, PVOID, PVOID) {
  auto* station = static_cast<PSTA_CONTEXT>(context);
  const ULONGLONG due = static_cast<ULONGLONG>(kAttemptDueMs) * (STA_TIME_UNITS_PER_SECOND / 1000);
  StaLockConnection(station);
  const BOOLEAN open = station->AttemptIndicated != STA_ATTEMPT_NONE ? TRUE : FALSE;
  const ULONGLONG now = OS_GET_TIME();
  const ULONGLONG elapsed = now >= station->AttemptStartTime ? now - station->AttemptStartTime : 0;
  const BOOLEAN overdue = open && elapsed >= due ? TRUE : FALSE;
  if (overdue) station->AttemptOverdue = TRUE;
  StaUnlockConnection(station);
  if (!open) return;
  if (!overdue) {
    NdisMSetTimer(&station->AttemptTimer, static_cast<ULONG>((due - elapsed) / (STA_TIME_UNITS_PER_SECOND / 1000)) + 1);
    return;
  }
  ExpireAttemptWaits(station);
  StaLockConnection(station);
  const BOOLEAN still = station->AttemptIndicated != STA_ATTEMPT_NONE ? TRUE : FALSE;
  StaUnlockConnection(station);
  if (still) NdisMSetTimer(&station->AttemptTimer, kAttemptDueTickMs);
}

NTSTATUS StaTryCandidate(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry) {
  StaLockConnection(station);
  if (!ConnectionWanted(station)) {
    StaUnlockConnection(station);
    return STATUS_UNSUCCESSFUL;
  }
  InterlockedIncrement(&entry->RefCount);
  station->CurrentAp = entry;
  station->SubState = STA_SUB_CANDIDATE;
  entry->AssocState = STA_ASSOC_STATE_UNAUTHENTICATED;
  StaUnlockConnection(station);
  StaIndicateAssociationStart(station, entry);
  const NTSTATUS status = StaJoinCandidate(station, entry, kJoinBeacons);
  if (status == STATUS_SUCCESS) return STATUS_SUCCESS;
  StaIndicateAssociationCompletion(station, entry, DOT11_ASSOC_STATUS_SYSTEM_ERROR);
  StaLockConnection(station);
  if (station->CurrentAp == entry) station->CurrentAp = nullptr;
  StaUnlockConnection(station);
  StaReleaseBssEntry(entry);
  return status;
}

void StaJoinComplete(PSTA_CONTEXT station, NDIS_STATUS status) {
  StaLockConnection(station);
  if (status != NDIS_STATUS_SUCCESS || station->ConnectionState <= STA_CONN_DISCONNECTING) {
    const ULONG outcome = status != NDIS_STATUS_SUCCESS ? DOT11_ASSOC_STATUS_SYSTEM_ERROR : DOT11_ASSOC_STATUS_CANCELLED;
    station->SubState = STA_SUB_CANDIDATE;
    StaUnlockConnection(station);
    StaEndAttempt(station, outcome);
    return;
  }
  station->SubState = STA_SUB_JOINED;
  PSTA_BSS_ENTRY entry = station->CurrentAp;
  StaUnlockConnection(station);
  StaStartAuthentication(station, entry, 1000);
}

// A join taken from the 802.11 layer (Hw11TakePendingJoin) ends its try with the outcome given.
void StaEndTakenJoin(PSTA_CONTEXT station, ULONG outcome) {
  StaLockConnection(station);
  station->SubState = STA_SUB_CANDIDATE;
  StaUnlockConnection(station);
  StaEndAttempt(station, outcome);
}

void StaEndJoinForSleep(PSTA_CONTEXT station) {
  if (!Hw11TakePendingJoin(&station->Ic)) return;
  // The chip stops: the attempt ends with its join, no other candidate is tried on it.
  StaLockConnection(station);
  station->CandidateIndex = station->CandidateCount;
  StaUnlockConnection(station);
  StaEndTakenJoin(station, DOT11_ASSOC_STATUS_CANCELLED);
}

void StaEndAttempt(PSTA_CONTEXT station, ULONG status) {
  StaLockConnection(station);
  PSTA_BSS_ENTRY entry = station->CurrentAp;
  // A deauthentication that came after the association response was accepted ends the try.
  if (status == DOT11_ASSOC_STATUS_SUCCESS && station->SubState == STA_SUB_DEAUTHENTICATED)
    status = DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED + station->PeerDeauthReason;
  StaUnlockConnection(station);
  Hw11CompleteAssociation(&station->Vap, status == DOT11_ASSOC_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
  if (entry != nullptr) StaIndicateAssociationCompletion(station, entry, status);
  if (status == DOT11_ASSOC_STATUS_SUCCESS && entry != nullptr) {
    StaLockConnection(station);
    station->SubState = STA_SUB_ASSOCIATED;
    StaUnlockConnection(station);
    StaCompleteConnection(station, DOT11_ASSOC_STATUS_SUCCESS);
    return;
  }
  StaLockConnection(station);
  if (station->CurrentAp == entry) station->CurrentAp = nullptr;
  const BOOLEAN wanted = ConnectionWanted(station);
  station->SubState = wanted ? STA_SUB_SELECTING : STA_SUB_IDLE;
  StaUnlockConnection(station);
  if (entry != nullptr) {
    KeAcquireSpinLock(&entry->Lock, &entry->LockIrql);
    entry->FailureCount += 2;
    entry->AssocState = STA_ASSOC_STATE_UNAUTHENTICATED;
    KeReleaseSpinLock(&entry->Lock, entry->LockIrql);
    StaReleaseBssEntry(entry);
  }
  if (!wanted) {
    StaCompleteConnection(station, DOT11_ASSOC_STATUS_CANCELLED);
    return;
  }
  station->CandidateIndex++;
  TryCandidatesFrom(station, station->AttemptIndicated == STA_ATTEMPT_ROAMING ? TRUE : FALSE);
}

void StaCompleteConnection(PSTA_CONTEXT station, ULONG status) {
  if (status != DOT11_ASSOC_STATUS_SUCCESS) station->Config.AssociationId = 0;
  if (station->Config.PowerSaveLevel != 0) StaApplyPowerMgmtRequest(station, station->Config.PowerSaveLevel);
  DropCandidates(station);
  StaLockConnection(station);
  const ULONG indicated = station->AttemptIndicated;
  station->AttemptIndicated = STA_ATTEMPT_NONE;
  BOOLEAN roaming = FALSE;
  const BOOLEAN ran = ConnectionWanted(station);
  if (ran) {
    roaming = station->ConnectionState == STA_CONN_CONNECTED ? TRUE : FALSE;
    if (status != DOT11_ASSOC_STATUS_SUCCESS) station->SubState = STA_SUB_IDLE;
    if (status == DOT11_ASSOC_STATUS_SUCCESS) station->ScanBackoff = 1;
    station->ConnectionState = STA_CONN_CONNECTED;
  }
  StaUnlockConnection(station);
  if (indicated != STA_ATTEMPT_NONE) {
    // The attempt's bounds go before its completion lets the OS start the next one.
    BOOLEAN cancelled = FALSE;
    NdisMCancelTimer(&station->AttemptTimer, &cancelled);
    kyr_attempt_bound_io(&station->Ic, 0);
  }
  if (ran) {
    if (roaming) {
      StaIndicateRoamingCompletion(station, status);
    } else {
      StaIndicateConnectionCompletion(station, status);
      if (status != DOT11_ASSOC_STATUS_SUCCESS) {
        StaLockConnection(station);
        if (ConnectionWanted(station)) station->ConnectionState = STA_CONN_IDLE;
        StaUnlockConnection(station);
      }
    }
    StaCheckLinkQuality(station, TRUE);
  } else if (indicated == STA_ATTEMPT_CONNECTION) {
    // A teardown cut the attempt short: its start is still closed before the teardown returns.
    StaIndicateConnectionCompletion(station, DOT11_ASSOC_STATUS_CANCELLED);
  } else if (indicated == STA_ATTEMPT_ROAMING) {
    StaIndicateRoamingCompletion(station, DOT11_ASSOC_STATUS_CANCELLED);
  }
  InterlockedDecrement(&station->RunningOperations);
}

NDIS_STATUS StaRoam(PSTA_CONTEXT station) {
  InterlockedIncrement(&station->RunningOperations);
  StaLockConnection(station);
  if (station->ConnectionState != STA_CONN_CONNECTED) {
    StaUnlockConnection(station);
    InterlockedDecrement(&station->RunningOperations);
    return STATUS_UNSUCCESSFUL;
  }
  PSTA_BSS_ENTRY old = nullptr;
  BOOLEAN beaconLoss = FALSE;
  if (station->SubState == STA_SUB_ASSOCIATED && station->CurrentAp != nullptr) {
    old = station->CurrentAp;
    InterlockedIncrement(&old->RefCount);
    beaconLoss = station->RoamForBeaconLoss ? TRUE : FALSE;
  }
  StaUnlockConnection(station);
  StaBuildCandidateList(station, old != nullptr && !beaconLoss ? TRUE : FALSE);
  BOOLEAN roam = beaconLoss || (station->CandidateCount > 0 && station->Candidates[0] != old);
  StaLockConnection(station);
  if (roam && station->ConnectionState != STA_CONN_CONNECTED) roam = FALSE;
  if (!roam) {
    StaUnlockConnection(station);
    if (old != nullptr) StaReleaseBssEntry(old);
    DropCandidates(station);
    InterlockedDecrement(&station->RunningOperations);
    return NDIS_STATUS_SUCCESS;
  }
  ULONG reason;
  if (station->SubState == STA_SUB_ASSOCIATED && old != nullptr) {
    station->SubState = STA_SUB_SELECTING;
    PSTA_BSS_ENTRY current = station->CurrentAp;
    station->CurrentAp = nullptr;
    StaUnlockConnection(station);
    ieee80211_send_deauth(StaGetBssNode(station), 1);
    Hw11CompleteAssociation(&station->Vap, STATUS_UNSUCCESSFUL);
    StaIndicateDisassociation(station, old, DOT11_ASSOC_STATUS_UNREACHABLE);
    KeAcquireSpinLock(&old->Lock, &old->LockIrql);
    old->FailureCount += 1;
    old->AssocState = STA_ASSOC_STATE_UNAUTHENTICATED;
    KeReleaseSpinLock(&old->Lock, old->LockIrql);
    if (current != nullptr) StaReleaseBssEntry(current);
    reason = DOT11_ASSOC_STATUS_ROAMING_BETTER_AP_FOUND;
  } else {
    station->SubState = STA_SUB_SELECTING;
    StaUnlockConnection(station);
    reason = DOT11_ASSOC_STATUS_ROAMING_ASSOCIATION_LOST;
  }
  if (old != nullptr) StaReleaseBssEntry(old);
  HoldPowerSave(station);
  StartAttemptClock(station);
  station->AttemptIndicated = STA_ATTEMPT_ROAMING;
  StaIndicateRoamingStart(station, reason);
  station->CandidateIndex = 0;
  TryCandidatesFrom(station, TRUE);
  return NDIS_STATUS_SUCCESS;
}

// ---- teardown ---------------------------------------------------------------------------------

namespace {

// ConnectionMutex held. Ends the attempt in progress (its timers run at once, its completions are
// indicated), waits for every running operation and leaves the station IDLE. Answers the entry
// that was CurrentAp at the end, with CurrentAp's reference, and its sub-state then.
PSTA_BSS_ENTRY StopConnection(PSTA_CONTEXT station, ULONG* subState) {
  StaLockConnection(station);
  if (station->ConnectionState > STA_CONN_DISCONNECTING) station->ConnectionState = STA_CONN_DISCONNECTING;
  StaUnlockConnection(station);
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&station->ConnectStartTimer, &cancelled);  // a start still owed is indicated below
  cancelled = FALSE;
  NdisMCancelTimer(&station->AssocTimer, &cancelled);
  if (cancelled) StaAssocTimeout(nullptr, station, nullptr, nullptr);
  cancelled = FALSE;
  NdisMCancelTimer(&station->AuthTimer, &cancelled);
  if (cancelled) StaAuthTimeout(nullptr, station, nullptr, nullptr);
  if (Hw11TakePendingJoin(&station->Ic)) StaEndTakenJoin(station, DOT11_ASSOC_STATUS_CANCELLED);
  while (station->RunningOperations > 0) NdisMSleep(kTeardownSleepUs);
  StaLockConnection(station);
  PSTA_BSS_ENTRY entry = station->CurrentAp;
  station->CurrentAp = nullptr;
  *subState = station->SubState;
  station->ConnectionState = STA_CONN_IDLE;
  station->SubState = STA_SUB_IDLE;
  station->BeaconLost = 0;
  const BOOLEAN startOwed = station->ConnectAwaitsScan;
  station->ConnectAwaitsScan = FALSE;
  StaUnlockConnection(station);
  // An accepted connect still waiting for its scan is started and completed as cancelled.
  if (startOwed) {
    StaIndicateConnectionStart(station);
    StaIndicateConnectionCompletion(station, DOT11_ASSOC_STATUS_CANCELLED);
  }
  return entry;
}

}  // namespace

void StaDisconnectInternal(PSTA_CONTEXT station, BOOLEAN indicate) {
  KeWaitForSingleObject(&station->ConnectionMutex, Executive, KernelMode, FALSE, nullptr);
  ULONG old = STA_SUB_IDLE;
  PSTA_BSS_ENTRY entry = StopConnection(station, &old);
  if (entry != nullptr) {
    if (old == STA_SUB_ASSOCIATED) {
      entry->AssocState = STA_ASSOC_STATE_UNAUTHENTICATED;
      if (indicate) StaLeaveAccessPoint(station, entry, STA_SUB_ASSOCIATED);
      Hw11CompleteAssociation(&station->Vap, STATUS_UNSUCCESSFUL);
    }
    StaReleaseBssEntry(entry);
  }
  KeReleaseMutex(&station->ConnectionMutex, FALSE);
}

// An access point excluded during an attempt is left through the attempt's teardown rather than
// cut from under it: the attempt owns CurrentAp, its join, its timers and a count of running
// operations, and the teardown waits for them and indicates the attempt's completions. The AP gets
// the frames of the sub-state the caller saw, since a timer the teardown cancels ends the attempt
// (and clears CurrentAp) on its way.
void StaDropAccessPointInAttempt(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG subState) {
  KeWaitForSingleObject(&station->ConnectionMutex, Executive, KernelMode, FALSE, nullptr);
  ULONG last = STA_SUB_IDLE;
  PSTA_BSS_ENTRY current = StopConnection(station, &last);
  if (current != nullptr) {
    // The attempt completed while it was being ended: the association is left as such.
    if (current == entry && last == STA_SUB_ASSOCIATED) {
      subState = STA_SUB_ASSOCIATED;
      Hw11CompleteAssociation(&station->Vap, STATUS_UNSUCCESSFUL);
    }
    StaReleaseBssEntry(current);
  }
  KeAcquireSpinLock(&entry->Lock, &entry->LockIrql);
  entry->AssocState = STA_ASSOC_STATE_UNAUTHENTICATED;
  KeReleaseSpinLock(&entry->Lock, entry->LockIrql);
  StaLeaveAccessPoint(station, entry, subState);
  KeReleaseMutex(&station->ConnectionMutex, FALSE);
}

NDIS_STATUS StaDisconnect(PSTA_CONTEXT station) {
  StaLockConnection(station);
  const BOOLEAN wanted = ConnectionWanted(station);
  StaUnlockConnection(station);
  if (!wanted) return STATUS_UNSUCCESSFUL;
  StaDisconnectInternal(station, TRUE);
  return NDIS_STATUS_SUCCESS;
}

NTSTATUS StaLeaveAccessPoint(PSTA_CONTEXT station, PSTA_BSS_ENTRY entry, ULONG subState) {
  entry->AssocState = STA_ASSOC_STATE_UNAUTHENTICATED;
  NTSTATUS status = STATUS_SUCCESS;
  ieee80211_node* bss = StaGetBssNode(station);
  if (subState >= STA_SUB_ASSOC_ACCEPTED) status = ieee80211_send_disassoc(bss, 8);
  if (subState >= STA_SUB_AUTHENTICATED) status = ieee80211_send_deauth(bss, 3);
  if (subState == STA_SUB_ASSOCIATED) StaIndicateDisassociation(station, entry, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS);
  return status;
}

void StaClearCandidateHistory(PSTA_CONTEXT station) {
  LOCK_STATE state;
  NdisAcquireReadWriteLock(&station->BssList.Lock, TRUE, &state);  // written: exclusive
  for (PLIST_ENTRY l = station->BssList.ListHead.Flink; l != &station->BssList.ListHead; l = l->Flink)
    CONTAINING_RECORD(l, STA_BSS_ENTRY, ListEntry)->FailureCount = 0;
  NdisReleaseReadWriteLock(&station->BssList.Lock, &state);
  station->ScanBackoff = 1;
  station->RoamWanted = 0;
  station->RoamForBeaconLoss = 0;
}

// ---- association information and the send gate -----------------------------------------------

NDIS_STATUS StaEnumAssociationInfo(PSTA_CONTEXT station, PDOT11_ASSOCIATION_INFO_LIST list, ULONG length) {
  UNREFERENCED_PARAMETER(length);
  StaLockConnection(station);
  PSTA_BSS_ENTRY ap = station->CurrentAp;
  if (ap == nullptr) {
    StaUnlockConnection(station);
    list->uNumOfEntries = 0;
    list->uTotalNumOfEntries = 0;
    return NDIS_STATUS_SUCCESS;
  }
  InterlockedIncrement(&ap->RefCount);
  StaUnlockConnection(station);
  auto* info = reinterpret_cast<DOT11_ASSOCIATION_INFO_EX*>(reinterpret_cast<PUCHAR>(list) + kAssocInfoOffset);
  std::memset(info, 0, kAssocInfoSize);
  std::memcpy(info->PeerMacAddress, ap->TransmitterAddress, sizeof(DOT11_MAC_ADDRESS));
  std::memcpy(info->BSSID, ap->Bssid, sizeof(DOT11_MAC_ADDRESS));
  info->usCapabilityInformation = ap->CapabilityInformation;
  info->usListenInterval = station->Config.ListenInterval;
  info->usAssociationID = ap->AssociationId;
  info->dot11AssociationState = static_cast<DOT11_ASSOCIATION_STATE>(ap->AssocState);
  info->liAssociationUpTime.QuadPart = static_cast<LONGLONG>(ap->AssociationTime);
  list->uNumOfEntries = 1;
  list->uTotalNumOfEntries = 1;
  StaReleaseBssEntry(ap);
  return NDIS_STATUS_SUCCESS;
}

BOOLEAN StaCanSend(PSTA_CONTEXT station) {
  if (ieee80211_ic_test_flags_ext(&station->Ic, kChannelSwitchPending)) return FALSE;
  if ((station->ScanFlags & (STA_SCAN_OS_HANDED_OVER | STA_SCAN_INTERNAL_STARTED)) != 0)
    return ieee80211_scan_tx_allowed(&station->Ic) != 0 ? TRUE : FALSE;
  return TRUE;
}

NDIS_STATUS StaSendFilter(PSTA_CONTEXT station, PNET_BUFFER_LIST nbl, ULONG sendFlags, PVOID sendContext) {
  UNREFERENCED_PARAMETER(station);
  UNREFERENCED_PARAMETER(nbl);
  UNREFERENCED_PARAMETER(sendFlags);
  UNREFERENCED_PARAMETER(sendContext);
  return NDIS_STATUS_NOT_RECOGNIZED;
}
