// Platform overhead: a context switch round trip and a timer round trip.
#include <benchmark/benchmark.h>
#include <platform/machine.h>
#include <platform/ndis_core.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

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

// The console report, remembering each benchmark's processor time per iteration in nanoseconds
// (less disturbed than the wall clock on a shared machine).
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred) ns[r.benchmark_name()] = r.GetAdjustedCPUTime() * multiplier(r.time_unit);
  }
  std::map<std::string, double> ns;

 private:
  static double multiplier(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1.0;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter console;
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  const auto fast = console.ns.find("BM_ContextSwitchRoundTrip/0");
  const auto slow = console.ns.find("BM_ContextSwitchRoundTrip/1");
  if (fast != console.ns.end() && slow != console.ns.end() && fast->second > 0) {
    const double ratio = slow->second / fast->second;
    std::printf("\nContext-switch round trip (CPU time): assembly %.0f ns, ucontext %.0f ns, %.1fx faster"
                " (goal >= 10x: %s)\n",
                fast->second, slow->second, ratio, ratio >= 10 ? "met" : "NOT MET");
  }
  return 0;
}
