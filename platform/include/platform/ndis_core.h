// NDIS services of the simulated kernel that every half uses: handles and status codes, spin
// locks, events, read-write locks, memory, time, miniport timers and I/O work items.
#pragma once

#include <platform/ke.h>

typedef PVOID NDIS_HANDLE, *PNDIS_HANDLE;
typedef LONG NDIS_STATUS, *PNDIS_STATUS;

#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)0x00000000L)
#define NDIS_STATUS_PENDING ((NDIS_STATUS)0x00000103L)
#define NDIS_STATUS_NOT_RECOGNIZED ((NDIS_STATUS)0x00010001L)
#define NDIS_STATUS_NOT_ACCEPTED ((NDIS_STATUS)0x00010003L)
#define NDIS_STATUS_MEDIA_CONNECT ((NDIS_STATUS)0x4001000BL)
#define NDIS_STATUS_MEDIA_DISCONNECT ((NDIS_STATUS)0x4001000CL)
#define NDIS_STATUS_LINK_STATE ((NDIS_STATUS)0x40010017L)
#define NDIS_STATUS_DOT11_SCAN_CONFIRM ((NDIS_STATUS)0x40030000L)
#define NDIS_STATUS_DOT11_ASSOCIATION_START ((NDIS_STATUS)0x40030002L)
#define NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION ((NDIS_STATUS)0x40030003L)
#define NDIS_STATUS_DOT11_CONNECTION_START ((NDIS_STATUS)0x40030004L)
#define NDIS_STATUS_DOT11_CONNECTION_COMPLETION ((NDIS_STATUS)0x40030005L)
#define NDIS_STATUS_DOT11_ROAMING_START ((NDIS_STATUS)0x40030006L)
#define NDIS_STATUS_DOT11_ROAMING_COMPLETION ((NDIS_STATUS)0x40030007L)
#define NDIS_STATUS_DOT11_DISASSOCIATION ((NDIS_STATUS)0x40030008L)
#define NDIS_STATUS_DOT11_TKIPMIC_FAILURE ((NDIS_STATUS)0x40030009L)
#define NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST ((NDIS_STATUS)0x4003000AL)
#define NDIS_STATUS_DOT11_PHY_STATE_CHANGED ((NDIS_STATUS)0x4003000BL)
#define NDIS_STATUS_DOT11_LINK_QUALITY ((NDIS_STATUS)0x4003000CL)
#define NDIS_STATUS_BUFFER_OVERFLOW ((NDIS_STATUS)0x80000005L)
#define NDIS_STATUS_SOFT_ERRORS ((NDIS_STATUS)0x80010003L)
#define NDIS_STATUS_HARD_ERRORS ((NDIS_STATUS)0x80010004L)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)0xC0000001L)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)0xC000009AL)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BBL)
#define NDIS_STATUS_CLOSING ((NDIS_STATUS)0xC0010002L)
#define NDIS_STATUS_DEVICE_FAILED ((NDIS_STATUS)0xC0010008L)
#define NDIS_STATUS_MULTICAST_FULL ((NDIS_STATUS)0xC0010009L)
#define NDIS_STATUS_REQUEST_ABORTED ((NDIS_STATUS)0xC001000CL)
#define NDIS_STATUS_RESET_IN_PROGRESS ((NDIS_STATUS)0xC001000DL)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014L)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015L)
#define NDIS_STATUS_INVALID_OID ((NDIS_STATUS)0xC0010017L)
#define NDIS_STATUS_PAUSED ((NDIS_STATUS)0xC023002AL)
#define NDIS_STATUS_DOT11_MEDIA_IN_USE ((NDIS_STATUS)0xC0232001L)
#define NDIS_STATUS_DOT11_POWER_STATE_INVALID ((NDIS_STATUS)0xC0232002L)

// ---- spin locks --------------------------------------------------------------------------------
typedef struct _NDIS_SPIN_LOCK {
  KSPIN_LOCK SpinLock;
  KIRQL OldIrql;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;

VOID NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock, PLAT_SITE);
VOID NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock, PLAT_SITE);
VOID NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock, PLAT_SITE);
VOID NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock, PLAT_SITE);
VOID NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock, PLAT_SITE);

PLIST_ENTRY NdisInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PNDIS_SPIN_LOCK SpinLock, PLAT_SITE);
PLIST_ENTRY NdisInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PNDIS_SPIN_LOCK SpinLock, PLAT_SITE);
PLIST_ENTRY NdisInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PNDIS_SPIN_LOCK SpinLock, PLAT_SITE);
PSLIST_ENTRY NdisInterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry, PNDIS_SPIN_LOCK Lock, PLAT_SITE);
PSLIST_ENTRY NdisInterlockedPopEntrySList(PSLIST_HEADER ListHead, PNDIS_SPIN_LOCK Lock, PLAT_SITE);
inline LONG NdisInterlockedIncrement(PLONG p) { return InterlockedIncrement(p); }
inline LONG NdisInterlockedDecrement(PLONG p) { return InterlockedDecrement(p); }

// ---- read-write lock: a reader or writer runs at DISPATCH_LEVEL --------------------------------
typedef struct _NDIS_RW_LOCK {
  KSPIN_LOCK SpinLock;
  PVOID Context;     // writer's context id while write-held
  ULONG ReaderCount; // readers holding it
  ULONG Signature;   // set by NdisInitializeReadWriteLock
  ULONG_PTR Reserved[4];
} NDIS_RW_LOCK, *PNDIS_RW_LOCK;

typedef struct _LOCK_STATE {
  USHORT LockState;  // 0: free, 1: read, 2: write
  KIRQL OldIrql;
} LOCK_STATE, *PLOCK_STATE;

VOID NdisInitializeReadWriteLock(PNDIS_RW_LOCK Lock);
VOID NdisAcquireReadWriteLock(PNDIS_RW_LOCK Lock, BOOLEAN fWrite, PLOCK_STATE LockState, PLAT_SITE);
VOID NdisReleaseReadWriteLock(PNDIS_RW_LOCK Lock, PLOCK_STATE LockState, PLAT_SITE);

// ---- events and sleeping -----------------------------------------------------------------------
typedef struct _NDIS_EVENT {
  KEVENT Event;  // notification event
} NDIS_EVENT, *PNDIS_EVENT;

VOID NdisInitializeEvent(PNDIS_EVENT Event);
VOID NdisSetEvent(PNDIS_EVENT Event, PLAT_SITE);
VOID NdisResetEvent(PNDIS_EVENT Event);
// MsToWait 0 waits forever. TRUE when the event is signalled, FALSE on time-out.
BOOLEAN NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait, PLAT_SITE);
// PASSIVE_LEVEL only: the context sleeps for that many microseconds of virtual time.
VOID NdisMSleep(ULONG MicrosecondsToSleep, PLAT_SITE);
inline VOID NdisStallExecution(UINT MicrosecondsToStall) { KeStallExecutionProcessor(MicrosecondsToStall); }

// ---- memory ------------------------------------------------------------------------------------
// Blocks are not zeroed (filled with 0xCD). NdisFreeMemory frees any block of this pool.
PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag, EX_POOL_PRIORITY Priority, PLAT_SITE);
NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* VirtualAddress, UINT Length, ULONG Tag, PLAT_SITE);
VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags, PLAT_SITE);
VOID NdisFreeMemoryWithTagPriority(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, ULONG Tag, PLAT_SITE);

inline VOID NdisZeroMemory(PVOID d, SIZE_T n) { __builtin_memset(d, 0, n); }
inline VOID NdisFillMemory(PVOID d, SIZE_T n, UCHAR v) { __builtin_memset(d, v, n); }
inline VOID NdisMoveMemory(PVOID d, PCVOID s, SIZE_T n) { __builtin_memmove(d, s, n); }
inline BOOLEAN NdisEqualMemory(PCVOID a, PCVOID b, SIZE_T n) { return __builtin_memcmp(a, b, n) == 0; }

VOID NdisInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                       ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
VOID NdisDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
PVOID NdisAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PLAT_SITE);
VOID NdisFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry, PLAT_SITE);

// ---- time --------------------------------------------------------------------------------------
// Milliseconds since boot.
VOID NdisGetSystemUpTimeEx(PLARGE_INTEGER pSystemUpTime);
// System time (100 ns units since 1601-01-01).
VOID NdisGetCurrentSystemTime(PLARGE_INTEGER pSystemTime);

// ---- miniport timers (callbacks at DISPATCH_LEVEL, never two at once for one timer) ------------
typedef VOID NDIS_TIMER_FUNCTION(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2, PVOID SystemSpecific3);
typedef NDIS_TIMER_FUNCTION* PNDIS_TIMER_FUNCTION;

typedef struct _NDIS_MINIPORT_TIMER {
  KTIMER Timer;
  KDPC Dpc;
  PNDIS_TIMER_FUNCTION MiniportTimerFunction;
  PVOID MiniportTimerContext;
  NDIS_HANDLE MiniportAdapterHandle;
  struct _NDIS_MINIPORT_TIMER* NextDeferredTimer;
} NDIS_MINIPORT_TIMER, *PNDIS_MINIPORT_TIMER;

typedef struct _NDIS_TIMER {
  KTIMER Timer;
  KDPC Dpc;
  PNDIS_TIMER_FUNCTION TimerFunction;
  PVOID TimerContext;
} NDIS_TIMER, *PNDIS_TIMER;

// The adapter handle is the timer's owner for plat::verifier::CheckOwnerIdle.
VOID NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle, PNDIS_TIMER_FUNCTION TimerFunction,
                          PVOID FunctionContext);
VOID NdisMSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay);
VOID NdisMSetPeriodicTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondPeriod);
// *TimerCancelled: TRUE when the timer was still queued.
VOID NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled);

VOID NdisInitializeTimer(PNDIS_TIMER Timer, PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext);
VOID NdisSetTimer(PNDIS_TIMER Timer, UINT MillisecondsToDelay);
VOID NdisSetPeriodicTimer(PNDIS_TIMER Timer, UINT MillisecondPeriod);
VOID NdisCancelTimer(PNDIS_TIMER Timer, PBOOLEAN TimerCancelled);

// ---- I/O work items (run at PASSIVE_LEVEL, each in its own context) ----------------------------
typedef VOID NDIS_IO_WORKITEM_ROUTINE(PVOID WorkItemContext, NDIS_HANDLE NdisIoWorkItemHandle);
typedef NDIS_IO_WORKITEM_ROUTINE* PNDIS_IO_WORKITEM_ROUTINE;

// NdisObjectHandle (an adapter or driver handle) is the owner for plat::verifier::CheckOwnerIdle.
NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE NdisObjectHandle, PLAT_SITE);
VOID NdisQueueIoWorkItem(NDIS_HANDLE NdisIoWorkItem, PNDIS_IO_WORKITEM_ROUTINE Routine, PVOID WorkItemContext, PLAT_SITE);
// May be called from the item's own routine; never while it is queued.
VOID NdisFreeIoWorkItem(NDIS_HANDLE NdisIoWorkItem, PLAT_SITE);
