// Pause, restart, resets, hang check and surprise removal, over one quiesce protocol.
#include "winvista/mp_pnp.h"

#include "extensible/sta_api.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr_hal/kyr_hal_api.h"
#include "net80211/ieee80211_hw.h"
#include "winvista/mp_connect.h"
#include "winvista/mp_indicate.h"
#include "winvista/mp_init.h"
#include "winvista/mp_power.h"
#include "winvista/mp_send.h"

namespace {

void SleepMs(ULONG ms) { NdisMSleep(ms * 1000); }

// Lowers a biased counter; the one that reaches zero signals its event.
void Drop(volatile LONG* counter, PNDIS_EVENT idle) {
  if (InterlockedDecrement(counter) == 0) NdisSetEvent(idle);
}

void StopScanIfRunning(PMP_ADAPTER a) {
  if (MpTestFlag(a, MP_FLAG_SCANNING)) Hw11StopScan(StaGetIc(a->Station));
}

// A surprise removal drains the users for good: a later quiesce has none to wait for, and a
// resume gives no bias back, so a later pause never waits on users nobody will bring back.
BOOLEAN UsersDrainedByRemoval(PMP_ADAPTER a) {
  return MpTestFlag(a, MP_FLAG_SURPRISE_REMOVED) && a->ActiveUsers <= 0 ? TRUE : FALSE;
}

// Checks in a row with sends in flight and none completed after which the sends count as stalled.
constexpr ULONG kStalledSendChecks = 5;
// Bound over the message I/O of a pause or a reset: a device that answers slowly or partly makes
// the operation end in time.
constexpr ULONG kOperationIoMs = 3000;

// Resets of a device that is gone or whose radio is off leave the 802.11 layer alone.
BOOLEAN ResetSkipsHardware(PMP_ADAPTER a) { return MpTestFlag(a, MP_FLAG_RADIO_OFF | MP_FLAG_SURPRISE_REMOVED); }

}  // namespace

void MpAcquireMutex(PMP_ADAPTER a) { KeWaitForSingleObject(&a->Mutex, Executive, KernelMode, FALSE, nullptr); }
void MpReleaseMutex(PMP_ADAPTER a) { KeReleaseMutex(&a->Mutex, FALSE); }

void MpQuiesce(PMP_ADAPTER a) {
  if (InterlockedIncrement(&a->QuiesceCount) - 1 != 0) return;
  Drop(&a->ActiveSenders, &a->SendersIdleEvent);
  NdisWaitEvent(&a->SendersIdleEvent, 0);
  if (!UsersDrainedByRemoval(a)) {
    Drop(&a->ActiveUsers, &a->UsersIdleEvent);
    NdisWaitEvent(&a->UsersIdleEvent, 0);
  }
  InterlockedDecrement(&a->ActiveRecvFlushers);
  while (a->ActiveRecvFlushers != 0) SleepMs(10);
}

void MpResume(PMP_ADAPTER a) {
  if (InterlockedDecrement(&a->QuiesceCount) != 0) return;
  InterlockedIncrement(&a->ActiveSenders);
  NdisResetEvent(&a->SendersIdleEvent);
  if (!MpTestFlag(a, MP_FLAG_SURPRISE_REMOVED)) {
    if (InterlockedIncrement(&a->ActiveUsers) == 1) NdisResetEvent(&a->UsersIdleEvent);
    NdisResetEvent(&a->UsersIdleEvent);
  }
  InterlockedIncrement(&a->ActiveRecvFlushers);
}

NDIS_STATUS MpPause(NDIS_HANDLE adapterContext, PNDIS_MINIPORT_PAUSE_PARAMETERS params) {
  PMP_ADAPTER a = (PMP_ADAPTER)adapterContext;
  MpAcquireMutex(a);
  MpAcquireAdapterLock(a);
  a->State = MP_STATE_PAUSING;
  MpSetFlag(a, MP_FLAG_PAUSED);
  MpReleaseAdapterLock(a);
  kyr_hw_set_io_deadline(a->Core, kOperationIoMs);
  StopScanIfRunning(a);
  MpQuiesce(a);
  Drop(&a->NblsOutstanding, &a->NblsOutEvent);
  NdisWaitEvent(&a->NblsOutEvent, 0);
  if (!MpTestFlag(a, MP_FLAG_RADIO_OFF)) MpDrainSends(a, params);
  kyr_hw_set_io_deadline(a->Core, 0);
  a->State = MP_STATE_PAUSED;
  MpReleaseMutex(a);
  return NDIS_STATUS_SUCCESS;
}

void MpDrainSends(PMP_ADAPTER a, PNDIS_MINIPORT_PAUSE_PARAMETERS params) {
  MpFailReadySends(a);
  kyr_hw_drain_tx(a->Core, params);
  MpFailPendingSends(a);
  // Successes the drain completed wait for no upcall: NDIS has every list back when pause ends.
  MpFlushCompletedSends(a, FALSE);
}

NDIS_STATUS MpRestart(NDIS_HANDLE adapterContext, PNDIS_MINIPORT_RESTART_PARAMETERS params) {
  PMP_ADAPTER a = (PMP_ADAPTER)adapterContext;
  MpAcquireMutex(a);
  MpAcquireAdapterLock(a);
  if (InterlockedDecrement(&a->QuiesceCount) == 0) {
    InterlockedIncrement(&a->ActiveRecvFlushers);
    InterlockedIncrement(&a->ActiveSenders);
    NdisResetEvent(&a->SendersIdleEvent);
    if (InterlockedIncrement(&a->ActiveUsers) == 1) NdisResetEvent(&a->UsersIdleEvent);
  }
  InterlockedIncrement(&a->NblsOutstanding);
  NdisResetEvent(&a->NblsOutEvent);
  NDIS_STATUS answer = (NDIS_STATUS)kyr_zero_op(a->Core, params);
  if (answer != NDIS_STATUS_SUCCESS) {
    MpReleaseAdapterLock(a);
  } else {
    MpClearFlag(a, MP_FLAG_PAUSED);
    a->State = MP_STATE_RUNNING;
    MpReleaseAdapterLock(a);
    MpIndicatePhyState(a);
  }
  MpReleaseMutex(a);
  return answer;
}

BOOLEAN MpCheckForHang(NDIS_HANDLE adapterContext) {
  PMP_ADAPTER a = (PMP_ADAPTER)adapterContext;
  if (MpExtCheckForHang(a)) return TRUE;
  // The last reset's fault is mended once its pipes are seen working again.
  if (a->RecoveringFaults != 0 && kyr_hw_device_progress(a->Core, a->RecoveringFaults) != a->RecoveryProgress)
    a->RecoveringFaults = 0;
  // A device fault (a failed flag, or a fault the transport could not mend): the OS's reset
  // starts the adapter over, and the reset learns which kind it was asked to mend.
  ULONG faults = MpTestFlag(a, MP_FLAG_DEVICE_FAILED | MP_FLAG_HARDWARE_ERROR) ? KYR_HW_FAULT_CHIP : 0;
  if (!MpTestFlag(a, MP_FLAG_SURPRISE_REMOVED)) faults |= kyr_hw_take_device_faults(a->Core);
  if (faults != 0) {
    a->HangFaults = faults;
    return TRUE;
  }
  if (a->TxInFlight == 0) return FALSE;
  if (a->HangSnapshot == 0) {
    a->HangSnapshot = a->TxCompletedCount;
    return FALSE;
  }
  if (a->TxCompletedCount == a->HangSnapshot) {
    a->HangCount++;
    if (a->HangCount < kStalledSendChecks) return FALSE;
    // Sends that never complete are a fault of the transmit pipe.
    a->HangFaults = KYR_HW_FAULT_TX;
    return TRUE;
  }
  a->HangSnapshot = 0;
  a->HangCount = 0;
  return FALSE;
}

NDIS_STATUS MpReset(NDIS_HANDLE adapterContext, PBOOLEAN addressingReset) {
  PMP_ADAPTER a = (PMP_ADAPTER)adapterContext;
  *addressingReset = FALSE;
  NDIS_STATUS status;
  MpAcquireAdapterLock(a);
  ULONG previous = MpInterlockedSetClearBits(&a->Flags, MP_FLAG_RESET_IN_PROGRESS, 0);
  if (previous & MP_FLAG_RESET_IN_PROGRESS) {
    status = NDIS_STATUS_RESET_IN_PROGRESS;
  } else if (previous & (MP_FLAG_HALTING | MP_FLAG_SURPRISE_REMOVED)) {
    // Nothing to reset: the adapter is going away.
    MpClearFlag(a, MP_FLAG_RESET_IN_PROGRESS);
    status = NDIS_STATUS_SUCCESS;
  } else if (previous & MP_FLAG_HARDWARE_ERROR) {
    MpClearFlag(a, MP_FLAG_RESET_IN_PROGRESS);
    status = NDIS_STATUS_HARD_ERRORS;
  } else {
    status = NDIS_STATUS_PENDING;
  }
  MpReleaseAdapterLock(a);
  if (status == NDIS_STATUS_HARD_ERRORS) MpRequestRemoval(a);
  if (status == NDIS_STATUS_PENDING) {
    // Held until the work item has completed the reset, so that halt cannot free the adapter under it.
    InterlockedIncrement(&a->HaltRefs);
    NdisQueueIoWorkItem(a->ResetWorkItem, MpResetWorkItem, a);
  }
  return status;
}

void MpResetWorkItem(PVOID context, NDIS_HANDLE workItem) {
  UNREFERENCED_PARAMETER(workItem);
  PMP_ADAPTER a = (PMP_ADAPTER)context;
  MpAcquireMutex(a);
  // Asked for the same kind of fault that the last successful reset was to mend, before its
  // pipes were seen working (a completed send, a reply, a received frame): that recovery failed,
  // and it counts as a failed reset does. Faults that each recover never add up.
  const ULONG faults = a->HangFaults;
  const BOOLEAN faultOutlivedReset =
      (faults & a->RecoveringFaults) != 0 && kyr_hw_device_progress(a->Core, a->RecoveringFaults) == a->RecoveryProgress;
  a->HangFaults = 0;
  kyr_hw_set_io_deadline(a->Core, kOperationIoMs);
  StopScanIfRunning(a);
  MpQuiesce(a);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  BOOLEAN skipHardware = ResetSkipsHardware(a);
  // The transport starts over (every pipe, reader and count) before the chip is reset.
  if (!MpTestFlag(a, MP_FLAG_SURPRISE_REMOVED)) kyr_hw_restart_transport(a->Core);
  // A wake that failed left the transport and the chip stopped: the reset starts them.
  if (!MpTestFlag(a, MP_FLAG_SURPRISE_REMOVED)) status = MpRetryFailedWake(a);
  if (!skipHardware && status == NDIS_STATUS_SUCCESS) {
    StaResetStart(a->Station, MP_RESET_REASON_ADAPTER);
    status = MpReset80211(a, MP_RESET_REASON_ADAPTER);
  }
  a->HangSnapshot = 0;
  a->HangCount = 0;
  MpResume(a);
  if (!skipHardware) StaResetEnd(a->Station, MP_RESET_REASON_ADAPTER);
  MpKeepOperationMode(a);
  const BOOLEAN succeeded = status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_SOFT_ERRORS;
  if (succeeded && !faultOutlivedReset) a->ResetFailures = 0;
  else if (a->ResetFailures >= 5) MpRequestRemoval(a);
  else a->ResetFailures++;
  kyr_hw_set_io_deadline(a->Core, 0);
  if (succeeded) {
    // A fault's recovery is judged by what its pipes do from here on.
    a->RecoveringFaults = faults;
    a->RecoveryProgress = faults != 0 ? kyr_hw_device_progress(a->Core, faults) : 0;
    MpClearFlag(a, MP_FLAG_RESET_IN_PROGRESS | MP_FLAG_DEVICE_FAILED | MP_FLAG_HARDWARE_ERROR);
    status = NDIS_STATUS_SUCCESS;
  } else {
    MpClearFlag(a, MP_FLAG_RESET_IN_PROGRESS);
  }
  MpReleaseMutex(a);
  // A reset that skipped the station for a removal completes after the removal's disassociation.
  if (skipHardware && MpTestFlag(a, MP_FLAG_SURPRISE_REMOVED)) NdisWaitEvent(&a->RemovalIndicatedEvent, 0);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  NdisMResetComplete(a->AdapterHandle, status, FALSE);
  KeLowerIrql(old);
  MpReleaseHaltRef(a);
}

void MpQueueInternalReset(PMP_ADAPTER a) { MpQueueAdapterWorkItem<MpInternalResetWorkItem>(a); }

void MpInternalResetWorkItem(PMP_ADAPTER a) {
  MpAcquireMutex(a);
  MpAcquireAdapterLock(a);
  MpSetFlag(a, MP_FLAG_RESET_IN_PROGRESS);
  MpReleaseAdapterLock(a);
  StopScanIfRunning(a);
  MpQuiesce(a);
  if (!ResetSkipsHardware(a)) MpReset80211(a, MP_RESET_REASON_INTERNAL);
  MpResume(a);
  MpAcquireAdapterLock(a);
  MpClearFlag(a, MP_FLAG_RESET_IN_PROGRESS);
  MpReleaseAdapterLock(a);
  MpReleaseMutex(a);
}

void MpDevicePnPEventNotify(NDIS_HANDLE adapterContext, PNET_DEVICE_PNP_EVENT event) {
  if (event->DevicePnPEvent == NdisDevicePnPEventSurpriseRemoved) MpSurpriseRemoved((PMP_ADAPTER)adapterContext);
}

void MpSurpriseRemoved(PMP_ADAPTER a) {
  MpAcquireAdapterLock(a);
  MpSetFlag(a, MP_FLAG_SURPRISE_REMOVED);
  MpReleaseAdapterLock(a);
  kyr_hw_set_invalid(a->Core);
  StaHandleSurpriseRemoval(a->Station);
  NdisSetEvent(&a->RemovalIndicatedEvent);
  LONG previous = InterlockedIncrement(&a->QuiesceCount) - 1;
  if (previous == 0) {
    Drop(&a->ActiveSenders, &a->SendersIdleEvent);
    NdisWaitEvent(&a->SendersIdleEvent, 0);
    Drop(&a->ActiveUsers, &a->UsersIdleEvent);
    NdisWaitEvent(&a->UsersIdleEvent, 0);
    InterlockedIncrement(&a->ActiveSenders);
  }
  InterlockedDecrement(&a->QuiesceCount);
  kyr_tx_drain_all(a->Core);
  MpFailReadySends(a);
  MpFailPendingSends(a);
}

NDIS_STATUS MpReset80211(PMP_ADAPTER a, ULONG reason) {
  a->ResetReason = reason;
  return Hw11Reset(StaGetIc(a->Station), reason);
}

BOOLEAN MpRequestRemoval(PMP_ADAPTER a) {
  ULONG previous = MpInterlockedSetClearBits(&a->Flags, MP_FLAG_REMOVAL_REQUESTED, MP_FLAG_RESET_IN_PROGRESS);
  if (previous & MP_FLAG_REMOVAL_REQUESTED) return FALSE;
  NdisWriteErrorLogEntry(a->AdapterHandle, (NDIS_ERROR_CODE)MP_ERROR_HARDWARE_FAILURE, 1, 113u);
  NdisMRemoveMiniport(a->AdapterHandle);
  return TRUE;
}

NDIS_STATUS MpGetFlagsStatus(PMP_ADAPTER a) {
  if (MpTestFlag(a, MP_FLAG_PAUSED)) return NDIS_STATUS_PAUSED;
  if (MpTestFlag(a, MP_FLAG_RESET_IN_PROGRESS)) return NDIS_STATUS_RESET_IN_PROGRESS;
  if (MpTestFlag(a, MP_FLAG_HALTING | MP_FLAG_SURPRISE_REMOVED | MP_FLAG_REMOVAL_REQUESTED)) return NDIS_STATUS_CLOSING;
  if (MpTestFlag(a, MP_FLAG_DEVICE_FAILED)) return NDIS_STATUS_DEVICE_FAILED;
  return NDIS_STATUS_FAILURE;
}

void MpFlushSends(PMP_ADAPTER a) {
  kyr_null_op(a->Core);
  kyr_hal_stub_void_u32(a->Station, a->ResetReason);
  MpFailReadySends(a);
  MpFailPendingSends(a);
  MpResetTxContexts(a);
}
