// Events, mutexes, multi-object waits and system threads.
#include <gtest/gtest.h>
#include <platform/machine.h>
#include <platform/ndis_core.h>

#include <optional>

namespace {

using plat::kMs;
using plat::Machine;
using plat::VTime;

struct MultiCase {
  const char* name;
  WAIT_TYPE type;
  // Zero means set before the wait starts, which differs from an empty value.
  std::optional<VTime> set0, set1;  // when each event is set (none: never)
  std::optional<VTime> timeout;     // relative; none: forever
  NTSTATUS status;
  VTime returns_at;
};

TEST(Wait, MultipleObjectsTable) {
  const MultiCase cases[] = {
      {"any: first set first", WaitAny, 5 * kMs, 10 * kMs, {}, STATUS_WAIT_0, 5 * kMs},
      {"any: second set first", WaitAny, 8 * kMs, 3 * kMs, {}, STATUS_WAIT_0 + 1, 3 * kMs},
      {"any: both already set reports lowest", WaitAny, 0, 0, {}, STATUS_WAIT_0, 0},
      {"any: time-out before any", WaitAny, 5 * kMs, {}, 2 * kMs, STATUS_TIMEOUT, 2 * kMs},
      {"any: zero time-out polls", WaitAny, 5 * kMs, {}, 0, STATUS_TIMEOUT, 0},
      {"all: returns when the last is set", WaitAll, 5 * kMs, 10 * kMs, {}, STATUS_WAIT_0, 10 * kMs},
      {"all: time-out with one set", WaitAll, 5 * kMs, {}, 7 * kMs, STATUS_TIMEOUT, 7 * kMs},
      {"all: within time-out", WaitAll, 1 * kMs, 2 * kMs, 7 * kMs, STATUS_WAIT_0, 2 * kMs},
  };
  for (const MultiCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    KEVENT e[2];
    for (auto& ev : e) KeInitializeEvent(&ev, NotificationEvent, FALSE);
    std::optional<VTime> sets[2] = {c.set0, c.set1};
    for (int i = 0; i < 2; ++i) {
      if (!sets[i]) continue;
      // An event due at 0 is set directly, so it is already signalled when the waiter arrives; the
      // others are scheduled on the machine's clock.
      if (*sets[i] == 0)
        KeSetEvent(&e[i], 0, FALSE);
      else
        m.At(*sets[i], "set", [&e, i] { KeSetEvent(&e[i], 0, FALSE); });
    }
    // Neither -1 is an expected result, so a waiter that never returned fails both checks below.
    NTSTATUS status = -1;
    VTime at = -1;
    m.RunPassive("waiter", [&] {
      PVOID objs[2] = {&e[0], &e[1]};
      LARGE_INTEGER t;
      // A negative due time is relative, in 100 ns units: 2 ms becomes -20000. A zero time-out
      // stays 0 and polls, while an empty one passes a null pointer and waits for ever.
      if (c.timeout) t.QuadPart = -*c.timeout;
      status = KeWaitForMultipleObjects(2, objs, c.type, Executive, KernelMode, FALSE, c.timeout ? &t : nullptr, nullptr);
      at = m.Now();
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(at, c.returns_at);
  }
}

TEST(Wait, ManyObjectsNeedWaitBlocks) {
  Machine m;
  KEVENT e[5];
  // Five objects exceed the three wait blocks built into a thread, so the caller supplies one per
  // object and must keep them alive for the whole wait.
  KWAIT_BLOCK blocks[5];
  PVOID objs[5];
  for (int i = 0; i < 5; ++i) {
    KeInitializeEvent(&e[i], SynchronizationEvent, FALSE);
    objs[i] = &e[i];
  }
  m.At(3 * kMs, "set4", [&] { KeSetEvent(&e[4], 0, FALSE); });
  m.RunPassive("w", [&] {
    // WaitAny reports the index of the object that ended the wait: only e[4] is set, hence
    // STATUS_WAIT_0 + 4.
    EXPECT_EQ(KeWaitForMultipleObjects(5, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks), STATUS_WAIT_0 + 4);
  });
  EXPECT_EQ(KeReadStateEvent(&e[4]), 0);  // synchronization event consumed by the wait
  EXPECT_EQ(blocks[4].Object, &e[4]);
}

TEST(Wait, SynchronizationEventReleasesOneWaiterNotificationAll) {
  for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
    Machine m;
    KEVENT e;
    KeInitializeEvent(&e, type, FALSE);
    int woken = 0;
    for (int i = 0; i < 3; ++i)
      m.Spawn("w" + std::to_string(i), [&] {
        LARGE_INTEGER t;
        // The 10 ms time-out lets waiters that are not released finish, so Run() does not leave
        // them blocked when the event is of the synchronization type.
        t.QuadPart = -10 * kMs;
        if (KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t) == STATUS_WAIT_0) ++woken;
      });
    // At 1 ms all three are waiting. KeSetEvent returns the previous state, 0.
    m.At(kMs, "set", [&] { EXPECT_EQ(KeSetEvent(&e, 0, FALSE), 0); });
    m.Run();
    EXPECT_EQ(woken, type == SynchronizationEvent ? 1 : 3);
    EXPECT_EQ(KeReadStateEvent(&e), type == SynchronizationEvent ? 0 : 1);
    // KeResetEvent also returns the previous state: 1 for the notification event, which stays set,
    // and 0 for the other, which its one waiter consumed.
    EXPECT_EQ(KeResetEvent(&e), type == SynchronizationEvent ? 0 : 1);
  }
}

TEST(Wait, MutexIsRecursiveForItsOwnerAndBlocksOthers) {
  Machine m;
  KMUTEX mu;
  KeInitializeMutex(&mu, 0);
  VTime other_got = -1;
  m.Spawn("owner", [&] {
    KeWaitForMutexObject(&mu, Executive, KernelMode, FALSE, nullptr);
    KeWaitForMutexObject(&mu, Executive, KernelMode, FALSE, nullptr);
    // The state counts down from 1 when free: 0 after the first acquisition, -1 after the second.
    EXPECT_EQ(KeReadStateMutex(&mu), -1);
    m.Spawn("other", [&] {
      KeWaitForSingleObject(&mu, Executive, KernelMode, FALSE, nullptr);
      other_got = m.Now();
      KeReleaseMutex(&mu, FALSE);
    });
    // Sleeping lets "other" run and block on the mutex while it is held twice.
    NdisMSleep(1000);
    KeReleaseMutex(&mu, FALSE);
    NdisMSleep(1000);
    EXPECT_EQ(other_got, -1);  // still owned once
    KeReleaseMutex(&mu, FALSE);
  });
  m.Run();
  // The first release, at 1 ms, only takes the state from -1 to 0. The second, at 2 ms, frees the
  // mutex and lets "other" in.
  EXPECT_EQ(other_got, 2 * kMs);
  EXPECT_EQ(KeReadStateMutex(&mu), 1);
}

TEST(Wait, GuardedMutexSerialisesContexts) {
  Machine m({.preempt = plat::Preempt::Always});
  KGUARDED_MUTEX g;
  KeInitializeGuardedMutex(&g);
  int inside = 0, max_inside = 0;
  for (int i = 0; i < 3; ++i)
    m.Spawn("c" + std::to_string(i), [&] {
      for (int k = 0; k < 3; ++k) {
        KeAcquireGuardedMutex(&g);
        // inside is raised on entry and lowered before release, so two contexts in the section
        // together would push the maximum to 2.
        max_inside = std::max(max_inside, ++inside);
        NdisMSleep(100);  // sleeping while holding a guarded mutex is allowed
        --inside;
        KeReleaseGuardedMutex(&g);
      }
    });
  m.Run();
  EXPECT_EQ(max_inside, 1);
  // Three contexts with three holds of 100 us each take 900 us end to end; overlapping holds would
  // finish sooner.
  EXPECT_EQ(m.Now(), 9 * 100 * plat::kUs);
}

TEST(Wait, SystemThreadIsWaitableThroughItsObject) {
  Machine m;
  VTime joined = -1;
  m.RunPassive("main", [&] {
    HANDLE h = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID) {
                    NdisMSleep(3000);
                    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
                    // Ends the thread here, and that signals the thread object waited on below.
                    PsTerminateSystemThread(STATUS_SUCCESS);
                  },
                  nullptr),
              STATUS_SUCCESS);
    PVOID obj = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, nullptr, KernelMode, &obj, nullptr), STATUS_SUCCESS);
    // The reference in obj keeps the thread object alive without the handle, so closing it before
    // the wait is fine. The second ZwClose must then find the handle invalid.
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(obj, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    joined = m.Now();
    ObDereferenceObject(obj);
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
  });
  // The thread sleeps 3000 us before it ends, so the join returns at 3 ms.
  EXPECT_EQ(joined, 3 * kMs);
  EXPECT_EQ(m.LiveContexts(), 0u);
}

}  // namespace
