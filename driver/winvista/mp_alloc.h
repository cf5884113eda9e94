// Tracked allocator: non-paged blocks tagged with source file and line, guarded front and back,
// kept on one driver-wide list that unload frees.
#pragma once

#include <platform/nt.h>

// Pool tag from its four characters as they read in memory.
constexpr ULONG MpPoolTag(const char (&t)[5]) {
  return (ULONG)(UCHAR)t[0] | ((ULONG)(UCHAR)t[1] << 8) | ((ULONG)(UCHAR)t[2] << 16) |
         ((ULONG)(UCHAR)t[3] << 24);
}

#define MP_TAG_MINIPORT MpPoolTag("KyrM")
#define MP_TAG_STATION MpPoolTag("RtlS")
#define MP_TAG_NET80211 MpPoolTag("Nt11")
#define MP_TAG_CORE MpPoolTag("KyrH")
#define MP_TAG_HAL MpPoolTag("halm")

// Normal pool priority, as every caller passes it.
#define MP_PRIORITY_NORMAL 16u

#define MP_ALLOC_GUARD_LIVE 0x76028412u
#define MP_ALLOC_GUARD_FREED 0x82962503u
#define MP_ALLOC_GUARD_TAIL 0x83395627u

// Placed immediately in front of the caller's data.
typedef struct _MP_ALLOC_HEADER {
  LIST_ENTRY Link;
  PCSTR File;
  ULONG Line;
  ULONG Size;
  ULONG Flags;
  ULONG Guard;
} MP_ALLOC_HEADER, *PMP_ALLOC_HEADER;

// Returns size bytes (not zeroed), or NULL. handle: the NDIS handle the memory is charged to.
PVOID MpAllocTracked(PVOID handle, ULONG size, ULONG tag, ULONG priority, PCSTR file, ULONG line,
                     ULONG flags);
void MpFreeTracked(PVOID p);
// Frees every block still on the list; called once at unload.
void MpFreeAllTracked();
// Calls visit for every block still on the list (its header and data); returns how many.
typedef void (*MP_TRACKED_VISIT)(const MP_ALLOC_HEADER* header, PVOID data, PVOID context);
ULONG MpVisitTracked(MP_TRACKED_VISIT visit, PVOID context);
