// Adapter initialisation, halt, shutdown and the radio-enable timer.
#pragma once

#include "winvista/mp_main.h"

// Error-log codes.
#define MP_ERROR_OUT_OF_RESOURCES 0xC0001389u
#define MP_ERROR_HARDWARE_FAILURE 0xC000138Au
#define MP_ERROR_ADAPTER_NOT_FOUND 0xC000138Bu

// Returns with nothing left allocated for the adapter when it fails.
NDIS_STATUS MpInitialize(NDIS_HANDLE adapterHandle, NDIS_HANDLE driverContext, PNDIS_MINIPORT_INIT_PARAMETERS params);
void MpHalt(NDIS_HANDLE adapterContext, NDIS_HALT_ACTION action);
void MpShutdown(NDIS_HANDLE adapterContext, NDIS_SHUTDOWN_ACTION action);
void MpRadioEnableTimer(PVOID s1, PVOID context, PVOID s2, PVOID s3);

NDIS_STATUS MpSaveAdapterConfig(const MP_ADAPTER_CONFIG* group0);
// Needs the station, so call it after MpAllocateAdapter.
NDIS_STATUS MpApplyAdapterConfig(PMP_ADAPTER adapter, const MP_ADAPTER_CONFIG* config);
// Returns the maximum MPDU length, which it also stores in the adapter.
ULONG MpResetMacDefaults(PMP_ADAPTER adapter);
void MpResetPhyDefaults(PMP_ADAPTER adapter);
// Reports the current address, so MpResetMacDefaults must run first.
NDIS_STATUS MpSetGeneralAttributes(PMP_ADAPTER adapter);
// Needs an allocated station.
NDIS_STATUS MpSetNative80211Attributes(PMP_ADAPTER adapter);
