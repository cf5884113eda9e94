// Timers, DPCs, work items: cancel and re-arm semantics, IRQL and context of each callback.
#include <gtest/gtest.h>
#include <platform/machine.h>
#include <platform/ndis_core.h>
#include <platform/verifier.h>

#include <vector>

namespace {

using plat::kMs;
using plat::Machine;
using plat::VTime;

// One step of a timer's script. The time is absolute on the machine's clock, while ms is the delay
// or period handed to the timer call; expect_cancelled matters for Cancel alone.
struct Action {
  VTime at;
  enum Op { Set, Periodic, Cancel } op;
  UINT ms = 0;
  BOOLEAN expect_cancelled = FALSE;
};

struct TimerCase {
  const char* name;
  std::vector<Action> actions;
  // Absolute times of all expected callbacks, in order; an extra one fails the case too.
  std::vector<VTime> fires;
};

TEST(MiniportTimer, CancelAndRearmTable) {
  // Setting a queued timer replaces its due time: set at 0 and again at 5 ms, each for 10 ms, it
  // fires once at 15. A one-shot set at 25 ms for 2 ms ends a 10 ms period, so 27 follows 20 and
  // nothing comes at 30.
  const TimerCase cases[] = {
      {"one shot fires once", {{0, Action::Set, 10}}, {10 * kMs}},
      {"cancel before due", {{0, Action::Set, 10}, {5 * kMs, Action::Cancel, 0, TRUE}}, {}},
      {"cancel after it fired", {{0, Action::Set, 10}, {15 * kMs, Action::Cancel, 0, FALSE}}, {10 * kMs}},
      {"re-arm while queued moves the due time", {{0, Action::Set, 10}, {5 * kMs, Action::Set, 10}}, {15 * kMs}},
      {"cancel then set again", {{0, Action::Set, 10}, {4 * kMs, Action::Cancel, 0, TRUE}, {6 * kMs, Action::Set, 3}},
       {9 * kMs}},
      {"periodic until cancelled", {{0, Action::Periodic, 10}, {35 * kMs, Action::Cancel, 0, TRUE}},
       {10 * kMs, 20 * kMs, 30 * kMs}},
      {"one shot replaces periodic", {{0, Action::Periodic, 10}, {25 * kMs, Action::Set, 2}}, {10 * kMs, 20 * kMs, 27 * kMs}},
      {"zero delay fires now", {{3 * kMs, Action::Set, 0}}, {3 * kMs}},
  };
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    struct State {
      NDIS_MINIPORT_TIMER timer;
      std::vector<VTime> fires;
      std::vector<KIRQL> irqls;
    } s;
    // The callback captures nothing, so that it converts to a plain function pointer; the state
    // reaches it through the context argument.
    NdisMInitializeTimer(
        &s.timer, nullptr,
        [](PVOID, PVOID ctx, PVOID, PVOID) {
          auto* st = static_cast<State*>(ctx);
          st->fires.push_back(Machine::Current().Now());
          st->irqls.push_back(KeGetCurrentIrql());
        },
        &s);
    for (const Action& a : c.actions) {
      // This only schedules the step. It runs inside Run below, so the state it refers to must
      // live until then.
      m.At(a.at, "action", [&s, a] {
        switch (a.op) {
          case Action::Set:
            NdisMSetTimer(&s.timer, a.ms);
            break;
          case Action::Periodic:
            NdisMSetPeriodicTimer(&s.timer, a.ms);
            break;
          case Action::Cancel: {
            // Neither TRUE nor FALSE, so a cancel that leaves the value unwritten fails either
            // way.
            BOOLEAN cancelled = 2;
            NdisMCancelTimer(&s.timer, &cancelled);
            EXPECT_EQ(cancelled, a.expect_cancelled);
            break;
          }
        }
      });
    }
    m.Run(100 * kMs);
    BOOLEAN cancelled;
    // Leaves no timer queued when the state, destroyed before the machine, goes away.
    NdisMCancelTimer(&s.timer, &cancelled);
    EXPECT_EQ(s.fires, c.fires);
    for (KIRQL irql : s.irqls) EXPECT_EQ(irql, DISPATCH_LEVEL);
  }
}

TEST(KernelTimer, SetReportsQueuedDpcRunsWithArgumentsAndTimerSignals) {
  Machine m;
  KTIMER t;
  KDPC d;
  int runs = 0;
  KeInitializeTimerEx(&t, NotificationTimer);
  KeInitializeDpc(
      &d, [](PKDPC, PVOID ctx, PVOID, PVOID) { ++*static_cast<int*>(ctx); }, &runs);
  LARGE_INTEGER due;
  // A negative due time is relative to now, here 5 ms ahead.
  due.QuadPart = -5 * kMs;
  EXPECT_FALSE(KeSetTimer(&t, due, &d));
  // TRUE because the first setting was still queued. It is replaced and not added to, hence the
  // single run checked below.
  EXPECT_TRUE(KeSetTimer(&t, due, &d));
  m.RunPassive("waiter", [&] {
    EXPECT_EQ(KeWaitForSingleObject(&t, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(m.Now(), 5 * kMs);
  });
  m.Run();
  EXPECT_EQ(runs, 1);
  // A notification timer stays signalled after a wait on it has been satisfied.
  EXPECT_TRUE(KeReadStateTimer(&t));
  EXPECT_FALSE(KeCancelTimer(&t));

  // A DPC queued twice runs once; a removed one not at all.
  EXPECT_TRUE(KeInsertQueueDpc(&d, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&d, nullptr, nullptr));
  m.Run();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(KeInsertQueueDpc(&d, nullptr, nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&d));
  EXPECT_FALSE(KeRemoveQueueDpc(&d));
  m.Run();
  EXPECT_EQ(runs, 2);
}

TEST(WorkItem, RunsAtPassiveInItsOwnContextAndMayFreeItself) {
  Machine m;
  struct State {
    NDIS_HANDLE item;
    std::string context;
    // No real IRQL, so a work item that never ran is noticed.
    KIRQL irql = 99;
    bool in_context = false;
  } s;
  // Only the address matters: it is the owner handle here and in the idle check at the end.
  int owner = 0;
  m.RunAsDpc("queuer", [&] {
    s.item = NdisAllocateIoWorkItem(&owner);
    ASSERT_NE(s.item, nullptr);
    NdisQueueIoWorkItem(
        s.item,
        [](PVOID ctx, NDIS_HANDLE item) {
          auto* st = static_cast<State*>(ctx);
          EXPECT_EQ(item, st->item);
          st->irql = KeGetCurrentIrql();
          st->context = Machine::Current().CurrentContextName();
          st->in_context = Machine::Current().InContext();
          NdisMSleep(500);  // may block: it is a PASSIVE context
          NdisFreeIoWorkItem(item);
        },
        &s);
  });
  m.Run();
  EXPECT_EQ(s.irql, PASSIVE_LEVEL);
  EXPECT_TRUE(s.in_context);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(s.context.rfind("workitem#", 0), 0u);
  plat::verifier::CheckOwnerIdle(&owner, "halt");
}

}  // namespace
