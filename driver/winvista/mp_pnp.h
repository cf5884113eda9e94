// Pause, restart, resets, hang check and surprise removal.
#pragma once

#include "winvista/mp_main.h"

NDIS_STATUS MpPause(NDIS_HANDLE adapterContext, PNDIS_MINIPORT_PAUSE_PARAMETERS params);
NDIS_STATUS MpRestart(NDIS_HANDLE adapterContext, PNDIS_MINIPORT_RESTART_PARAMETERS params);
BOOLEAN MpCheckForHang(NDIS_HANDLE adapterContext);
NDIS_STATUS MpReset(NDIS_HANDLE adapterContext, PBOOLEAN addressingReset);
void MpResetWorkItem(PVOID context, NDIS_HANDLE workItem);
void MpQueueInternalReset(PMP_ADAPTER adapter);
void MpInternalResetWorkItem(PMP_ADAPTER adapter);
void MpDevicePnPEventNotify(NDIS_HANDLE adapterContext, PNET_DEVICE_PNP_EVENT event);
void MpSurpriseRemoved(PMP_ADAPTER adapter);
NDIS_STATUS MpReset80211(PMP_ADAPTER adapter, ULONG reason);
BOOLEAN MpRequestRemoval(PMP_ADAPTER adapter);
NDIS_STATUS MpGetFlagsStatus(PMP_ADAPTER adapter);
void MpFlushSends(PMP_ADAPTER adapter);
void MpDrainSends(PMP_ADAPTER adapter, PNDIS_MINIPORT_PAUSE_PARAMETERS params);

// The adapter mutex: restart, pause, the resets, the radio work item and the requests that change
// the 802.11 layer's interface (operation mode, BSS type) take it.
void MpAcquireMutex(PMP_ADAPTER adapter);
void MpReleaseMutex(PMP_ADAPTER adapter);

// The quiesce protocol over the biased gate counters (callers hold Mutex).
void MpQuiesce(PMP_ADAPTER adapter);
void MpResume(PMP_ADAPTER adapter);
