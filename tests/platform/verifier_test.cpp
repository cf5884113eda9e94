// Every verifier rule fires on a tiny misuse, with one message naming rule, call, context, time and seed.
#include <gtest/gtest.h>
#include <platform/machine.h>
#include <platform/ndis_core.h>
#include <platform/verifier.h>

#include <functional>
#include <vector>

namespace {

using plat::kMs;
using plat::Machine;
namespace verifier = plat::verifier;

// The leak case and MessageNamesCallContextTimeAndSeed match the context name 'misuser', and the
// latter also seed 77, so changing either here breaks those patterns.
void InPassive(const std::function<void()>& body) {
  Machine m({.seed = 77});
  m.RunPassive("misuser", body);
}

// ctx must point at a live std::function; InTimer passes its own parameter, which outlives the
// m.Run() that fires the timer. The timer cases under FREED_WHILE_QUEUED pass null, so there the
// callback must not run.
void TimerCallback(PVOID, PVOID ctx, PVOID, PVOID) { (*static_cast<std::function<void()>*>(ctx))(); }

// Runs body from an NDIS timer callback at DISPATCH.
void InTimer(std::function<void()> body) {
  Machine m;
  NDIS_TIMER t;
  NdisInitializeTimer(&t, TimerCallback, &body);
  NdisSetTimer(&t, 1);
  m.Run();
}

// Frees a block, then `between` others of another size (so that none of them takes its address),
// then the first one again.
void FreeTwiceWithFreesBetween(int between) {
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT');
  ExFreePoolWithTag(p, 'tseT');
  std::vector<PVOID> others;
  // All the others are allocated before the first of them is freed, so the next loop adds exactly
  // `between` separate frees after that of p.
  for (int i = 0; i < between; ++i) others.push_back(ExAllocatePoolWithTag(NonPagedPool, 200, 'tseT'));
  for (PVOID o : others) ExFreePoolWithTag(o, 'tseT');
  ExFreePoolWithTag(p, 'tseT');
}

// rule is a regular expression rather than a plain name: several cases append the text that must
// follow the rule, and one accepts either of two rules.
struct DeathCase {
  const char* rule;
  std::function<void()> misuse;
};

TEST(VerifierDeathTest, EveryRuleFires) {
  // This style runs the test binary afresh for each death test, up to the statement under test,
  // rather than carrying on in a forked copy. Building the table must therefore stay free of side
  // effects; it only stores lambdas.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DeathCase cases[] = {
      {"IRQL_WAIT_AT_DISPATCH", [] { InTimer([] { NdisMSleep(10); }); }},
      {"IRQL_WAIT_AT_DISPATCH", [] {
         InPassive([] {
           KIRQL old;
           // Raising the level by hand reaches the same rule from a passive context. A wait with a
           // time-out, here 5 ms, is still a wait.
           KeRaiseIrql(DISPATCH_LEVEL, &old);
           NDIS_EVENT e;
           NdisInitializeEvent(&e);
           NdisWaitEvent(&e, 5);
         });
       }},
      {"SPINLOCK_ACQUIRED_TWICE", [] {
         InPassive([] {
           NDIS_SPIN_LOCK l;
           NdisAllocateSpinLock(&l);
           // This acquisition raises to DISPATCH_LEVEL, the level the Dpr call below requires, so
           // taking the lock again is the only misuse.
           NdisAcquireSpinLock(&l);
           NdisDprAcquireSpinLock(&l);
         });
       }},
      {"LOCK_NOT_HELD", [] {
         InPassive([] {
           KSPIN_LOCK l;
           KeInitializeSpinLock(&l);
           KeReleaseSpinLock(&l, PASSIVE_LEVEL);
         });
       }},
      {"LOCK_NOT_HELD", [] {
         InPassive([] {
           KMUTEX mu;
           // A mutex starts out free, so the release below comes from a context that does not own
           // it.
           KeInitializeMutex(&mu, 0);
           KeReleaseMutex(&mu, FALSE);
         });
       }},
      {"LOCK_NOT_HELD", [] {
         InPassive([] {
           NDIS_RW_LOCK l;
           NdisInitializeReadWriteLock(&l);
           // No acquire has filled in this state; it is zeroed only so that the release reads
           // defined values.
           LOCK_STATE st{};
           NdisReleaseReadWriteLock(&l, &st);
         });
       }},
      {"SWITCH_HOLDING_SPINLOCK", [] {
         InPassive([] {
           KSPIN_LOCK l;
           KeInitializeSpinLock(&l);
           KIRQL old;
           KeAcquireSpinLock(&l, &old);
           // KeReleaseSpinLock would drop the lock and restore the level together. Lowering alone
           // leaves the lock held at PASSIVE_LEVEL, where the context could be switched out.
           KeLowerIrql(PASSIVE_LEVEL);
         });
       }},
      {"SWITCH_HOLDING_SPINLOCK", [] {
         InTimer([] {
           // Static storage zero-initialises the lock and keeps it alive after the callback has
           // returned still holding it.
           static KSPIN_LOCK l;
           KeAcquireSpinLockAtDpcLevel(&l);
         });
       }},
      {"SWITCH_AT_DISPATCH", [] {
         InPassive([] {
           KIRQL old;
           // The body returns without lowering, so the context ends at DISPATCH_LEVEL with no lock
           // involved, unlike the two cases above.
           KeRaiseIrql(DISPATCH_LEVEL, &old);
         });
       }},
      {"CALLBACK_IRQL_CHANGED", [] { InTimer([] { KeLowerIrql(PASSIVE_LEVEL); }); }},
      {"CALLBACK_IRQL_CHANGED", [] {
         Machine m;
         // The opposite direction to the timer case: this callback returns at a higher level than
         // it was entered at.
         m.At(kMs, "device completion", [] {
           KIRQL old;
           KeRaiseIrql(3, &old);
         });
         m.Run();
       }},
      {"POOL_DOUBLE_FREE", [] {
         InPassive([] {
           PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT');
           ExFreePoolWithTag(p, 'tseT');
           ExFreePoolWithTag(p, 'tseT');
         });
       }},
      // The pool names the double free of a block among its recent frees, and still refuses one
      // whose first free lies too far back to be remembered (as a block it does not know).
      {"POOL_DOUBLE_FREE", [] { InPassive([] { FreeTwiceWithFreesBetween(1000); }); }},
      {"POOL_(DOUBLE_FREE|FREE_UNKNOWN)", [] { InPassive([] { FreeTwiceWithFreesBetween(40000); }); }},
      {"POOL_WRONG_TAG", [] {
         InPassive([] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT'), 'gnrW'); });
       }},
      {"POOL_FREE_UNKNOWN", [] {
         InPassive([] {
           int on_stack;
           NdisFreeMemory(&on_stack, sizeof on_stack, 0);
         });
       }},
      {"POOL_OVERRUN", [] {
         InPassive([] {
           auto* p = static_cast<UCHAR*>(NdisAllocateMemoryWithTagPriority(nullptr, 10, 'tseT', NormalPoolPriority));
           // The block owns bytes 0 to 9, so index 10 is the first byte past its end.
           p[10] = 0;
           NdisFreeMemory(p, 10, 0);
         });
       }},
      {"FREED_WHILE_QUEUED", [] {
         InPassive([] {
           auto* t = static_cast<PNDIS_MINIPORT_TIMER>(
               NdisAllocateMemoryWithTagPriority(nullptr, sizeof(NDIS_MINIPORT_TIMER), 'rmiT', NormalPoolPriority));
           NdisMInitializeTimer(t, nullptr, TimerCallback, nullptr);
           // No virtual time is spent between this call and the free, so the 100 ms timer is still
           // pending when its memory goes.
           NdisMSetTimer(t, 100);
           NdisFreeMemory(t, 0, 0);
         });
       }},
      {"FREED_WHILE_QUEUED", [] {
         InPassive([] {
           // Only the address matters: it names the owner at allocation, and CheckOwnerIdle looks
           // for queued objects under the same address.
           static int adapter;
           NDIS_HANDLE w = NdisAllocateIoWorkItem(&adapter);
           NdisQueueIoWorkItem(w, [](PVOID, NDIS_HANDLE) {}, nullptr);
           verifier::CheckOwnerIdle(&adapter, "MiniportHalt");
         });
       }},
      {"FREED_WHILE_QUEUED", [] {
         // Without preemption the queued item does not get to run before the owner frees it. If it
         // ran first, nothing would be queued and the rule would have no cause to fire.
         Machine m({.preempt = plat::Preempt::Never});
         m.RunPassive("owner", [] {
           NDIS_HANDLE w = NdisAllocateIoWorkItem(nullptr);
           NdisQueueIoWorkItem(w, [](PVOID, NDIS_HANDLE) {}, nullptr);
           NdisFreeIoWorkItem(w);
         });
       }},
      {"FREED_WHILE_QUEUED", [] {
         InPassive([] {
           static int adapter;
           NDIS_MINIPORT_TIMER t;
           NdisMInitializeTimer(&t, &adapter, TimerCallback, nullptr);
           // A periodic timer is armed again after each expiry, so it stays queued until
           // cancelled, and nothing here cancels it.
           NdisMSetPeriodicTimer(&t, 10);
           verifier::CheckOwnerIdle(&adapter, "MiniportHalt");
         });
       }},
      {"FREED_WHILE_QUEUED.*context 'waiter' waits on an object in it", [] {
         Machine m;
         auto* e = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), 'tvE '));
         KeInitializeEvent(e, NotificationEvent, FALSE);
         m.Spawn("waiter", [e] { KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr); });
         // Lets the waiter reach its wait. Without this run the event would have no waiter when
         // its memory is freed.
         m.Run();
         ExFreePoolWithTag(e, 'tvE ');
       }},
      {"WORKITEM_ALREADY_QUEUED", [] {
         // As above, the first queueing must still be pending at the second; an item that had
         // already run could be queued again.
         Machine m({.preempt = plat::Preempt::Never});
         m.RunPassive("owner", [] {
           NDIS_HANDLE w = NdisAllocateIoWorkItem(nullptr);
           NdisQueueIoWorkItem(w, [](PVOID, NDIS_HANDLE) {}, nullptr);
           NdisQueueIoWorkItem(w, [](PVOID, NDIS_HANDLE) {}, nullptr);
         });
       }},
      {"POOL_LEAK_AT_UNLOAD.*'Leak' 24 bytes at verifier_test.cpp:[0-9]+ \\(ExAllocatePoolWithTag, context 'misuser'", [] {
         InPassive([] {
           // The tag is written backwards because its bytes lie in memory lowest first: 'kaeL' is
           // stored as L, e, a, k, which the expected message prints as 'Leak'.
           ExAllocatePoolWithTag(NonPagedPool, 24, 'kaeL');
           plat::mem::CheckNoLeaks("DriverUnload");
         });
       }},
      {"SPINLOCK_HELD_ELSEWHERE", [] {
         InPassive([] {
           KSPIN_LOCK l;
           KeInitializeSpinLock(&l);
           KIRQL old;
           KeAcquireSpinLock(&l, &old);
           // The DPC runs while 'misuser' holds the lock, so the holder is another context. The
           // same context taking it again would be SPINLOCK_ACQUIRED_TWICE.
           Machine::Current().RunAsDpc("dpc", [&] { KeAcquireSpinLockAtDpcLevel(&l); });
         });
       }},
      {"IRQL_TOO_HIGH", [] { InTimer([] { ExAllocatePoolWithTag(PagedPool, 8, 'gaPT'); }); }},
      {"NO_MACHINE", [] {
         // No Machine exists in this case, so the queued DPC has nothing to run on.
         KDPC d;
         KeInitializeDpc(&d, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
         KeInsertQueueDpc(&d, nullptr, nullptr);
       }},
      {"PLATFORM_MISUSE", [] {
         Machine m;
         // Asks the machine to advance from inside one of the contexts it is itself running.
         m.RunPassive("ctx", [&] { m.RunFor(kMs); });
       }},
      {"MUTEX_ACQUIRED_TWICE", [] {
         InPassive([] {
           KGUARDED_MUTEX g;
           KeInitializeGuardedMutex(&g);
           KeAcquireGuardedMutex(&g);
           // A guarded mutex is not recursive, unlike the KMUTEX that wait_test.cpp acquires twice
           // in one context.
           KeAcquireGuardedMutex(&g);
         });
       }},
      {"MUTEX_ACQUIRED_TWICE", [] {
         InPassive([] {
           NDIS_RW_LOCK l;
           NdisInitializeReadWriteLock(&l);
           LOCK_STATE a, b;
           NdisAcquireReadWriteLock(&l, FALSE, &a);
           // Asks for write access while the same context still holds read access. It would wait
           // for its own read lock to be released.
           NdisAcquireReadWriteLock(&l, TRUE, &b);
         });
       }},
      {"IRQL_BAD_LOWER", [] { InPassive([] { KeLowerIrql(DISPATCH_LEVEL); }); }},
      {"IRQL_BAD_RAISE", [] {
         InTimer([] {
           KIRQL old;
           KeRaiseIrql(PASSIVE_LEVEL, &old);
         });
       }},
      {"WAIT_BLOCKS_MISSING", [] {
         InPassive([] {
           KEVENT e[4];
           PVOID o[4];
           for (int i = 0; i < 4; ++i) {
             // The events start signalled, so the wait could be met at once. What is wrong is only
             // the null wait block array, which is allowed for up to three objects, not four.
             KeInitializeEvent(&e[i], NotificationEvent, TRUE);
             o[i] = &e[i];
           }
           KeWaitForMultipleObjects(4, o, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
         });
       }},
      {"WAIT_BAD_OBJECT", [] {
         InPassive([] {
           UCHAR junk[32] = {0x7f};
           KeWaitForSingleObject(junk, Executive, KernelMode, FALSE, nullptr);
         });
       }},
      {"DEADLOCK", [] {
         InPassive([] {
           KEVENT e;
           KeInitializeEvent(&e, NotificationEvent, FALSE);
           // Nothing will set the event, there is no time-out and no other work is pending, so the
           // context can never be resumed.
           KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
         });
       }},
      {"CONTEXT_BLOCKED_AT_EXIT.*stuck", [] {
         Machine m;
         KEVENT e;
         KeInitializeEvent(&e, NotificationEvent, FALSE);
         // The same endless wait in a spawned context: the expected rule here is the one for
         // contexts left blocked, and the pattern also requires the name 'stuck'.
         m.Spawn("stuck", [&] { KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr); });
         m.Run();
       }},
      {"RUNAWAY", [] {
         Machine m({.run_limit = plat::kSec});
         NDIS_TIMER t;
         NdisInitializeTimer(&t, [](PVOID, PVOID, PVOID, PVOID) {}, nullptr);
         NdisSetPeriodicTimer(&t, 100);
         // The predicate never holds and the timer always leaves another expiry due, so the
         // one-second run_limit has to end the run, after about ten expiries of 100 ms.
         m.RunUntil([] { return false; }, -1);
       }},
  };
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.rule);
    // The pattern may match anywhere in the child's error output. Each misuse runs only in its own
    // child process, so statics and broken state do not reach the next case.
    EXPECT_DEATH(c.misuse(), std::string("VERIFIER ") + c.rule);
  }
}

TEST(VerifierDeathTest, MessageNamesCallContextTimeAndSeed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(InPassive([] {
                 // The sleep is in microseconds and the clock counts 100 ns units: 1500 us is
                 // 15000 units, or 0.0015000 s, the two figures expected in the message.
                 NdisMSleep(1500);
                 KSPIN_LOCK l = 0;
                 KeReleaseSpinLockFromDpcLevel(&l);
               }),
               "VERIFIER LOCK_NOT_HELD in KeReleaseSpinLockFromDpcLevel \\(verifier_test.cpp:[0-9]+\\): .*"
               "\\[context 'misuser' IRQL 0, t=0.0015000s \\(15000\\), seed 77\\]");
}

TEST(Verifier, RecordModeKeepsFindingsAndCarriesOn) {
  verifier::ScopedMode mode(verifier::Mode::Record);
  // Findings are kept outside the Machine and survive it, so they are cleared before the test and
  // again at its end, or one test's findings would count in another.
  verifier::ClearFindings();
  {
    // The inner scope destroys the machine before the findings are counted, so a finding made
    // during its teardown would also break the count of two.
    Machine m;
    m.RunPassive("ctx", [] {
      PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, 'tseT');
      ExFreePoolWithTag(p, 'gnrW');  // refused: the block stays allocated
      // Had the wrong-tag call released the block, this would be a double free and a third
      // finding.
      ExFreePoolWithTag(p, 'tseT');
      verifier::Fail("DRIVER_RULE", "MiniportOidRequest", "completed twice");
    });
  }
  ASSERT_EQ(verifier::Findings().size(), 2u);
  EXPECT_EQ(verifier::Findings()[0].rule, "POOL_WRONG_TAG");
  EXPECT_EQ(verifier::Findings()[1].rule, "DRIVER_RULE");
  EXPECT_EQ(verifier::Findings()[1].context, "ctx");
  EXPECT_TRUE(verifier::Recorded("DRIVER_RULE"));
  verifier::ClearFindings();
}

TEST(Verifier, ThrowModeReachesHostCode) {
  verifier::ScopedMode mode(verifier::Mode::Throw);
  Machine m;
  // Fail is called here from the test's own code, outside any context of the machine, and the
  // exception must reach it.
  EXPECT_THROW(verifier::Fail("HOST_RULE", "host", "x"), verifier::Failure);
}

}  // namespace
