// Scheduler: determinism, virtual time, preemption modes, At events, RunAsDpc.
#include <gtest/gtest.h>
#include <platform/faults.h>
#include <platform/machine.h>
#include <platform/ndis_core.h>

#include "core/fiber.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using plat::kMs;
using plat::kSec;
using plat::Machine;
using plat::Preempt;

// Three workers contending for a spin lock, allocating, signalling and sleeping, plus a timer.
std::vector<std::string> Workload(std::uint64_t seed, Preempt preempt,
                                  plat::ContextSwitch sw = plat::ContextSwitch::Default) {
  Machine m({.seed = seed, .preempt = preempt, .context_switch = sw});
  KSPIN_LOCK lock;
  KEVENT done;
  NDIS_TIMER timer;
  LONG fired = 0;
  // This count must equal the number of workers spawned below: the worker that brings it to zero
  // sets the event that main waits for, so a larger value would leave main waiting for good.
  LONG running = 3;
  m.RunPassive("main", [&] {
    KeInitializeSpinLock(&lock);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    NdisInitializeTimer(
        &timer, [](PVOID, PVOID ctx, PVOID, PVOID) { InterlockedIncrement(static_cast<LONG*>(ctx)); }, &fired);
    NdisSetPeriodicTimer(&timer, 3);
    for (int i = 0; i < 3; ++i) {
      // The index is copied because the loop variable is gone by the time a worker runs. The rest
      // is held by reference, which works because main waits for the workers before these locals
      // end.
      m.Spawn("w" + std::to_string(i), [&, i] {
        for (int k = 0; k < 6; ++k) {
          KIRQL old;
          KeAcquireSpinLock(&lock, &old);
          // Writing the note while the lock is held puts the order of ownership into the trace, so
          // a different schedule shows up when two traces are compared.
          m.TraceNote("w" + std::to_string(i) + " holds");
          KeReleaseSpinLock(&lock, old);
          void* p = ExAllocatePoolWithTag(NonPagedPool, 16, 'kroW');
          ExFreePoolWithTag(p, 'kroW');
          // Workers 0 and 2 sleep in rounds 0, 2 and 4, worker 1 in rounds 1, 3 and 5. Each thus
          // sleeps three times for 1 ms, and the sleepers are out of step with the others.
          if (k % 2 == i % 2) NdisMSleep(1000);
        }
        // The decrement returns the new value, so just one worker sees 0 and signals, however the
        // three are interleaved.
        if (InterlockedDecrement(&running) == 0) KeSetEvent(&done, 0, FALSE);
      });
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    BOOLEAN cancelled;
    // A periodic timer queues itself again after each expiry, so it has to be cancelled before the
    // timer object goes out of scope with this function.
    NdisCancelTimer(&timer, &cancelled);
  });
  return m.Trace();
}

TEST(Determinism, SameSeedSameTraceOtherSeedsDiffer) {
  for (Preempt p : {Preempt::BySeed, Preempt::Always, Preempt::Never}) {
    SCOPED_TRACE(static_cast<int>(p));
    std::vector<std::string> a = Workload(11, p);
    EXPECT_EQ(a, Workload(11, p));
    // Two empty traces would also be equal. The lower bound shows that there was something to
    // compare; the lock notes alone give 3 * 6 = 18 lines.
    EXPECT_GT(a.size(), 40u);
  }
  std::vector<std::string> base = Workload(1, Preempt::BySeed);
  int differing = 0;
  // Each comparison adds 0 or 1. Two seeds may by chance give the same schedule, so one differing
  // trace among the seven is enough.
  for (std::uint64_t seed = 2; seed <= 8; ++seed) differing += Workload(seed, Preempt::BySeed) != base;
  EXPECT_GT(differing, 0);
}

// The switch implementation is invisible to the scheduler: the same seed gives the same trace.
TEST(Determinism, BothContextSwitchesGiveTheSameTrace) {
  {
    // The option is a request, and the machine reports which switch it really uses. The inner
    // block ends the probe before Workload builds machines of its own.
    Machine probe({.context_switch = plat::ContextSwitch::Assembly});
    if (probe.context_switch() != plat::ContextSwitch::Assembly) GTEST_SKIP() << "assembly switch not built in";
  }
  for (Preempt p : {Preempt::BySeed, Preempt::Always, Preempt::Never}) {
    for (std::uint64_t seed : {1u, 7u, 42u}) {
      SCOPED_TRACE(testing::Message() << "preempt " << static_cast<int>(p) << " seed " << seed);
      EXPECT_EQ(Workload(seed, p, plat::ContextSwitch::Assembly), Workload(seed, p, plat::ContextSwitch::Ucontext));
    }
  }
}

// Unwinding inside a context (an exception thrown and caught on the fiber's stack) and the
// floating-point state survive switches of either kind.
TEST(ContextSwitch, FiberStacksUnwindAndKeepFloatingPoint) {
  for (auto sw : {plat::ContextSwitch::Assembly, plat::ContextSwitch::Ucontext}) {
    Machine m({.preempt = Preempt::Always, .context_switch = sw});
    // The label is taken from the machine and not from sw, so a failure names the switch that
    // really ran.
    SCOPED_TRACE(m.context_switch() == plat::ContextSwitch::Assembly ? "asm" : "ucontext");
    int caught = 0;
    double sums[2] = {};
    for (int w = 0; w < 2; ++w) {
      m.Spawn("f" + std::to_string(w), [&, w] {
        // x stays live across every sleep and throw, so a switch that lost floating-point
        // registers would spoil the final sum.
        double x = 0.5 + w;
        for (int k = 0; k < 20; ++k) {
          try {
            NdisMSleep(10);
            // The throw comes right after the fiber has been switched out and back in, so the
            // unwinder walks a stack that was just resumed. It happens for k = 0, 3, ..., 18,
            // seven times per fiber and 14 times for both.
            if (k % 3 == 0) throw std::runtime_error("thrown on the fiber");
          } catch (const std::runtime_error&) {
            ++caught;
          }
          x = x * 1.5 - 0.25;
        }
        sums[w] = x;
      });
    }
    m.Run();
    EXPECT_EQ(caught, 14);
    double expect[2] = {0.5, 1.5};
    // The same steps are repeated without any switch, so the results can be compared exactly and
    // not within a tolerance. Starting at 0.5 the value stays 0.5 (0.5 * 1.5 - 0.25), while 1.5
    // grows to 2.0, 2.75 and so on, so swapped registers would be noticed.
    for (double& e : expect)
      for (int k = 0; k < 20; ++k) e = e * 1.5 - 0.25;
    EXPECT_EQ(sums[0], expect[0]);
    EXPECT_EQ(sums[1], expect[1]);
    EXPECT_EQ(m.LiveContexts(), 0u);
  }
}

// Stacks of ended contexts serve later ones: a frame that never returned (the body's own) leaves
// nothing behind that a later context trips over, whichever switch runs it.
TEST(ContextSwitch, StacksOfEndedContextsServeLaterOnes) {
  for (auto sw : {plat::ContextSwitch::Assembly, plat::ContextSwitch::Ucontext}) {
    Machine m({.context_switch = sw});
    int sum = 0;
    for (int i = 0; i < 200; ++i)
      m.RunPassive("short", [&, i] {
        // The array is volatile so that the writes really reach the stack, which makes each
        // context touch several kilobytes of it.
        volatile int local[1024];
        for (std::size_t k = 0; k < 1024; k += 128) local[k] = i;
        // i % 8 * 128 gives 0, 128, ..., 896, all of them elements written just above. Each
        // context thus adds its own i, and 0 to 199 sum to 19900.
        sum += local[i % 8 * 128];
      });
    EXPECT_EQ(sum, 199 * 200 / 2);
  }
}

#ifndef __has_feature
// Without this fallback, a compiler that lacks __has_feature could not parse the condition below,
// even where the first half of it is already true.
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
// A pointer kept into an ended context's stack is caught for as long as the stack rests: a worker
// that starts after that many later contexts does not get it, and the stale read is reported.
TEST(ContextSwitchDeathTest, PointerIntoAnEndedContextsStackIsCaught) {
  // In this style the child process starts the test binary afresh and runs up to the death
  // statement, instead of going on from a fork of the present process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::size_t stack = plat::MachineOptions{}.fiber_stack_bytes;
  const std::uint64_t rest = plat::core::FiberStackRestBytes();
  const char* options = std::getenv("ASAN_OPTIONS");
  // A quarantine size given in the environment may change how long stacks rest, so the lower bound
  // of 256 MiB is checked only when none is given.
  if (options == nullptr || std::strstr(options, "quarantine_size") == nullptr) {
    EXPECT_GE(rest, std::uint64_t{256} << 20) << "the sanitizer's default quarantine";
  }
  // The last distance is the boundary: one more context and the stack is taken again.
  for (const std::uint64_t between : {std::uint64_t{0}, std::uint64_t{16}, rest / stack - 1}) {
    SCOPED_TRACE(between);
    // The statement runs in a child process, which has to die with one of these reports on stderr.
    // Several names are accepted because the report depends on how the stale stack memory was
    // marked.
    EXPECT_DEATH(
        {
          Machine m(plat::MachineOptions{});
          volatile int* kept = nullptr;
          m.RunPassive("ends", [&] {
            // volatile gives the variable a real place on the context's stack, and its address
            // outlives the context through kept.
            volatile int local = 7;
            kept = &local;
          });
          for (std::uint64_t i = 0; i < between; ++i) m.RunPassive("next", [] {});
          m.RunPassive("reader", [&] {
            KEVENT go;
            KeInitializeEvent(&go, NotificationEvent, FALSE);
            // The worker fills its own frame with 42 and then stays parked on the event. Had it
            // been given the resting stack, the stale read could land in live memory and go
            // unreported.
            m.Spawn("worker", [&] {
              volatile int mine[256];
              for (auto& v : mine) v = 42;
              KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
            });
            // The sleep lets the worker start and reach its wait before the stale pointer is read.
            NdisMSleep(1000);
            std::fprintf(stderr, "read %d\n", *kept);
            // Execution gets here only if the read was not caught. The worker is then released, so
            // the child ends normally and the death check fails instead of hanging.
            KeSetEvent(&go, 0, FALSE);
          });
        },
        "use-after-poison|heap-use-after-free|stack-use-after-return");
  }
}
#endif

TEST(Determinism, TraceHashFollowsTrace) {
  // Each default describes the same small run, so a call that changes one argument changes one
  // part of the trace text and nothing else.
  auto hash = [](std::uint64_t seed, bool keep, const char* name = "a", ULONG us = 5) {
    Machine m({.seed = seed, .keep_trace = keep});
    m.RunPassive(name, [us] { NdisMSleep(us); });
    EXPECT_EQ(m.Trace().empty(), !keep);
    return m.TraceHash();
  };
  // The hash is built up whether or not the lines are stored, so long runs can drop the trace and
  // still be compared.
  EXPECT_EQ(hash(3, true), hash(3, false));
  // Another line's text (a name, a time stamp, a name of nine bytes across a word) is another hash.
  EXPECT_NE(hash(3, false, "b"), hash(3, false));
  EXPECT_NE(hash(3, false, "a", 6), hash(3, false));
  EXPECT_NE(hash(3, false, "abcdefghi"), hash(3, false, "abcdefghj"));
}

TEST(VirtualTime, LongWaitsEndAtExactClock) {
  struct Case {
    const char* name;
    std::function<void()> body;
    plat::VTime expected;
  };
  const Case cases[] = {
      {"NdisMSleep 60 s", [] { NdisMSleep(60'000'000); }, 60 * kSec},
      {"KeDelayExecutionThread 2.5 s",
       [] {
         LARGE_INTEGER t;
         // A negative due time is relative to now and counts units of 100 ns, so 25,000,000 of
         // them are 2.5 s. A positive value would mean an absolute system time.
         t.QuadPart = -25'000'000;
         KeDelayExecutionThread(KernelMode, FALSE, &t);
       },
       25 * kSec / 10},
      {"KeStallExecutionProcessor 50 us", [] { KeStallExecutionProcessor(50); }, 500},
      {"NdisWaitEvent time-out 1500 ms",
       [] {
         // Nobody sets this event, so the wait can end only by its time-out and has to return
         // FALSE.
         NDIS_EVENT e;
         NdisInitializeEvent(&e);
         EXPECT_FALSE(NdisWaitEvent(&e, 1500));
       },
       1500 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new machine whose clock starts at zero, so the final reading is the length
    // of the wait itself.
    Machine m;
    m.RunPassive("sleeper", c.body);
    EXPECT_EQ(m.Now(), c.expected);
  }
}

TEST(VirtualTime, SixtySecondTimerChain) {
  struct Chain {
    NDIS_MINIPORT_TIMER timer;
    NDIS_EVENT done;
    int ticks = 0;
    plat::VTime last = 0;
  } chain;
  Machine m;
  m.RunPassive("main", [&] {
    NdisInitializeEvent(&chain.done);
    NdisMInitializeTimer(
        &chain.timer, &chain,
        [](PVOID, PVOID ctx, PVOID, PVOID) {
          auto* c = static_cast<Chain*>(ctx);
          // The callback captures nothing, because it must convert to a plain function pointer. It
          // therefore finds the machine through Current() and its data through the context
          // argument.
          c->last = Machine::Current().Now();
          // The timer fires once per setting, so each tick sets the next one. Tick 600 signals
          // instead, which ends the chain at 600 * 100 ms = 60 s with nothing left queued.
          if (++c->ticks == 600)
            NdisSetEvent(&c->done);
          else
            NdisMSetTimer(&c->timer, 100);
        },
        &chain);
    NdisMSetTimer(&chain.timer, 100);
    // Zero means waiting without a limit here, not polling, so the return can only come from the
    // last tick.
    EXPECT_TRUE(NdisWaitEvent(&chain.done, 0));
  });
  EXPECT_EQ(chain.ticks, 600);
  EXPECT_EQ(chain.last, 60 * kSec);
  EXPECT_EQ(m.Now(), 60 * kSec);
}

TEST(VirtualTime, ClockQueries) {
  Machine m;
  m.RunFor(3 * kSec + 7 * kMs);
  const plat::VTime t = m.Now();
  // Virtual time counts 100 ns units: 3 s are 30,000,000 and 7 ms are 70,000. The checks below
  // derive their values from t, so a wrong clock stops the test here.
  ASSERT_EQ(t, 30'070'000);
  LARGE_INTEGER v;
  KeQuerySystemTime(&v);
  EXPECT_EQ(v.QuadPart, plat::kSystemTimeEpoch + t);
  NdisGetCurrentSystemTime(&v);
  EXPECT_EQ(v.QuadPart, plat::kSystemTimeEpoch + t);
  EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(t));
  KeQueryTickCount(&v);
  // One tick lasts 156250 units, or 15.625 ms. The division drops the remainder: 30,070,000 /
  // 156250 gives 192 whole ticks.
  EXPECT_EQ(v.QuadPart, t / 156250);
  EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
  NdisGetSystemUpTimeEx(&v);
  EXPECT_EQ(v.QuadPart, 3007);
}

TEST(Machine, RunVariantsLeaveTheClockWhereTheySay) {
  Machine m;
  std::vector<plat::VTime> ran;
  m.After(5 * kMs, "a", [&] { ran.push_back(m.Now()); });
  plat::EventId b = m.After(8 * kMs, "b", [&] { ran.push_back(m.Now()); });
  m.After(20 * kMs, "c", [&] { ran.push_back(m.Now()); });
  // Only "a" is due by then, yet the clock goes on from 5 ms to the limit of 6 ms instead of
  // stopping at the last event.
  m.Run(6 * kMs);
  EXPECT_EQ(m.Now(), 6 * kMs);
  EXPECT_TRUE(m.Cancel(b));
  // An event can be cancelled once; the second attempt finds nothing queued and says so.
  EXPECT_FALSE(m.Cancel(b));
  m.RunFor(kMs);
  EXPECT_EQ(m.Now(), 7 * kMs);
  // The condition never holds, so the call gives up after 3 ms. This passes 8 ms, where "b" would
  // have run had the cancel not worked.
  EXPECT_FALSE(m.RunUntil([] { return false; }, 3 * kMs));
  EXPECT_EQ(m.Now(), 10 * kMs);
  // With -1 there is no time limit, so the clock jumps to "c" at 20 ms, which makes the second
  // entry. The Run after it has nothing to do and leaves the clock there.
  EXPECT_TRUE(m.RunUntil([&] { return ran.size() == 2; }, -1));
  m.Run();
  EXPECT_EQ(m.Now(), 20 * kMs);
  EXPECT_EQ(ran, (std::vector<plat::VTime>{5 * kMs, 20 * kMs}));
}

TEST(Machine, SameTimeEventsRunInQueueOrderAtDispatch) {
  Machine m;
  std::string order;
  for (char ch : std::string("abcd"))
    m.At(kMs, std::string(1, ch), [&, ch] {
      order += ch;
      EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
      // Event callbacks run on the scheduler itself and not in a context of their own.
      EXPECT_FALSE(m.InContext());
    });
  m.Run();
  EXPECT_EQ(order, "abcd");
}

TEST(Machine, PreemptionModes) {
  // Two contexts that each make platform calls in a loop: Never runs them one after the other,
  // Always alternates at every call.
  auto run = [](Preempt p) {
    Machine m({.seed = 5, .preempt = p});
    std::string order;
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    for (char ch : std::string("AB"))
      m.Spawn(std::string(1, ch), [&, ch] {
        for (int i = 0; i < 4; ++i) {
          order += ch;
          // Nobody waits for this event. The call is there because it gives the scheduler a point
          // at which it may switch.
          KeSetEvent(&e, 0, FALSE);
        }
      });
    m.Run();
    return order;
  };
  std::string never = run(Preempt::Never);
  // Which context starts first is up to the scheduler, so both orders are accepted; what counts is
  // that neither is interrupted.
  EXPECT_TRUE(never == "AAAABBBB" || never == "BBBBAAAA") << never;
  std::string always = run(Preempt::Always);
  for (std::size_t i = 1; i < always.size(); ++i) EXPECT_NE(always[i], always[i - 1]) << always;
}

TEST(Machine, AcquiringALockOrSettingATimerIsAPreemptionPoint) {
  // With Always, a context is switched away inside the call, before it returns: "abAB"
  // (without that point the first context would run on to its release: "aAbB").
  struct Objects {
    KSPIN_LOCK spin;
    KIRQL old;
    NDIS_SPIN_LOCK ndis;
    NDIS_RW_LOCK rw;
    LOCK_STATE state;
    KGUARDED_MUTEX guarded;
    NDIS_TIMER timer;
  };
  struct Case {
    const char* name;
    void (*acquire)(Objects&);
    void (*release)(Objects&);
  };
  const Case cases[] = {
      {"KeAcquireSpinLock", [](Objects& o) { KeAcquireSpinLock(&o.spin, &o.old); },
       [](Objects& o) { KeReleaseSpinLock(&o.spin, o.old); }},
      {"NdisAcquireSpinLock", [](Objects& o) { NdisAcquireSpinLock(&o.ndis); },
       [](Objects& o) { NdisReleaseSpinLock(&o.ndis); }},
      {"NdisAcquireReadWriteLock", [](Objects& o) { NdisAcquireReadWriteLock(&o.rw, TRUE, &o.state); },
       [](Objects& o) { NdisReleaseReadWriteLock(&o.rw, &o.state); }},
      {"KeAcquireGuardedMutex", [](Objects& o) { KeAcquireGuardedMutex(&o.guarded); },
       [](Objects& o) { KeReleaseGuardedMutex(&o.guarded); }},
      {"NdisSetTimer", [](Objects& o) { NdisSetTimer(&o.timer, 1000); }, [](Objects&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m({.preempt = Preempt::Always});
    Objects o;
    KeInitializeSpinLock(&o.spin);
    NdisAllocateSpinLock(&o.ndis);
    NdisInitializeReadWriteLock(&o.rw);
    KeInitializeGuardedMutex(&o.guarded);
    NdisInitializeTimer(&o.timer, [](PVOID, PVOID, PVOID, PVOID) {}, nullptr);
    std::string order;
    for (char ch : std::string("ab"))
      m.Spawn(std::string(1, ch), [&, ch] {
        order += ch;
        // The small letter is written before the call and the capital after it. If the call
        // switches away before it returns, the other context's small letter lands between the two.
        c.acquire(o);
        order += static_cast<char>(ch - 'a' + 'A');
        c.release(o);
      });
    // Running only up to time zero lets both contexts finish but leaves the timer, due in 1000 ms,
    // in the queue. It is then cancelled before the objects go out of scope.
    m.Run(0);
    BOOLEAN cancelled;
    NdisCancelTimer(&o.timer, &cancelled);
    EXPECT_TRUE(order == "abAB" || order == "baBA") << order;
  }
}

TEST(Machine, SettingAnEventSwitchesBeforeAndAfterTheSignal) {
  // "a" writes a flag and sets the event; with Always, "b" runs inside the set twice: first
  // seeing the flag without the signal, then (woken from its wait) with it.
  Machine m({.preempt = Preempt::Always});
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  int flag = 0;
  std::vector<std::string> seen;
  m.Spawn("a", [&] {
    flag = 1;
    KeSetEvent(&e, 0, FALSE);
    seen.push_back("a returns");
  });
  // Either context may start first. If it is this one, the zero-length sleeps keep yielding until
  // the flag is seen.
  m.Spawn("b", [&] {
    while (flag == 0) NdisMSleep(0);
    seen.push_back("b: flag, signal " + std::to_string(KeReadStateEvent(&e)));
    KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
    seen.push_back("b woken");
  });
  m.Run();
  // The order shows both switches: "b" reads the event as 0 before the signal, and it is woken
  // before the setting call has returned to "a".
  EXPECT_EQ(seen, (std::vector<std::string>{"b: flag, signal 0", "b woken", "a returns"}));
}

TEST(Machine, DispatchCodeIsNeverPreempted) {
  Machine m({.preempt = Preempt::Always});
  std::string order;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  for (char ch : std::string("AB"))
    m.Spawn(std::string(1, ch), [&, ch] {
      KIRQL old;
      // Taking the lock raises the context to DISPATCH_LEVEL, which is what holds off the switches
      // that KeSetEvent would otherwise allow. The acquire may itself switch, but nothing has been
      // written to order by then.
      KeAcquireSpinLock(&lock, &old);
      for (int i = 0; i < 3; ++i) {
        order += ch;
        KeSetEvent(&e, 0, FALSE);
      }
      KeReleaseSpinLock(&lock, old);
    });
  m.Run();
  EXPECT_TRUE(order == "AAABBB" || order == "BBBAAA") << order;
}

TEST(Machine, RunAsDpcAndContextInfo) {
  Machine m;
  EXPECT_EQ(m.CurrentContextName(), "scheduler");
  m.RunAsDpc("host-dpc", [&] {
    EXPECT_EQ(m.CurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(m.CurrentContextName(), "host-dpc");
  });
  m.RunPassive("ctx", [&] {
    EXPECT_TRUE(m.InContext());
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Used inside a context, the call raises the level for the callback alone and puts the earlier
    // level back afterwards.
    m.RunAsDpc("inner", [&] { EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL); });
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(m.CurrentContextName(), "ctx");
  });
  EXPECT_EQ(m.CurrentIrql(), PASSIVE_LEVEL);
}

TEST(Machine, HostCodeWaitsByRunningTheMachine) {
  Machine m;
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  m.After(40 * kMs, "set", [&] { KeSetEvent(&e, 0, FALSE); });
  // Host code has no context to suspend, so the wait runs queued events until the object is
  // signalled. The null time-out sets no limit, and the clock stops at 40 ms, when the event is
  // set.
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(m.Now(), 40 * kMs);
  NdisMSleep(1000);
  EXPECT_EQ(m.Now(), 41 * kMs);
}

TEST(Machine, DriverRandomFollowsSeed) {
  auto draw = [](std::uint64_t seed) {
    Machine m({.seed = seed});
    // Every run starts from the same caller-side seed, so a difference between two runs can only
    // come from the machine's seed.
    ULONG s = 1;
    std::vector<ULONG> v;
    for (int i = 0; i < 8; ++i) {
      v.push_back(RtlRandomEx(&s));
      EXPECT_LT(v.back(), 0x7fffffffu);
    }
    return v;
  };
  EXPECT_EQ(draw(4), draw(4));
  EXPECT_NE(draw(4), draw(5));
}

// A kept machine, reseeded, draws what a fresh machine of that seed draws: world, driver and
// fault-rule streams alike, whatever it drew before.
TEST(Machine, ReseedRestartsEveryStream) {
  auto draws = [](Machine& m) {
    std::vector<std::uint64_t> v;
    ULONG s = 1;
    // The rule lives for one call of draws, so both machines meet it newly added and with no
    // earlier hits.
    plat::faults::ScopedRule rule(plat::faults::Rule::WithProbability("reseed.test", 0.5));
    m.RunPassive("drawer", [&] {
      for (int i = 0; i < 6; ++i) {
        // The three sources take turns within each round, so a stream that was not restarted shows
        // up as a mismatch in the 18 values.
        v.push_back(m.Random());
        v.push_back(RtlRandomEx(&s));
        v.push_back(plat::faults::Hit("reseed.test"));
      }
    });
    return v;
  };
  std::vector<std::uint64_t> fresh;
  {
    Machine m({.seed = 9});
    fresh = draws(m);
  }
  Machine m({.seed = 3});
  // These draws move the streams on, so the comparison after Reseed starts from a used machine and
  // not from an untouched one.
  const std::vector<std::uint64_t> before = draws(m);
  EXPECT_NE(before, fresh);
  m.Reseed(9);
  EXPECT_EQ(draws(m), fresh);
}

TEST(Machine, DebugLogHasTimeAndContext) {
  Machine m;
  m.RunPassive("printer", [] {
    NdisMSleep(2000);
    DbgPrint("value %d\n", 42);
  });
  ASSERT_EQ(m.DebugLog().size(), 1u);
  // The stamp has seven decimals, one per 100 ns unit, so 2000 us print as 0.0020000. The newline
  // of the format is not part of the stored line.
  EXPECT_EQ(m.DebugLog()[0], "0.0020000s [printer] value 42");
}

}  // namespace
