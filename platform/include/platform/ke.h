// Kernel services of the simulated machine: IRQL, spin locks, dispatcher objects and waits,
// interlocked operations and lists, pool, lookaside lists, time, timers and DPCs, system threads,
// a pseudo-random source and the debug print sink.
//
// Every call runs on the current context of the machine (see machine.h). Calls that take
// `plat_file` / `plat_line` record the caller's site for verifier messages and leak reports;
// callers never pass them.
#pragma once

#include <platform/nt.h>

#define PLAT_SITE const char* plat_file = __builtin_FILE(), int plat_line = __builtin_LINE()

// ---- basic kernel types ------------------------------------------------------------------------
typedef CHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)
#define IO_NO_INCREMENT 0
#define IO_NETWORK_INCREMENT 2
#define MAXLONG 0x7fffffffL
#define MAXULONG 0xffffffffUL

typedef enum _KWAIT_REASON { Executive = 0, FreePage, PageIn, PoolAllocation, DelayExecution, Suspended, UserRequest } KWAIT_REASON;
typedef enum _WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

#define STATUS_WAIT_1 ((NTSTATUS)0x00000001L)
#define STATUS_WAIT_2 ((NTSTATUS)0x00000002L)
#define STATUS_WAIT_3 ((NTSTATUS)0x00000003L)
#define STATUS_WAIT_63 ((NTSTATUS)0x0000003FL)
#define STATUS_ABANDONED_WAIT_0 ((NTSTATUS)0x00000080L)
#define STATUS_ALERTED ((NTSTATUS)0x00000101L)
#define STATUS_MUTANT_NOT_OWNED ((NTSTATUS)0xC0000046L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64
#define THREAD_ALL_ACCESS ((ACCESS_MASK)0x001FFFFFL)

// Dispatcher object types (DISPATCHER_HEADER.Type).
typedef enum _KOBJECTS {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ThreadObject = 6,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
} KOBJECTS;

// Every waitable object starts with this header.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Absolute;
  UCHAR Size;
  UCHAR Inserted;
  LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// SignalState 1: free; <= 0: owned, recursion depth 1 - SignalState.
typedef struct _KMUTEX {
  DISPATCHER_HEADER Header;
  LIST_ENTRY MutantListEntry;
  PVOID OwnerThread;
  BOOLEAN Abandoned;
  UCHAR ApcDisable;
} KMUTEX, *PKMUTEX, *PRKMUTEX, KMUTANT, *PKMUTANT;

typedef struct _KGUARDED_MUTEX {
  LONG Count;
  PVOID Owner;
  ULONG Contention;
  KEVENT Event;
  ULONG Reserved;
} KGUARDED_MUTEX, *PKGUARDED_MUTEX;

// Caller-supplied wait block (KeWaitForMultipleObjects with more than THREAD_WAIT_OBJECTS).
typedef struct _KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  PVOID Thread;
  PVOID Object;
  struct _KWAIT_BLOCK* NextWaitBlock;
  USHORT WaitKey;
  UCHAR WaitType;
  UCHAR BlockState;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

struct _KDPC;
typedef VOID KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;
} KDPC, *PKDPC, *PRKDPC;

typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;
  LIST_ENTRY TimerListEntry;
  struct _KDPC* Dpc;
  LONG Period;
} KTIMER, *PKTIMER, *PRKTIMER;

// The object behind a system thread handle; waitable (signalled when the thread has ended).
typedef struct _KTHREAD {
  DISPATCHER_HEADER Header;
  NTSTATUS ExitStatus;
  ULONG_PTR UniqueThread;
} KTHREAD, *PKTHREAD, *PRKTHREAD, ETHREAD, *PETHREAD;

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

// ---- IRQL --------------------------------------------------------------------------------------
KIRQL KeGetCurrentIrql();
KIRQL KfRaiseIrql(KIRQL NewIrql, PLAT_SITE);
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql, PLAT_SITE);
VOID KeLowerIrql(KIRQL NewIrql, PLAT_SITE);
KIRQL KeRaiseIrqlToDpcLevel(PLAT_SITE);

// ---- spin locks (KSPIN_LOCK holds the owner's context id while held, 0 when free) --------------
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql, PLAT_SITE);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql, PLAT_SITE);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock, PLAT_SITE);
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PLAT_SITE);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock, PLAT_SITE);

// ---- events, mutexes, waits --------------------------------------------------------------------
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait, PLAT_SITE);
VOID KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait, PLAT_SITE);
LONG KeReadStateMutex(PRKMUTEX Mutex);

VOID KeInitializeGuardedMutex(PKGUARDED_MUTEX Mutex);
VOID KeAcquireGuardedMutex(PKGUARDED_MUTEX Mutex, PLAT_SITE);
VOID KeReleaseGuardedMutex(PKGUARDED_MUTEX Mutex, PLAT_SITE);
BOOLEAN KeTryToAcquireGuardedMutex(PKGUARDED_MUTEX Mutex, PLAT_SITE);

// Timeout: NULL waits forever; negative is relative (100 ns units); positive is an absolute
// system time; zero polls. Returns STATUS_WAIT_0 + index, STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout, PLAT_SITE);
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray, PLAT_SITE);
#define KeWaitForMutexObject KeWaitForSingleObject

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval, PLAT_SITE);
// Busy wait: advances virtual time without letting anything else run.
VOID KeStallExecutionProcessor(ULONG MicroSeconds);

// ---- interlocked operations (one processor: plain atomics, never a preemption point) -----------
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(LONG volatile* p, LONG v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedIncrement64(LONG64 volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(LONG64 volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(LONG64 volatile* p, LONG64 v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* p, LONG64 exchange, LONG64 comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG64 InterlockedOr64(LONG64 volatile* p, LONG64 v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedAnd64(LONG64 volatile* p, LONG64 v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// Interlocked doubly linked lists guarded by a spin lock; return the old first (last) entry or NULL.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock, PLAT_SITE);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock, PLAT_SITE);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock, PLAT_SITE);

// Sequenced singly linked lists.
inline VOID InitializeSListHead(PSLIST_HEADER head) {
  head->Next = nullptr;
  head->Depth = 0;
  head->Sequence = 0;
}
inline PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry) {
  PSLIST_ENTRY first = head->Next;
  entry->Next = first;
  head->Next = entry;
  head->Depth++;
  head->Sequence++;
  return first;
}
inline PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head) {
  PSLIST_ENTRY first = head->Next;
  if (first != nullptr) {
    head->Next = first->Next;
    head->Depth--;
    head->Sequence++;
  }
  return first;
}
inline PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head) {
  PSLIST_ENTRY first = head->Next;
  head->Next = nullptr;
  head->Depth = 0;
  return first;
}
inline USHORT QueryDepthSList(PSLIST_HEADER head) { return head->Depth; }
PSLIST_ENTRY ExInterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry, PKSPIN_LOCK Lock, PLAT_SITE);
PSLIST_ENTRY ExInterlockedPopEntrySList(PSLIST_HEADER ListHead, PKSPIN_LOCK Lock, PLAT_SITE);

// ---- pool --------------------------------------------------------------------------------------
typedef enum _POOL_TYPE {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
} POOL_TYPE;

typedef enum _EX_POOL_PRIORITY {
  LowPoolPriority = 0,
  LowPoolPrioritySpecialPoolOverrun = 8,
  LowPoolPrioritySpecialPoolUnderrun = 9,
  NormalPoolPriority = 16,
  NormalPoolPrioritySpecialPoolOverrun = 24,
  NormalPoolPrioritySpecialPoolUnderrun = 25,
  HighPoolPriority = 32,
  HighPoolPrioritySpecialPoolOverrun = 40,
  HighPoolPrioritySpecialPoolUnderrun = 41,
} EX_POOL_PRIORITY;

// New blocks are not zeroed: they are filled with 0xCD so that uninitialised use shows.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, PLAT_SITE);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes, PLAT_SITE);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag, PLAT_SITE);
VOID ExFreePool(PVOID P, PLAT_SITE);

inline VOID RtlZeroMemory(PVOID d, SIZE_T n) { __builtin_memset(d, 0, n); }
inline VOID RtlFillMemory(PVOID d, SIZE_T n, UCHAR v) { __builtin_memset(d, v, n); }
inline VOID RtlCopyMemory(PVOID d, PCVOID s, SIZE_T n) { __builtin_memcpy(d, s, n); }
inline VOID RtlMoveMemory(PVOID d, PCVOID s, SIZE_T n) { __builtin_memmove(d, s, n); }
// Number of leading bytes that match.
inline SIZE_T RtlCompareMemory(PCVOID a, PCVOID b, SIZE_T n) {
  const UCHAR* x = static_cast<const UCHAR*>(a);
  const UCHAR* y = static_cast<const UCHAR*>(b);
  SIZE_T i = 0;
  while (i < n && x[i] == y[i]) ++i;
  return i;
}
inline BOOLEAN RtlEqualMemory(PCVOID a, PCVOID b, SIZE_T n) { return __builtin_memcmp(a, b, n) == 0; }

// Non-paged lookaside lists. The simulated list caches nothing: every block comes from (and goes
// back to) the tracked pool, so every block is checked.
typedef PVOID ALLOCATE_FUNCTION(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef ALLOCATE_FUNCTION* PALLOCATE_FUNCTION;
typedef VOID FREE_FUNCTION(PVOID Buffer);
typedef FREE_FUNCTION* PFREE_FUNCTION;

typedef struct _NPAGED_LOOKASIDE_LIST {
  SLIST_HEADER ListHead;
  USHORT Depth;
  USHORT MaximumDepth;
  ULONG TotalAllocates;
  ULONG AllocateMisses;
  ULONG TotalFrees;
  ULONG FreeMisses;
  POOL_TYPE Type;
  ULONG Tag;
  ULONG Size;
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
  LIST_ENTRY ListEntry;
  ULONG LastTotalAllocates;
  ULONG LastAllocateMisses;
  ULONG Future[2];
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                     ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PLAT_SITE);
VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry, PLAT_SITE);

// ---- time --------------------------------------------------------------------------------------
// System time: 100 ns units since 1601-01-01; the machine boots at plat::kSystemTimeEpoch.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// 100 ns units since boot.
ULONGLONG KeQueryInterruptTime();
// Clock ticks since boot (one tick = KeQueryTimeIncrement() = 156250 x 100 ns = 15.625 ms).
VOID KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement();
// 10 MHz counter (virtual time since boot).
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);

// ---- DPCs and timers ---------------------------------------------------------------------------
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// FALSE when the DPC was already queued.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// TRUE when the DPC was queued (and now is not).
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);

VOID KeInitializeTimer(PKTIMER Timer);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// DueTime: negative relative, positive absolute system time. Period in ms (0: one shot).
// Returns TRUE when the timer was already queued (it is re-armed).
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was queued (and now is not).
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---- system threads and object references -------------------------------------------------------
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, PVOID ObjectAttributes, HANDLE ProcessHandle,
                              PVOID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext);
// Ends the calling system thread; never returns.
[[noreturn]] VOID PsTerminateSystemThread(NTSTATUS ExitStatus);
HANDLE PsGetCurrentThreadId();
NTSTATUS ZwClose(HANDLE Handle);
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, PVOID ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, PVOID HandleInformation);
VOID ObDereferenceObject(PVOID Object);

// ---- random, debug print -----------------------------------------------------------------------
// Advances *Seed (linear congruential) and returns a number in [0, MAXLONG) drawn from the
// driver's stream of the run (seeded from the machine's seed, apart from the world's stream).
ULONG RtlRandomEx(PULONG Seed);
ULONG RtlRandom(PULONG Seed);

// Kept in memory with the virtual time and the context name (Machine::DebugLog).
ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) __attribute__((format(printf, 3, 4)));
