// Driver entry and unload, the adapter record's allocation, and the small shared pieces.
#include "winvista/mp_main.h"

#include <platform/wdf.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/winvista/kyr_hw.h"
#include "winvista/mp_init.h"
#include "winvista/mp_oids.h"
#include "winvista/mp_pnp.h"
#include "winvista/mp_recv.h"
#include "winvista/mp_send.h"

// Holds the WDFDRIVER handle, stored as a plain pointer; null before DriverEntry creates it and
// after unload.
PVOID MpDriverObject;
NDIS_HANDLE MpDriverHandle;
MP_ADAPTER_CONFIG MpAdapterConfig;
UCHAR MpOidTraceLevel = 3;

// Creates the framework driver object first and then registers the miniport with NDIS. From there
// on NDIS drives everything through the handler table filled in below.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, nullptr);
  // NDIS owns the driver object's dispatch table in a miniport, so the framework is told not to
  // install its own routines there.
  config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
  WDFDRIVER driver = nullptr;
  NTSTATUS status = WdfDriverCreate(driverObject, registryPath,
                                    WDF_NO_OBJECT_ATTRIBUTES, &config, &driver);
  // Any framework failure is reported as this one status, whereas a registration failure below is
  // returned unchanged.
  if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
  MpDriverObject = driver;

  NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars;
  std::memset(&chars, 0, sizeof(chars));
  chars.Header.Type = 0x8A;
  chars.Header.Revision = 1;
  chars.Header.Size = 0x88;
  // Registers as an NDIS 6.0 miniport, the model in which sends and receives travel as
  // NET_BUFFER_LISTs.
  chars.MajorNdisVersion = 6;
  chars.MinorNdisVersion = 0;
  chars.MajorDriverVersion = 1;
  chars.MinorDriverVersion = 9;
  chars.Flags = 0;
  chars.SetOptionsHandler = MpSetOptions;
  chars.InitializeHandlerEx = MpInitialize;
  chars.HaltHandlerEx = MpHalt;
  chars.UnloadHandler = MpUnload;
  chars.PauseHandler = MpPause;
  chars.RestartHandler = MpRestart;
  chars.OidRequestHandler = MpOidRequest;
  chars.SendNetBufferListsHandler = MpSendNetBufferLists;
  chars.ReturnNetBufferListsHandler = MpReturnNetBufferLists;
  chars.CancelSendHandler = MpCancelSendNetBufferLists;
  chars.CheckForHangHandlerEx = MpCheckForHang;
  chars.ResetHandlerEx = MpReset;
  chars.DevicePnPEventNotifyHandler = MpDevicePnPEventNotify;
  chars.ShutdownHandlerEx = MpShutdown;
  chars.CancelOidRequestHandler = MpCancelOidRequest;

  status = NdisMRegisterMiniportDriver(driverObject, registryPath, nullptr, &chars,
                                       &MpDriverHandle);
  if (status != NDIS_STATUS_SUCCESS) {
    // Windows does not call the unload routine after DriverEntry fails, so the framework object
    // has to be deleted here.
    WdfObjectDelete((WDFOBJECT)driver);
    MpDriverObject = nullptr;
    return status;
  }
  return STATUS_SUCCESS;
}

void MpUnload(PDRIVER_OBJECT driverObject) {
  UNREFERENCED_PARAMETER(driverObject);
  // Because the framework did not hook the driver object, it does not see the unload by itself and
  // has to be told.
  WdfDriverMiniportUnload((WDFDRIVER)MpDriverObject);
  MpDriverObject = nullptr;
  NdisMDeregisterMiniportDriver(MpDriverHandle);
  MpDriverHandle = nullptr;
  // The sweep of tracked allocations comes last, after the miniport has been deregistered.
  MpFreeAllTracked();
}

NDIS_STATUS MpSetOptions(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext) {
  UNREFERENCED_PARAMETER(driverHandle);
  UNREFERENCED_PARAMETER(driverContext);
  return NDIS_STATUS_SUCCESS;
}

void MpCancelOidRequest(NDIS_HANDLE adapterContext, PVOID requestId) {
  UNREFERENCED_PARAMETER(adapterContext);
  UNREFERENCED_PARAMETER(requestId);
}

// Builds the record and the objects it owns. On failure everything made so far is freed and *out
// stays null, so the caller has nothing to clean up.
NDIS_STATUS MpAllocateAdapter(NDIS_HANDLE adapterHandle, PMP_ADAPTER* out) {
  *out = nullptr;
  PMP_ADAPTER a = (PMP_ADAPTER)MpAllocTracked(adapterHandle, sizeof(MP_ADAPTER), MP_TAG_MINIPORT, MP_PRIORITY_NORMAL,
                                               "winvista\\mp_main", 145, 0);
  if (a == nullptr) return NDIS_STATUS_RESOURCES;
  // The zeroes matter for cleanup: MpFreeAdapter takes a null pointer to mean that the object was
  // never created.
  std::memset(a, 0, sizeof(*a));
  KeInitializeSpinLock(&a->Lock);
  KeInitializeSpinLock(&a->SendLock);
  NdisInitializeEvent(&a->HaltEvent);
  NdisInitializeEvent(&a->RemovalIndicatedEvent);
  NdisInitializeEvent(&a->SendersIdleEvent);
  NdisInitializeEvent(&a->UsersIdleEvent);
  KeInitializeSpinLock(&a->RecvLock);
  NdisInitializeEvent(&a->NblsOutEvent);
  KeInitializeMutex(&a->Mutex, 0xFFFF);

  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  a->Dot11ResetWorkItem = NdisAllocateIoWorkItem(adapterHandle);
  if (a->Dot11ResetWorkItem != nullptr) a->ResetWorkItem = NdisAllocateIoWorkItem(adapterHandle);
  if (a->Dot11ResetWorkItem == nullptr || a->ResetWorkItem == nullptr) status = NDIS_STATUS_RESOURCES;
  a->DevicePowerState = 1;
  // Each step runs only if the one before succeeded. The order is fixed by the arguments: the core
  // is allocated with the station's pointer, and the station is initialised with the core's.
  if (status == NDIS_STATUS_SUCCESS) status = StaAllocate(adapterHandle, &a->Station);
  if (status == NDIS_STATUS_SUCCESS) {
    kyr_softc* core = nullptr;
    status = kyr_hw_alloc(adapterHandle, &core, a, a->Station);
    // The core is stored only on success, so MpFreeAdapter never sees a pointer from a failed
    // allocation.
    if (status == NDIS_STATUS_SUCCESS) a->Core = core;
  }
  if (status == NDIS_STATUS_SUCCESS) status = StaInitialize(a->Station, a, a->Core);
  if (status != NDIS_STATUS_SUCCESS) {
    MpFreeAdapter(a);
    return status;
  }
  MpInitQueue(&a->PendingSendQueue);
  MpInitQueue(&a->CompletedSendQueue);
  MpInitQueue(&a->RecvQueue);
  MpInitQueue(&a->LowResourcesRecvQueue);
  *out = a;
  return NDIS_STATUS_SUCCESS;
}

// Accepts a partly built adapter, as left by a failure in MpAllocateAdapter. The record goes last
// because it holds the pointers to the rest; the adapter itself must not be null.
void MpFreeAdapter(PMP_ADAPTER adapter) {
  if (adapter->Station != nullptr) StaFree(adapter->Station);
  if (adapter->Core != nullptr) kyr_hw_free(adapter->Core);
  if (adapter->Dot11ResetWorkItem != nullptr) NdisFreeIoWorkItem(adapter->Dot11ResetWorkItem);
  if (adapter->ResetWorkItem != nullptr) NdisFreeIoWorkItem(adapter->ResetWorkItem);
  MpFreeTracked(adapter);
}

// Computes the new value from a snapshot and stores it only if the word has not changed since.
// With old 0x5, set 0x10 and clear 0x1 the word becomes 0x14 and 0x5 is returned. A bit in both
// masks ends up clear.
ULONG MpInterlockedSetClearBits(volatile LONG* word, ULONG set, ULONG clear) {
  for (;;) {
    ULONG old = (ULONG)*word;
    ULONG value = (old | set) & ~clear;
    // Nothing would change, so the write is skipped.
    if (value == old) return old;
    // A mismatch means that another thread changed the word in between; the loop then reads it
    // again, so that thread's bits are not lost.
    if ((ULONG)InterlockedCompareExchange(word, (LONG)value, (LONG)old) == old) return old;
  }
}

void MpReleaseHaltRef(PMP_ADAPTER adapter) {
  // The decrement is atomic, so only the caller that takes the count to zero signals the event.
  if (InterlockedDecrement(&adapter->HaltRefs) == 0) NdisSetEvent(&adapter->HaltEvent);
}

// Declines every OID and leaves written and needed untouched, so a caller must not read them after
// this status.
NDIS_STATUS MpExtQueryInformation(PMP_ADAPTER adapter, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                                  PULONG needed) {
  UNREFERENCED_PARAMETER(adapter);
  UNREFERENCED_PARAMETER(oid);
  UNREFERENCED_PARAMETER(buffer);
  UNREFERENCED_PARAMETER(length);
  UNREFERENCED_PARAMETER(written);
  UNREFERENCED_PARAMETER(needed);
  return NDIS_STATUS_INVALID_OID;
}

NDIS_STATUS MpExtSetInformation(PMP_ADAPTER adapter, NDIS_OID oid, PVOID buffer, ULONG length) {
  UNREFERENCED_PARAMETER(adapter);
  UNREFERENCED_PARAMETER(oid);
  UNREFERENCED_PARAMETER(buffer);
  UNREFERENCED_PARAMETER(length);
  return NDIS_STATUS_INVALID_OID;
}

// Reports no hang whether or not sends are in flight.
BOOLEAN MpExtCheckForHang(PMP_ADAPTER adapter) {
  if (adapter->TxInFlight > 0) kyr_null_op(adapter->Core);
  return FALSE;
}

// Declines the list without touching it, so it still belongs to the caller.
NDIS_STATUS MpExtSendFilter(PMP_ADAPTER adapter, PNET_BUFFER_LIST nbl, ULONG sendFlags, PVOID sendContext) {
  UNREFERENCED_PARAMETER(adapter);
  UNREFERENCED_PARAMETER(nbl);
  UNREFERENCED_PARAMETER(sendFlags);
  UNREFERENCED_PARAMETER(sendContext);
  return NDIS_STATUS_NOT_RECOGNIZED;
}

void MpExtSendComplete(PMP_ADAPTER adapter, PMP_TX_CONTEXT tx, NDIS_STATUS status, BOOLEAN last) {
  UNREFERENCED_PARAMETER(adapter);
  UNREFERENCED_PARAMETER(tx);
  UNREFERENCED_PARAMETER(status);
  UNREFERENCED_PARAMETER(last);
}
