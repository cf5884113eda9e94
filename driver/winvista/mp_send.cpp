// Send path: the send resources, the NDIS send entry with its refusal, filters and strict FIFO
// behind the pending queue, the single-runner pump into the 802.11 layer, completion (failures at
// once, successes batched per transmit-done upcall), resume, cancel and the flush steps, and the
// lending of TX contexts to frames the 802.11 layer assembles itself.
#include "winvista/mp_send.h"

#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_output.h"
#include "net80211/ieee80211_scan.h"
#include "winvista/mp_buffers.h"
#include "winvista/mp_init.h"
#include "winvista/mp_pnp.h"

namespace {

constexpr ULONG kInternalBufferBase = 32;
constexpr const char kSourceUnit[] = "winvista\\mp_send";
// Bytes of the frame the 802.11 layer reads in place from the first MDL: the header and LLC/SNAP.
constexpr ULONG kHeaderInFirstMdl = 32;

// NDIS completion flags for the IRQL the caller runs at.
ULONG SendCompleteFlags() {
  return KeGetCurrentIrql() == DISPATCH_LEVEL ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
}

// ---- list steps ----

void MpInitLockedList(PMP_LOCKED_LIST l) {
  KeInitializeSpinLock(&l->Lock);
  InitializeListHead(&l->Head);
}

// An empty list gives a null entry, which must stay null rather than be turned into a record
// address.
PMP_TX_CONTEXT TxOf(PLIST_ENTRY e) { return e != nullptr ? CONTAINING_RECORD(e, MP_TX_CONTEXT, Link) : nullptr; }

PMP_TX_CONTEXT MpPopFreeTxContext(PMP_ADAPTER a) {
  return TxOf(ExInterlockedRemoveHeadList(&a->FreeTxList.Head, &a->FreeTxList.Lock));
}
void MpPushFreeTxContext(PMP_ADAPTER a, PMP_TX_CONTEXT tx) {
  ExInterlockedInsertTailList(&a->FreeTxList.Head, &tx->Link, &a->FreeTxList.Lock);
}
void MpQueueReadyTxContext(PMP_ADAPTER a, PMP_TX_CONTEXT tx) {
  ExInterlockedInsertTailList(&a->ReadyTxList.Head, &tx->Link, &a->ReadyTxList.Lock);
}
// Goes back to the head, unlike a new context, so a frame the 802.11 layer held is the first one
// tried again and order is kept.
void MpRequeueReadyTxContext(PMP_ADAPTER a, PMP_TX_CONTEXT tx) {
  ExInterlockedInsertHeadList(&a->ReadyTxList.Head, &tx->Link, &a->ReadyTxList.Lock);
}
PMP_TX_CONTEXT MpPopReadyTxContext(PMP_ADAPTER a) {
  return TxOf(ExInterlockedRemoveHeadList(&a->ReadyTxList.Head, &a->ReadyTxList.Lock));
}
PMP_INTERNAL_BUFFER MpPopInternalBuffer(PMP_ADAPTER a) {
  PLIST_ENTRY e = ExInterlockedRemoveHeadList(&a->FreeInternalList.Head, &a->FreeInternalList.Lock);
  return e != nullptr ? CONTAINING_RECORD(e, MP_INTERNAL_BUFFER, Link) : nullptr;
}
void MpPushInternalBuffer(PMP_ADAPTER a, PMP_INTERNAL_BUFFER ib) {
  ExInterlockedInsertTailList(&a->FreeInternalList.Head, &ib->Link, &a->FreeInternalList.Lock);
}

// The answer may be out of date once the lock is released. MpSendPump can live with that, because
// a sender that queues later tries the pump itself.
BOOLEAN ReadyListEmpty(PMP_ADAPTER a) {
  KIRQL old;
  KeAcquireSpinLock(&a->ReadyTxList.Lock, &old);
  const BOOLEAN empty = IsListEmpty(&a->ReadyTxList.Head);
  KeReleaseSpinLock(&a->ReadyTxList.Lock, old);
  return empty;
}

// Stride of a record followed by the driver core's per-frame area of the given size.
template <class T>
ULONG RecordStride(ULONG privateSize) {
  // The record already holds MP_TX_PRIVATE_SIZE bytes of private area, so only the excess is
  // added, then the sum is rounded up to 8. A 200-byte record with 5 bytes of excess gives 205,
  // and a stride of 208.
  ULONG size = (ULONG)sizeof(T);
  if (privateSize > MP_TX_PRIVATE_SIZE) size += privateSize - MP_TX_PRIVATE_SIZE;
  return (size + 7) & ~7u;
}

// Elements are stride bytes apart, not sizeof apart, so plain array indexing would land inside a
// neighbour's private area. With a stride of 208, element 3 starts at byte 624.
PMP_TX_CONTEXT TxAt(PMP_ADAPTER a, ULONG i, ULONG stride) {
  return (PMP_TX_CONTEXT)((PUCHAR)a->TxContexts + (SIZE_T)i * stride);
}
PMP_INTERNAL_BUFFER InternalAt(PMP_ADAPTER a, ULONG i, ULONG stride) {
  return (PMP_INTERNAL_BUFFER)((PUCHAR)a->InternalBuffers + (SIZE_T)i * stride);
}

// The send context is taken from the list's media-specific slot and may be null; MpTransmitContext
// then uses exemption action 0.
void Bind(PMP_TX_CONTEXT tx, PNET_BUFFER_LIST nbl) {
  tx->Nbl = nbl;
  tx->SendContext = (PDOT11_EXTSTA_SEND_CONTEXT)NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation);
}

// The system address of the NET_BUFFER's current data.
NTSTATUS MpMapNetBufferData(PNET_BUFFER nb, PUCHAR* out) {
  PMDL mdl = NET_BUFFER_CURRENT_MDL(nb);
  // Mapping can fail when system address space is short, so the caller must be ready for an error
  // on a valid frame.
  PUCHAR va = mdl != nullptr ? (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority) : nullptr;
  if (va == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *out = va + NET_BUFFER_CURRENT_MDL_OFFSET(nb);
  return STATUS_SUCCESS;
}

void CompleteFailed(wbuf_t wb) {
  wbuf_set_status(wb, WBUF_STATUS_TX_FAILED);
  wbuf_complete(wb);
}

// STATUS_PENDING means the 802.11 layer did not take the frame and the caller still owns the
// context. After any other result the frame may already be completed and its context reused, so
// the context must not be touched again.
NTSTATUS MpTransmitContext(PMP_ADAPTER a, PMP_TX_CONTEXT tx) {
  wbuf_t wb = &tx->Wbuf;
  PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(tx->Nbl);
  PUCHAR data = nullptr;
  NTSTATUS status = nb != nullptr ? MpMapNetBufferData(nb, &data) : STATUS_INSUFFICIENT_RESOURCES;
  if (status == STATUS_SUCCESS) {
    // The 802.11 layer reads the header and LLC/SNAP at data: they must lie in the mapped MDL.
    // The frame length is kept in 16 bits.
    const ULONG length = NET_BUFFER_DATA_LENGTH(nb);
    const ULONG inMdl = MmGetMdlByteCount(NET_BUFFER_CURRENT_MDL(nb)) - NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    // A short frame must lie wholly in the first MDL, a longer one only with its first 32 bytes. A
    // 1500-byte frame with 40 bytes there passes; a 20-byte frame with 10 bytes there fails.
    if (inMdl < (length < kHeaderInFirstMdl ? length : kHeaderInFirstMdl) || length > 0xFFFF)
      status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (status != STATUS_SUCCESS) {
    // The frame is completed before MP_TX_HANDED_OVER is set, so TxInFlight is not lowered for a
    // frame that was never counted.
    CompleteFailed(wb);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NET_BUFFER_MINIPORT_RESERVED(nb)[0] = nullptr;
  wb->data = data;
  // The room in front of the data that pushes can use: that of the current MDL.
  wb->begin = data - NET_BUFFER_CURRENT_MDL_OFFSET(nb);
  wb->len = (USHORT)NET_BUFFER_DATA_LENGTH(nb);
  MpWbufSetExemptionAction(wb, tx->SendContext != nullptr ? tx->SendContext->usExemptionActionType : 0);
  // Flag and count are set before the call because the frame can complete inside it, and
  // MpFinishTxContext lowers the count only if it finds the flag.
  tx->Flags |= MP_TX_HANDED_OVER;
  InterlockedIncrement(&a->TxInFlight);
  NTSTATUS result = ieee80211_vap_transmit(StaGetVap(a->Station), wb);
  if (result == STATUS_PENDING) {
    // A held frame is no longer in flight; the next attempt counts it again.
    tx->Flags &= (UCHAR)~MP_TX_HANDED_OVER;
    InterlockedDecrement(&a->TxInFlight);
  }
  return result;
}

// One thread at a time hands ready contexts to the 802.11 layer. A sender that finds the pump
// busy leaves its contexts on the ready list; the running pump looks again after it has let go,
// so none is left behind.
void MpSendPump(PMP_ADAPTER a) {
  for (;;) {
    // Leaving here loses nothing: the contexts were queued before this test, and the thread that
    // holds the pump checks the ready list after it clears the flag.
    if (InterlockedCompareExchange(&a->SendPumpBusy, 1, 0) != 0) return;
    BOOLEAN held = FALSE;
    for (PMP_TX_CONTEXT tx = MpPopReadyTxContext(a); tx != nullptr; tx = MpPopReadyTxContext(a)) {
      if (MpTransmitContext(a, tx) == STATUS_PENDING) {
        MpRequeueReadyTxContext(a, tx);
        held = TRUE;
        break;
      }
    }
    InterlockedExchange(&a->SendPumpBusy, 0);
    // A held frame ends the pump even though the list is not empty, since looping would offer the
    // same frame over and over. It waits for a later resume or send.
    if (held || ReadyListEmpty(a)) return;
  }
}

// Ends the context's part in a send, whether or not the frame reached the 802.11 layer. The caller
// is at DISPATCH_LEVEL, as MpCompleteTxContext arranges, and completes the list to NDIS itself.
void MpFinishTxContext(PMP_ADAPTER a, PMP_TX_CONTEXT tx, NDIS_STATUS status) {
  NET_BUFFER_LIST_STATUS(tx->Nbl) = status;
  if (tx->Flags & MP_TX_HANDED_OVER) {
    InterlockedDecrement(&a->TxInFlight);
    tx->Flags &= (UCHAR)~MP_TX_HANDED_OVER;
  }
  // RunPumpAsSender compares this count before and after pumping to learn whether contexts may
  // have come free.
  a->TxCompletedCount++;
  MpExtSendComplete(a, tx, status, TRUE);
}

// Binds waiting lists, oldest first, to free TX contexts while the station and a scan let the
// adapter send. Caller holds Lock. TRUE when it bound any.
BOOLEAN BindPendingLocked(PMP_ADAPTER a) {
  // Checked once for the whole run, while the scan gate in the loop is asked again for each list.
  if (!StaCanSend(a->Station) || MpTestFlag(a, MP_FLAGS_SEND_BLOCKING)) return FALSE;
  BOOLEAN bound = FALSE;
  while (!MpIsQueueEmpty(&a->PendingSendQueue) && MpScanAllowsSend(a)) {
    PNET_BUFFER_LIST nbl = MpQueuePopHead(&a->PendingSendQueue);
    PMP_TX_CONTEXT tx = MpPopFreeTxContext(a);
    if (tx == nullptr) {
      // With no context free, the list returns to the head, its old place, so later lists do not
      // overtake it.
      MpQueuePushHead(&a->PendingSendQueue, nbl);
      break;
    }
    Bind(tx, nbl);
    MpQueueReadyTxContext(a, tx);
    bound = TRUE;
  }
  return bound;
}

// Runs the pump for a thread that took lists in (or resumed them), counted in ActiveSenders.
void RunPumpAsSender(PMP_ADAPTER a) {
  // The caller has already raised ActiveSenders and released the adapter lock. Each pass pumps,
  // flushes, and goes round again only if frames were completed meanwhile and a waiting list could
  // be bound to a context.
  for (;;) {
    // Read before the pump runs; read afterwards, it would hide the completions this pass caused.
    const ULONGLONG completed = a->TxCompletedCount;
    MpSendPump(a);
    // Frames completed on the send path itself (the sources of a fast frame, the originals of
    // coalesced copies) go to NDIS now rather than waiting for a transmit-done upcall.
    MpFlushCompletedSends(a, KeGetCurrentIrql() == DISPATCH_LEVEL);
    // Frames completed while pumping (the 802.11 layer failed them at once) gave their contexts
    // back with no transmit-done upcall to follow: lists waiting for a context take them now.
    if (a->TxCompletedCount == completed) break;
    MpAcquireAdapterLock(a);
    const BOOLEAN bound = BindPendingLocked(a);
    MpReleaseAdapterLock(a);
    if (!bound) break;
  }
  // Only the last sender to leave signals the event, so a waiter knows that no thread is still in
  // the pump on behalf of a sender.
  if (InterlockedDecrement(&a->ActiveSenders) == 0) NdisSetEvent(&a->SendersIdleEvent);
}

// Also undoes a partly finished MpInitializeSend, so the pool and both arrays may be null. The
// lookaside lists are deleted unconditionally and must have been initialised. blocks is the number
// of internal buffers, from index 0, whose data may be allocated.
void FreeSendResources(PMP_ADAPTER a, ULONG blocks) {
  NdisDeleteNPagedLookasideList(&a->SendBufferLookaside);
  NdisDeleteNPagedLookasideList(&a->SendNbRecordLookaside);
  NdisDeleteNPagedLookasideList(&a->TrailerLookaside);
  if (a->SendNblPool != nullptr) NdisFreeNetBufferListPool(a->SendNblPool);
  a->SendNblPool = nullptr;
  // The stride is computed afresh, so the core must still report the private size used at
  // initialisation; another value would make the walk below read the wrong addresses.
  const ULONG ibStride = RecordStride<MP_INTERNAL_BUFFER>(kyr_get_tx_private_size(a->Core));
  if (a->InternalBuffers != nullptr) {
    for (ULONG i = 0; i < blocks; i++) {
      PMP_INTERNAL_BUFFER ib = InternalAt(a, i, ibStride);
      if (ib->Data != nullptr) NdisFreeMemory(ib->Data, ib->BlockSize, 0);
      ib->Data = nullptr;
    }
    MpFreeTracked(a->InternalBuffers);
    a->InternalBuffers = nullptr;
  }
  if (a->TxContexts != nullptr) MpFreeTracked(a->TxContexts);
  a->TxContexts = nullptr;
}

}  // namespace

// The caller must have set TxContextCount, which sizes the context array. Failures leave the do
// block through break and meet at one cleanup; success needs every step, ending with kyr_tx_setup.
NDIS_STATUS MpInitializeSend(PMP_ADAPTER a) {
  NDIS_HANDLE h = a->AdapterHandle;
  // With coalescing on, each TX context gets one more internal buffer on top of the base: 256
  // contexts give 32 + 256 = 288 buffers, without coalescing 32.
  a->InternalBufferCount = kInternalBufferBase + (kyr_get_tx_coalescing(a->Core) != 0 ? a->TxContextCount : 0);
  const ULONG privateSize = kyr_get_tx_private_size(a->Core);
  // The three lookaside lists come before any step that can fail, because FreeSendResources
  // deletes them on every failure.
  NdisInitializeNPagedLookasideList(&a->SendBufferLookaside, nullptr, nullptr, 0, MP_OWN_BUFFER_SIZE, MP_TAG_MINIPORT,
                                    0);
  NdisInitializeNPagedLookasideList(&a->SendNbRecordLookaside, nullptr, nullptr, 0, sizeof(MP_SEND_NB_RECORD),
                                    MP_TAG_MINIPORT, 0);
  NdisInitializeNPagedLookasideList(&a->TrailerLookaside, nullptr, nullptr, 0, MP_TRAILER_SIZE, MP_TAG_MINIPORT, 0);

  // Every early break returns this value; only kyr_tx_setup replaces it.
  NDIS_STATUS status = STATUS_INSUFFICIENT_RESOURCES;
  BOOLEAN logError = FALSE;
  ULONG blocks = 0;
  const ULONG txStride = RecordStride<MP_TX_CONTEXT>(privateSize);
  const ULONG ibStride = RecordStride<MP_INTERNAL_BUFFER>(privateSize);
  do {
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    p.Header.Size = sizeof(p);
    p.ProtocolId = 0;
    p.fAllocateNetBuffer = TRUE;
    p.ContextSize = 0;
    p.PoolTag = MP_TAG_SEND_NBL_POOL;
    p.DataSize = 0;
    a->SendNblPool = NdisAllocateNetBufferListPool(h, &p);
    if (a->SendNblPool == nullptr) {
      logError = TRUE;
      break;
    }
    // The locks and heads must be ready before the loops below push the first entries.
    MpInitLockedList(&a->FreeTxList);
    MpInitLockedList(&a->ReadyTxList);
    MpInitLockedList(&a->FreeInternalList);

    a->TxContexts = (PMP_TX_CONTEXT)MpAllocTracked(h, a->TxContextCount * txStride, MP_TAG_MINIPORT,
                                                   MP_PRIORITY_NORMAL, kSourceUnit, 461, 0);
    if (a->TxContexts == nullptr) {
      logError = TRUE;
      break;
    }
    std::memset((void*)a->TxContexts, 0, (SIZE_T)a->TxContextCount * txStride);
    for (ULONG i = 0; i < a->TxContextCount; i++) {
      PMP_TX_CONTEXT tx = TxAt(a, i, txStride);
      tx->Adapter = a;
      // For this kind the bind sets only owner and operations. MpTransmitContext fills in data,
      // begin and length for each frame.
      MpWbufBind(&tx->Wbuf, WBUF_KIND_NDIS_SEND, MP_INTERNAL_BLOCK_SIZE, tx);
      MpPushFreeTxContext(a, tx);
    }

    a->InternalBuffers = (PMP_INTERNAL_BUFFER)MpAllocTracked(h, a->InternalBufferCount * ibStride, MP_TAG_MINIPORT,
                                                             MP_PRIORITY_NORMAL, kSourceUnit, 524, 0);
    if (a->InternalBuffers == nullptr) {
      logError = TRUE;
      break;
    }
    std::memset((void*)a->InternalBuffers, 0, (SIZE_T)a->InternalBufferCount * ibStride);
    // blocks counts finished buffers and outlives the loop. If the allocation for index 5 fails,
    // blocks is 5 and the cleanup frees 0 to 4.
    for (; blocks < a->InternalBufferCount; blocks++) {
      PMP_INTERNAL_BUFFER ib = InternalAt(a, blocks, ibStride);
      ib->Data = (PUCHAR)NdisAllocateMemoryWithTagPriority(h, MP_INTERNAL_BLOCK_SIZE, MP_TAG_INTERNAL_BLOCK,
                                                           NormalPoolPriority);
      if (ib->Data == nullptr) break;
      ib->BlockSize = MP_INTERNAL_BLOCK_SIZE;
      ib->Adapter = a;
      // Data must be set before the bind, which copies it into the frame buffer's begin.
      MpWbufBind(&ib->Wbuf, WBUF_KIND_INTERNAL, MP_INTERNAL_BLOCK_SIZE, ib);
      MpPushInternalBuffer(a, ib);
    }
    if (blocks < a->InternalBufferCount) break;
    // The driver core is told the sum of both kinds, as NDIS sends and internal frames each carry
    // a private area for it.
    status = kyr_tx_setup(a->Core, a->TxContextCount + a->InternalBufferCount);
  } while (FALSE);

  if (status == STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
  FreeSendResources(a, blocks);
  // Logged only when the pool or one of the two arrays could not be allocated, not for a single
  // data block or a failure in the driver core.
  if (logError) NdisWriteErrorLogEntry(h, (NDIS_ERROR_CODE)MP_ERROR_OUT_OF_RESOURCES, 0);
  return status;
}

void MpFreeSend(PMP_ADAPTER a) {
  // Lists completed on the send path that no upcall has flushed yet still go to NDIS.
  MpFlushCompletedSends(a, KeGetCurrentIrql() == DISPATCH_LEVEL);
  // Undoes kyr_tx_setup while the records still exist; their memory goes last.
  kyr_tx_cleanup(a->Core);
  while (MpPopFreeTxContext(a) != nullptr) {
  }
  while (MpPopInternalBuffer(a) != nullptr) {
  }
  // Every block goes, whether or not its buffer came back to the free list.
  FreeSendResources(a, a->InternalBufferCount);
}

// Each list ends in one of four ways: taken by a filter, failed, bound to a context, or left in
// the pending queue. Sorting is done under the adapter lock; pumping and completion follow after
// its release.
void MpSendNetBufferLists(NDIS_HANDLE adapterContext, PNET_BUFFER_LIST nbls, NDIS_PORT_NUMBER port, ULONG flags) {
  UNREFERENCED_PARAMETER(port);
  PMP_ADAPTER a = (PMP_ADAPTER)adapterContext;
  // NDIS says in the flags whether it calls at DISPATCH_LEVEL, which allows the cheaper lock
  // calls. Release must use the matching form, hence the lambda.
  const BOOLEAN atDispatch = (flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0;
  if (atDispatch) KeAcquireSpinLockAtDpcLevel(&a->Lock);
  else KeAcquireSpinLock(&a->Lock, &a->LockIrql);
  auto release = [&] {
    if (atDispatch) KeReleaseSpinLockFromDpcLevel(&a->Lock);
    else KeReleaseSpinLock(&a->Lock, a->LockIrql);
  };

  // A paused or resetting adapter refuses the whole chain with one status and one completion call;
  // the links between the lists are still intact here.
  if (MpTestFlag(a, MP_FLAGS_SEND_BLOCKING)) {
    const NDIS_STATUS status = MpGetFlagsStatus(a);
    release();
    for (PNET_BUFFER_LIST n = nbls; n != nullptr; n = NET_BUFFER_LIST_NEXT_NBL(n)) NET_BUFFER_LIST_STATUS(n) = status;
    NdisMSendNetBufferListsComplete(a->AdapterHandle, nbls, atDispatch ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
    return;
  }

  MP_NBL_QUEUE failed;
  MpInitQueue(&failed);
  for (PNET_BUFFER_LIST nbl = nbls, next; nbl != nullptr; nbl = next) {
    // The link is saved before it is cleared, because each list goes its own way from here.
    next = NET_BUFFER_LIST_NEXT_NBL(nbl);
    NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
    PVOID sendContext = NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation);
    NDIS_STATUS st = MpExtSendFilter(a, nbl, flags, sendContext);
    // The station's filter is asked only if the first one does not recognise the list. If neither
    // does, the list is an ordinary send; any status other than success or not recognised fails
    // it.
    if (st == NDIS_STATUS_NOT_RECOGNIZED) st = StaSendFilter(a->Station, nbl, flags, sendContext);
    if (st == NDIS_STATUS_SUCCESS) continue;  // taken by the hook
    if (st != NDIS_STATUS_NOT_RECOGNIZED) {
      NET_BUFFER_LIST_STATUS(nbl) = st;
      MpQueueAppend(&failed, nbl);
      continue;
    }
    PMP_TX_CONTEXT tx = nullptr;
    // A list may pass straight to a context only while nothing waits, otherwise it would overtake
    // older lists. The pop stands last, so no context is taken off the free list when another
    // condition forbids sending.
    if (MpIsQueueEmpty(&a->PendingSendQueue) && MpScanAllowsSend(a) && StaCanSend(a->Station) &&
        (tx = MpPopFreeTxContext(a)) != nullptr) {
      Bind(tx, nbl);
      MpQueueReadyTxContext(a, tx);
    } else {
      MpQueueAppend(&a->PendingSendQueue, nbl);
    }
  }
  // Raised before the lock is released, so the bound contexts are covered by a counted sender
  // without a gap.
  InterlockedIncrement(&a->ActiveSenders);
  release();
  RunPumpAsSender(a);
  // Completed without the adapter lock, since NDIS may call back into the send path from here.
  if (failed.Head != nullptr) NdisMSendNetBufferListsComplete(a->AdapterHandle, failed.Head, SendCompleteFlags());
}

// During a scan the 802.11 layer decides from moment to moment, so a refusal holds lists back but
// does not fail them.
BOOLEAN MpScanAllowsSend(PMP_ADAPTER a) {
  if (!MpTestFlag(a, MP_FLAG_SCANNING)) return TRUE;
  return ieee80211_scan_tx_allowed(StaGetIc(a->Station)) != 0 ? TRUE : FALSE;
}

// A successful list waits in CompletedSendQueue, so something must call MpFlushCompletedSends
// afterwards; a failed one goes to NDIS at once.
void MpCompleteTxContext(PMP_ADAPTER a, PMP_TX_CONTEXT tx) {
  const NDIS_STATUS status = MpWbufGetStatus(&tx->Wbuf) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
  KIRQL old = KeGetCurrentIrql();
  const BOOLEAN raise = old < DISPATCH_LEVEL;
  // MpFinishTxContext runs at DISPATCH_LEVEL whatever the caller's level. The IRQL is lowered only
  // if it was raised here.
  if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
  MpFinishTxContext(a, tx, status);
  if (raise) KeLowerIrql(old);
  PNET_BUFFER_LIST nbl = tx->Nbl;
  if (status == NDIS_STATUS_SUCCESS) {
    KIRQL irql;
    KeAcquireSpinLock(&a->SendLock, &irql);
    MpQueueAppend(&a->CompletedSendQueue, nbl);
    KeReleaseSpinLock(&a->SendLock, irql);
  } else {
    NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
    NdisMSendNetBufferListsComplete(a->AdapterHandle, nbl, SendCompleteFlags());
  }
}

// Pass TRUE for atDispatch only at DISPATCH_LEVEL, as the lock call for that case does not raise
// the IRQL.
void MpFlushCompletedSends(PMP_ADAPTER a, BOOLEAN atDispatch) {
  KIRQL irql = DISPATCH_LEVEL;
  if (atDispatch) KeAcquireSpinLockAtDpcLevel(&a->SendLock);
  else KeAcquireSpinLock(&a->SendLock, &irql);
  // The chain is detached under SendLock and completed after its release, so NDIS is not called
  // with the lock held and new completions start a fresh queue.
  PNET_BUFFER_LIST head = a->CompletedSendQueue.Head;
  MpInitQueue(&a->CompletedSendQueue);
  if (atDispatch) KeReleaseSpinLockFromDpcLevel(&a->SendLock);
  else KeReleaseSpinLock(&a->SendLock, irql);
  if (head != nullptr) NdisMSendNetBufferListsComplete(a->AdapterHandle, head, SendCompleteFlags());
}

// Must run at DISPATCH_LEVEL. The order matters: the core reports finished frames, their lists go
// to NDIS as one batch, then waiting lists take the contexts that came free.
void MpProcessSendCompletions(PMP_ADAPTER a) {
  kyr_hw_tx_complete(a->Core);
  MpFlushCompletedSends(a, TRUE);
  MpResumeSendsLocked(a);
}

void MpResumeSendsLocked(PMP_ADAPTER a) {
  // The function takes the adapter lock itself, so the caller must not hold it.
  MpAcquireAdapterLock(a);
  if (!StaCanSend(a->Station) || MpTestFlag(a, MP_FLAGS_SEND_BLOCKING)) {
    MpReleaseAdapterLock(a);
    return;
  }
  // The result is ignored on purpose: even with nothing newly bound, a frame held earlier may sit
  // on the ready list and needs the pump.
  BindPendingLocked(a);
  InterlockedIncrement(&a->ActiveSenders);
  MpReleaseAdapterLock(a);
  RunPumpAsSender(a);
}

// Reaches only lists still in the pending queue; those already bound to a context run to their
// normal completion. Lists with ids 7, 8, 7 and a cancel of 7 leave 8 waiting, and the order of
// the kept ones is unchanged.
void MpCancelSendNetBufferLists(NDIS_HANDLE adapterContext, PVOID cancelId) {
  PMP_ADAPTER a = (PMP_ADAPTER)adapterContext;
  MP_NBL_QUEUE cancelled, kept;
  MpInitQueue(&cancelled);
  MpInitQueue(&kept);
  MpAcquireAdapterLock(a);
  while (!MpIsQueueEmpty(&a->PendingSendQueue)) {
    PNET_BUFFER_LIST nbl = MpQueuePopHead(&a->PendingSendQueue);
    MpQueueAppend(NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(nbl) == cancelId ? &cancelled : &kept, nbl);
  }
  a->PendingSendQueue = kept;
  MpReleaseAdapterLock(a);
  while (!MpIsQueueEmpty(&cancelled)) {
    PNET_BUFFER_LIST nbl = MpQueuePopHead(&cancelled);
    NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_REQUEST_ABORTED;
    // Each list is completed alone and without the adapter lock.
    NdisMSendNetBufferListsComplete(a->AdapterHandle, nbl, SendCompleteFlags());
  }
}

// These frames wait on the ready list and are not counted in TxInFlight. They end through the
// frame buffer's own completion, unlike pending lists, which have no context yet.
void MpFailReadySends(PMP_ADAPTER a) {
  for (PMP_TX_CONTEXT tx = MpPopReadyTxContext(a); tx != nullptr; tx = MpPopReadyTxContext(a))
    CompleteFailed(&tx->Wbuf);
}

void MpFailPendingSends(PMP_ADAPTER a) {
  // The status comes from the adapter's flags, so the flag that explains the failure must be set
  // before this call.
  const NDIS_STATUS status = MpGetFlagsStatus(a);
  MpAcquireAdapterLock(a);
  PNET_BUFFER_LIST head = a->PendingSendQueue.Head;
  for (PNET_BUFFER_LIST n = head; n != nullptr; n = NET_BUFFER_LIST_NEXT_NBL(n)) NET_BUFFER_LIST_STATUS(n) = status;
  MpInitQueue(&a->PendingSendQueue);
  MpReleaseAdapterLock(a);
  if (head != nullptr) NdisMSendNetBufferListsComplete(a->AdapterHandle, head, SendCompleteFlags());
}

// Walks the array rather than a list, so it reaches each context wherever it is queued. List
// links, bound lists and TxInFlight stay as they are.
void MpResetTxContexts(PMP_ADAPTER a) {
  const ULONG stride = RecordStride<MP_TX_CONTEXT>(kyr_get_tx_private_size(a->Core));
  for (ULONG i = 0; i < a->TxContextCount; i++) {
    PMP_TX_CONTEXT tx = TxAt(a, i, stride);
    tx->Flags &= (UCHAR)~MP_TX_HANDED_OVER;
    MpWbufClear(&tx->Wbuf);
  }
}

// Lends a free TX context to a frame built by the 802.11 layer and gives it a buffer, an MDL and a
// list of its own. Returns null if any part is lacking, with the others given back.
// MpFreeOwnNblSend undoes it.
wbuf_t MpAllocOwnNblSend(PMP_ADAPTER a, ULONG size) {
  // The frame is built in one 3,852-byte buffer.
  if (size > MP_OWN_BUFFER_SIZE) return nullptr;
  PMP_TX_CONTEXT tx = MpPopFreeTxContext(a);
  if (tx == nullptr) return nullptr;
  PUCHAR buffer = (PUCHAR)NdisAllocateFromNPagedLookasideList(&a->SendBufferLookaside);
  PMDL mdl = buffer != nullptr ? IoAllocateMdl(buffer, size, FALSE, FALSE, nullptr) : nullptr;
  PNET_BUFFER_LIST nbl =
      mdl != nullptr ? NdisAllocateNetBufferAndNetBufferList(a->SendNblPool, MP_SEND_CONTEXT_SIZE, 0, mdl, 0, size)
                     : nullptr;
  if (nbl == nullptr) {
    if (mdl != nullptr) IoFreeMdl(mdl);
    if (buffer != nullptr) NdisFreeToNPagedLookasideList(&a->SendBufferLookaside, buffer);
    MpPushFreeTxContext(a, tx);
    return nullptr;
  }
  nbl->SourceHandle = a->AdapterHandle;
  // The context may have served an earlier frame, so old send settings are wiped before the list
  // points at them.
  std::memset(tx->OwnSendContext, 0, sizeof(tx->OwnSendContext));
  NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = tx->OwnSendContext;
  tx->SendContext = (PDOT11_EXTSTA_SEND_CONTEXT)tx->OwnSendContext;
  tx->Nbl = nbl;
  // Fills in the MDL's page and address data, which mapping the frame in MpTransmitContext relies
  // on.
  MmBuildMdlForNonPagedPool(mdl);
  tx->OwnBuffer = buffer;
  tx->OwnMdl = mdl;
  tx->OwnMdlByteOffset = mdl->ByteOffset;
  tx->OwnMdlByteCount = mdl->ByteCount;
  // OwnBuffer must be set by now, because the bind takes begin from it.
  MpWbufBind(&tx->Wbuf, WBUF_KIND_OWN_NBL, size, tx);
  return &tx->Wbuf;
}

void MpFreeOwnNblSend(PMP_ADAPTER a, wbuf_t wb) {
  PMP_TX_CONTEXT tx = MpTxFromWbuf(wb);
  NdisFreeToNPagedLookasideList(&a->SendBufferLookaside, tx->OwnBuffer);
  IoFreeMdl(tx->OwnMdl);
  NdisFreeNetBufferList(tx->Nbl);
  tx->OwnBuffer = nullptr;
  tx->OwnMdl = nullptr;
  tx->Nbl = nullptr;
  tx->SendContext = nullptr;
  // Returns the embedded frame buffer to the NDIS kind before the context is free again; otherwise
  // the next NDIS list bound to it would run with the operations of an own frame.
  MpWbufBind(wb, WBUF_KIND_NDIS_SEND, MP_INTERNAL_BLOCK_SIZE, tx);
  // Last, as another thread may take the context the moment it is on the list.
  MpPushFreeTxContext(a, tx);
}
