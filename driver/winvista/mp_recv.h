// Receive path entry points and the steps other miniport code calls.
#pragma once

#include "winvista/mp_main.h"

void MpReturnNetBufferLists(NDIS_HANDLE adapterContext, PNET_BUFFER_LIST nbls, ULONG flags);

NDIS_STATUS MpInitializeReceive(PMP_ADAPTER adapter, ULONG bufferCount);
void MpFreeReceive(PMP_ADAPTER adapter);
void MpFlushReceiveIndications(PMP_ADAPTER adapter);
void MpAgeRecvFragments(PMP_ADAPTER adapter);
wbuf_t MpAllocRecvBuffer(PMP_ADAPTER adapter, ULONG size);
wbuf_t MpAllocSplitBuffer(PMP_ADAPTER adapter, ULONG size);
void MpFreeRecvBuffer(PVOID any, wbuf_t wb);
void MpFreeSplitBuffer(PMP_ADAPTER adapter, wbuf_t wb);
