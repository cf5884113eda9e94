/*
 * Lays each block out as a header, the caller's bytes and a four-byte tail word, with the header
 * linked into one global list. The first allocation sets up the list and its lock. Freeing steps
 * back from the caller's pointer to the header, unlinks it and returns the whole block, and the
 * list walks count or release what is still allocated.
 */
#include "winvista/mp_alloc.h"

#include <platform/ndis.h>

#include <cstring>

namespace {

LIST_ENTRY g_trackedList;
KSPIN_LOCK g_trackedLock;
KIRQL g_trackedIrql;
BOOLEAN g_trackedReady;

constexpr ULONG kOverhead = (ULONG)sizeof(MP_ALLOC_HEADER) + sizeof(ULONG);

}  // namespace

PVOID MpAllocTracked(PVOID handle, ULONG size, ULONG tag, ULONG priority, PCSTR file, ULONG line, ULONG flags) {
  if (!g_trackedReady) {
    KeInitializeSpinLock(&g_trackedLock);
    InitializeListHead(&g_trackedList);
    g_trackedReady = TRUE;
  }
  // Keeps size + kOverhead from wrapping round to a block smaller than the caller asked for.
  if (size > 0xFFFFFFFFu - kOverhead) return nullptr;
  auto* header = (PMP_ALLOC_HEADER)NdisAllocateMemoryWithTagPriority(handle, size + kOverhead, tag,
                                                                      (EX_POOL_PRIORITY)priority);
  if (header == nullptr) return nullptr;
  header->File = file;
  header->Line = line;
  header->Size = size;
  header->Flags = flags;
  header->Guard = MP_ALLOC_GUARD_LIVE;
  PUCHAR data = (PUCHAR)(header + 1);
  ULONG tail = MP_ALLOC_GUARD_TAIL;
  // Copied as bytes because data + size need not be ULONG-aligned, for example when size is 5.
  std::memcpy(data + size, &tail, sizeof(tail));

  KeAcquireSpinLock(&g_trackedLock, &g_trackedIrql);
  InsertHeadList(&g_trackedList, &header->Link);
  KeReleaseSpinLock(&g_trackedLock, g_trackedIrql);
  return data;
}

void MpFreeTracked(PVOID p) {
  auto* header = (PMP_ALLOC_HEADER)p - 1;
  header->Guard = MP_ALLOC_GUARD_FREED;
  KeAcquireSpinLock(&g_trackedLock, &g_trackedIrql);
  RemoveEntryList(&header->Link);
  KeReleaseSpinLock(&g_trackedLock, g_trackedIrql);
  ULONG size = header->Size;
  std::memset(p, 0, (SIZE_T)size + sizeof(ULONG));
  NdisFreeMemory(header, size + kOverhead, 0);
}

void MpFreeAllTracked() {
  if (!g_trackedReady) return;
  KeAcquireSpinLock(&g_trackedLock, &g_trackedIrql);
  while (!IsListEmpty(&g_trackedList)) {
    // Unlinked before it is freed, so the loop never follows a link in released memory.
    auto* header = CONTAINING_RECORD(RemoveHeadList(&g_trackedList), MP_ALLOC_HEADER, Link);
    NdisFreeMemory(header, header->Size + kOverhead, 0);
  }
  KeReleaseSpinLock(&g_trackedLock, g_trackedIrql);
  g_trackedReady = FALSE;
}

// The callback runs with the spin lock held at DISPATCH_LEVEL: it must not block, nor call
// MpAllocTracked or MpFreeTracked, which take the same lock. A null visit just counts.
ULONG MpVisitTracked(MP_TRACKED_VISIT visit, PVOID context) {
  if (!g_trackedReady) return 0;
  ULONG n = 0;
  KeAcquireSpinLock(&g_trackedLock, &g_trackedIrql);
  for (PLIST_ENTRY e = g_trackedList.Flink; e != &g_trackedList; e = e->Flink) {
    auto* header = CONTAINING_RECORD(e, MP_ALLOC_HEADER, Link);
    if (visit != nullptr) visit(header, header + 1, context);
    ++n;
  }
  KeReleaseSpinLock(&g_trackedLock, g_trackedIrql);
  return n;
}
