// Radio changes and the dot11 reset: the work items and the steps initialisation and OIDs use.
#pragma once

#include "winvista/mp_main.h"

// Applies the radio state that RadioOn asks for (queued with MpQueueAdapterWorkItem).
void MpRadioWorkItem(PMP_ADAPTER adapter);
// The hardware radio switch changed (called by the driver core).
void MpRadioStateChange(PMP_ADAPTER adapter, ULONG on);
// Takes the pending OID request, forgets it and completes it with the status (a request the
// 802.11 layer answered with NDIS_STATUS_PENDING).
void MpCompletePendingOid(PMP_ADAPTER adapter, NDIS_STATUS status);
