// Power management and wake-up OIDs of the adapter.
#pragma once

#include "winvista/mp_main.h"

// OID_PNP_SET_POWER: the device power state 1 (D0) to 4 (D3).
NDIS_STATUS MpSetPower(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG needed, PULONG read);
// OID_PNP_CAPABILITIES: the 16-byte NDIS_PNP_CAPABILITIES (flags word 0).
// Starts the hardware a failed D0 set left stopped (the OS's reset, under its quiesce).
NDIS_STATUS MpRetryFailedWake(PMP_ADAPTER adapter);
NDIS_STATUS MpQueryPnpCapabilities(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
// The wake-up OIDs (table rows).
NDIS_STATUS MpQueryEnableWakeUp(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpSetEnableWakeUp(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpAddWakeUpPattern(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpRemoveWakeUpPattern(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
