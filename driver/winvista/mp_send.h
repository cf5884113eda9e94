// Send path entry points and the steps other miniport code calls.
#pragma once

#include "winvista/mp_main.h"

void MpSendNetBufferLists(NDIS_HANDLE adapterContext, PNET_BUFFER_LIST nbls, NDIS_PORT_NUMBER port, ULONG flags);
void MpCancelSendNetBufferLists(NDIS_HANDLE adapterContext, PVOID cancelId);

NDIS_STATUS MpInitializeSend(PMP_ADAPTER adapter);
void MpFreeSend(PMP_ADAPTER adapter);
void MpProcessSendCompletions(PMP_ADAPTER adapter);
// Moves pending lists to free TX contexts (in order, while sending is allowed) and runs the pump.
void MpResumeSendsLocked(PMP_ADAPTER adapter);
// Completes every list waiting in CompletedSendQueue to NDIS in one call.
void MpFlushCompletedSends(PMP_ADAPTER adapter, BOOLEAN atDispatch);
BOOLEAN MpScanAllowsSend(PMP_ADAPTER adapter);
void MpCompleteTxContext(PMP_ADAPTER adapter, PMP_TX_CONTEXT tx);
void MpFailReadySends(PMP_ADAPTER adapter);
void MpFailPendingSends(PMP_ADAPTER adapter);
void MpResetTxContexts(PMP_ADAPTER adapter);
wbuf_t MpAllocOwnNblSend(PMP_ADAPTER adapter, ULONG size);
void MpFreeOwnNblSend(PMP_ADAPTER adapter, wbuf_t wb);
