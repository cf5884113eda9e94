// The adapter's Native 802.11 state (INIT or OP, BSS kind, operation mode) and the requests that
// change it.
#pragma once

#include "winvista/mp_main.h"

NDIS_STATUS MpSetCurrentOperationMode(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpSetDesiredBssType(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpConnectRequest(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpDisconnectRequest(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
