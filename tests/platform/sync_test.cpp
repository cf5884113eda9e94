// IRQL, spin locks, interlocked lists and the NDIS read-write lock.
#include <gtest/gtest.h>
#include <platform/machine.h>
#include <platform/ndis_core.h>

namespace {

using plat::Machine;
using plat::Preempt;

TEST(SpinLock, IrqlRaisedAndRestoredByEveryForm) {
  Machine m;
  m.RunPassive("ctx", [] {
    KSPIN_LOCK k;
    KeInitializeSpinLock(&k);
    KIRQL old;
    KeAcquireSpinLock(&k, &old);
    // The acquire hands back the level from before the raise, and the release needs just that
    // value to restore it.
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&k, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // This form returns the old level instead of writing it through a pointer.
    old = KeAcquireSpinLockRaiseToDpc(&k);
    KeReleaseSpinLock(&k, old);

    NDIS_SPIN_LOCK n;
    NdisAllocateSpinLock(&n);
    NdisAcquireSpinLock(&n);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The Dpr forms leave the level alone, so they may be used only at DISPATCH_LEVEL. Holding n
    // provides that here.
    NdisDprAcquireSpinLock(reinterpret_cast<PNDIS_SPIN_LOCK>(&k));  // a second lock, nested
    NdisDprReleaseSpinLock(reinterpret_cast<PNDIS_SPIN_LOCK>(&k));
    NdisReleaseSpinLock(&n);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    NdisFreeSpinLock(&n);

    // The AtDpcLevel pair does not change the level either, so the raise and the final lowering
    // are done by hand around it.
    KIRQL raised = KeRaiseIrqlToDpcLevel();
    KeAcquireSpinLockAtDpcLevel(&k);
    KeReleaseSpinLockFromDpcLevel(&k);
    KeLowerIrql(raised);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  });
}

TEST(InterlockedLists, ReturnOldEntriesAndRestoreIrql) {
  Machine m;
  m.RunPassive("ctx", [] {
    KSPIN_LOCK k;
    KeInitializeSpinLock(&k);
    LIST_ENTRY head, a, b, c;
    InitializeListHead(&head);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &a, &k), nullptr);
    // Inserting at the tail returns the former last entry, inserting at the head the former first
    // one, and an empty list gives null. After the three insertions the order is c, a, b.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b, &k), &a);
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &c, &k), &a);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &k), &c);
    NDIS_SPIN_LOCK n;
    NdisAllocateSpinLock(&n);
    // The list now goes on under n instead of k. With one context nothing competes for it, but
    // callers that share a list must all pass the same lock.
    EXPECT_EQ(NdisInterlockedRemoveHeadList(&head, &n), &a);
    EXPECT_EQ(NdisInterlockedInsertHeadList(&head, &a, &n), &b);
    EXPECT_EQ(NdisInterlockedRemoveHeadList(&head, &n), &a);
    EXPECT_EQ(NdisInterlockedRemoveHeadList(&head, &n), &b);
    EXPECT_EQ(NdisInterlockedRemoveHeadList(&head, &n), nullptr);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    SLIST_HEADER s;
    InitializeSListHead(&s);
    SLIST_ENTRY e1, e2;
    EXPECT_EQ(ExInterlockedPushEntrySList(&s, &e1, &k), nullptr);
    // A push returns the entry that was on top before, so e2 now lies above e1 and the pops give
    // them back in reverse order.
    EXPECT_EQ(NdisInterlockedPushEntrySList(&s, &e2, &n), &e1);
    EXPECT_EQ(QueryDepthSList(&s), 2);
    EXPECT_EQ(NdisInterlockedPopEntrySList(&s, &n), &e2);
    EXPECT_EQ(ExInterlockedPopEntrySList(&s, &k), &e1);
    EXPECT_EQ(InterlockedPopEntrySList(&s), nullptr);
    EXPECT_EQ(QueryDepthSList(&s), 0);
  });
}

TEST(Interlocked, ResultsAreOldOrNewValueAsDocumented) {
  // Increment and decrement return the new value, the other calls the old one. The value goes 5,
  // 6, 5, 8, stays 8 when compared with 7, then becomes 1, 7 (1 | 6), 3 (7 & 3) and 9.
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 8);  // no exchange
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 8);
  EXPECT_EQ(InterlockedOr(&v, 6), 1);
  EXPECT_EQ(InterlockedAnd(&v, 3), 7);
  EXPECT_EQ(InterlockedExchange(&v, 9), 3);
  LONG64 w = 1;
  EXPECT_EQ(InterlockedCompareExchange64(&w, 2, 1), 1);
  // The addend lies above bit 31, so this needs the full 64-bit operation. The returned 2 is what
  // the exchange before it stored.
  EXPECT_EQ(InterlockedExchangeAdd64(&w, 1LL << 40), 2);
  int x, y;
  PVOID p = &x;
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &y, &x), &x);
  EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &y);
}

TEST(ReadWriteLock, WritersExcludeEveryoneReadersShare) {
  for (Preempt p : {Preempt::Always, Preempt::BySeed}) {
    Machine m({.seed = 9, .preempt = p});
    NDIS_RW_LOCK lock;
    NdisInitializeReadWriteLock(&lock);
    int readers = 0, writers = 0, violations = 0, max_readers = 0;
    KEVENT tick;
    KeInitializeEvent(&tick, NotificationEvent, FALSE);
    for (int i = 0; i < 5; ++i) {
      // Contexts 0 and 1 write, and 2 to 4 read.
      bool writer = i < 2;
      m.Spawn((writer ? "writer" : "reader") + std::to_string(i), [&, writer] {
        for (int k = 0; k < 20; ++k) {
          LOCK_STATE st;
          NdisAcquireReadWriteLock(&lock, writer, &st);
          EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
          if (writer) {
            // The check comes before the context counts itself, so any nonzero value means that
            // somebody else is inside the lock.
            violations += writers != 0 || readers != 0;
            ++writers;
            // At PASSIVE_LEVEL this call could switch contexts. Placed between the two counter
            // changes, it would let another context in if a holder could be preempted.
            KeSetEvent(&tick, 0, FALSE);
            --writers;
          } else {
            violations += writers != 0;
            ++readers;
            max_readers = std::max(max_readers, readers);
            // The nested acquire has its own state, so that the outer one is kept intact for the
            // outer release.
            LOCK_STATE again;  // readers may nest
            NdisAcquireReadWriteLock(&lock, FALSE, &again);
            NdisReleaseReadWriteLock(&lock, &again);
            --readers;
          }
          NdisReleaseReadWriteLock(&lock, &st);
          EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
          // Sleeping after the release, back at PASSIVE_LEVEL, lets the other contexts take their
          // turns between rounds.
          NdisMSleep(10);
        }
      });
    }
    m.Run();
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(max_readers, 1);  // one processor: a holder at DISPATCH is never preempted
    // Once all contexts have ended, the lock must be idle again; a leftover reader or owner would
    // mean an acquire and a release that did not pair up.
    EXPECT_EQ(lock.ReaderCount, 0u);
    EXPECT_EQ(lock.Context, nullptr);
  }
}

}  // namespace
