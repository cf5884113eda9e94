// MDLs, NET_BUFFERs, NET_BUFFER_LISTs and their pools.
//
// Memory comes from the tagged pool (so leaks, double frees and allocation faults are the pool's),
// each record carries its pool handle, and every pool keeps the set of records it handed out.
#include "ndis/ndis_sim.h"

#include "core/flat.h"

#include <platform/faults.h>
#include <platform/verifier.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace plat::ndis {
namespace {

constexpr ULONG kMdlTag = 0x206C644D;      // 'Mdl '
// MDLs from NdisAllocateMdl carry a different tag from those of IoAllocateMdl, so an MDL has to go
// back through the free call that matches its allocator. Buffers made by
// NdisRetreatNetBufferDataStart use this tag too.
constexpr ULONG kNdisMdlTag = 0x4D73644E;  // 'NdsM'
constexpr ULONG kContextTag = 0x43736F4E;  // 'NosC'

struct Pool {
  bool nbl = true;          // NET_BUFFER_LIST pool, else NET_BUFFER pool
  bool allocate_nb = false;  // lists come with one NET_BUFFER
  USHORT context_size = 0;
  ULONG tag = 0;
  plat::core::FlatMap<plat::core::Unit> live;  // by address

  static std::uint64_t Key(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
};

// Keyed by the handle, which is the address of the Pool itself. The unique_ptr keeps that address
// fixed while other pools come and go, so handles stored in records stay usable until FreePool
// erases the entry.
std::map<void*, std::unique_ptr<Pool>>& Pools() {
  static std::map<void*, std::unique_ptr<Pool>> pools;
  return pools;
}

// MDLs NdisRetreatNetBufferDataStart put in front of a chain, with the handler that made them.
struct RetreatMdl {
  NET_BUFFER_ALLOCATE_MDL_HANDLER allocator = nullptr;
  PVOID buffer = nullptr;  // our own buffer when no handler was given
};
// Shared by all NET_BUFFERs and keyed by MDL address. Presence here is what lets
// NdisAdvanceNetBufferDataStart unlink and free an MDL; one that the caller supplied is not in the
// map and stays in its chain.
std::map<PMDL, RetreatMdl>& RetreatMdls() {
  static std::map<PMDL, RetreatMdl> m;
  return m;
}

void Fail(const char* rule, const char* call, const std::string& detail, const char* site = nullptr) {
  std::string d = detail;
  if (site != nullptr && *site != '\0') d += std::string(" at ") + site;
  verifier::Fail(rule, call, d);
}

// The handle is only compared as a map key and not dereferenced, so a stale or foreign handle ends
// in a report and nullptr. Callers need not report the bad handle again.
Pool* FindPool(NDIS_HANDLE handle, const char* call) {
  auto it = Pools().find(handle);
  if (it == Pools().end()) {
    Fail(rule::kBadCall, call, "not a NET_BUFFER or NET_BUFFER_LIST pool handle");
    return nullptr;
  }
  return it->second.get();
}

// Returns nullptr when the pool gives no memory. Callers depend on the zero fill: PushContext
// reads nbl->Context of a fresh list, and a list made without a NET_BUFFER must have a null
// FirstNetBuffer.
void* Alloc(SIZE_T size, ULONG tag) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, size, tag);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void Free(void* p, ULONG tag) { ExFreePoolWithTag(p, tag); }

// Splits the address into a page base and an offset within the page, which MmGetMdlVirtualAddress
// joins again. With 4 KiB pages, 0x12345 becomes StartVa 0x12000 and ByteOffset 0x345. The result
// is unmapped, with Next null and no flags set.
void InitMdl(PMDL mdl, PVOID va, ULONG length) {
  std::memset(mdl, 0, sizeof(MDL));
  mdl->Size = (SHORT)sizeof(MDL);
  mdl->StartVa = PAGE_ALIGN(va);
  mdl->ByteOffset = BYTE_OFFSET(va);
  mdl->ByteCount = length;
}

// Finds the MDL and offset of byte `offset` of the chain (the MDL after the last one when the
// offset is at the very end).
void Locate(PMDL chain, ULONG offset, PMDL* mdl, ULONG* in_mdl) {
  PMDL m = chain;
  // The walk stops on the last MDL even if the offset reaches its end. For MDLs of 100 and 50
  // bytes, offset 100 gives the second MDL at 0, and offset 150 gives the second MDL at 50. An
  // empty chain gives a null MDL with the offset unchanged.
  while (m != nullptr && offset >= m->ByteCount && m->Next != nullptr) {
    offset -= m->ByteCount;
    m = m->Next;
  }
  *mdl = m;
  *in_mdl = offset;
}

void InitNetBuffer(PNET_BUFFER nb, NDIS_HANDLE pool, PMDL chain, ULONG offset, SIZE_T length) {
  nb->NdisPoolHandle = pool;
  nb->MdlChain = chain;
  nb->DataOffset = offset;
  // stDataLength shares storage with the narrower DataLength, so the wide field is cleared first
  // to leave no stale upper bits. In the opposite order the clear would wipe the length just
  // stored.
  nb->stDataLength = 0;
  nb->DataLength = (ULONG)length;
  Locate(chain, offset, &nb->CurrentMdl, &nb->CurrentMdlOffset);
}

// Context blocks are allocated separately; the list's context pointer walks them.
bool PushContext(PNET_BUFFER_LIST nbl, USHORT size, USHORT backfill) {
  // Space is handed out downwards: Offset is where the used part of the head block begins, and the
  // bytes below it are still free. A block pushed with size 16 and backfill 32 has Size 48 and
  // Offset 32; a later push of 16 just lowers Offset to 16. The backfill argument plays no part on
  // this path.
  if (nbl->Context != nullptr && nbl->Context->Offset >= size) {
    nbl->Context->Offset = (USHORT)(nbl->Context->Offset - size);
    return true;
  }
  USHORT total = (USHORT)(size + backfill);
  auto* c = static_cast<PNET_BUFFER_LIST_CONTEXT>(Alloc(sizeof(NET_BUFFER_LIST_CONTEXT) + total, kContextTag));
  if (c == nullptr) return false;
  c->Size = total;
  c->Offset = backfill;
  // The new block becomes the head, because the list's Context must point at the context pushed
  // last. Older blocks stay reachable through Next for NdisFreeNetBufferListContext and
  // FreeContexts.
  c->Next = nbl->Context;
  nbl->Context = c;
  return true;
}

void FreeContexts(PNET_BUFFER_LIST nbl) {
  while (nbl->Context != nullptr) {
    // Next has to be read before the block that holds it is freed.
    PNET_BUFFER_LIST_CONTEXT next = nbl->Context->Next;
    Free(nbl->Context, kContextTag);
    nbl->Context = next;
  }
}

}  // namespace
}  // namespace plat::ndis

using namespace plat::ndis;

// ---- MDLs ---------------------------------------------------------------------------------------

PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN charge, PVOID irp) {
  RequireIrql(DISPATCH_LEVEL, "IoAllocateMdl");
  if (secondary || charge || irp != nullptr)
    Fail(rule::kBadCall, "IoAllocateMdl", "secondary buffers, quota charging and IRPs are not supported");
  auto* mdl = static_cast<PMDL>(Alloc(sizeof(MDL), kMdlTag));
  if (mdl != nullptr) InitMdl(mdl, va, length);
  return mdl;
}

VOID IoFreeMdl(PMDL mdl, const char* plat_file, int plat_line) {
  RequireIrql(DISPATCH_LEVEL, "IoFreeMdl", Site(plat_file, plat_line));
  if (mdl != nullptr) ExFreePoolWithTag(mdl, kMdlTag, plat_file, plat_line);
}

PMDL NdisAllocateMdl(NDIS_HANDLE, PVOID va, UINT length) {
  RequireIrql(DISPATCH_LEVEL, "NdisAllocateMdl");
  auto* mdl = static_cast<PMDL>(Alloc(sizeof(MDL), kNdisMdlTag));
  if (mdl == nullptr) return nullptr;
  InitMdl(mdl, va, length);
  // Marks the MDL as already having a system address, so later address queries return it directly
  // and do not pass through the "mdl.map" fault point.
  MmBuildMdlForNonPagedPool(mdl);
  return mdl;
}

VOID NdisFreeMdl(PMDL mdl, const char* plat_file, int plat_line) {
  RequireIrql(DISPATCH_LEVEL, "NdisFreeMdl", Site(plat_file, plat_line));
  if (mdl != nullptr) ExFreePoolWithTag(mdl, kNdisMdlTag, plat_file, plat_line);
}

VOID MmBuildMdlForNonPagedPool(PMDL mdl) {
  RequireIrql(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool");
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags = (SHORT)(mdl->MdlFlags | MDL_SOURCE_IS_NONPAGED_POOL);
}

// No mapping is created: the system address is the buffer's own address, and the access mode,
// cache type and other arguments are ignored. The fault point comes first, so a simulated failure
// leaves the MDL unchanged.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG) {
  RequireIrql(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
  if (plat::faults::Hit("mdl.map")) return nullptr;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags = (SHORT)(mdl->MdlFlags | MDL_MAPPED_TO_SYSTEM_VA);
  return mdl->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID, PMDL mdl) {
  // Only the flag is cleared. That is enough for MmGetSystemAddressForMdlSafe to map again on the
  // next query, which can then fail at the fault point, unless the MDL is also marked as nonpaged
  // pool.
  mdl->MdlFlags = (SHORT)(mdl->MdlFlags & ~MDL_MAPPED_TO_SYSTEM_VA);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
  if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) return mdl->MappedSystemVa;
  return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}

VOID NdisQueryMdl(PMDL mdl, PVOID* va, PUINT length, ULONG priority) {
  *va = MmGetSystemAddressForMdlSafe(mdl, priority);
  *length = mdl->ByteCount;
}

VOID NdisQueryMdlOffset(PMDL mdl, PUINT offset, PUINT length) {
  *offset = mdl->ByteOffset;
  *length = mdl->ByteCount;
}

// ---- pools --------------------------------------------------------------------------------------

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE, PNET_BUFFER_LIST_POOL_PARAMETERS p) {
  RequireIrql(DISPATCH_LEVEL, "NdisAllocateNetBufferListPool");
  if (p == nullptr || p->Header.Type != NDIS_OBJECT_TYPE_DEFAULT || p->Header.Revision < 1 ||
      p->Header.Size < sizeof(NET_BUFFER_LIST_POOL_PARAMETERS)) {
    Fail(rule::kBadCall, "NdisAllocateNetBufferListPool", "pool parameters without a valid header");
    return nullptr;
  }
  // The fault point comes after the header check, so a malformed call is reported even when this
  // allocation is set to fail. The pool tag is passed along to identify which pool is being
  // created.
  if (plat::faults::Hit("pool.alloc", plat::mem::TagString(p->PoolTag))) return nullptr;
  auto pool = std::make_unique<Pool>();
  pool->nbl = true;
  pool->allocate_nb = p->fAllocateNetBuffer != 0;
  pool->context_size = p->ContextSize;
  pool->tag = p->PoolTag;
  // The address must be taken before the move below, which leaves the local pointer empty.
  void* h = pool.get();
  Pools()[h] = std::move(pool);
  return h;
}

NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE, PNET_BUFFER_POOL_PARAMETERS p) {
  RequireIrql(DISPATCH_LEVEL, "NdisAllocateNetBufferPool");
  if (p == nullptr || p->Header.Type != NDIS_OBJECT_TYPE_DEFAULT || p->Header.Revision < 1 ||
      p->Header.Size < sizeof(NET_BUFFER_POOL_PARAMETERS)) {
    Fail(rule::kBadCall, "NdisAllocateNetBufferPool", "pool parameters without a valid header");
    return nullptr;
  }
  if (plat::faults::Hit("pool.alloc", plat::mem::TagString(p->PoolTag))) return nullptr;
  auto pool = std::make_unique<Pool>();
  pool->nbl = false;
  pool->tag = p->PoolTag;
  void* h = pool.get();
  Pools()[h] = std::move(pool);
  return h;
}

namespace {
void FreePool(NDIS_HANDLE h, bool nbl, const char* call, const char* site) {
  RequireIrql(DISPATCH_LEVEL, call, site);
  Pool* pool = FindPool(h, call);
  if (pool == nullptr) return;
  if (pool->nbl != nbl) {
    Fail(rule::kBadCall, call, "pool of the other kind", site);
    return;
  }
  // A pool with live records stays registered after the report. Its records find their pool
  // through the stored handle, so they can still be freed, and the pool can be freed after them.
  if (!pool->live.empty()) {
    Fail(rule::kPoolInUse, call, std::to_string(pool->live.size()) + " record(s) of pool " +
                                     plat::mem::TagString(pool->tag) + " still allocated", site);
    return;
  }
  Pools().erase(h);
}
}  // namespace

VOID NdisFreeNetBufferListPool(NDIS_HANDLE h, const char* plat_file, int plat_line) {
  FreePool(h, true, "NdisFreeNetBufferListPool", Site(plat_file, plat_line));
}

VOID NdisFreeNetBufferPool(NDIS_HANDLE h, const char* plat_file, int plat_line) {
  FreePool(h, false, "NdisFreeNetBufferPool", Site(plat_file, plat_line));
}

// ---- NET_BUFFER_LISTs and NET_BUFFERs -----------------------------------------------------------

namespace {
// A list and, for pools that allocate them together, its NET_BUFFER in one block.
struct NblBlock {
  NET_BUFFER_LIST nbl;
  NET_BUFFER nb;
};

PNET_BUFFER_LIST NewList(NDIS_HANDLE h, USHORT context_size, USHORT backfill, bool with_nb, const char* call) {
  RequireIrql(DISPATCH_LEVEL, call);
  Pool* pool = FindPool(h, call);
  if (pool == nullptr) return nullptr;
  if (!pool->nbl) {
    Fail(rule::kBadCall, call, "NET_BUFFER pool given for a NET_BUFFER_LIST");
    return nullptr;
  }
  if (with_nb && !pool->allocate_nb) {
    Fail(rule::kBadCall, call, "pool was not created with fAllocateNetBuffer");
    return nullptr;
  }
  // The full block is allocated even when no NET_BUFFER was asked for, so one free path serves
  // both kinds of list. In that case FirstNetBuffer stays null.
  auto* b = static_cast<NblBlock*>(Alloc(sizeof(NblBlock), pool->tag));
  if (b == nullptr) return nullptr;
  b->nbl.NdisPoolHandle = h;
  if (context_size + backfill > 0 && !PushContext(&b->nbl, context_size, backfill)) {
    Free(b, pool->tag);
    return nullptr;
  }
  // Recorded only once both block and context exist, so a failed allocation leaves no entry that
  // would make FreePool see the pool as in use.
  pool->live[Pool::Key(&b->nbl)];
  return &b->nbl;
}
}  // namespace

PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE h, USHORT context_size, USHORT backfill) {
  return NewList(h, context_size, backfill, false, "NdisAllocateNetBufferList");
}

PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE h, USHORT context_size, USHORT backfill,
                                                       PMDL chain, ULONG offset, SIZE_T length) {
  PNET_BUFFER_LIST nbl = NewList(h, context_size, backfill, true, "NdisAllocateNetBufferAndNetBufferList");
  if (nbl == nullptr) return nullptr;
  auto* b = reinterpret_cast<NblBlock*>(nbl);
  // The embedded NET_BUFFER gets the list pool's handle. NdisFreeNetBuffer refuses such a handle,
  // since this NET_BUFFER has no allocation of its own and goes away with its list.
  InitNetBuffer(&b->nb, h, chain, offset, length);
  nbl->FirstNetBuffer = &b->nb;
  return nbl;
}

// Releases the block and its context blocks. Neither MDLs nor NET_BUFFERs that the caller attached
// are freed here; they remain the caller's. A null list is accepted and ignored.
VOID NdisFreeNetBufferList(PNET_BUFFER_LIST nbl, const char* plat_file, int plat_line) {
  const char* site = Site(plat_file, plat_line);
  const char* call = "NdisFreeNetBufferList";
  RequireIrql(DISPATCH_LEVEL, call, site);
  if (nbl == nullptr) return;
  Pool* pool = FindPool(nbl->NdisPoolHandle, call);
  // Erase doubles as the test for a live record: it fails when the address is not in the pool's
  // set, and the function then returns before any memory is released.
  if (pool == nullptr || !pool->live.Erase(Pool::Key(nbl))) {
    Fail(plat::verifier::rule::kDoubleFree, call, "NET_BUFFER_LIST is not allocated", site);
    return;
  }
  auto* b = reinterpret_cast<NblBlock*>(nbl);
  if (nbl->FirstNetBuffer != nullptr && nbl->FirstNetBuffer != &b->nb && pool->allocate_nb) {
    // A list of an allocate-with-NET_BUFFER pool must carry its own NET_BUFFER when freed.
    Fail(rule::kBadCall, call, "list freed with a NET_BUFFER that is not its own", site);
  }
  FreeContexts(nbl);
  Free(b, pool->tag);
}

PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE h, PMDL chain, ULONG offset, SIZE_T length) {
  const char* call = "NdisAllocateNetBuffer";
  RequireIrql(DISPATCH_LEVEL, call);
  Pool* pool = FindPool(h, call);
  if (pool == nullptr) return nullptr;
  if (pool->nbl) {
    Fail(rule::kBadCall, call, "NET_BUFFER_LIST pool given for a NET_BUFFER");
    return nullptr;
  }
  auto* nb = static_cast<PNET_BUFFER>(Alloc(sizeof(NET_BUFFER), pool->tag));
  if (nb == nullptr) return nullptr;
  InitNetBuffer(nb, h, chain, offset, length);
  pool->live[Pool::Key(nb)];
  return nb;
}

VOID NdisFreeNetBuffer(PNET_BUFFER nb, const char* plat_file, int plat_line) {
  const char* site = Site(plat_file, plat_line);
  const char* call = "NdisFreeNetBuffer";
  RequireIrql(DISPATCH_LEVEL, call, site);
  if (nb == nullptr) return;
  Pool* pool = FindPool(nb->NdisPoolHandle, call);
  if (pool == nullptr || pool->nbl || !pool->live.Erase(Pool::Key(nb))) {
    Fail(plat::verifier::rule::kDoubleFree, call, "NET_BUFFER is not allocated from a NET_BUFFER pool", site);
    return;
  }
  Free(nb, pool->tag);
}

NDIS_STATUS NdisAllocateNetBufferListContext(PNET_BUFFER_LIST nbl, USHORT size, USHORT backfill, ULONG) {
  RequireIrql(DISPATCH_LEVEL, "NdisAllocateNetBufferListContext");
  return PushContext(nbl, size, backfill) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

VOID NdisFreeNetBufferListContext(PNET_BUFFER_LIST nbl, USHORT size) {
  RequireIrql(DISPATCH_LEVEL, "NdisFreeNetBufferListContext");
  PNET_BUFFER_LIST_CONTEXT c = nbl->Context;
  // The amount must fit in the used part of the head block, so one call cannot free context across
  // two blocks. The sum is widened to ULONG so that it cannot wrap at 16 bits.
  if (c == nullptr || (ULONG)c->Offset + size > c->Size) {
    Fail(rule::kBadCall, "NdisFreeNetBufferListContext", "more context freed than allocated");
    return;
  }
  c->Offset = (USHORT)(c->Offset + size);
  // A fully released head block is dropped only if an older one lies beneath it. The last block
  // stays attached as room for later pushes until FreeContexts releases it with the list.
  if (c->Offset == c->Size && c->Next != nullptr) {
    nbl->Context = c->Next;
    Free(c, kContextTag);
  }
}

NDIS_HANDLE NdisGetPoolFromNetBufferList(PNET_BUFFER_LIST nbl) { return nbl->NdisPoolHandle; }
NDIS_HANDLE NdisGetPoolFromNetBuffer(PNET_BUFFER nb) { return nb->NdisPoolHandle; }

// ---- data start ---------------------------------------------------------------------------------

NDIS_STATUS NdisRetreatNetBufferDataStart(PNET_BUFFER nb, ULONG delta, ULONG backfill,
                                         NET_BUFFER_ALLOCATE_MDL_HANDLER allocator) {
  RequireIrql(DISPATCH_LEVEL, "NdisRetreatNetBufferDataStart");
  // Enough unused bytes lie before the data, so only the numbers move: offset 40 with delta 14
  // becomes 26. The position is located again from the head of the chain because the new start may
  // lie in an earlier MDL.
  if (delta <= nb->DataOffset) {
    nb->DataOffset -= delta;
    nb->DataLength += delta;
    Locate(nb->MdlChain, nb->DataOffset, &nb->CurrentMdl, &nb->CurrentMdlOffset);
    return NDIS_STATUS_SUCCESS;
  }
  // Not enough unused space in front: a new MDL goes in front of the chain.
  ULONG need = delta - nb->DataOffset + backfill;
  PMDL mdl = nullptr;
  RetreatMdl record;
  record.allocator = allocator;
  if (allocator != nullptr) {
    ULONG size = need;
    mdl = allocator(&size);
    if (mdl != nullptr && size < need) {
      Fail(rule::kBadCall, "NdisRetreatNetBufferDataStart",
           "allocate-MDL handler returned " + std::to_string(size) + " bytes, " + std::to_string(need) + " wanted");
      return NDIS_STATUS_RESOURCES;
    }
    // A handler may return more than was asked for. Taking its size as the new length puts the
    // extra bytes in front of the data, as additional backfill.
    if (mdl != nullptr) need = size;
  } else {
    record.buffer = Alloc(need, kNdisMdlTag);
    if (record.buffer != nullptr) {
      mdl = NdisAllocateMdl(nullptr, record.buffer, need);
      // The buffer was allocated separately from its MDL, so it must be released here when the MDL
      // cannot be made.
      if (mdl == nullptr) Free(record.buffer, kNdisMdlTag);
    }
  }
  if (mdl == nullptr) return NDIS_STATUS_RESOURCES;
  mdl->ByteCount = need;
  mdl->Next = nb->MdlChain;
  nb->MdlChain = mdl;
  RetreatMdls()[mdl] = record;
  // Example: offset 10, delta 30 and backfill 8 make need 28, and the new offset is 10 + 28 - 30 =
  // 8. The data then starts with 20 bytes in the new MDL and goes on with the 10 formerly unused
  // bytes of the old one.
  nb->DataOffset = nb->DataOffset + need - delta;
  nb->DataLength += delta;
  Locate(nb->MdlChain, nb->DataOffset, &nb->CurrentMdl, &nb->CurrentMdlOffset);
  return NDIS_STATUS_SUCCESS;
}

VOID NdisAdvanceNetBufferDataStart(PNET_BUFFER nb, ULONG delta, BOOLEAN free_mdl, NET_BUFFER_FREE_MDL_HANDLER freer) {
  RequireIrql(DISPATCH_LEVEL, "NdisAdvanceNetBufferDataStart");
  if (delta > nb->DataLength) {
    Fail(rule::kBadCall, "NdisAdvanceNetBufferDataStart",
         "advance of " + std::to_string(delta) + " bytes past a data length of " + std::to_string(nb->DataLength));
    // After the report the advance is cut to the data that is there, so the subtraction below
    // cannot wrap and the NET_BUFFER ends up empty.
    delta = nb->DataLength;
  }
  nb->DataOffset += delta;
  nb->DataLength -= delta;
  // Without free_mdl the MDLs stay in the chain and in RetreatMdls, and a later retreat can use
  // their space again without allocating.
  if (free_mdl) {
    // Free the retreat-allocated MDLs now wholly in front of the data.
    while (nb->MdlChain != nullptr && nb->DataOffset >= nb->MdlChain->ByteCount) {
      auto it = RetreatMdls().find(nb->MdlChain);
      // Stops at the first MDL that a retreat did not add, even if the data starts beyond it.
      if (it == RetreatMdls().end()) break;
      PMDL mdl = nb->MdlChain;
      nb->MdlChain = mdl->Next;
      // Offsets count from the head of the chain, so removing the head takes its length off. With
      // a 28-byte retreat MDL and offset 8, an advance of 30 gives 38; dropping the MDL leaves
      // offset 10 in the old chain.
      nb->DataOffset -= mdl->ByteCount;
      // Copied because the erase below destroys the entry, while the allocator and buffer are
      // still needed to choose how to free the MDL.
      RetreatMdl record = it->second;
      RetreatMdls().erase(it);
      if (record.allocator != nullptr) {
        if (freer == nullptr) {
          Fail(rule::kBadCall, "NdisAdvanceNetBufferDataStart",
               "MDL from an allocate-MDL handler freed without a free-MDL handler");
        } else {
          // Detached first, so that the handler receives a single MDL and not the rest of the
          // packet's chain.
          mdl->Next = nullptr;
          freer(mdl);
        }
      } else {
        NdisFreeMdl(mdl);
        Free(record.buffer, kNdisMdlTag);
      }
    }
  }
  Locate(nb->MdlChain, nb->DataOffset, &nb->CurrentMdl, &nb->CurrentMdlOffset);
}

// Returns a pointer into the packet when the bytes lie within one MDL, and storage is then left
// untouched. Otherwise the bytes are gathered into storage, so callers must use the returned
// pointer and not assume that storage was filled. The alignment arguments are ignored.
PVOID NdisGetDataBuffer(PNET_BUFFER nb, ULONG bytes, PVOID storage, UINT, UINT) {
  if (bytes > nb->DataLength || nb->CurrentMdl == nullptr) return nullptr;
  PMDL m = nb->CurrentMdl;
  ULONG off = nb->CurrentMdlOffset;
  auto* va = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(m, NormalPagePriority));
  if (va == nullptr) return nullptr;
  if (off + bytes <= m->ByteCount) return va + off;
  if (storage == nullptr) return nullptr;
  auto* out = static_cast<PUCHAR>(storage);
  ULONG done = 0;
  while (m != nullptr && done < bytes) {
    va = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(m, NormalPagePriority));
    if (va == nullptr) return nullptr;
    // Takes what is left in this MDL or what is still wanted, whichever is less. For 30 bytes
    // starting at offset 90 of a 100-byte MDL, the first pass copies 10 and the next copies 20
    // from the start of the following MDL.
    ULONG n = std::min(m->ByteCount - off, bytes - done);
    std::memcpy(out + done, va + off, n);
    done += n;
    off = 0;
    m = m->Next;
  }
  // The count falls short when the chain holds fewer bytes than DataLength promises; the caller
  // then gets nullptr, though storage may be partly written.
  return done == bytes ? storage : nullptr;
}
