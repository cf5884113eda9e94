// Frame-buffer allocation, binding and the shared accessors.
#include "winvista/mp_wbuf.h"

#include <cstring>

#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_node.h"
#include "winvista/mp_buffers.h"
#include "winvista/mp_recv.h"
#include "winvista/mp_send.h"

namespace {

// Internal buffers: usable bytes from the data pointer.
constexpr ULONG kInternalUsable = MP_INTERNAL_BLOCK_SIZE - MP_INTERNAL_HEADROOM;

}  // namespace

// Returns null for a frame that is too large, an empty pool or a kind that cannot be allocated
// here. NDIS sends fall under the last case, as their frame buffers are embedded in TX contexts.
wbuf_t MpWbufAlloc(PMP_ADAPTER adapter, ULONG kind, ULONG size) {
  switch (kind) {
    case WBUF_KIND_INTERNAL:
    case WBUF_KIND_BEACON: {
      // A frame that would not fit behind the headroom is refused rather than let it overrun.
      if (size > kInternalUsable) return nullptr;
      PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&adapter->FreeInternalList.Head, &adapter->FreeInternalList.Lock);
      if (entry == nullptr) return nullptr;
      PMP_INTERNAL_BUFFER ib = CONTAINING_RECORD(entry, MP_INTERNAL_BUFFER, Link);
      wbuf_t wb = &ib->Wbuf;
      // Internal and beacon frames share one pool, so the operations are set on each allocation;
      // the buffer may last have served the other kind.
      wb->ops = MpWbufOpsForKind(kind);
      // Leaves the headroom free for headers pushed in front of the data.
      wb->data = wb->begin + MP_INTERNAL_HEADROOM;
      return wb;
    }
    case WBUF_KIND_RECV:
      return MpAllocRecvBuffer(adapter, size);
    case WBUF_KIND_RECV_SPLIT:
      return MpAllocSplitBuffer(adapter, size);
    case WBUF_KIND_OWN_NBL:
      return MpAllocOwnNblSend(adapter, size);
    default:
      return nullptr;
  }
}

// The owner's data pointer must be set beforehand, since begin is copied from it. Size is stored
// in 16 bits, and only for the receive, split and own-list kinds.
void MpWbufBind(wbuf_t wb, ULONG kind, ULONG size, PVOID owner) {
  wb->owner = owner;
  wb->ops = MpWbufOpsForKind(kind);
  switch (kind) {
    case WBUF_KIND_INTERNAL:
      wb->begin = ((PMP_INTERNAL_BUFFER)owner)->Data;
      break;
    case WBUF_KIND_RECV: {
      PMP_RECV_BUFFER rb = (PMP_RECV_BUFFER)owner;
      wb->begin = rb->Data;
      wb->size = (USHORT)size;
      wb->bus_addr = rb->BusBase;
      break;
    }
    case WBUF_KIND_RECV_SPLIT:
      wb->begin = ((PMP_RECV_SPLIT_BUFFER)owner)->Data;
      wb->size = (USHORT)size;
      break;
    case WBUF_KIND_OWN_NBL:
      wb->begin = ((PMP_TX_CONTEXT)owner)->OwnBuffer;
      wb->size = (USHORT)size;
      break;
    // An NDIS send has no memory of its own; its begin is set for each frame at transmit.
    default:
      break;
  }
}

// Forgets the frame but keeps the binding: owner, operations, begin and size stay, so the buffer
// can be used again without MpWbufBind. The node pointer is dropped without releasing a reference.
void MpWbufClear(wbuf_t wb) {
  wb->len = 0;
  wb->data = nullptr;
  wb->node = nullptr;
  wb->flags &= ~(WBUF_FLAG_GROUP | WBUF_FLAG_PWRSAVE | WBUF_FLAG_QOS | WBUF_FLAG_FASTFRAME);
  wb->priority = 0;
  wb->status = 0;
}

void MpWbufRelease(wbuf_t wb) { wb->ops->release(wb); }

// Only the first context argument is used; it is handed to MpFreeRecvBuffer as it is.
void MpWbufFreeRecv(PVOID any1, PVOID any2, wbuf_t wb) {
  UNREFERENCED_PARAMETER(any2);
  MpFreeRecvBuffer(any1, wb);
}

ULONG MpWbufGetStatus(wbuf_t wb) { return wb->status; }
ULONG MpWbufGetExemptionAction(wbuf_t wb) { return wb->exemption_action; }
void MpWbufSetExemptionAction(wbuf_t wb, ULONG action) { wb->exemption_action = action; }

ULONG MpWbufGetWmmInfo(wbuf_t wb) {
  PNET_BUFFER_LIST nbl = MpTxFromWbuf(wb)->Nbl;
  ULONG_PTR q = (ULONG_PTR)NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo);
  // The WMM value lies above the 16 bits of priority and VLAN fields: 0x00050003 gives 5.
  return (ULONG)((q >> 16) & 0xF);
}

// Both frames must belong to TX contexts with a list bound. If either list has no send context,
// nothing is copied.
void MpWbufCopySendContext(wbuf_t dest, wbuf_t src) {
  PNET_BUFFER_LIST d = MpTxFromWbuf(dest)->Nbl;
  PNET_BUFFER_LIST s = MpTxFromWbuf(src)->Nbl;
  PVOID dctx = NET_BUFFER_LIST_INFO(d, MediaSpecificInformation);
  PVOID sctx = NET_BUFFER_LIST_INFO(s, MediaSpecificInformation);
  if (dctx != nullptr && sctx != nullptr) std::memcpy(dctx, sctx, MP_SEND_CONTEXT_SIZE);
}

ULONG MpAnyHeaderSize(const UCHAR* hdr) {
  // Control frames are sized here: CTS and ACK have 10 bytes, the others count as 16. A first byte
  // of 0xD4 (ACK) gives 10, 0xB4 (RTS) gives 16.
  if ((hdr[0] & 0x0C) == 0x04) {
    UCHAR subtype = hdr[0] & 0xF0;
    return (subtype == 0xC0 || subtype == 0xD0) ? 10 : 16;
  }
  return ieee80211_hdrsize(hdr);
}

// Completes the frame first and then drops the node reference it held, so the node outlives the
// completion.
void ieee80211_release_wbuf(wbuf_t wb) {
  ieee80211_node* node = wb->node;  // completion clears it
  wbuf_complete(wb);
  if (node != nullptr) ieee80211_node_release(node);
}

// Counts system clock ticks, not milliseconds, so values must not be mixed with those of
// MpGetUpTimeMs.
ULONGLONG ieee80211_tick_count() {
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  return (ULONGLONG)ticks.QuadPart;
}
