// The operations of the six frame-buffer kinds. Receive and own-NBL kinds keep their MDL exactly on
// the frame bytes, so frames reach NDIS and the driver core without copies.
#include <cstring>

#include "kyr/winvista/kyr_hw.h"
#include "winvista/mp_buffers.h"
#include "net80211/ieee80211_hw.h"
#include "winvista/mp_recv.h"
#include "winvista/mp_send.h"
#include "winvista/mp_wbuf.h"

namespace {

// Implements what each frame-buffer kind does when it is reset, grown, mapped, copied or given
// back, reached through one static table that a wbuf's ops pointer selects. Send kinds go from
// push and trailer to map, which hands a fragment list to the driver core, and end in complete,
// which undoes the changes and recycles the owner. Receive kinds keep two parallel chains, wbufs
// by next and MDLs by Next, and end in release. State needed to undo a send sits in a record hung
// on the NET_BUFFER.
void NoOp(wbuf_t) {}

// Rows must stay in the order of the WBUF_KIND values, since MpWbufOpsForKind indexes by kind. The
// inline accessors call through these pointers without a NULL test, so a caller may use an
// operation only on a kind that has it. Row addresses also serve as identity: OwnerMdl compares
// ops with them.
const wbuf_ops kOps[WBUF_KIND_COUNT] = {
    // WBUF_KIND_NDIS_SEND
    {nullptr, nullptr, MpWbufSendComplete, MpWbufMapFragments, NoOp, MpWbufSendPush, nullptr,
     MpWbufSendAppendTrailer, nullptr, nullptr, MpWbufSendCopyData},
    // WBUF_KIND_INTERNAL
    {nullptr, nullptr, MpWbufInternalComplete, MpWbufInternalMap, NoOp, MpWbufInternalPush, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    // WBUF_KIND_BEACON
    {nullptr, nullptr, MpWbufInternalComplete, MpWbufBeaconMap, NoOp, MpWbufInternalPush, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    // WBUF_KIND_RECV
    {MpWbufRecvReset, MpWbufRecvRelease, nullptr, NoOp, NoOp, nullptr, MpWbufRecvPull, nullptr, MpWbufRecvTrim,
     MpWbufRecvAppend, MpWbufRecvCopyData},
    // WBUF_KIND_RECV_SPLIT
    {MpWbufRecvReset, MpWbufSplitRelease, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    // WBUF_KIND_OWN_NBL
    {MpWbufNblReset, MpWbufNblRelease, MpWbufNblComplete, MpWbufMapFragments, NoOp, MpWbufNblPush, nullptr,
     nullptr, nullptr, nullptr, nullptr},
};

// The MDL of a receive, split or own-NBL owner.
struct MdlView {
  PMDL mdl;
  // The MDL's ByteOffset when data stands at begin; later offsets are computed from it, not from
  // the current ByteOffset.
  ULONG initialOffset;
  ULONG initialCount;
};

// A wbuf stores no kind number, so its ops pointer tells which owner record surrounds it. Whatever
// is neither own-NBL nor split is taken as a receive buffer; an NDIS send, internal or beacon wbuf
// passed here would be read as the wrong record.
MdlView OwnerMdl(wbuf_t wb) {
  if (wb->ops == &kOps[WBUF_KIND_OWN_NBL]) {
    PMP_TX_CONTEXT tx = MpTxFromWbuf(wb);
    return {tx->OwnMdl, tx->OwnMdlByteOffset, tx->OwnMdlByteCount};
  }
  if (wb->ops == &kOps[WBUF_KIND_RECV_SPLIT]) {
    PMP_RECV_SPLIT_BUFFER sb = MpSplitFromWbuf(wb);
    return {sb->Mdl, sb->MdlByteOffset, sb->MdlByteCount};
  }
  PMP_RECV_BUFFER rb = MpRecvFromWbuf(wb);
  return {rb->Mdl, rb->MdlByteOffset, rb->MdlByteCount};
}

// Brings the owner's MDL in line with data and length.
void SyncMdl(wbuf_t wb) {
  MdlView v = OwnerMdl(wb);
  ULONG offset = v.initialOffset + (ULONG)(wb->data - wb->begin);
  v.mdl->ByteOffset = offset;
  v.mdl->ByteCount = wb->len;
  v.mdl->MappedSystemVa = (PUCHAR)v.mdl->StartVa + offset;
}

// System address of an MDL's first byte, or NULL when it cannot be mapped.
PUCHAR MdlAddress(PMDL mdl, MM_PAGE_PRIORITY priority) {
  return (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, priority);
}

// NULL as long as neither a push nor a trailer has needed a record for this NET_BUFFER.
PMP_SEND_NB_RECORD SendRecord(PNET_BUFFER nb) { return (PMP_SEND_NB_RECORD)NET_BUFFER_MINIPORT_RESERVED(nb)[0]; }

// The zeroed record starts with no pushed bytes and no trailer. It stays attached even if the
// caller then fails; MpWbufSendComplete detaches and frees it.
PMP_SEND_NB_RECORD GetOrCreateSendRecord(PMP_ADAPTER adapter, PNET_BUFFER nb) {
  PMP_SEND_NB_RECORD rec = SendRecord(nb);
  if (rec != nullptr) return rec;
  rec = (PMP_SEND_NB_RECORD)NdisAllocateFromNPagedLookasideList(&adapter->SendNbRecordLookaside);
  if (rec == nullptr) return nullptr;
  std::memset(rec, 0, sizeof(*rec));
  NET_BUFFER_MINIPORT_RESERVED(nb)[0] = rec;
  return rec;
}

// Completion may recycle the wbuf at once, so callers must not touch it afterwards.
void FailFrame(wbuf_t wb) {
  wb->status |= WBUF_STATUS_TX_FAILED;
  ieee80211_complete_wbuf(wb);
}

// A frame of up to this many MDLs is listed on the stack; only a longer chain takes an allocation,
// so that a frame (a handshake's last message, say) is not lost for want of a few bytes of pool.
constexpr ULONG kStackFragments = 8;

// Hands one NET_BUFFER's frame to the driver core as a fragment list. The list covers exactly the
// NET_BUFFER's data: MDL bytes beyond DataLength are not part of the frame.
void MapNetBuffer(wbuf_t wb, PNET_BUFFER nb) {
  ULONG count = 0;
  // Counts the whole chain, an upper bound for the entries used, since the walk below may skip
  // MDLs or stop early.
  for (PMDL m = NET_BUFFER_CURRENT_MDL(nb); m != nullptr; m = m->Next) count++;
  SCATTER_GATHER_ELEMENT onStack[kStackFragments];
  PSCATTER_GATHER_ELEMENT frags = count <= kStackFragments ? onStack : nullptr;
  if (count == 0 ||
      (frags == nullptr &&
       (NdisAllocateMemoryWithTag((PVOID*)&frags, count * (ULONG)sizeof(SCATTER_GATHER_ELEMENT), MP_TAG_FRAGMENTS) !=
            NDIS_STATUS_SUCCESS ||
        frags == nullptr))) {
    FailFrame(wb);
    return;
  }
  ULONG used = 0;
  ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
  ULONG remaining = NET_BUFFER_DATA_LENGTH(nb);
  BOOLEAN ok = TRUE;
  for (PMDL m = NET_BUFFER_CURRENT_MDL(nb); m != nullptr && remaining > 0; m = m->Next) {
    ULONG bytes = MmGetMdlByteCount(m);
    // The data may start beyond whole MDLs. The test for a nonzero offset stops this skipping once
    // the first data byte has been found.
    if (offset != 0 && offset >= bytes) {
      offset -= bytes;
      continue;
    }
    PUCHAR va = MdlAddress(m, HighPagePriority);
    if (va == nullptr) {
      ok = FALSE;
      break;
    }
    // With MDLs of 100 and 1500 bytes, a start offset of 60 and a data length of 1000, the entries
    // are 40 and 960 bytes long.
    ULONG take = bytes - offset;
    if (take > remaining) take = remaining;
    // The entry carries a system virtual address, not a physical one.
    frags[used].Address.QuadPart = (LONGLONG)(ULONG_PTR)(va + offset);
    frags[used].Length = take;
    frags[used].Reserved = 0;
    used++;
    remaining -= take;
    offset = 0;
  }
  NTSTATUS status = ok ? kyr_tx_start_dma(wb, frags, used) : STATUS_INSUFFICIENT_RESOURCES;
  // The list is freed as soon as the call returns, so kyr_tx_start_dma must not keep a pointer to
  // it.
  if (frags != onStack) NdisFreeMemory(frags, count * (ULONG)sizeof(SCATTER_GATHER_ELEMENT), 0);
  if (status != STATUS_SUCCESS) FailFrame(wb);
}

PNET_BUFFER FirstNb(wbuf_t wb) { return NET_BUFFER_LIST_FIRST_NB(MpTxFromWbuf(wb)->Nbl); }

}  // namespace

const wbuf_ops* MpWbufOpsForKind(ULONG kind) { return kind < WBUF_KIND_COUNT ? &kOps[kind] : nullptr; }

// ---- NDIS send kind ----

PUCHAR MpWbufSendPush(wbuf_t wb, USHORT n) {
  PMP_TX_CONTEXT tx = MpTxFromWbuf(wb);
  PNET_BUFFER nb = FirstNb(wb);
  PMP_SEND_NB_RECORD rec = GetOrCreateSendRecord(tx->Adapter, nb);
  if (rec == nullptr) return nullptr;
  PMDL mdl = NET_BUFFER_CURRENT_MDL(nb);
  ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
  if (NdisRetreatNetBufferDataStart(nb, n, 0, nullptr) != NDIS_STATUS_SUCCESS) return nullptr;
  // The header bytes must come from the room in front of the data in the same MDL: data moves back
  // by n inside that buffer. When the list had no such room, NDIS put a new MDL in front instead;
  // that is undone and the frame refused rather than writing in front of the protocol's buffer.
  if (NET_BUFFER_CURRENT_MDL(nb) != mdl || NET_BUFFER_CURRENT_MDL_OFFSET(nb) + n != offset) {
    NdisAdvanceNetBufferDataStart(nb, n, TRUE, nullptr);
    return nullptr;
  }
  rec->BytesPushed += n;
  wb->data -= n;
  wb->len = (USHORT)(wb->len + n);
  return wb->data;
}

// All three allocations come before the first change to the NET_BUFFER, so a failure leaves the
// frame as it was. A frame can take one trailer only: the record holds one block and completion
// unlinks one MDL. The block is not filled here.
NTSTATUS MpWbufSendAppendTrailer(wbuf_t wb) {
  PMP_TX_CONTEXT tx = MpTxFromWbuf(wb);
  PMP_ADAPTER adapter = tx->Adapter;
  PNET_BUFFER nb = FirstNb(wb);
  PUCHAR block = (PUCHAR)NdisAllocateFromNPagedLookasideList(&adapter->TrailerLookaside);
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PMDL mdl = NdisAllocateMdl(adapter->AdapterHandle, block, MP_TRAILER_SIZE);
  if (mdl == nullptr) {
    NdisFreeToNPagedLookasideList(&adapter->TrailerLookaside, block);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PMP_SEND_NB_RECORD rec = GetOrCreateSendRecord(adapter, nb);
  if (rec == nullptr) {
    NdisFreeMdl(mdl);
    NdisFreeToNPagedLookasideList(&adapter->TrailerLookaside, block);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The trailer counts in the NET_BUFFER's length, which MapNetBuffer follows, but not in wb->len.
  NET_BUFFER_DATA_LENGTH(nb) += MP_TRAILER_SIZE;
  PMDL last = NET_BUFFER_FIRST_MDL(nb);
  while (last->Next != nullptr) last = last->Next;
  last->Next = mdl;
  mdl->Next = nullptr;
  rec->TrailerPresent = 1;
  rec->Trailer = block;
  return STATUS_SUCCESS;
}

// Returns fewer bytes than asked when the chain ends or an MDL cannot be mapped, so callers must
// compare the result with length.
ULONG MpWbufSendCopyData(wbuf_t wb, USHORT offset, USHORT length, PVOID dest) {
  PNET_BUFFER nb = FirstNb(wb);
  PUCHAR out = (PUCHAR)dest;
  // With MDLs of 100 and 50 bytes, a current offset of 90 and offset 20, skip is 110: the first
  // MDL is passed and copying starts at byte 10 of the second.
  ULONG skip = NET_BUFFER_CURRENT_MDL_OFFSET(nb) + offset;
  ULONG copied = 0;
  for (PMDL m = NET_BUFFER_CURRENT_MDL(nb); m != nullptr && copied < length; m = m->Next) {
    ULONG bytes = MmGetMdlByteCount(m);
    if (skip >= bytes) {
      skip -= bytes;
      continue;
    }
    PUCHAR va = MdlAddress(m, NormalPagePriority);
    if (va == nullptr) break;
    ULONG take = bytes - skip;
    if (take > length - copied) take = length - copied;
    std::memcpy(out + copied, va + skip, take);
    copied += take;
    skip = 0;
  }
  return copied;
}

void MpWbufMapFragments(wbuf_t wb) {
  PMP_TX_CONTEXT tx = MpTxFromWbuf(wb);
  MapNetBuffer(wb, NET_BUFFER_LIST_FIRST_NB(tx->Nbl));
}

// The NET_BUFFER gets back its earlier data start, length and MDL chain before MpCompleteTxContext
// runs.
void MpWbufSendComplete(wbuf_t wb) {
  PMP_TX_CONTEXT tx = MpTxFromWbuf(wb);
  PMP_ADAPTER adapter = tx->Adapter;
  PNET_BUFFER nb = FirstNb(wb);
  PMP_SEND_NB_RECORD rec = nb != nullptr ? SendRecord(nb) : nullptr;
  if (rec != nullptr) {
    // FALSE asks NDIS to free no MDL: a push that made NDIS add one was already undone and
    // refused.
    if (rec->BytesPushed != 0) NdisAdvanceNetBufferDataStart(nb, rec->BytesPushed, FALSE, nullptr);
    if (rec->TrailerPresent) {
      // NdisFreeMdl releases only the descriptor, so the trailer block goes back separately.
      NdisFreeToNPagedLookasideList(&adapter->TrailerLookaside, rec->Trailer);
      PMDL prev = nullptr;
      PMDL last = NET_BUFFER_FIRST_MDL(nb);
      while (last->Next != nullptr) {
        prev = last;
        last = last->Next;
      }
      if (prev != nullptr) prev->Next = nullptr;
      NdisFreeMdl(last);
      NET_BUFFER_DATA_LENGTH(nb) -= MP_TRAILER_SIZE;
    }
    NET_BUFFER_MINIPORT_RESERVED(nb)[0] = nullptr;
    NdisFreeToNPagedLookasideList(&adapter->SendNbRecordLookaside, rec);
  }
  MpCompleteTxContext(adapter, tx);
  MpWbufClear(wb);
  // Must come last: once on the free list, the context can be taken by another thread.
  ExInterlockedInsertTailList(&adapter->FreeTxList.Head, &tx->Link, &adapter->FreeTxList.Lock);
}

// ---- Internal and beacon kinds ----

PUCHAR MpWbufInternalPush(wbuf_t wb, USHORT n) {
  wb->data -= n;
  wb->len = (USHORT)(wb->len + n);
  return wb->data;
}

// Drops the node pointer without giving back a reference, so a caller that owes one must read node
// beforehand. The list insertion comes last because the buffer may be reused from then on.
void MpWbufInternalComplete(wbuf_t wb) {
  PMP_INTERNAL_BUFFER ib = MpInternalFromWbuf(wb);
  wb->data = nullptr;
  wb->bus_addr = 0;
  wb->len = 0;
  wb->node = nullptr;
  wb->flags &= ~(WBUF_FLAG_GROUP | WBUF_FLAG_PWRSAVE | WBUF_FLAG_QOS);
  wb->status = 0;
  ExInterlockedInsertTailList(&ib->Adapter->FreeInternalList.Head, &ib->Link, &ib->Adapter->FreeInternalList.Lock);
}

void MpWbufInternalMap(wbuf_t wb) {
  PMP_INTERNAL_BUFFER ib = MpInternalFromWbuf(wb);
  wb->bus_addr = ib->BusBase + (ULONG)(wb->data - wb->begin);
  SCATTER_GATHER_ELEMENT frag;
  frag.Address.QuadPart = (LONGLONG)(ULONG_PTR)wb->data;
  // A 24-byte header gives len - 4, a 26-byte header len - 2.
  frag.Length = (ULONG)wb->len + (MpAnyHeaderSize(wb->data) % 4) - 4;
  frag.Reserved = 0;
  if (kyr_tx_start_dma(wb, &frag, 1) != STATUS_SUCCESS) FailFrame(wb);
}

// Only computes the bus address, for example BusBase + 12 with data 12 bytes past begin. Unlike
// the internal kind's map it starts no transmission, so it cannot fail the frame.
void MpWbufBeaconMap(wbuf_t wb) {
  PMP_INTERNAL_BUFFER ib = MpInternalFromWbuf(wb);
  wb->bus_addr = ib->BusBase + (ULONG)(wb->data - wb->begin);
}

// ---- Receive kind (reset also for the split kind) ----

void MpWbufRecvReset(wbuf_t wb, USHORT n) {
  wb->data = wb->begin;
  wb->len = n;
  wb->next = nullptr;
  wb->priority = 0;
  SyncMdl(wb);
}

// The caller must ensure n does not exceed len, which would otherwise wrap around as a USHORT.
PUCHAR MpWbufRecvPull(wbuf_t wb, USHORT n) {
  wb->data += n;
  wb->len = (USHORT)(wb->len - n);
  SyncMdl(wb);
  return wb->data;
}

void MpWbufRecvTrim(wbuf_t wb, USHORT n) {
  wb->len = (USHORT)(wb->len - n);
  // Trimming the tail leaves the start in place, so the count alone changes and a full SyncMdl is
  // not needed.
  OwnerMdl(wb).mdl->ByteCount = wb->len;
}

void MpWbufRecvAppend(wbuf_t wb, wbuf_t other) {
  wbuf_t last = wb;
  while (last->next != nullptr) last = last->next;
  last->next = other;
  // The appended buffer becomes the tail of both chains, so it must be a single one; buffers
  // linked behind it would be cut off.
  other->next = nullptr;
  PMDL lastMdl = OwnerMdl(last).mdl;
  PMDL otherMdl = OwnerMdl(other).mdl;
  lastMdl->Next = otherMdl;
  otherMdl->Next = nullptr;
}

// Reads across the chain. With buffers of 100 and 50 bytes, offset 120 and length 10 copy from
// byte 20 of the second. Length 40 copies 30 bytes and then fails, so dest may be partly written
// on an error.
ULONG MpWbufRecvCopyData(wbuf_t wb, USHORT offset, USHORT length, PVOID dest) {
  PUCHAR out = (PUCHAR)dest;
  ULONG skip = offset;
  wbuf_t cur = wb;
  while (cur != nullptr && skip >= cur->len) {
    // An empty read exactly at the end of a buffer succeeds, even when no buffer follows.
    if (skip == cur->len && length == 0) return STATUS_SUCCESS;
    skip -= cur->len;
    cur = cur->next;
  }
  if (cur == nullptr) return skip == 0 && length == 0 ? STATUS_SUCCESS : (ULONG)STATUS_INVALID_PARAMETER;
  ULONG left = length;
  while (left > 0) {
    if (cur == nullptr) return (ULONG)STATUS_INVALID_PARAMETER;
    ULONG take = cur->len - skip;
    if (take > left) take = left;
    std::memcpy(out, cur->data + skip, take);
    out += take;
    left -= take;
    skip = 0;
    cur = cur->next;
  }
  return STATUS_SUCCESS;
}

// Gives back the whole chain, not just the first buffer. Each MDL regains its initial offset,
// address and count and is unlinked, so the next frame does not inherit this one's pulls, trims or
// appends.
void MpWbufRecvRelease(wbuf_t wb) {
  while (wb != nullptr) {
    wbuf_t next = wb->next;
    wb->next = nullptr;
    PMP_RECV_BUFFER rb = MpRecvFromWbuf(wb);
    rb->Mdl->ByteOffset = rb->MdlByteOffset;
    rb->Mdl->MappedSystemVa = (PUCHAR)rb->Mdl->StartVa + rb->MdlByteOffset;
    rb->Mdl->ByteCount = rb->MdlByteCount;
    rb->Mdl->Next = nullptr;
    MpWbufClear(wb);
    // The buffer belongs to the core from here on, which is why next was read at the top of the
    // loop.
    kyr_hw_rx_return(rb->Adapter->Core, wb);
    wb = next;
  }
}

// ---- Split receive kind ----

void MpWbufSplitRelease(wbuf_t wb) {
  while (wb != nullptr) {
    // Read before the free, after which wb may no longer be used.
    wbuf_t next = wb->next;
    MpFreeSplitBuffer(MpSplitFromWbuf(wb)->Adapter, wb);
    wb = next;
  }
}

// ---- Own-NBL kind ----

void MpWbufNblReset(wbuf_t wb, USHORT n) {
  wb->data = wb->begin + n;
  wb->len = 0;
  wb->next = nullptr;
  wb->priority = 0;
  SyncMdl(wb);
}

PUCHAR MpWbufNblPush(wbuf_t wb, USHORT n) {
  wb->data -= n;
  wb->len = (USHORT)(wb->len + n);
  SyncMdl(wb);
  return wb->data;
}

void MpWbufNblRelease(wbuf_t wb) {
  MpWbufClear(wb);
  MpFreeOwnNblSend(MpTxFromWbuf(wb)->Adapter, wb);
}

// Completion and release are the same for this kind, so a wbuf must get one or the other, not
// both.
void MpWbufNblComplete(wbuf_t wb) { MpWbufNblRelease(wb); }
