// Deferred work: DPCs, kernel timers, NDIS miniport timers, I/O work items and system threads.
#include <algorithm>

#include "core/machine_impl.h"

namespace plat::core {

namespace {

// Simulates the Windows deferred-work calls on a Machine with a virtual clock. Arming a timer
// schedules an event that runs Fire, which signals the timer object and appends its DPC to m.dpcs.
// Machine-side maps keyed by the driver's own pointers decide whether a timer or DPC is queued;
// the KTIMER and KDPC fields mirror them. NDIS timers use the same path, with a trampoline DPC
// that calls the driver's function. Work items and system threads each get a context from
// SpawnContext. Many calls end in PreemptPoint, reached only once their own state is complete.
constexpr std::uint32_t kWorkItemMagic = 0x6b726f57;  // 'Work'
// The allocation and both PoolFree calls for work items pass this one tag, so change them
// together.
constexpr ULONG kWorkItemTag = 0x6b57704e;            // 'NpWk'

// Turns the possibly null M() into a reference. The abort matters if Fail returns, because there
// would be no object to refer to.
Machine::Impl& Need(const char* call) {
  Machine::Impl* m = M();
  if (m == nullptr) {
    verifier::Fail(verifier::rule::kNoMachine, call, "deferred work needs a Machine");
    std::abort();
  }
  return *m;
}

// Finds the DPC's record or creates an unqueued one, so a DPC that was initialized while no
// Machine existed still works on first use.
DpcState& DpcOf(Machine::Impl& m, PKDPC dpc) {
  auto it = m.dpc_state.find(dpc);
  if (it == m.dpc_state.end()) it = m.dpc_state.emplace(dpc, DpcState{m.next_serial++, false}).first;
  return it->second;
}

// As DpcOf, but for timers. A record made here has ev == 0, which this code reads as "not armed".
TimerState& TimerOf(Machine::Impl& m, PKTIMER t) {
  auto it = m.timers.find(t);
  if (it == m.timers.end()) {
    TimerState ts;
    ts.serial = m.next_serial++;
    it = m.timers.emplace(t, ts).first;
  }
  return it->second;
}

// Queues a DPC at most once. A second insert before it has left the queue returns FALSE and keeps
// the first call's arguments and timer serial. The serial is 0 when no timer is behind the insert,
// as from KeInsertQueueDpc.
BOOLEAN InsertDpc(Machine::Impl& m, PKDPC dpc, PVOID a1, PVOID a2, std::uint64_t timer = 0) {
  DpcState& ds = DpcOf(m, dpc);
  if (ds.queued) return FALSE;
  ds.queued = true;
  ds.timer = timer;
  dpc->SystemArgument1 = a1;
  dpc->SystemArgument2 = a2;
  m.dpcs.push_back(dpc);
  return TRUE;
}

// The expiry event. It looks the timer up again by address, as the event holds only the pointer,
// and does nothing if the timer is no longer armed.
void Fire(Machine::Impl& m, PKTIMER t) {
  auto it = m.timers.find(t);
  if (it == m.timers.end() || it->second.ev == 0) return;
  TimerState& ts = it->second;
  // This event is spent. Clearing it first makes a one-shot timer read as not armed from here on,
  // so a later SetTimer returns FALSE.
  ts.ev = 0;
  m.Trace(Format("timer#%llu fires", static_cast<unsigned long long>(ts.serial)));
  t->Header.SignalState = 1;
  t->Header.Inserted = 0;
  // The DPC and serial are copied out, so nothing after Signalled depends on the map entry.
  PKDPC dpc = ts.dpc;
  std::uint64_t ts_serial = ts.serial;
  // A periodic timer is armed again before its waiters and DPC are handled, so both find it
  // already queued. The next due time counts from now: with a period of 10 ms, an expiry at 30 ms
  // sets the next one to 40 ms.
  if (ts.period_ms > 0) {
    ts.due = m.now + static_cast<VTime>(ts.period_ms) * kMs;
    ts.ev = m.Schedule(ts.due, "timer", [&m, t] { Fire(m, t); }, true);
    t->Header.Inserted = 1;
  }
  m.Signalled(t);
  if (dpc != nullptr) {
    // The DPC receives the system time of the expiry, split into its low half as the first
    // argument and its high half as the second.
    LARGE_INTEGER st;
    st.QuadPart = kSystemTimeEpoch + m.now;
    InsertDpc(m, dpc, reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(st.u.LowPart)),
              reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(static_cast<ULONG>(st.u.HighPart))), ts_serial);
  }
}

// Arms or re-arms a timer and returns whether it was already armed. Only the pending event is
// replaced: a DPC queued by an earlier expiry stays queued, and the next Fire cannot queue it
// twice.
BOOLEAN SetTimer(PKTIMER t, LONGLONG due, LONG period, PKDPC dpc, const char* call) {
  Machine::Impl& m = Need(call);
  TimerState& ts = TimerOf(m, t);
  BOOLEAN was = ts.ev != 0 ? TRUE : FALSE;
  if (ts.ev != 0) m.Unschedule(ts.ev);
  // Zero or negative means relative, in 100 ns units: -50000 gives rel = 50000, or 5 ms from now.
  // A positive value is an absolute system time, so the epoch and the current time are subtracted;
  // one already past is clamped to 0 and expires at the current time.
  VTime rel = due <= 0 ? -due : due - (kSystemTimeEpoch + m.now);
  if (rel < 0) rel = 0;
  ts.due = m.now + rel;
  ts.period_ms = period;
  ts.dpc = dpc;
  t->Header.SignalState = 0;
  t->Header.Inserted = 1;
  t->Dpc = dpc;
  t->Period = period;
  t->DueTime.QuadPart = static_cast<ULONGLONG>(kSystemTimeEpoch + ts.due);
  ts.ev = m.Schedule(ts.due, "timer", [&m, t] { Fire(m, t); }, true);
  m.PreemptPoint(call);
  return was;
}

// Drops the pending event and leaves SignalState alone, so a timer that has already expired stays
// signalled. It does not touch the DPC.
BOOLEAN CancelTimer(Machine::Impl& m, PKTIMER t) {
  auto it = m.timers.find(t);
  if (it == m.timers.end() || it->second.ev == 0) return FALSE;
  m.Unschedule(it->second.ev);
  it->second.ev = 0;
  t->Header.Inserted = 0;
  return TRUE;
}

BOOLEAN RemoveDpc(Machine::Impl& m, PKDPC dpc) {
  auto it = m.dpc_state.find(dpc);
  if (it == m.dpc_state.end() || !it->second.queued) return FALSE;
  it->second.queued = false;
  // The erase relies on the queued flag being true exactly while the DPC is in m.dpcs; find must
  // not return end().
  m.dpcs.erase(std::find(m.dpcs.begin(), m.dpcs.end(), dpc));
  return TRUE;
}

// The NDIS cancel forms: TRUE when the timer was queued or its expiry DPC had not run yet.
BOOLEAN CancelNdisTimer(PKTIMER t, PKDPC dpc, const char* call) {
  Machine::Impl& m = Need(call);
  BOOLEAN a = CancelTimer(m, t);
  // Both removals run before either result is tested. A periodic timer can be armed again while
  // the DPC of its last expiry still waits, and stopping at the first success would leave that DPC
  // to run.
  BOOLEAN b = RemoveDpc(m, dpc);
  m.PreemptPoint(call);
  return (a || b) ? TRUE : FALSE;
}

}  // namespace

// Records which adapter handle a timer belongs to. Call it after KeInitializeTimer, which replaces
// the whole record.
void SetTimerOwner(const KTIMER* timer, const void* owner) {
  Machine::Impl& m = Need("NdisMInitializeTimer");
  TimerOf(m, const_cast<PKTIMER>(timer)).owner = owner;
}

// Checks a context as it ends. Held locks are reported ahead of a raised IRQL, so one context
// gives at most one of the two reports.
void ContextEnded(Context* c) {
  if (!c->held.empty())
    verifier::Fail(verifier::rule::kSwitchHoldingLock, c->name,
                   Format("context ended holding %zu lock(s)", c->held.size()));
  else if (c->irql >= DISPATCH_LEVEL)
    verifier::Fail(verifier::rule::kSwitchAtDispatch, c->name, Format("context ended at IRQL %d", c->irql));
  if (c->thread != nullptr) {
    // A thread object becomes signalled when its context ends, which is what lets waits on the
    // thread finish.
    c->thread->Header.SignalState = 1;
    if (Machine::Impl* m = M()) m->Signalled(c->thread);
  }
}

}  // namespace plat::core

using namespace plat::core;

// ---- DPCs ----------------------------------------------------------------------------------------

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  *Dpc = KDPC{};
  Dpc->Type = 0x13;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  InitializeListHead(&Dpc->DpcListEntry);
  if (plat::Machine::Impl* m = M()) {
    auto it = m->dpc_state.find(Dpc);
    if (it != m->dpc_state.end() && it->second.queued) {
      plat::verifier::Fail(plat::verifier::rule::kFreedWhileQueued, "KeInitializeDpc", "the DPC is queued");
      return;
    }
    // Initializing again gives the DPC a new serial, so reused memory counts as a different DPC.
    m->dpc_state[Dpc] = DpcState{m->next_serial++, false};
  }
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  plat::Machine::Impl& m = Need("KeInsertQueueDpc");
  BOOLEAN r = InsertDpc(m, Dpc, SystemArgument1, SystemArgument2);
  m.PreemptPoint("KeInsertQueueDpc");
  return r;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) { return RemoveDpc(Need("KeRemoveQueueDpc"), Dpc); }

// ---- kernel timers -------------------------------------------------------------------------------

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  plat::Machine::Impl& m = Need("KeInitializeTimer");
  auto it = m.timers.find(Timer);
  // An armed timer is refused before its memory is touched, because the pending event still holds
  // this address.
  if (it != m.timers.end() && it->second.ev != 0) {
    plat::verifier::Fail(plat::verifier::rule::kFreedWhileQueued, "KeInitializeTimer", "the timer is queued");
    return;
  }
  *Timer = KTIMER{};
  Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
  InitializeListHead(&Timer->Header.WaitListHead);
  InitializeListHead(&Timer->TimerListEntry);
  // A fresh record clears the owner, period and DPC left by an earlier use of the same memory.
  TimerState ts;
  ts.serial = m.next_serial++;
  m.timers[Timer] = ts;
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  return SetTimer(Timer, DueTime.QuadPart, 0, Dpc, "KeSetTimer");
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  return SetTimer(Timer, DueTime.QuadPart, Period, Dpc, "KeSetTimerEx");
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
  plat::Machine::Impl& m = Need("KeCancelTimer");
  BOOLEAN was = CancelTimer(m, Timer);
  m.PreemptPoint("KeCancelTimer");
  return was;
}

// Reads the object itself, so it needs no Machine. It tells whether the timer has expired, not
// whether it is armed.
BOOLEAN KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState > 0 ? TRUE : FALSE; }

// ---- NDIS timers ---------------------------------------------------------------------------------

static VOID NdisMiniportTimerDpc(PKDPC, PVOID Context, PVOID Arg1, PVOID Arg2) {
  // Context is the whole timer structure, as given to KeInitializeDpc, and leads back to the
  // driver's function and its own context. Arg1 and Arg2 are the halves of the expiry time from
  // Fire.
  auto* t = static_cast<PNDIS_MINIPORT_TIMER>(Context);
  t->MiniportTimerFunction(&t->Timer, t->MiniportTimerContext, Arg1, Arg2);
}

static VOID NdisTimerDpc(PKDPC, PVOID Context, PVOID Arg1, PVOID Arg2) {
  auto* t = static_cast<PNDIS_TIMER>(Context);
  t->TimerFunction(&t->Timer, t->TimerContext, Arg1, Arg2);
}

VOID NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle, PNDIS_TIMER_FUNCTION TimerFunction,
                          PVOID FunctionContext) {
  KeInitializeTimer(&Timer->Timer);
  KeInitializeDpc(&Timer->Dpc, NdisMiniportTimerDpc, Timer);
  Timer->MiniportTimerFunction = TimerFunction;
  Timer->MiniportTimerContext = FunctionContext;
  Timer->MiniportAdapterHandle = MiniportAdapterHandle;
  Timer->NextDeferredTimer = nullptr;
  // Must follow KeInitializeTimer above, whose new record would wipe the owner.
  SetTimerOwner(&Timer->Timer, MiniportAdapterHandle);
}

VOID NdisMSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay) {
  // The minus sign makes the delay relative: 10 ms becomes -100000 units of 100 ns. A delay of 0
  // expires at the current time.
  SetTimer(&Timer->Timer, -static_cast<LONGLONG>(MillisecondsToDelay) * plat::kMs, 0, &Timer->Dpc, "NdisMSetTimer");
}

VOID NdisMSetPeriodicTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondPeriod) {
  // The first expiry comes one full period from now. A period of 0 makes a one-shot timer, since
  // Fire re-arms only when the period is above 0.
  SetTimer(&Timer->Timer, -static_cast<LONGLONG>(MillisecondPeriod) * plat::kMs, static_cast<LONG>(MillisecondPeriod),
           &Timer->Dpc, "NdisMSetPeriodicTimer");
}

VOID NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled) {
  *TimerCancelled = CancelNdisTimer(&Timer->Timer, &Timer->Dpc, "NdisMCancelTimer");
}

VOID NdisInitializeTimer(PNDIS_TIMER Timer, PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext) {
  KeInitializeTimer(&Timer->Timer);
  KeInitializeDpc(&Timer->Dpc, NdisTimerDpc, Timer);
  Timer->TimerFunction = TimerFunction;
  Timer->TimerContext = FunctionContext;
}

VOID NdisSetTimer(PNDIS_TIMER Timer, UINT MillisecondsToDelay) {
  SetTimer(&Timer->Timer, -static_cast<LONGLONG>(MillisecondsToDelay) * plat::kMs, 0, &Timer->Dpc, "NdisSetTimer");
}

VOID NdisSetPeriodicTimer(PNDIS_TIMER Timer, UINT MillisecondPeriod) {
  SetTimer(&Timer->Timer, -static_cast<LONGLONG>(MillisecondPeriod) * plat::kMs, static_cast<LONG>(MillisecondPeriod),
           &Timer->Dpc, "NdisSetPeriodicTimer");
}

VOID NdisCancelTimer(PNDIS_TIMER Timer, PBOOLEAN TimerCancelled) {
  *TimerCancelled = CancelNdisTimer(&Timer->Timer, &Timer->Dpc, "NdisCancelTimer");
}

// ---- I/O work items ------------------------------------------------------------------------------

namespace {

// Validates a handle by looking its address up among the live items without reading through it, so
// a stale or foreign handle yields null.
IoWorkItem* Item(plat::Machine::Impl& m, NDIS_HANDLE h) {
  auto* w = static_cast<IoWorkItem*>(h);
  return m.work_items.count(w) != 0 ? w : nullptr;
}

}  // namespace

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE NdisObjectHandle, const char* plat_file, int plat_line) {
  plat::Machine::Impl& m = Need("NdisAllocateIoWorkItem");
  void* p = PoolAllocate(sizeof(IoWorkItem), kWorkItemTag, false, "NdisAllocateIoWorkItem", plat_file, plat_line);
  if (p == nullptr) return nullptr;
  auto* w = new (p) IoWorkItem{};
  w->magic = kWorkItemMagic;
  w->owner = NdisObjectHandle;
  // The serial tells this item from a later one placed at the same address.
  w->serial = m.next_serial++;
  m.work_items.insert(w);
  return w;
}

VOID NdisQueueIoWorkItem(NDIS_HANDLE NdisIoWorkItem, PNDIS_IO_WORKITEM_ROUTINE Routine, PVOID WorkItemContext,
                         const char* plat_file, int plat_line) {
  const Where call{"NdisQueueIoWorkItem", plat_file, plat_line};
  plat::Machine::Impl& m = Need("NdisQueueIoWorkItem");
  IoWorkItem* w = Item(m, NdisIoWorkItem);
  if (w == nullptr) {
    plat::verifier::Fail(plat::verifier::rule::kFreeUnknown, call, "not a live work item");
    return;
  }
  // An item carries one routine and context, so queueing it again before it starts would overwrite
  // the pending pair.
  if (w->queued) {
    plat::verifier::Fail(plat::verifier::rule::kWorkItemQueued, call,
                         Format("work item#%llu is already queued", static_cast<unsigned long long>(w->serial)));
    return;
  }
  w->queued = true;
  w->routine = Routine;
  w->context = WorkItemContext;
  std::uint64_t serial = w->serial;
  m.SpawnContext(Format("workitem#%llu", static_cast<unsigned long long>(serial)), [&m, w, serial] {
    if (m.work_items.count(w) == 0 || w->serial != serial) return;
    // Cleared before the routine runs, so the routine may queue its own item again.
    w->queued = false;
    w->running = true;
    w->runner = Cur().id;
    PNDIS_IO_WORKITEM_ROUTINE routine = w->routine;
    routine(w->context, w);
    // The routine may have freed its item. The set is consulted before w is read, and the serial
    // rules out a new item at the same address.
    if (m.work_items.count(w) != 0 && w->serial == serial) w->running = false;
    // A routine must come back at the IRQL it was entered at.
    if (Cur().irql != PASSIVE_LEVEL)
      plat::verifier::Fail(plat::verifier::rule::kCallbackIrql, Cur().name,
                           Format("work item routine entered at IRQL 0, returned at IRQL %d", Cur().irql));
  });
  m.PreemptPoint(call);
}

VOID NdisFreeIoWorkItem(NDIS_HANDLE NdisIoWorkItem, const char* plat_file, int plat_line) {
  const Where call{"NdisFreeIoWorkItem", plat_file, plat_line};
  plat::Machine::Impl& m = Need("NdisFreeIoWorkItem");
  IoWorkItem* w = Item(m, NdisIoWorkItem);
  if (w == nullptr) {
    // An unknown handle goes to the pool as it is, with the work item tag, instead of being judged
    // here.
    PoolFree(NdisIoWorkItem, kWorkItemTag, true, "NdisFreeIoWorkItem", plat_file, plat_line);
    return;
  }
  // A queued item is still needed by its context. A running one may be freed only by its own
  // routine, recognized by the runner id.
  if (w->queued || (w->running && w->runner != Cur().id)) {
    plat::verifier::Fail(plat::verifier::rule::kFreedWhileQueued, call,
                         Format("work item#%llu is %s", static_cast<unsigned long long>(w->serial),
                                w->queued ? "queued" : "running"));
    return;
  }
  m.work_items.erase(w);
  w->magic = 0;
  PoolFree(w, kWorkItemTag, true, "NdisFreeIoWorkItem", plat_file, plat_line);
}

// ---- system threads ------------------------------------------------------------------------------

namespace {

// Handles and object pointers are both the address of the KTHREAD, so one search serves both; the
// two reference counts keep them apart.
ThreadObj* Thread(plat::Machine::Impl& m, const void* p) {
  for (auto& t : m.threads)
    if (&t->k == p) return t.get();
  return nullptr;
}

}  // namespace

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, PVOID, HANDLE, PVOID, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
  plat::Machine::Impl& m = Need("PsCreateSystemThread");
  if (Cur().irql != PASSIVE_LEVEL) {
    plat::verifier::Fail(plat::verifier::rule::kIrqlTooHigh, "PsCreateSystemThread", Format("called at IRQL %d", Cur().irql));
    return STATUS_INVALID_DEVICE_STATE;
  }
  auto t = std::make_unique<ThreadObj>();
  t->serial = m.next_serial++;
  t->k.Header.Type = ThreadObject;
  t->k.ExitStatus = STATUS_PENDING;
  InitializeListHead(&t->k.Header.WaitListHead);
  // Stays valid after the move and when m.threads grows, because the ThreadObj lives on the heap
  // behind a unique_ptr.
  KTHREAD* k = &t->k;
  m.threads.push_back(std::move(t));
  Context* c = m.SpawnContext(Format("thread#%llu", static_cast<unsigned long long>(m.threads.back()->serial)),
                              [StartRoutine, StartContext, k] {
                                StartRoutine(StartContext);
                                // Applies when the start routine simply returns;
                                // PsTerminateSystemThread stores the caller's status instead.
                                k->ExitStatus = STATUS_SUCCESS;
                              });
  // Linked before the preempt point, since ContextEnded and PsTerminateSystemThread reach the
  // thread through it.
  c->thread = k;
  k->UniqueThread = static_cast<ULONG_PTR>(c->id);
  *ThreadHandle = k;
  m.PreemptPoint("PsCreateSystemThread");
  return STATUS_SUCCESS;
}

VOID PsTerminateSystemThread(NTSTATUS ExitStatus) {
  plat::Machine::Impl& m = Need("PsTerminateSystemThread");
  Context& c = Cur();
  // Work items also run in contexts but have no thread object, so they are refused too.
  if (!c.fiber || c.thread == nullptr) {
    plat::verifier::Fail(plat::verifier::rule::kMisuse, "PsTerminateSystemThread", "the caller is not a system thread");
    std::abort();
  }
  c.thread->ExitStatus = ExitStatus;
  m.EndCurrent();
}

HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(Cur().id)); }

// Only thread handles are known here. Closing drops a handle reference and neither ends the thread
// nor affects object references.
NTSTATUS ZwClose(HANDLE Handle) {
  plat::Machine::Impl& m = Need("ZwClose");
  ThreadObj* t = Thread(m, Handle);
  if (t == nullptr || t->handle_refs <= 0) return STATUS_INVALID_HANDLE;
  t->handle_refs--;
  return STATUS_SUCCESS;
}

// Needs an open handle, but the reference it takes outlives ZwClose. On failure *Object is set to
// null.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, PVOID, KPROCESSOR_MODE, PVOID* Object, PVOID) {
  plat::Machine::Impl& m = Need("ObReferenceObjectByHandle");
  ThreadObj* t = Thread(m, Handle);
  if (t == nullptr || t->handle_refs <= 0) {
    *Object = nullptr;
    return STATUS_INVALID_HANDLE;
  }
  t->object_refs++;
  *Object = &t->k;
  return STATUS_SUCCESS;
}

VOID ObDereferenceObject(PVOID Object) {
  plat::Machine::Impl& m = Need("ObDereferenceObject");
  ThreadObj* t = Thread(m, Object);
  if (t == nullptr || t->object_refs <= 0) {
    plat::verifier::Fail(plat::verifier::rule::kMisuse, "ObDereferenceObject", "object is not referenced");
    return;
  }
  // Only the count falls; the ThreadObj stays in m.threads.
  t->object_refs--;
}
