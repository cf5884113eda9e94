// Receive path entry points and the steps other miniport code calls.
#pragma once

#include <platform/dot11.h>

#include "winvista/mp_main.h"

// Receive wrapper flags.
#define MP_RX_LOW_RESOURCES 0x1u  // queued on the low-resources queue
#define MP_RX_QUEUED 0x2u         // queued for indication
#define MP_RX_ON_DEMAND 0x4u      // freed, not recycled, when its list returns

// A NET_BUFFER_LIST wrapper: the list (allocated once, without a NET_BUFFER) takes the NET_BUFFER
// of the frame's first buffer at indication; its media-specific information is the receive context.
typedef struct _MP_RX_CONTEXT {
  SLIST_ENTRY Link;
  PNET_BUFFER_LIST List;
  ULONG Flags;
  wbuf_t Frame;
  DOT11_EXTSTA_RECV_CONTEXT RecvContext;
} MP_RX_CONTEXT, *PMP_RX_CONTEXT;

// Free wrappers at or below which an indication goes on the low-resources queue.
#define MP_RX_LOW_RESOURCES_MARK 31

void MpReturnNetBufferLists(NDIS_HANDLE adapterContext, PNET_BUFFER_LIST nbls, ULONG flags);

NDIS_STATUS MpInitializeReceive(PMP_ADAPTER adapter, ULONG bufferCount);
void MpFreeReceive(PMP_ADAPTER adapter);
void MpFlushReceiveIndications(PMP_ADAPTER adapter);
// The 802.11 layer's indication of a processed frame (a chain of buffers) and of a raw frame.
NDIS_STATUS MpIndicateReceive(PMP_ADAPTER adapter, wbuf_t chain);
void MpIndicateRawReceive(PMP_ADAPTER adapter, wbuf_t wb, ULONGLONG timestamp);
// TRUE while a user other than the running adapter's own bias is inside.
BOOLEAN MpHasActiveUsers(PMP_ADAPTER adapter);
void MpAgeRecvFragments(PMP_ADAPTER adapter);
wbuf_t MpAllocRecvBuffer(PMP_ADAPTER adapter, ULONG size);
wbuf_t MpAllocSplitBuffer(PMP_ADAPTER adapter, ULONG size);
void MpFreeRecvBuffer(PVOID any, wbuf_t wb);
void MpFreeSplitBuffer(PMP_ADAPTER adapter, wbuf_t wb);
