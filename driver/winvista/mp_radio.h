// Radio changes and the dot11 reset: the work items and the steps initialisation and OIDs use.
#pragma once

#include "winvista/mp_main.h"

// Applies the radio state that RadioOn asks for (queued with MpQueueAdapterWorkItem).
void MpRadioWorkItem(PMP_ADAPTER adapter);
// The hardware radio switch changed (called by the driver core).
void MpRadioStateChange(PMP_ADAPTER adapter, ULONG on);
