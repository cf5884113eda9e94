// IRQL, spin locks (kernel and NDIS forms), interlocked lists and the NDIS read-write lock.
#include "core/machine_impl.h"

namespace plat::core {

namespace {

// Does nothing when there is no machine.
void Preempt(const Where& call) {
  if (Machine::Impl* m = M()) m->PreemptPoint(call);
}

// Removes one entry, the newest that matches. A read lock taken twice has two entries, and each
// release must take away just one.
void ForgetHeld(Context& c, const void* lock, HeldKind kind) {
  // Locks are mostly released in the reverse order of taking: the last one taken goes.
  if (!c.held.empty() && c.held.back().lock == lock && c.held.back().kind == kind) {
    c.held.pop_back();
    return;
  }
  for (auto it = c.held.rbegin(); it != c.held.rend(); ++it) {
    if (it->lock == lock && it->kind == kind) {
      // A reverse iterator's base() is one element further on, hence the step first. With held
      // locks A, B, C and it at B, it.base() is C and std::next(it).base() is B, the one to erase.
      c.held.erase(std::next(it).base());
      return;
    }
  }
}

// The kind has to match as well: holding an RW lock for reading does not count as holding it for
// writing.
bool Holds(const Context& c, const void* lock, HeldKind kind) {
  for (const Held& h : c.held)
    if (h.lock == lock && h.kind == kind) return true;
  return false;
}

// A raise to the current level is allowed. A raise to a lower one is reported and changes nothing,
// yet the current level is still returned, so a caller that later restores it ends up where it
// was.
KIRQL Raise(KIRQL irql, const Where& call) {
  // The preempt point comes before the raise, and is left out at DISPATCH_LEVEL and above, where
  // the context is not to be switched out.
  if (Cur().irql < DISPATCH_LEVEL) Preempt(call);
  Context& c = Cur();
  KIRQL old = c.irql;
  if (irql < old) {
    verifier::Fail(verifier::rule::kBadRaise, call, Format("raise from IRQL %d to lower IRQL %d", old, irql));
    return old;
  }
  c.irql = irql;
  return old;
}

// The findings, out of line: the checks that pass stay small.
[[gnu::noinline, gnu::cold]] void FailBadLower(const Context& c, KIRQL irql, const Where& call) {
  verifier::Fail(verifier::rule::kBadLower, call, Format("lower from IRQL %d to higher IRQL %d", c.irql, irql));
}

[[gnu::noinline, gnu::cold]] void FailSpinTwice(const Context& c, PKSPIN_LOCK lock, const Where& call) {
  verifier::Fail(verifier::rule::kSpinLockTwice, call,
                 Format("context '%s' already holds spin lock %p", c.name.c_str(), static_cast<void*>(lock)));
}

// The lock word is the holder's context id, so this has to run before AcquireSpin writes the new
// id.
[[gnu::noinline, gnu::cold]] void FailSpinElsewhere(PKSPIN_LOCK lock, const Where& call) {
  verifier::Fail(verifier::rule::kSpinLockElsewhere, call,
                 Format("spin lock %p is held by context id %llu", static_cast<void*>(lock),
                        static_cast<unsigned long long>(*lock)));
}

[[gnu::noinline, gnu::cold]] void FailNotHeld(const Context& c, PKSPIN_LOCK lock, const Where& call) {
  verifier::Fail(verifier::rule::kLockNotHeld, call,
                 Format("context '%s' releases spin lock %p it does not hold (%s)", c.name.c_str(),
                        static_cast<void*>(lock), *lock == 0 ? "free" : "held by another context"));
}

[[gnu::noinline, gnu::cold]] void FailIrqlTooHigh(const Context& c, const Where& call) {
  verifier::Fail(verifier::rule::kIrqlTooHigh, call, Format("called at IRQL %d", c.irql));
}

}  // namespace

// Also the tail of every release that restores an IRQL. Passing the current level is allowed and
// still reaches the preempt point.
void LowerIrql(KIRQL irql, const Where& call) {
  Context& c = Cur();
  if (irql > c.irql) [[unlikely]] {
    FailBadLower(c, irql, call);
    return;
  }
  c.irql = irql;
  // Only after the new level is stored, so whatever happens at the preempt point sees the context
  // at its lowered IRQL.
  Preempt(call);
}

// The lock word is 0 when free and otherwise the holder's context id, so an id must never be 0.
// The held list mirrors the word for each context, and both must change together. IRQL is left to
// the callers.
void AcquireSpin(PKSPIN_LOCK lock, const Where& call) {
  Context& c = Cur();
  // Returns without a second held entry, so the one release that belongs to the first acquire
  // still balances.
  if (*lock == c.id) [[unlikely]] {
    FailSpinTwice(c, lock, call);
    return;
  }
  // There is no spinning here: a lock held by another context becomes a finding at once.
  if (*lock != 0) [[unlikely]]
    FailSpinElsewhere(lock, call);
  *lock = static_cast<KSPIN_LOCK>(c.id);
  c.held.push_back(Held{lock, HeldKind::Spin});
}

void ReleaseSpin(PKSPIN_LOCK lock, const Where& call) {
  Context& c = Cur();
  // Covers a free lock as well as another context's lock; in both cases the word and the held list
  // stay as they are.
  if (*lock != c.id) [[unlikely]] {
    FailNotHeld(c, lock, call);
    return;
  }
  *lock = 0;
  ForgetHeld(c, lock, HeldKind::Spin);
}

}  // namespace plat::core

using namespace plat::core;
using plat::VTime;
namespace verifier = plat::verifier;

// ---- IRQL ----------------------------------------------------------------------------------------

KIRQL KeGetCurrentIrql() { return Cur().irql; }

KIRQL KfRaiseIrql(KIRQL NewIrql, const char* plat_file, int plat_line) {
  return Raise(NewIrql, Where{"KfRaiseIrql", plat_file, plat_line});
}

// OldIrql is written even when the raise is refused, and then holds the unchanged level.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql, const char* plat_file, int plat_line) {
  *OldIrql = Raise(NewIrql, Where{"KeRaiseIrql", plat_file, plat_line});
}

VOID KeLowerIrql(KIRQL NewIrql, const char* plat_file, int plat_line) {
  LowerIrql(NewIrql, Where{"KeLowerIrql", plat_file, plat_line});
}

// From above DISPATCH_LEVEL this counts as a raise to a lower IRQL and is reported by Raise.
KIRQL KeRaiseIrqlToDpcLevel(const char* plat_file, int plat_line) {
  return Raise(DISPATCH_LEVEL, Where{"KeRaiseIrqlToDpcLevel", plat_file, plat_line});
}

// ---- spin locks ----------------------------------------------------------------------------------

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

// Common to the acquires that raise. The preempt point comes first, at the old IRQL, and there is
// none between raising and taking the lock. Called at PASSIVE_LEVEL (0), it sets the level to
// DISPATCH_LEVEL (2) and returns 0 for the release to restore.
static KIRQL AcquireRaising(PKSPIN_LOCK lock, const Where& call) {
  if (Cur().irql < DISPATCH_LEVEL) Preempt(call);
  Context& c = Cur();
  if (c.irql > DISPATCH_LEVEL) [[unlikely]]
    FailIrqlTooHigh(c, call);
  KIRQL old = c.irql;
  c.irql = DISPATCH_LEVEL;
  AcquireSpin(lock, call);
  return old;
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql, const char* plat_file, int plat_line) {
  *OldIrql = AcquireRaising(SpinLock, Where{"KeAcquireSpinLock", plat_file, plat_line});
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock, const char* plat_file, int plat_line) {
  return AcquireRaising(SpinLock, Where{"KeAcquireSpinLockRaiseToDpc", plat_file, plat_line});
}

// The lock must go before the IRQL does. LowerIrql ends in a preempt point, and a context that ran
// there while the word was still set would be reported for a lock held elsewhere.
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql, const char* plat_file, int plat_line) {
  const Where call{"KeReleaseSpinLock", plat_file, plat_line};
  ReleaseSpin(SpinLock, call);
  LowerIrql(NewIrql, call);
}

// Neither raises nor checks the IRQL; the caller is expected to be at DISPATCH_LEVEL already and
// to use the matching release below.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, const char* plat_file, int plat_line) {
  AcquireSpin(SpinLock, Where{"KeAcquireSpinLockAtDpcLevel", plat_file, plat_line});
}

// Leaves the IRQL alone and has no preempt point.
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock, const char* plat_file, int plat_line) {
  ReleaseSpin(SpinLock, Where{"KeReleaseSpinLockFromDpcLevel", plat_file, plat_line});
}

VOID NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock) {
  SpinLock->SpinLock = 0;
  SpinLock->OldIrql = PASSIVE_LEVEL;
}

// Only a check: the lock word is not cleared, and a free lock passes without a trace.
VOID NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock, const char* plat_file, int plat_line) {
  if (SpinLock->SpinLock != 0)
    plat::verifier::Fail(plat::verifier::rule::kFreedWhileQueued, Where{"NdisFreeSpinLock", plat_file, plat_line},
                         "the spin lock is still held");
}

VOID NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock, const char* plat_file, int plat_line) {
  KIRQL old = AcquireRaising(&SpinLock->SpinLock, Where{"NdisAcquireSpinLock", plat_file, plat_line});
  // Stored only once the lock is taken. The field is shared by all users of the lock and belongs
  // to the current holder, so writing it earlier could overwrite the level another holder has yet
  // to restore.
  SpinLock->OldIrql = old;
}

VOID NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock, const char* plat_file, int plat_line) {
  const Where call{"NdisReleaseSpinLock", plat_file, plat_line};
  // Read while the lock is still held, since after the release the field belongs to the next
  // holder.
  KIRQL old = SpinLock->OldIrql;
  ReleaseSpin(&SpinLock->SpinLock, call);
  LowerIrql(old, call);
}

// Does not touch OldIrql, so it must be paired with NdisDprReleaseSpinLock. NdisReleaseSpinLock
// would lower to whatever an earlier acquire left there, or to PASSIVE_LEVEL on a fresh lock.
VOID NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock, const char* plat_file, int plat_line) {
  AcquireSpin(&SpinLock->SpinLock, Where{"NdisDprAcquireSpinLock", plat_file, plat_line});
}

VOID NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock, const char* plat_file, int plat_line) {
  ReleaseSpin(&SpinLock->SpinLock, Where{"NdisDprReleaseSpinLock", plat_file, plat_line});
}

// ---- interlocked lists ---------------------------------------------------------------------------

namespace {

// Runs f at DISPATCH_LEVEL with the lock held and keeps its result across the release. f must
// return a value, and must not take the same lock, which would be reported as taken twice.
template <typename F>
auto Locked(PKSPIN_LOCK lock, const Where& call, F&& f) {
  KIRQL old = AcquireRaising(lock, call);
  auto r = f();
  ReleaseSpin(lock, call);
  LowerIrql(old, call);
  return r;
}

}  // namespace

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock, const char* plat_file,
                                        int plat_line) {
  return Locked(Lock, Where{"ExInterlockedInsertHeadList", plat_file, plat_line}, [&]() -> PLIST_ENTRY {
    // Must be read before the insert, after which Flink is the new entry. Putting X in front of A,
    // B returns A; on an empty list the result is null, which tells the caller that X is the only
    // entry.
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    return first;
  });
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock, const char* plat_file,
                                        int plat_line) {
  return Locked(Lock, Where{"ExInterlockedInsertTailList", plat_file, plat_line}, [&]() -> PLIST_ENTRY {
    // The same at the other end: adding X behind A, B returns B, and an empty list gives null.
    PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    return last;
  });
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock, const char* plat_file, int plat_line) {
  // The test is needed because the list is circular: removing from an empty one would hand back
  // the head itself as if it were an entry.
  return Locked(Lock, Where{"ExInterlockedRemoveHeadList", plat_file, plat_line},
                [&]() -> PLIST_ENTRY { return IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead); });
}

// The lock and IRQL checks come from Locked, so a caller that already holds the lock is reported
// although the push itself is a plain interlocked call.
PSLIST_ENTRY ExInterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry, PKSPIN_LOCK Lock,
                                         const char* plat_file, int plat_line) {
  return Locked(Lock, Where{"ExInterlockedPushEntrySList", plat_file, plat_line},
                [&] { return InterlockedPushEntrySList(ListHead, ListEntry); });
}

PSLIST_ENTRY ExInterlockedPopEntrySList(PSLIST_HEADER ListHead, PKSPIN_LOCK Lock, const char* plat_file, int plat_line) {
  return Locked(Lock, Where{"ExInterlockedPopEntrySList", plat_file, plat_line},
                [&] { return InterlockedPopEntrySList(ListHead); });
}

// The NDIS forms pass on only the inner lock word. The old IRQL stays in a local of Locked,
// OldIrql is not used, and findings carry the name of the Ex function.
PLIST_ENTRY NdisInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PNDIS_SPIN_LOCK SpinLock,
                                          const char* plat_file, int plat_line) {
  return ExInterlockedInsertHeadList(ListHead, ListEntry, &SpinLock->SpinLock, plat_file, plat_line);
}

PLIST_ENTRY NdisInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PNDIS_SPIN_LOCK SpinLock,
                                          const char* plat_file, int plat_line) {
  return ExInterlockedInsertTailList(ListHead, ListEntry, &SpinLock->SpinLock, plat_file, plat_line);
}

PLIST_ENTRY NdisInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PNDIS_SPIN_LOCK SpinLock, const char* plat_file,
                                          int plat_line) {
  return ExInterlockedRemoveHeadList(ListHead, &SpinLock->SpinLock, plat_file, plat_line);
}

PSLIST_ENTRY NdisInterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry, PNDIS_SPIN_LOCK Lock,
                                           const char* plat_file, int plat_line) {
  return ExInterlockedPushEntrySList(ListHead, ListEntry, &Lock->SpinLock, plat_file, plat_line);
}

PSLIST_ENTRY NdisInterlockedPopEntrySList(PSLIST_HEADER ListHead, PNDIS_SPIN_LOCK Lock, const char* plat_file, int plat_line) {
  return ExInterlockedPopEntrySList(ListHead, &Lock->SpinLock, plat_file, plat_line);
}

// ---- read-write lock -----------------------------------------------------------------------------

namespace {
constexpr ULONG kRwSignature = 0x4b525744;  // 'DWRK'
// Stored in the caller's LOCK_STATE to tell the release which kind of hold to undo; 0 there means
// nothing to release.
constexpr USHORT kRead = 1;
constexpr USHORT kWrite = 2;
}  // namespace

VOID NdisInitializeReadWriteLock(PNDIS_RW_LOCK Lock) {
  *Lock = NDIS_RW_LOCK{};
  Lock->Signature = kRwSignature;
}

// A writer is recorded by its id in Context, readers by ReaderCount, and each hold also by an
// entry in the context's held list. The old IRQL goes into the caller's LOCK_STATE rather than the
// lock, because several readers can each have their own.
VOID NdisAcquireReadWriteLock(PNDIS_RW_LOCK Lock, BOOLEAN fWrite, PLOCK_STATE LockState, const char* plat_file,
                              int plat_line) {
  const Where call{"NdisAcquireReadWriteLock", plat_file, plat_line};
  if (Cur().irql < DISPATCH_LEVEL) Preempt(call);
  Context& c = Cur();
  if (c.irql > DISPATCH_LEVEL) plat::verifier::Fail(plat::verifier::rule::kIrqlTooHigh, call, Format("called at IRQL %d", c.irql));
  KIRQL old = c.irql;
  // The context id in pointer form, so that a null Context can mean that there is no writer.
  auto me = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(c.id));
  if (fWrite) {
    // Neither a second write nor an upgrade from read to write is allowed. The return comes before
    // any change, so IRQL, lock and LOCK_STATE keep their values.
    if (Lock->Context == me || Holds(c, Lock, HeldKind::RwRead)) {
      plat::verifier::Fail(plat::verifier::rule::kMutexTwice, call,
                           Format("context '%s' acquires RW lock %p for write while holding it for %s", c.name.c_str(),
                                  static_cast<void*>(Lock), Lock->Context == me ? "write" : "read"));
      return;
    }
    if (Lock->Context != nullptr || Lock->ReaderCount != 0)
      plat::verifier::Fail(plat::verifier::rule::kSpinLockElsewhere, call,
                           Format("RW lock %p is held by a context that is not running", static_cast<void*>(Lock)));
    c.irql = DISPATCH_LEVEL;
    Lock->Context = me;
    c.held.push_back(Held{Lock, HeldKind::RwWrite});
    LockState->LockState = kWrite;
  } else {
    // A context that holds the lock for writing may also take it for reading; only another writer
    // is a finding.
    if (Lock->Context != nullptr && Lock->Context != me)
      plat::verifier::Fail(plat::verifier::rule::kSpinLockElsewhere, call,
                           Format("RW lock %p is write-held by a context that is not running", static_cast<void*>(Lock)));
    c.irql = DISPATCH_LEVEL;
    // Reads nest. Two from PASSIVE_LEVEL give a count of 2 and old levels 0 and 2 in two
    // LOCK_STATEs; releasing in reverse order goes back to 2 and then to 0.
    Lock->ReaderCount++;
    c.held.push_back(Held{Lock, HeldKind::RwRead});
    LockState->LockState = kRead;
  }
  LockState->OldIrql = old;
}

VOID NdisReleaseReadWriteLock(PNDIS_RW_LOCK Lock, PLOCK_STATE LockState, const char* plat_file, int plat_line) {
  const Where call{"NdisReleaseReadWriteLock", plat_file, plat_line};
  Context& c = Cur();
  auto me = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(c.id));
  // The LOCK_STATE, the lock and the held list must all agree on the kind of hold before anything
  // is undone. Otherwise the release is reported and the IRQL is not lowered.
  if (LockState->LockState == kWrite && Lock->Context == me && Holds(c, Lock, HeldKind::RwWrite)) {
    Lock->Context = nullptr;
    ForgetHeld(c, Lock, HeldKind::RwWrite);
  } else if (LockState->LockState == kRead && Holds(c, Lock, HeldKind::RwRead) && Lock->ReaderCount > 0) {
    Lock->ReaderCount--;
    ForgetHeld(c, Lock, HeldKind::RwRead);
  } else {
    plat::verifier::Fail(plat::verifier::rule::kLockNotHeld, call,
                         Format("context '%s' releases RW lock %p it does not hold with this LOCK_STATE", c.name.c_str(),
                                static_cast<void*>(Lock)));
    return;
  }
  // Cleared so that a second release with the same LOCK_STATE matches neither branch and is
  // reported.
  LockState->LockState = 0;
  // Last, because it can switch contexts, and the lock must be seen as released by then.
  LowerIrql(LockState->OldIrql, call);
}
