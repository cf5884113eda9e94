// The miniport adapter record, its flags and state, NBL queues and the driver-wide pieces.
#pragma once

#include <platform/ndis.h>

#include "winvista/mp_alloc.h"
#include "winvista/mp_wbuf.h"

struct kyr_softc;
typedef struct _STA_CONTEXT STA_CONTEXT, *PSTA_CONTEXT;
typedef struct _MP_TX_CONTEXT MP_TX_CONTEXT, *PMP_TX_CONTEXT;
typedef struct _MP_INTERNAL_BUFFER MP_INTERNAL_BUFFER, *PMP_INTERNAL_BUFFER;

// Adapter flags.
#define MP_FLAG_RESET_IN_PROGRESS 0x00000001u
#define MP_FLAG_DEVICE_FAILED 0x00000004u
#define MP_FLAG_REMOVAL_REQUESTED 0x00000008u
#define MP_FLAG_HALTING 0x00000010u
#define MP_FLAG_HARDWARE_ERROR 0x00000020u
#define MP_FLAG_DOT11_RESET 0x00000040u
#define MP_FLAG_SURPRISE_REMOVED 0x00000100u
#define MP_FLAG_PAUSED 0x00000200u
#define MP_FLAG_SCAN_FULL 0x00000800u
#define MP_FLAG_SCAN_RESTRICTED 0x00001000u
#define MP_FLAG_SCANNING 0x00002000u
#define MP_FLAG_NETMON 0x00008000u
#define MP_FLAG_RADIO_OFF 0x00010000u
// A D0 set that did not start the hardware: the OS's reset starts it.
#define MP_FLAG_WAKE_FAILED 0x00040000u
#define MP_FLAGS_SEND_BLOCKING 0x0001837Du
static_assert(MP_FLAGS_SEND_BLOCKING ==
              (MP_FLAG_RESET_IN_PROGRESS | MP_FLAG_DEVICE_FAILED | MP_FLAG_REMOVAL_REQUESTED | MP_FLAG_HALTING |
               MP_FLAG_HARDWARE_ERROR | MP_FLAG_DOT11_RESET | MP_FLAG_SURPRISE_REMOVED | MP_FLAG_PAUSED |
               MP_FLAG_NETMON | MP_FLAG_RADIO_OFF));

// Adapter state.
#define MP_STATE_PAUSED 1u
#define MP_STATE_PAUSING 2u
#define MP_STATE_RUNNING 3u

// Operation mode, dot11 state and BSS kind.
#define MP_OPMODE_EXTSTA 4u
#define MP_OPMODE_NETMON 0x80000000u
#define MP_DOT11_STATE_INIT 1u
#define MP_DOT11_STATE_OP 2u
#define MP_BSS_NONE 0u
#define MP_BSS_INFRA 1u
#define MP_BSS_ADHOC 2u

// Reset reasons handed to the 802.11 layer.
#define MP_RESET_REASON_ADAPTER 0x1000u
#define MP_RESET_REASON_INTERNAL 0x2000u

// Pool tags.
#define MP_TAG_SEND_NBL_POOL MpPoolTag("Tryk")
#define MP_TAG_RECV_NBL_POOL MpPoolTag("Kyra")
#define MP_TAG_RECV_NB_POOL MpPoolTag("Kyrb")

// A queue of NET_BUFFER_LISTs linked through their own next pointers. No lock of its own.
typedef struct _MP_NBL_QUEUE {
  PNET_BUFFER_LIST Head;
  PNET_BUFFER_LIST Tail;
  ULONG Count;
} MP_NBL_QUEUE, *PMP_NBL_QUEUE;

inline void MpInitQueue(PMP_NBL_QUEUE q) {
  q->Head = nullptr;
  q->Tail = nullptr;
  q->Count = 0;
}
inline BOOLEAN MpIsQueueEmpty(const MP_NBL_QUEUE* q) { return q->Head == nullptr; }
inline ULONG MpQueueDepth(const MP_NBL_QUEUE* q) { return q->Count; }
// Appends at the tail (the list's next pointer cleared).
inline void MpQueueAppend(PMP_NBL_QUEUE q, PNET_BUFFER_LIST nbl) {
  NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
  if (q->Tail == nullptr) q->Head = nbl;
  else NET_BUFFER_LIST_NEXT_NBL(q->Tail) = nbl;
  q->Tail = nbl;
  q->Count++;
}
inline void MpQueuePushHead(PMP_NBL_QUEUE q, PNET_BUFFER_LIST nbl) {
  NET_BUFFER_LIST_NEXT_NBL(nbl) = q->Head;
  q->Head = nbl;
  if (q->Tail == nullptr) q->Tail = nbl;
  q->Count++;
}
// Takes the head of a queue that is not empty (its next pointer cleared).
inline PNET_BUFFER_LIST MpQueuePopHead(PMP_NBL_QUEUE q) {
  PNET_BUFFER_LIST nbl = q->Head;
  q->Head = NET_BUFFER_LIST_NEXT_NBL(nbl);
  if (q->Head == nullptr) q->Tail = nullptr;
  q->Count--;
  NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
  return nbl;
}

// An interlocked list: a spin lock and a list head.
typedef struct _MP_LOCKED_LIST {
  KSPIN_LOCK Lock;
  LIST_ENTRY Head;
} MP_LOCKED_LIST, *PMP_LOCKED_LIST;

typedef struct _MP_ADAPTER {
  NDIS_HANDLE AdapterHandle;
  kyr_softc* Core;
  PSTA_CONTEXT Station;
  volatile LONG Flags;
  ULONG State;
  KMUTEX Mutex;
  volatile LONG QuiesceCount;
  ULONG ResetReason;
  volatile LONG HaltRefs;
  NDIS_EVENT HaltEvent;
  NDIS_EVENT RemovalIndicatedEvent;  // set once a surprise removal has told the station of it
  volatile LONG ActiveUsers;
  NDIS_EVENT UsersIdleEvent;
  ULONG OperationMode;
  ULONG Dot11State;
  ULONG BssKind;
  ULONGLONG TxCompletedCount;
  ULONG DevicePowerState;
  ULONG CurrentLookahead;
  ULONG PacketFilter;
  UCHAR PermanentAddress[6];
  UCHAR CurrentAddress[6];
  KSPIN_LOCK Lock;
  KIRQL LockIrql;
  ULONG TxContextCount;
  ULONG InternalBufferCount;
  PMP_TX_CONTEXT TxContexts;
  PMP_INTERNAL_BUFFER InternalBuffers;
  NDIS_HANDLE SendNblPool;
  NPAGED_LOOKASIDE_LIST SendBufferLookaside;   // 3,852-byte own-NBL data buffers
  NPAGED_LOOKASIDE_LIST SendNbRecordLookaside; // per-NET_BUFFER records
  NPAGED_LOOKASIDE_LIST TrailerLookaside;      // 8-byte trailer blocks
  MP_LOCKED_LIST FreeTxList;
  MP_LOCKED_LIST ReadyTxList;
  volatile LONG SendPumpBusy;
  MP_LOCKED_LIST FreeInternalList;
  MP_NBL_QUEUE PendingSendQueue;
  MP_NBL_QUEUE CompletedSendQueue;
  KSPIN_LOCK SendLock;
  KIRQL SendLockIrql;
  volatile LONG ActiveSenders;
  NDIS_EVENT SendersIdleEvent;
  ULONG RxBufferCount;
  volatile LONG RxContextCount;
  volatile LONG FreeRxContextCount;
  SLIST_HEADER FreeRxContexts;
  PVOID RxContextLookaside;
  NPAGED_LOOKASIDE_LIST SplitHeaderLookaside;  // 168-byte split-buffer headers
  NPAGED_LOOKASIDE_LIST SplitBufferLookaside;  // 3,852-byte split buffers
  NDIS_HANDLE RecvNblPool;
  NDIS_HANDLE RecvNbPool;
  KSPIN_LOCK RecvLock;
  KIRQL RecvLockIrql;
  MP_NBL_QUEUE RecvQueue;
  MP_NBL_QUEUE LowResourcesRecvQueue;
  ULONG FragmentAgeingCountdown;
  ULONG FragmentAgeingTicks;
  volatile LONG ActiveRecvFlushers;
  NDIS_EVENT NblsOutEvent;
  volatile LONG TxInFlight;
  volatile LONG NblsOutstanding;
  ULONGLONG HangSnapshot;
  ULONG HangCount;
  NDIS_HANDLE ResetWorkItem;
  NDIS_HANDLE Dot11ResetWorkItem;
  UCHAR RadioOn;
  UCHAR RadioChangeFromOid;
  ULONG RadioEnable;
  ULONG ResetFailures;
  // The kinds of device fault (KYR_HW_FAULT_*) of the hang check's last report, for the reset it
  // asks for. After a successful reset for them, the kinds it was to mend and their pipes' good
  // transfers when it ended: the same kind reported again before any of them moved outlived the
  // reset.
  ULONG HangFaults;
  ULONG RecoveringFaults;
  ULONG RecoveryProgress;
  PNDIS_OID_REQUEST PendingOidRequest;
  NDIS_HANDLE InterruptHandle;
  ULONG MaxMpduLength;
  ULONG SurpriseRemoveOk;
  ULONG DtmTestMode;
  ULONG RadioEnableInterval;
  NDIS_MINIPORT_TIMER RadioEnableTimer;
} MP_ADAPTER, *PMP_ADAPTER;

// Registry group 0: adapter parameters.
typedef struct _MP_ADAPTER_CONFIG {
  ULONG RxBufferCount;      // *ReceiveBuffers
  ULONG TxContextCount;     // *TransmitBuffers
  ULONG RadioEnable;        // radioEnable
  ULONG RadioEnableInterval;// radioEnableInterval
  ULONG SurpriseRemoveOk;   // bSurpriseRemoveOK
  ULONG DtmTestMode;        // bDTMTestMode
} MP_ADAPTER_CONFIG, *PMP_ADAPTER_CONFIG;

// Driver-wide state.
extern PVOID MpDriverObject;           // framework driver object
extern NDIS_HANDLE MpDriverHandle;     // miniport driver handle
extern MP_ADAPTER_CONFIG MpAdapterConfig;
extern UCHAR MpOidTraceLevel;

// Driver entry, unload and the adapter record.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
void MpUnload(PDRIVER_OBJECT driverObject);
NDIS_STATUS MpSetOptions(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext);
void MpCancelOidRequest(NDIS_HANDLE adapterContext, PVOID requestId);
NDIS_STATUS MpAllocateAdapter(NDIS_HANDLE adapterHandle, PMP_ADAPTER* out);
void MpFreeAdapter(PMP_ADAPTER adapter);

// The common millisecond clock (wraps after about 49.7 days; compare differences).
ULONG MpGetUpTimeMs();
// Atomically word = (old | set) & ~clear; returns the old value.
ULONG MpInterlockedSetClearBits(volatile LONG* word, ULONG set, ULONG clear);

// Adapter lock with its saved IRQL.
inline void MpAcquireAdapterLock(PMP_ADAPTER a) { KeAcquireSpinLock(&a->Lock, &a->LockIrql); }
inline void MpReleaseAdapterLock(PMP_ADAPTER a) { KeReleaseSpinLock(&a->Lock, a->LockIrql); }
inline BOOLEAN MpTestFlag(PMP_ADAPTER a, ULONG f) { return ((ULONG)a->Flags & f) != 0; }
inline void MpSetFlag(PMP_ADAPTER a, ULONG f) { MpInterlockedSetClearBits(&a->Flags, f, 0); }
inline void MpClearFlag(PMP_ADAPTER a, ULONG f) { MpInterlockedSetClearBits(&a->Flags, 0, f); }

// Extension hooks; each declines in this system.
NDIS_STATUS MpExtQueryInformation(PMP_ADAPTER adapter, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                                  PULONG needed);
NDIS_STATUS MpExtSetInformation(PMP_ADAPTER adapter, NDIS_OID oid, PVOID buffer, ULONG length);
BOOLEAN MpExtCheckForHang(PMP_ADAPTER adapter);
NDIS_STATUS MpExtSendFilter(PMP_ADAPTER adapter, PNET_BUFFER_LIST nbl, ULONG sendFlags, PVOID sendContext);
void MpExtSendComplete(PMP_ADAPTER adapter, PMP_TX_CONTEXT tx, NDIS_STATUS status, BOOLEAN last);

// Drops one halt reference; the last one signals HaltEvent.
void MpReleaseHaltRef(PMP_ADAPTER adapter);

// Work items allocated on demand. Each holds a halt reference from queueing until it ends, so halt
// cannot free the adapter under it; once halt has begun none is queued and a queued one skips its work.
typedef void (*MP_WORK_ROUTINE)(PMP_ADAPTER adapter);
namespace mp_detail {
template <MP_WORK_ROUTINE Routine>
void AdapterWorkItemThunk(PVOID context, NDIS_HANDLE workItem) {
  PMP_ADAPTER adapter = (PMP_ADAPTER)context;
  if (!MpTestFlag(adapter, MP_FLAG_HALTING)) Routine(adapter);
  NdisFreeIoWorkItem(workItem);
  MpReleaseHaltRef(adapter);
}
}  // namespace mp_detail

template <MP_WORK_ROUTINE Routine>
BOOLEAN MpQueueAdapterWorkItem(PMP_ADAPTER adapter) {
  if (MpTestFlag(adapter, MP_FLAG_HALTING)) return FALSE;
  NDIS_HANDLE item = NdisAllocateIoWorkItem(adapter->AdapterHandle);
  if (item == nullptr) return FALSE;
  InterlockedIncrement(&adapter->HaltRefs);
  NdisQueueIoWorkItem(item, &mp_detail::AdapterWorkItemThunk<Routine>, adapter);
  return TRUE;
}
