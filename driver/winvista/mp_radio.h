// Radio changes and the dot11 reset: the work items and the steps initialisation and OIDs use.
#pragma once

#include <platform/dot11.h>

#include "winvista/mp_main.h"

// OID_DOT11_NIC_POWER_STATE (query and set) and OID_DOT11_HARDWARE_PHY_STATE.
NDIS_STATUS MpQueryNicPowerState(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS MpSetNicPowerState(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS MpQueryHardwarePhyState(PMP_ADAPTER adapter, PVOID buffer, ULONG length, PULONG written,
                                    PULONG needed);
// OID_DOT11_RESET_REQUEST: queued; the work item writes the DOT11_STATUS_INDICATION into the
// request's buffer and completes it with success.
NDIS_STATUS MpDot11ResetRequest(PMP_ADAPTER adapter, PVOID buffer, ULONG inputLength, ULONG outputLength,
                                PULONG written, PULONG read, PULONG needed);
void MpDot11ResetWorkItem(PMP_ADAPTER adapter);
void MpApplyDot11Reset(PMP_ADAPTER adapter, const DOT11_RESET_REQUEST* request);

// Applies the radio state that RadioOn asks for (queued with MpQueueAdapterWorkItem).
void MpRadioWorkItem(PMP_ADAPTER adapter);
// The hardware radio switch changed (called by the driver core).
void MpRadioStateChange(PMP_ADAPTER adapter, ULONG on);
// Takes the pending OID request, forgets it and completes it with the status (a request the
// 802.11 layer answered with NDIS_STATUS_PENDING).
void MpCompletePendingOid(PMP_ADAPTER adapter, NDIS_STATUS status);
