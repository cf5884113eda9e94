// Dispatcher objects (events, mutexes, timers and threads as waitables) and waiting.
#include <algorithm>

#include "core/machine_impl.h"

namespace plat::core {

namespace {

// Implements waiting for a simulated kernel: events, mutexes, timers and threads share a
// dispatcher header whose SignalState decides whether a wait can go on. Wait tries Satisfy first
// and, if that fails, lists the context as waiting and blocks it. Code that signals an object sets
// its state and then calls Machine::Impl::Signalled, which takes the object on behalf of a waiter
// and wakes it, or a scheduled time-out ends the wait instead. Setting SignalState alone wakes
// nobody. The Ke and Ndis functions further down translate their arguments and rely on Wait, Sleep
// and SetEvent.
DISPATCHER_HEADER* Header(void* o) { return static_cast<DISPATCHER_HEADER*>(o); }

// The context id dressed as a pointer, for comparison only and not to be dereferenced. An id of 0
// would look like nullptr, which marks a mutex without an owner.
PVOID OwnerTag(const Context& c) { return reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(c.id)); }

bool Signalled(const Context& c, void* o) {
  DISPATCHER_HEADER* h = Header(o);
  // A mutex also counts as signalled for the context that owns it, which lets the owner acquire it
  // again without blocking.
  if (h->Type == MutantObject) return h->SignalState > 0 || static_cast<KMUTEX*>(o)->OwnerThread == OwnerTag(c);
  return h->SignalState > 0;
}

// Takes the signal that Signalled has just seen, so call it only after that test, with nothing run
// in between.
void Consume(const Context& c, void* o) {
  DISPATCHER_HEADER* h = Header(o);
  switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      h->SignalState = 0;
      break;
    case MutantObject:
      // Counts down from 1 when free: the first acquisition gives 0, a second by the same owner
      // gives -1. KeReleaseMutex counts back up.
      h->SignalState--;
      static_cast<KMUTEX*>(o)->OwnerThread = OwnerTag(c);
      break;
    // Notification objects and threads stay signalled, so one signal lets through any number of
    // waiters.
    default:
      break;
  }
}

// Reads the type from the header, so a non-null pointer must be readable. Types not listed are
// refused before a wait can touch their state.
bool Waitable(void* o) {
  if (o == nullptr) return false;
  switch (Header(o)->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
      return true;
    default:
      return false;
  }
}

// Relative time-out in 100 ns units; -1: forever.
VTime Relative(PLARGE_INTEGER timeout, VTime now) {
  if (timeout == nullptr) return -1;
  // Zero or negative is already relative: -50000 becomes 50000, and 0 stays 0, a poll.
  if (timeout->QuadPart <= 0) return -timeout->QuadPart;
  // A positive value is an absolute system time. With now = 100, a time-out of epoch + 150 leaves
  // 50; a time already past becomes 0 below, since a negative result would mean forever.
  VTime rel = timeout->QuadPart - (kSystemTimeEpoch + now);
  return rel < 0 ? 0 : rel;
}

}  // namespace

}  // namespace plat::core

namespace plat {

bool Machine::Impl::TrySatisfy(core::Context* c, void** objects, ULONG count, WAIT_TYPE type, NTSTATUS* result) {
  return core::Satisfy(c, objects, count, type, result);
}

}  // namespace plat

namespace plat::core {

// Tests and takes in one step, without a preemption point between. On false nothing has been
// consumed and *result is not written.
bool Satisfy(Context* c, void** objects, ULONG count, WAIT_TYPE type, NTSTATUS* result) {
  if (type == WaitAny) {
    // The lowest signalled index wins and only that object is consumed: if objects 1 and 2 are
    // signalled, the result is STATUS_WAIT_0 + 1 and object 2 keeps its signal.
    for (ULONG i = 0; i < count; ++i) {
      if (Signalled(*c, objects[i])) {
        Consume(*c, objects[i]);
        *result = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
        return true;
      }
    }
    return false;
  }
  // All objects are tested before one is consumed, so a wait for all that cannot finish does not
  // hold on to part of its set.
  for (ULONG i = 0; i < count; ++i)
    if (!Signalled(*c, objects[i])) return false;
  for (ULONG i = 0; i < count; ++i) Consume(*c, objects[i]);
  *result = STATUS_WAIT_0;
  return true;
}

}  // namespace plat::core

namespace plat {

// Offers the object to waiters in the order they began to wait. A synchronization event is
// consumed by the first one satisfied, so later waiters fail the test and stay; a notification
// event releases them all.
void Machine::Impl::Signalled(void* object) {
  for (std::size_t i = 0; i < waiting.size();) {
    core::Context* c = waiting[i];
    auto& objs = c->wait.objects;
    // The whole wait is tested again, not just this object, because a wait for all may still lack
    // another one.
    if (std::find(objs.begin(), objs.end(), object) == objs.end() ||
        !TrySatisfy(c, objs.data(), static_cast<ULONG>(objs.size()), c->wait.type, &c->wait.result)) {
      ++i;
      continue;
    }
    c->wait.active = false;
    // The pending time-out is withdrawn, as this wait has ended and must not be ended a second
    // time.
    if (c->wait.timeout_event != 0) Unschedule(c->wait.timeout_event);
    // The next waiter slides into index i, so i is not advanced here.
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    Wake(c);
  }
}

}  // namespace plat

namespace plat::core {

// Returns at once if the objects can be taken, polls for a zero time-out, and otherwise blocks
// until a signal or the time-out. Errors in the arguments are reported before any object is
// consumed.
NTSTATUS Wait(void** objects, ULONG count, WAIT_TYPE type, PLARGE_INTEGER timeout, const Where& call) {
  Machine::Impl* m = M();
  Context& c = Cur();
  VTime rel = Relative(timeout, m != nullptr ? m->now : 0);
  if (c.irql >= DISPATCH_LEVEL && rel != 0) {
    verifier::Fail(verifier::rule::kWaitAtDispatch, call,
                   Format("wait with a %s time-out at IRQL %d", rel < 0 ? "infinite" : "non-zero", c.irql));
    // At DISPATCH_LEVEL only a poll is allowed. If Fail returns, the wait goes on as a poll
    // instead of blocking.
    rel = 0;
  }
  for (ULONG i = 0; i < count; ++i) {
    if (!Waitable(objects[i])) {
      verifier::Fail(verifier::rule::kBadObject, call, Format("object %lu (%p) is not a dispatcher object",
                                                              static_cast<unsigned long>(i), objects[i]));
      return STATUS_INVALID_PARAMETER;
    }
  }
  // With no machine there is no other context that could signal, so the wait succeeds now or not
  // at all.
  if (m == nullptr) {
    NTSTATUS r;
    if (!Satisfy(&c, objects, count, type, &r)) {
      if (rel != 0) verifier::Fail(verifier::rule::kNoMachine, call, "a wait that blocks needs a Machine");
      return STATUS_TIMEOUT;
    }
    return r;
  }
  // Others may run before the test, so the objects' states can change between the caller's last
  // step and the wait.
  m->PreemptPoint(call);
  NTSTATUS result;
  if (m->TrySatisfy(&c, objects, count, type, &result)) return result;
  if (rel == 0) return STATUS_TIMEOUT;
  // Reached only when the wait really has to block; a satisfied wait or a poll returns before it.
  m->CheckMaySwitch(&c, call);
  if (!c.fiber) {
    // Host code: run the machine until the wait is satisfied or times out.
    VTime deadline = rel < 0 ? -1 : m->now + rel;
    // The predicate itself consumes the objects and fills in result, so nothing is left to take
    // after HostRun returns true.
    if (m->HostRun([&] { return m->TrySatisfy(&c, objects, count, type, &result); }, deadline, call)) return result;
    return STATUS_TIMEOUT;
  }
  // The list is copied into the context because Machine::Impl::Signalled reads it from there while
  // this context is blocked.
  c.wait.objects.assign(objects, objects + count);
  c.wait.type = type;
  c.wait.active = true;
  c.wait.result = STATUS_TIMEOUT;
  // Tells this wait from later ones of the same context; the time-out callback compares it.
  c.wait.serial = m->wait_serial++;
  c.wait.timeout_event = 0;
  m->waiting.push_back(&c);
  if (rel > 0) {
    Context* pc = &c;
    std::uint64_t serial = c.wait.serial;
    c.wait.timeout_event = m->Schedule(m->now + rel, "timeout", [m, pc, serial] {
      // The context may have finished this wait and begun another. Without the serial an old
      // time-out could end the new wait.
      if (!pc->wait.active || pc->wait.serial != serial) return;
      pc->wait.active = false;
      pc->wait.result = STATUS_TIMEOUT;
      m->waiting.erase(std::find(m->waiting.begin(), m->waiting.end(), pc));
      m->Trace("timeout " + pc->name);
      m->Wake(pc);
    }, true);
  }
  // Comes back after Wake, called either by Signalled, which has stored the satisfied result, or
  // by the time-out callback.
  m->Block(&c);
  c.wait.objects.clear();
  return c.wait.result;
}

NTSTATUS Sleep(VTime span, const Where& call) {
  Machine::Impl* m = M();
  Context& c = Cur();
  // A zero sleep is allowed at any IRQL. A longer one is reported and then skipped.
  if (c.irql >= DISPATCH_LEVEL && span != 0) {
    verifier::Fail(verifier::rule::kWaitAtDispatch, call, Format("sleep at IRQL %d", c.irql));
    return STATUS_SUCCESS;
  }
  if (m == nullptr) {
    if (span != 0) verifier::Fail(verifier::rule::kNoMachine, call, "sleeping needs a Machine");
    return STATUS_SUCCESS;
  }
  m->PreemptPoint(call);
  // Even a sleep of zero has passed the preemption point, so it still gives others a chance to
  // run.
  if (span <= 0) return STATUS_SUCCESS;
  m->CheckMaySwitch(&c, call);
  if (!c.fiber) {
    VTime target = m->now + span;
    // Host code has no fiber to block, so the machine runs up to the target time with no condition
    // to end it earlier.
    m->HostRun(nullptr, target, call);
    return STATUS_SUCCESS;
  }
  Context* pc = &c;
  m->Schedule(m->now + span, "wake", [m, pc] { m->Wake(pc); }, true);
  m->Block(&c);
  return STATUS_SUCCESS;
}

}  // namespace plat::core

using namespace plat::core;
using plat::VTime;
namespace verifier = plat::verifier;

// ---- events --------------------------------------------------------------------------------------

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  Event->Header = DISPATCHER_HEADER{};
  Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
  Event->Header.SignalState = State ? 1 : 0;
  InitializeListHead(&Event->Header.WaitListHead);
}

namespace {

// Signals `event` and lets a woken waiter run first. `before`: others may also run before the
// signal (what the caller did just before the set is seen without it), as at any platform call.
LONG SetEvent(PRKEVENT event, const Where& call, bool before) {
  plat::Machine::Impl* m = M();
  if (m != nullptr && before) m->PreemptPoint(call);
  // Read after the preemption point, so the returned state includes what other contexts did there.
  LONG old = event->Header.SignalState;
  event->Header.SignalState = 1;
  if (m != nullptr) {
    // A waiter on a synchronization event consumes the signal here, so SignalState may already be
    // 0 again when this returns.
    m->Signalled(event);
    m->PreemptPoint(call);
  }
  return old;
}

}  // namespace

// The priority increment and the Wait flag are ignored.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN, const char* plat_file, int plat_line) {
  return SetEvent(Event, Where{"KeSetEvent", plat_file, plat_line}, true);
}

// Unlike KeSetEvent, clearing has no preemption point and looks at no waiters, since a clear
// cannot satisfy a wait.
VOID KeClearEvent(PRKEVENT Event) { Event->Header.SignalState = 0; }

LONG KeResetEvent(PRKEVENT Event) {
  LONG old = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return old;
}

LONG KeReadStateEvent(PRKEVENT Event) { return Event->Header.SignalState; }

// A notification event: once set it stays set, and lets each wait through, until NdisResetEvent.
VOID NdisInitializeEvent(PNDIS_EVENT Event) { KeInitializeEvent(&Event->Event, NotificationEvent, FALSE); }
VOID NdisSetEvent(PNDIS_EVENT Event, const char* plat_file, int plat_line) { KeSetEvent(&Event->Event, 0, FALSE, plat_file, plat_line); }
VOID NdisResetEvent(PNDIS_EVENT Event) { KeClearEvent(&Event->Event); }

BOOLEAN NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait, const char* plat_file, int plat_line) {
  LARGE_INTEGER t;
  // Negative makes the time-out relative. For MsToWait = 0 the value is not used, because the call
  // below then passes nullptr and waits forever.
  t.QuadPart = -static_cast<LONGLONG>(MsToWait) * plat::kMs;
  void* obj = &Event->Event;
  NTSTATUS s = Wait(&obj, 1, WaitAny, MsToWait == 0 ? nullptr : &t, Where{"NdisWaitEvent", plat_file, plat_line});
  return s == STATUS_WAIT_0 ? TRUE : FALSE;
}

// ---- mutexes -------------------------------------------------------------------------------------

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
  *Mutex = KMUTEX{};
  Mutex->Header.Type = MutantObject;
  // 1 means free; 0 and below mean owned, going one lower with each nested acquisition.
  Mutex->Header.SignalState = 1;
  InitializeListHead(&Mutex->Header.WaitListHead);
  InitializeListHead(&Mutex->MutantListEntry);
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN, const char* plat_file, int plat_line) {
  const Where call{"KeReleaseMutex", plat_file, plat_line};
  Context& c = Cur();
  LONG old = Mutex->Header.SignalState;
  // Refused without changing the count, so a stray release cannot free a mutex that another
  // context holds.
  if (old > 0 || Mutex->OwnerThread != OwnerTag(c)) {
    plat::verifier::Fail(plat::verifier::rule::kLockNotHeld, call,
                         Format("context '%s' releases mutex %p it does not own", c.name.c_str(), static_cast<void*>(Mutex)));
    return old;
  }
  Mutex->Header.SignalState++;
  // Only the outermost release frees it. After two acquisitions the state is -1: the first release
  // gives 0 and keeps the owner, the second gives 1 and lets waiters in.
  if (Mutex->Header.SignalState > 0) {
    // Must precede Signalled, which may hand the mutex to a waiter and store that waiter as owner.
    Mutex->OwnerThread = nullptr;
    if (plat::Machine::Impl* m = M()) {
      m->Signalled(Mutex);
      m->PreemptPoint(call);
    }
  }
  return old;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) { return Mutex->Header.SignalState; }

// Count is 1 when free and 0 when held, but Owner is what decides. The event only wakes contexts
// that wait for a release.
VOID KeInitializeGuardedMutex(PKGUARDED_MUTEX Mutex) {
  Mutex->Count = 1;
  Mutex->Owner = nullptr;
  Mutex->Contention = 0;
  KeInitializeEvent(&Mutex->Event, SynchronizationEvent, FALSE);
}

VOID KeAcquireGuardedMutex(PKGUARDED_MUTEX Mutex, const char* plat_file, int plat_line) {
  const Where call{"KeAcquireGuardedMutex", plat_file, plat_line};
  Context& c = Cur();
  if (c.irql > APC_LEVEL) {
    plat::verifier::Fail(plat::verifier::rule::kWaitAtDispatch, call, Format("guarded mutex acquired at IRQL %d", c.irql));
    return;
  }
  if (plat::Machine::Impl* m = M()) m->PreemptPoint(call);
  // Checked before the loop, as an owner waiting for its own release would block forever.
  if (Mutex->Owner == OwnerTag(c)) {
    plat::verifier::Fail(plat::verifier::rule::kMutexTwice, call,
                         Format("context '%s' already owns guarded mutex %p", c.name.c_str(), static_cast<void*>(Mutex)));
    return;
  }
  // A wake-up does not grant the mutex. Another context may have taken it first, or the event may
  // still be set from a release nobody waited for, so the owner is tested again.
  while (Mutex->Owner != nullptr) {
    Mutex->Contention++;
    void* obj = &Mutex->Event;
    Wait(&obj, 1, WaitAny, nullptr, call);
  }
  Mutex->Owner = OwnerTag(c);
  Mutex->Count = 0;
}

// Not recursive: the owner itself also gets FALSE, without a finding.
BOOLEAN KeTryToAcquireGuardedMutex(PKGUARDED_MUTEX Mutex, const char* plat_file, int plat_line) {
  if (plat::Machine::Impl* m = M()) m->PreemptPoint(Where{"KeTryToAcquireGuardedMutex", plat_file, plat_line});
  if (Mutex->Owner != nullptr) return FALSE;
  Mutex->Owner = OwnerTag(Cur());
  Mutex->Count = 0;
  return TRUE;
}

VOID KeReleaseGuardedMutex(PKGUARDED_MUTEX Mutex, const char* plat_file, int plat_line) {
  const Where call{"KeReleaseGuardedMutex", plat_file, plat_line};
  Context& c = Cur();
  if (Mutex->Owner != OwnerTag(c)) {
    plat::verifier::Fail(plat::verifier::rule::kLockNotHeld, call,
                         Format("context '%s' releases guarded mutex %p it does not own", c.name.c_str(),
                                static_cast<void*>(Mutex)));
    return;
  }
  // The owner goes before the event is set, so a woken waiter finds the mutex free.
  Mutex->Owner = nullptr;
  Mutex->Count = 1;
  // The release is one step: nobody runs between the owner's going and the waiters' wake-up.
  SetEvent(&Mutex->Event, call, false);
}

// ---- waits and sleeps ----------------------------------------------------------------------------

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout,
                               const char* plat_file, int plat_line) {
  return Wait(&Object, 1, WaitAny, Timeout, Where{"KeWaitForSingleObject", plat_file, plat_line});
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                                  PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray, const char* plat_file,
                                  int plat_line) {
  const Where call{"KeWaitForMultipleObjects", plat_file, plat_line};
  if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
    plat::verifier::Fail(plat::verifier::rule::kWaitBlocks, call, Format("%lu objects", static_cast<unsigned long>(Count)));
    return STATUS_INVALID_PARAMETER;
  }
  // Beyond THREAD_WAIT_OBJECTS the caller must supply the wait blocks, as in the real kernel,
  // although Wait itself does not use them.
  if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
    plat::verifier::Fail(plat::verifier::rule::kWaitBlocks, call,
                         Format("%lu objects need a caller-supplied wait block array", static_cast<unsigned long>(Count)));
    return STATUS_INVALID_PARAMETER;
  }
  if (WaitBlockArray != nullptr) {
    for (ULONG i = 0; i < Count; ++i) {
      WaitBlockArray[i].Object = Object[i];
      WaitBlockArray[i].WaitKey = static_cast<USHORT>(i);
      WaitBlockArray[i].WaitType = static_cast<UCHAR>(WaitType);
      // The blocks form a ring: with three objects, 0 leads to 1, 1 to 2 and 2 back to 0.
      WaitBlockArray[i].NextWaitBlock = i + 1 < Count ? &WaitBlockArray[i + 1] : &WaitBlockArray[0];
    }
  }
  return Wait(Object, Count, WaitType, Timeout, call);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval, const char* plat_file, int plat_line) {
  VTime span = Interval->QuadPart < 0 ? -Interval->QuadPart : 0;
  // A positive interval is an absolute time and needs the machine's clock. Without a machine the
  // span stays 0, and a time already past also becomes 0.
  if (Interval->QuadPart > 0 && M() != nullptr) {
    span = Interval->QuadPart - (plat::kSystemTimeEpoch + M()->now);
    if (span < 0) span = 0;
  }
  return Sleep(span, Where{"KeDelayExecutionThread", plat_file, plat_line});
}

VOID NdisMSleep(ULONG MicrosecondsToSleep, const char* plat_file, int plat_line) {
  Sleep(static_cast<VTime>(MicrosecondsToSleep) * plat::kUs, Where{"NdisMSleep", plat_file, plat_line});
}

// Moves the clock forward in place, with no preemption point, so no other context runs during the
// stall. Without a machine it does nothing.
VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
  if (plat::Machine::Impl* m = M()) m->now += static_cast<VTime>(MicroSeconds) * plat::kUs;
}
