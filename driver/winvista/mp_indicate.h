// Status indications to NDIS.
#pragma once

#include "winvista/mp_main.h"

#define MP_STATUS_DOT11_PHY_STATE_CHANGED ((NDIS_STATUS)0x4003000BL)

void MpIndicateStatus(PMP_ADAPTER adapter, NDIS_STATUS code, PVOID requestId, PVOID buffer, ULONG size);
void MpIndicateStatusRaw(PMP_ADAPTER adapter, PNDIS_STATUS_INDICATION indication);
// Indicates the hardware and software radio states as they are now.
void MpIndicatePhyState(PMP_ADAPTER adapter);
