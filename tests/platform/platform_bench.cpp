// Platform overhead: a context switch round trip and a timer round trip.
#include <benchmark/benchmark.h>
#include <platform/machine.h>
#include <platform/ndis_core.h>

namespace {

// Host -> echo context -> host: two fiber switches and two event signals per iteration, with
// the assembly switch (argument 0) and the C library's ucontext (argument 1).
void BM_ContextSwitchRoundTrip(benchmark::State& state) {
  const auto kind = state.range(0) == 0 ? plat::ContextSwitch::Assembly : plat::ContextSwitch::Ucontext;
  plat::Machine m({.preempt = plat::Preempt::Never, .keep_trace = false, .context_switch = kind});
  if (m.context_switch() != kind) {
    state.SkipWithError("assembly context switch not built in");
    return;
  }
  state.SetLabel(kind == plat::ContextSwitch::Assembly ? "asm" : "ucontext");
  KEVENT ping, pong;
  KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
  bool stop = false;
  m.Spawn("echo", [&] {
    for (;;) {
      KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
      if (stop) return;
      KeSetEvent(&pong, 0, FALSE);
    }
  });
  for (auto _ : state) {
    KeSetEvent(&ping, 0, FALSE);
    KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
  }
  stop = true;
  KeSetEvent(&ping, 0, FALSE);
  m.Run();
}
BENCHMARK(BM_ContextSwitchRoundTrip)->Arg(0)->Arg(1);

// A 1 ms kernel timer whose DPC wakes a waiting context: queue, clock jump, DPC, wake, switch.
void BM_TimerRoundTrip(benchmark::State& state) {
  plat::Machine m({.preempt = plat::Preempt::Never, .keep_trace = false});
  struct Ctx {
    KTIMER timer;
    KDPC dpc;
    KEVENT done;
  } c;
  KeInitializeTimer(&c.timer);
  KeInitializeEvent(&c.done, SynchronizationEvent, FALSE);
  KeInitializeDpc(
      &c.dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { KeSetEvent(&static_cast<Ctx*>(ctx)->done, 0, FALSE); }, &c);
  LARGE_INTEGER due;
  due.QuadPart = -plat::kMs;
  for (auto _ : state) {
    KeSetTimer(&c.timer, due, &c.dpc);
    KeWaitForSingleObject(&c.done, Executive, KernelMode, FALSE, nullptr);
  }
}
BENCHMARK(BM_TimerRoundTrip);

}  // namespace

BENCHMARK_MAIN();
