// Receive path: the receive resources, the list wrappers, indication of processed and raw frames
// without copies (the first buffer's NET_BUFFER over MDLs kept on the frame bytes), the batched
// indication after each receive upcall with its low-resources queue, fragment ageing, and returns.
#include "winvista/mp_recv.h"

#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_input.h"
#include "winvista/mp_buffers.h"
#include "winvista/mp_init.h"

namespace {

// Carries received frames from the driver core up to NDIS and takes their buffers back, without
// copying. A receive or split buffer gets its own MDL and NET_BUFFER when allocated and adds one
// wrapper (an MP_RX_CONTEXT with its NET_BUFFER_LIST) to a shared free pool. Frames given to
// MpIndicateReceive or MpIndicateRawReceive take a wrapper and join one of two queues under
// RecvLock; MpIndicateQueuedReceives detaches both queues and indicates them with the lock
// dropped. Wrappers return through MpReturnNetBufferLists or, for low-resources lists, right after
// the indication. NblsOutstanding tracks lists in flight, and NblsOutEvent is set when it falls to
// zero.
constexpr const char kSourceUnit[] = "winvista\\mp_recv";
constexpr ULONG kAgeingPeriod = 250;
constexpr ULONG kRecvMdlReserve = 4;  // the receive block's last bytes lie outside its MDL
#define MP_TAG_RECV_BLOCK MpPoolTag("KHar")

PNPAGED_LOOKASIDE_LIST WrapperLookaside(PMP_ADAPTER a) { return (PNPAGED_LOOKASIDE_LIST)a->RxContextLookaside; }

// NDIS may be told that the caller runs at dispatch level only when that is true, so the IRQL is
// read afresh for each indication.
ULONG ReceiveFlags(ULONG extra) {
  return (KeGetCurrentIrql() == DISPATCH_LEVEL ? NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL : 0) | extra;
}

// Values 0 and 1 both count as D0, so a power state field still at zero does not block reception.
BOOLEAN MpIsDeviceInD0(PMP_ADAPTER a) { return a->DevicePowerState <= 1 ? TRUE : FALSE; }

NTSTATUS MpInitRxContext(PMP_ADAPTER a, PMP_RX_CONTEXT ctx) {
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->List = NdisAllocateNetBufferList(a->RecvNblPool, 0, 0);
  if (ctx->List == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The list points at the receive context embedded in its wrapper. That link is made once and
  // lasts as long as the wrapper; recycling clears the context's contents and not the pointer.
  NET_BUFFER_LIST_INFO(ctx->List, MediaSpecificInformation) = &ctx->RecvContext;
  NET_BUFFER_LIST_MINIPORT_RESERVED(ctx->List)[0] = ctx;
  return STATUS_SUCCESS;
}

// Logs one out-of-resources entry whether the wrapper or its list could not be allocated. A
// wrapper without a list goes straight back to the lookaside list, so the caller never gets a
// half-built one.
NTSTATUS MpGetRxContext(PMP_ADAPTER a, PMP_RX_CONTEXT* out) {
  PMP_RX_CONTEXT ctx = (PMP_RX_CONTEXT)NdisAllocateFromNPagedLookasideList(WrapperLookaside(a));
  if (ctx != nullptr && MpInitRxContext(a, ctx) == STATUS_SUCCESS) {
    *out = ctx;
    return STATUS_SUCCESS;
  }
  if (ctx != nullptr) NdisFreeToNPagedLookasideList(WrapperLookaside(a), ctx);
  NdisWriteErrorLogEntry(a->AdapterHandle, (NDIS_ERROR_CODE)MP_ERROR_OUT_OF_RESOURCES, 0);
  return STATUS_INSUFFICIENT_RESOURCES;
}

// Keeps List and its links, which are reused. The receive context must be zeroed because
// MpBuildRawRecvNbl ORs its flags into it and does not clear it first.
void MpClearRxContext(PMP_RX_CONTEXT ctx) {
  ctx->Flags = 0;
  ctx->Frame = nullptr;
  std::memset(&ctx->RecvContext, 0, sizeof(ctx->RecvContext));
}

void MpFreeRxContext(PMP_ADAPTER a, PMP_RX_CONTEXT ctx) {
  if (ctx->List != nullptr) NdisFreeNetBufferList(ctx->List);
  NdisFreeToNPagedLookasideList(WrapperLookaside(a), ctx);
}

// The count is kept apart from the list because QueueFrame compares it with the low-resources
// mark. It has to change with each push and pop.
void PushFreeRxContext(PMP_ADAPTER a, PMP_RX_CONTEXT ctx) {
  InterlockedPushEntrySList(&a->FreeRxContexts, &ctx->Link);
  InterlockedIncrement(&a->FreeRxContextCount);
}

// The NET_BUFFER belongs to the frame and not to the wrapper, so it is reset and unhooked before
// wbuf_release, after which the frame's storage may be gone. The wrapper is settled first, so that
// a free one is there again by the time the frame can be reused.
void MpRecycleRxContext(PMP_ADAPTER a, PMP_RX_CONTEXT ctx) {
  PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(ctx->List);
  if (nb != nullptr) {
    NET_BUFFER_DATA_LENGTH(nb) = 0;
    NET_BUFFER_DATA_OFFSET(nb) = 0;
    NET_BUFFER_CURRENT_MDL_OFFSET(nb) = 0;
  }
  NET_BUFFER_LIST_FIRST_NB(ctx->List) = nullptr;
  NET_BUFFER_LIST_NEXT_NBL(ctx->List) = nullptr;
  // The frame goes back after the wrapper is free again: taken first.
  wbuf_t frame = ctx->Frame;
  // An on-demand wrapper came with a split buffer and is freed after one use, which takes the pool
  // back to its former size. It need not be the wrapper that the same split buffer brought, since
  // the pool hands out whichever is on top.
  if (ctx->Flags & MP_RX_ON_DEMAND) {
    MpFreeRxContext(a, ctx);
    InterlockedDecrement(&a->RxContextCount);
  } else {
    MpClearRxContext(ctx);
    PushFreeRxContext(a, ctx);
  }
  if (frame != nullptr) wbuf_release(frame);
}

// The NET_BUFFER of the owner of a receive or split buffer.
PNET_BUFFER OwnerNb(wbuf_t wb) {
  // Receive and split buffers have different owner records, and the operations table in the wbuf
  // tells which one encloses it. Reading the wrong record would yield a wrong NET_BUFFER pointer.
  if (wb->ops == MpWbufOpsForKind(WBUF_KIND_RECV_SPLIT)) return MpSplitFromWbuf(wb)->Nb;
  return MpRecvFromWbuf(wb)->Nb;
}

// Starts the NET_BUFFER at its first MDL with length zero, since an earlier trip through NDIS may
// have moved its offsets. The caller sets the data length afterwards.
PNET_BUFFER AttachNb(PMP_RX_CONTEXT ctx, wbuf_t first) {
  PNET_BUFFER nb = OwnerNb(first);
  NET_BUFFER_DATA_OFFSET(nb) = 0;
  NET_BUFFER_DATA_LENGTH(nb) = 0;
  NET_BUFFER_CURRENT_MDL_OFFSET(nb) = 0;
  NET_BUFFER_CURRENT_MDL(nb) = NET_BUFFER_FIRST_MDL(nb);
  NET_BUFFER_NEXT_NB(nb) = nullptr;
  NET_BUFFER_LIST_FIRST_NB(ctx->List) = nb;
  NET_BUFFER_LIST_MINIPORT_RESERVED(ctx->List)[0] = ctx;
  return nb;
}

// One list describes a whole chain: buffers of 1500, 1500 and 200 bytes give a data length of 3200
// and an MPDU count of 3. The last buffer supplies the priority and the receive context. For a QoS
// frame the low three priority bits are stored from bit 16 up, so priority 5 becomes 0x50000;
// other frames store 0.
void MpBuildRecvNbl(PMP_ADAPTER a, PMP_RX_CONTEXT ctx) {
  PNET_BUFFER nb = AttachNb(ctx, ctx->Frame);
  USHORT count = 0;
  wbuf_t last = ctx->Frame;
  for (wbuf_t b = ctx->Frame; b != nullptr; b = wbuf_next(b)) {
    NET_BUFFER_DATA_LENGTH(nb) += wbuf_get_pktlen(b);
    count++;
    last = b;
  }
  ctx->RecvContext.usNumberOfMPDUsReceived = count;
  ctx->RecvContext.uReceiveFlags = 0;
  // Written as a whole value every time, so that a recycled list carries no earlier TID.
  NET_BUFFER_LIST_INFO(ctx->List, Ieee8021QNetBufferListInfo) =
      (PVOID)(ULONG_PTR)(wbuf_is_qos(last) ? (wbuf_get_priority(last) & 7) << 16 : 0);
  ieee80211_fill_recv_context(StaGetVap(a->Station), last, &ctx->RecvContext);
}

// Describes just the one buffer, not a chain. The raw flags, timestamp and count are set after
// ieee80211_fill_recv_context, so whatever that call writes cannot replace them.
void MpBuildRawRecvNbl(PMP_ADAPTER a, PMP_RX_CONTEXT ctx, ULONGLONG timestamp) {
  wbuf_t wb = ctx->Frame;
  PNET_BUFFER nb = AttachNb(ctx, wb);
  NET_BUFFER_DATA_LENGTH(nb) = wbuf_get_pktlen(wb);
  NET_BUFFER_LIST_INFO(ctx->List, Ieee8021QNetBufferListInfo) = nullptr;
  ieee80211_fill_recv_context(StaGetVap(a->Station), wb, &ctx->RecvContext);
  ULONG flags = DOT11_RECV_FLAG_RAW_PACKET | DOT11_RECV_FLAG_RAW_PACKET_TIMESTAMP;
  if (MpWbufGetStatus(wb) & WBUF_STATUS_RX_CRC) flags |= DOT11_RECV_FLAG_RAW_PACKET_FCS_FAILURE;
  ctx->RecvContext.uReceiveFlags |= flags;
  ctx->RecvContext.ullTimestamp = timestamp;
  ctx->RecvContext.usNumberOfMPDUsReceived = 1;
}

// Queues one frame for the next batch. FALSE when it was refused (the caller releases it after the
// lock is dropped).
BOOLEAN QueueFrame(PMP_ADAPTER a, wbuf_t frame, BOOLEAN raw, ULONGLONG timestamp) {
  KeAcquireSpinLock(&a->RecvLock, &a->RecvLockIrql);
  // Outside D0 no wrapper is taken, so nothing is queued while the device sleeps. The test is made
  // under RecvLock, together with the queueing it decides.
  PSLIST_ENTRY e = MpIsDeviceInD0(a) ? InterlockedPopEntrySList(&a->FreeRxContexts) : nullptr;
  if (e == nullptr) {
    // Not in D0, or (never with one wrapper per buffer) no wrapper free.
    KeReleaseSpinLock(&a->RecvLock, a->RecvLockIrql);
    return FALSE;
  }
  InterlockedDecrement(&a->FreeRxContextCount);
  PMP_RX_CONTEXT ctx = CONTAINING_RECORD(e, MP_RX_CONTEXT, Link);
  ctx->Frame = frame;
  if (raw) MpBuildRawRecvNbl(a, ctx, timestamp);
  else MpBuildRecvNbl(a, ctx);
  ctx->Flags |= MP_RX_QUEUED;
  NET_BUFFER_LIST_STATUS(ctx->List) = NDIS_STATUS_SUCCESS;
  // The count already excludes the wrapper just taken. At or below the mark the list goes to the
  // second queue, whose wrappers come back as soon as the indication returns, so the pool cannot
  // be drained by lists that are held above.
  if (a->FreeRxContextCount > MP_RX_LOW_RESOURCES_MARK) {
    MpQueueAppend(&a->RecvQueue, ctx->List);
  } else {
    MpQueueAppend(&a->LowResourcesRecvQueue, ctx->List);
    ctx->Flags |= MP_RX_LOW_RESOURCES;
  }
  KeReleaseSpinLock(&a->RecvLock, a->RecvLockIrql);
  return TRUE;
}

void MpIndicateQueuedReceives(PMP_ADAPTER a) {
  KeAcquireSpinLock(&a->RecvLock, &a->RecvLockIrql);
  // Both queues are copied and emptied under the lock and indicated without it, so new frames can
  // be queued during the call into NDIS.
  MP_NBL_QUEUE normal = a->RecvQueue;
  MP_NBL_QUEUE low = a->LowResourcesRecvQueue;
  MpInitQueue(&a->RecvQueue);
  MpInitQueue(&a->LowResourcesRecvQueue);
  KeReleaseSpinLock(&a->RecvLock, a->RecvLockIrql);
  if (normal.Head == nullptr && low.Head == nullptr) return;

  // Counted before NDIS sees any list, because a list can be returned before the indication call
  // ends. The value before the addition decides: above zero the lists go up, otherwise they are
  // recycled here.
  const LONG old = InterlockedExchangeAdd(&a->NblsOutstanding, (LONG)(normal.Count + low.Count));
  if (old > 0) {
    if (normal.Head != nullptr)
      NdisMIndicateReceiveNetBufferLists(a->AdapterHandle, normal.Head, 0, normal.Count, ReceiveFlags(0));
    if (low.Head != nullptr)
      NdisMIndicateReceiveNetBufferLists(a->AdapterHandle, low.Head, 0, low.Count,
                                         ReceiveFlags(NDIS_RECEIVE_FLAGS_RESOURCES));
  } else if (normal.Head != nullptr) {
    // Paused with every list back: nothing goes up, the frames go back to the driver core.
    MpReturnNetBufferLists(a, normal.Head,
                           KeGetCurrentIrql() == DISPATCH_LEVEL ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0);
  }
  // Low-resources lists are ours again once the indication returned.
  for (PNET_BUFFER_LIST n = low.Head, next; n != nullptr; n = next) {
    // Read before recycling, which clears the link in the list and may free the list itself.
    next = NET_BUFFER_LIST_NEXT_NBL(n);
    PMP_RX_CONTEXT ctx = (PMP_RX_CONTEXT)NET_BUFFER_LIST_MINIPORT_RESERVED(n)[0];
    // Clears just these two bits. MP_RX_ON_DEMAND has to survive, because MpRecycleRxContext uses
    // it to choose between freeing the wrapper and keeping it.
    ctx->Flags &= ~(MP_RX_LOW_RESOURCES | MP_RX_QUEUED);
    MpRecycleRxContext(a, ctx);
  }
  // The exchange returns the old value, so equality with low.Count means that the count is now
  // zero: with 3 low lists and an old value of 3 the event is set. The test for a nonzero count
  // avoids setting it when there was nothing to give back.
  if (InterlockedExchangeAdd(&a->NblsOutstanding, -(LONG)low.Count) == (LONG)low.Count && low.Count != 0)
    NdisSetEvent(&a->NblsOutEvent);
}

// Reaches only wrappers lying in the free pool. One that is still queued or held by NDIS is not
// found, so the lists must be back before this runs.
void FreeWrappers(PMP_ADAPTER a) {
  for (PSLIST_ENTRY e = InterlockedPopEntrySList(&a->FreeRxContexts); e != nullptr;
       e = InterlockedPopEntrySList(&a->FreeRxContexts)) {
    MpFreeRxContext(a, CONTAINING_RECORD(e, MP_RX_CONTEXT, Link));
    InterlockedDecrement(&a->FreeRxContextCount);
    InterlockedDecrement(&a->RxContextCount);
  }
}

// The MDL and NET_BUFFER over a buffer's first `bytes`, and the wrapper the buffer brings into the
// pool. On failure what was made here is freed again.
BOOLEAN AttachFrameStorage(PMP_ADAPTER a, PUCHAR data, ULONG bytes, ULONG wrapperFlags, PMDL* mdl, PNET_BUFFER* nb,
                           PULONG byteOffset, PULONG byteCount) {
  *mdl = IoAllocateMdl(data, bytes, FALSE, FALSE, nullptr);
  *nb = *mdl != nullptr ? NdisAllocateNetBuffer(a->RecvNbPool, *mdl, 0, 0) : nullptr;
  PMP_RX_CONTEXT ctx = nullptr;
  if (*nb != nullptr) {
    // Fills in the MDL's page entries, which IoAllocateMdl leaves undone. This works only for
    // nonpaged memory, so the data block must come from there. The offset and count are recorded
    // here as the MDL's original values.
    MmBuildMdlForNonPagedPool(*mdl);
    *byteOffset = (*mdl)->ByteOffset;
    *byteCount = (*mdl)->ByteCount;
    // The wrapper comes last because it goes into the shared pool at once and cannot be picked out
    // again; after that push nothing in this function can fail.
    if (MpGetRxContext(a, &ctx) == STATUS_SUCCESS) {
      ctx->Flags |= wrapperFlags;
      PushFreeRxContext(a, ctx);
      InterlockedIncrement(&a->RxContextCount);
      return TRUE;
    }
  }
  if (*nb != nullptr) NdisFreeNetBuffer(*nb);
  if (*mdl != nullptr) IoFreeMdl(*mdl);
  *nb = nullptr;
  *mdl = nullptr;
  return FALSE;
}

}  // namespace

// Builds from the bottom up: lookaside lists, the two NDIS pools, then kyr_rx_init.
// MpAllocRecvBuffer draws on all of the earlier parts, so the driver core's receive setup has to
// come last. Any failure after the lookaside lists exist falls into the common teardown, which
// leaves the pointers null.
NDIS_STATUS MpInitializeReceive(PMP_ADAPTER a, ULONG bufferCount) {
  NDIS_HANDLE h = a->AdapterHandle;
  NDIS_STATUS status = STATUS_INSUFFICIENT_RESOURCES;
  BOOLEAN logError = FALSE;
  InitializeSListHead(&a->FreeRxContexts);
  a->RxContextLookaside = MpAllocTracked(h, sizeof(NPAGED_LOOKASIDE_LIST), MP_TAG_MINIPORT, MP_PRIORITY_NORMAL,
                                         kSourceUnit, 995, 0);
  if (a->RxContextLookaside == nullptr) {
    NdisWriteErrorLogEntry(h, (NDIS_ERROR_CODE)MP_ERROR_OUT_OF_RESOURCES, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NdisInitializeNPagedLookasideList(WrapperLookaside(a), nullptr, nullptr, 0, sizeof(MP_RX_CONTEXT), MP_TAG_MINIPORT,
                                    0);
  NdisInitializeNPagedLookasideList(&a->SplitHeaderLookaside, nullptr, nullptr, 0, sizeof(MP_RECV_SPLIT_BUFFER),
                                    MP_TAG_MINIPORT, 0);
  NdisInitializeNPagedLookasideList(&a->SplitBufferLookaside, nullptr, nullptr, 0, MP_OWN_BUFFER_SIZE,
                                    MP_TAG_MINIPORT, 0);
  do {
    NET_BUFFER_LIST_POOL_PARAMETERS lp{};
    lp.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    lp.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    lp.Header.Size = sizeof(lp);
    lp.ProtocolId = 0;
    // The pool makes lists without a NET_BUFFER, since each list borrows the one belonging to the
    // frame it carries.
    lp.fAllocateNetBuffer = FALSE;
    lp.ContextSize = 0;
    lp.PoolTag = MP_TAG_RECV_NBL_POOL;
    lp.DataSize = 0;
    a->RecvNblPool = NdisAllocateNetBufferListPool(h, &lp);
    if (a->RecvNblPool == nullptr) {
      logError = TRUE;
      break;
    }
    NET_BUFFER_POOL_PARAMETERS bp{};
    bp.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    bp.Header.Revision = NET_BUFFER_POOL_PARAMETERS_REVISION_1;
    bp.Header.Size = sizeof(bp);
    bp.PoolTag = MP_TAG_RECV_NB_POOL;
    bp.DataSize = 0;
    a->RecvNbPool = NdisAllocateNetBufferPool(h, &bp);
    if (a->RecvNbPool == nullptr) {
      logError = TRUE;
      break;
    }
    a->FragmentAgeingCountdown = kAgeingPeriod;
    status = kyr_rx_init(a->Core, bufferCount);
  } while (FALSE);
  if (status == STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;

  // Wrappers go first, because freeing one needs both its list pool and the lookaside list it came
  // from.
  FreeWrappers(a);
  NdisDeleteNPagedLookasideList(WrapperLookaside(a));
  MpFreeTracked(a->RxContextLookaside);
  a->RxContextLookaside = nullptr;
  NdisDeleteNPagedLookasideList(&a->SplitHeaderLookaside);
  NdisDeleteNPagedLookasideList(&a->SplitBufferLookaside);
  if (a->RecvNblPool != nullptr) NdisFreeNetBufferListPool(a->RecvNblPool);
  if (a->RecvNbPool != nullptr) NdisFreeNetBufferPool(a->RecvNbPool);
  a->RecvNblPool = nullptr;
  a->RecvNbPool = nullptr;
  if (logError) NdisWriteErrorLogEntry(h, (NDIS_ERROR_CODE)MP_ERROR_OUT_OF_RESOURCES, 0);
  return status;
}

// The driver core lets go of its receive buffers first. Their NET_BUFFERs and the wrappers' lists
// must be freed before the pools that own them. Both pools are used without a null test, so this
// requires a successful MpInitializeReceive.
void MpFreeReceive(PMP_ADAPTER a) {
  kyr_rx_cleanup(a->Core);
  FreeWrappers(a);
  NdisDeleteNPagedLookasideList(WrapperLookaside(a));
  MpFreeTracked(a->RxContextLookaside);
  a->RxContextLookaside = nullptr;
  NdisDeleteNPagedLookasideList(&a->SplitHeaderLookaside);
  NdisDeleteNPagedLookasideList(&a->SplitBufferLookaside);
  NdisFreeNetBufferListPool(a->RecvNblPool);
  NdisFreeNetBufferPool(a->RecvNbPool);
  a->RecvNblPool = nullptr;
  a->RecvNbPool = nullptr;
}

// A size of 4 or less is refused because the MDL covers size - 4 bytes and would be empty; 3000
// bytes give an MDL of 2996. The record grows only by the part of the driver core's private area
// that exceeds MP_RX_PRIVATE_SIZE. The result is null on failure, with everything allocated here
// released.
wbuf_t MpAllocRecvBuffer(PMP_ADAPTER a, ULONG size) {
  const ULONG privateSize = kyr_get_rx_private_size(a->Core);
  ULONG recordSize = (ULONG)sizeof(MP_RECV_BUFFER);
  if (privateSize > MP_RX_PRIVATE_SIZE) recordSize += privateSize - MP_RX_PRIVATE_SIZE;
  if (size <= kRecvMdlReserve || size > 0xFFFF) return nullptr;
  PMP_RECV_BUFFER rb =
      (PMP_RECV_BUFFER)MpAllocTracked(a->AdapterHandle, recordSize, MP_TAG_MINIPORT, MP_PRIORITY_NORMAL, kSourceUnit,
                                      650, 0);
  if (rb == nullptr) return nullptr;
  std::memset((void*)rb, 0, recordSize);
  rb->Data = (PUCHAR)NdisAllocateMemoryWithTagPriority(a->AdapterHandle, size, MP_TAG_RECV_BLOCK, NormalPoolPriority);
  if (rb->Data != nullptr && AttachFrameStorage(a, rb->Data, size - kRecvMdlReserve, 0, &rb->Mdl, &rb->Nb,
                                                &rb->MdlByteOffset, &rb->MdlByteCount)) {
    rb->Adapter = a;
    MpWbufBind(&rb->Wbuf, WBUF_KIND_RECV, size, rb);
    return &rb->Wbuf;
  }
  if (rb->Data != nullptr) NdisFreeMemory(rb->Data, size, 0);
  MpFreeTracked(rb);
  return nullptr;
}

wbuf_t MpAllocSplitBuffer(PMP_ADAPTER a, ULONG size) {
  // A subframe's size comes from the air: the buffer holds at most 3,852 bytes.
  if (size == 0 || size > MP_OWN_BUFFER_SIZE) return nullptr;
  PMP_RECV_SPLIT_BUFFER sb = (PMP_RECV_SPLIT_BUFFER)NdisAllocateFromNPagedLookasideList(&a->SplitHeaderLookaside);
  if (sb == nullptr) return nullptr;
  std::memset((void*)sb, 0, sizeof(*sb));
  sb->Data = (PUCHAR)NdisAllocateFromNPagedLookasideList(&a->SplitBufferLookaside);
  // The wrapper is marked on-demand, so the pool grows by one for the life of this split buffer's
  // indication and shrinks again at recycling. The MDL covers the full size, with no bytes held
  // back.
  if (sb->Data != nullptr && AttachFrameStorage(a, sb->Data, size, MP_RX_ON_DEMAND, &sb->Mdl, &sb->Nb,
                                                &sb->MdlByteOffset, &sb->MdlByteCount)) {
    sb->Adapter = a;
    MpWbufBind(&sb->Wbuf, WBUF_KIND_RECV_SPLIT, size, sb);
    return &sb->Wbuf;
  }
  if (sb->Data != nullptr) NdisFreeToNPagedLookasideList(&a->SplitBufferLookaside, sb->Data);
  NdisFreeToNPagedLookasideList(&a->SplitHeaderLookaside, sb);
  return nullptr;
}

void MpFreeRecvBuffer(PVOID any, wbuf_t wb) {
  UNREFERENCED_PARAMETER(any);
  PMP_RECV_BUFFER rb = MpRecvFromWbuf(wb);
  IoFreeMdl(rb->Mdl);
  NdisFreeNetBuffer(rb->Nb);
  // The block is freed with the length kept in the wbuf, which must still equal the allocated
  // size. The wrapper this buffer brought is not touched; it stays in the pool until FreeWrappers.
  NdisFreeMemory(rb->Data, wb->size, 0);
  MpFreeTracked(rb);
}

void MpFreeSplitBuffer(PMP_ADAPTER a, wbuf_t wb) {
  PMP_RECV_SPLIT_BUFFER sb = MpSplitFromWbuf(wb);
  IoFreeMdl(sb->Mdl);
  NdisFreeNetBuffer(sb->Nb);
  NdisFreeToNPagedLookasideList(&a->SplitBufferLookaside, sb->Data);
  NdisFreeToNPagedLookasideList(&a->SplitHeaderLookaside, sb);
}

// Takes over the chain in both outcomes: it is either queued or released here, outside the lock.
// After a failure the caller must not release it again.
NDIS_STATUS MpIndicateReceive(PMP_ADAPTER a, wbuf_t chain) {
  if (QueueFrame(a, chain, FALSE, 0)) return NDIS_STATUS_SUCCESS;
  wbuf_release(chain);
  return NDIS_STATUS_FAILURE;
}

void MpIndicateRawReceive(PMP_ADAPTER a, wbuf_t wb, ULONGLONG timestamp) {
  if (!QueueFrame(a, wb, TRUE, timestamp)) wbuf_release(wb);
}

void MpFlushReceiveIndications(PMP_ADAPTER a) {
  // A resting count of 1 allows work, so an increment to 2 or more proceeds. If the count was
  // dropped to 0, the increment gives 1 and the call backs out. A running flush keeps the count
  // raised until its last line.
  if (InterlockedIncrement(&a->ActiveRecvFlushers) <= 1) {
    // Quiesced: the frames stay in the driver core's ring until restart.
    InterlockedDecrement(&a->ActiveRecvFlushers);
    return;
  }
  if (kyr_hw_rx_process(a->Core) == STATUS_SUCCESS) MpIndicateQueuedReceives(a);
  const ULONG countdown = a->FragmentAgeingCountdown;
  a->FragmentAgeingCountdown = countdown - 1;
  // The countdown is tested before the decrement: starting at 250, it takes 251 passes, reading
  // 250 down to 0, until fragments are aged. Passes refused above do not count.
  if (countdown == 0) {
    MpAgeRecvFragments(a);
    a->FragmentAgeingCountdown = kAgeingPeriod;
  }
  InterlockedDecrement(&a->ActiveRecvFlushers);
}

void MpAgeRecvFragments(PMP_ADAPTER a) { ieee80211_defrag_age(StaGetVap(a->Station), a->FragmentAgeingTicks); }

// Handles lists one by one, as a returned chain can mix lists from different indications. The
// wrapper is found through the pointer stored in the list's reserved field. The count drops after
// recycling, so whoever waits for NblsOutEvent finds the frames already released.
void MpReturnNetBufferLists(NDIS_HANDLE adapterContext, PNET_BUFFER_LIST nbls, ULONG flags) {
  UNREFERENCED_PARAMETER(flags);
  PMP_ADAPTER a = (PMP_ADAPTER)adapterContext;
  for (PNET_BUFFER_LIST n = nbls, next; n != nullptr; n = next) {
    next = NET_BUFFER_LIST_NEXT_NBL(n);
    MpRecycleRxContext(a, (PMP_RX_CONTEXT)NET_BUFFER_LIST_MINIPORT_RESERVED(n)[0]);
    if (InterlockedDecrement(&a->NblsOutstanding) == 0) NdisSetEvent(&a->NblsOutEvent);
  }
}

// A count of 1 is the resting value and not a user, so only 2 or more reports activity.
BOOLEAN MpHasActiveUsers(PMP_ADAPTER a) { return a->ActiveUsers > 1 ? TRUE : FALSE; }
