// The adapter's Native 802.11 state (INIT or OP, BSS kind, operation mode) and the requests that
// change it.
#pragma once

#include "winvista/mp_main.h"

NDIS_STATUS MpSetCurrentOperationMode(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
// After a reset of the station and the 802.11 layer (which leave the layer in station mode): the
// adapter's operation mode is told to the layer again, so that it survives the reset.
void MpKeepOperationMode(PMP_ADAPTER adapter);
NDIS_STATUS MpSetDesiredBssType(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpConnectRequest(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpDisconnectRequest(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
