// The simulated machine: one OS thread, fibers and queued callbacks, a virtual clock.
//
// This is the C++ side of the platform, used by sim/, tools/ and tests/ (never by driver code).
// Driver code sees only the kernel and NDIS calls, which run on this machine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Virtual time in 100 ns units since the machine booted.
using VTime = std::int64_t;
inline constexpr VTime kUs = 10;
inline constexpr VTime kMs = 10'000;
inline constexpr VTime kSec = 10'000'000;
// System time (100 ns units since 1601-01-01) at boot: 2008-01-01 00:00:00 UTC.
inline constexpr std::int64_t kSystemTimeEpoch = 128'436'192'000'000'000;

// How eagerly the scheduler switches to other runnable work at a preemption point
// (a platform call made below DISPATCH_LEVEL, lowering the IRQL, releasing a lock).
enum class Preempt { Never, BySeed, Always };

// How a context switch saves one fiber and resumes another. Default: the build's choice
// (CMake option KV_CONTEXT_SWITCH), which the environment variable KV_CONTEXT_SWITCH
// ("asm" or "ucontext") overrides. Assembly falls back to Ucontext where it is not built in.
enum class ContextSwitch { Default, Assembly, Ucontext };

struct MachineOptions {
  std::uint64_t seed = 1;
  Preempt preempt = Preempt::BySeed;
  std::size_t fiber_stack_bytes = 256 * 1024;
  // Stop a run (verifier failure "runaway") when the clock passes this much virtual time in one
  // Run* call without the goal being reached. 0: no limit.
  VTime run_limit = 0;
  // BySeed: a preemption point with other work pending switches with probability 1/preempt_one_in.
  unsigned preempt_one_in = 4;
  // Keep the trace lines (TraceHash is kept either way).
  bool keep_trace = true;
  // Destroying the machine with contexts still blocked is a verifier finding
  // (CONTEXT_BLOCKED_AT_EXIT); false: they are dropped silently.
  bool verify_blocked_at_exit = true;
  ContextSwitch context_switch = ContextSwitch::Default;
};

// Handle of a queued machine event (device event or delayed callback).
using EventId = std::uint64_t;

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine that is running now; exactly one may exist at a time.
  static Machine& Current();
  static bool Exists();

  const MachineOptions& options() const;
  // The switch this machine's contexts use (Assembly or Ucontext).
  ContextSwitch context_switch() const;

  // Creates a context (a fiber with its own stack and name) that starts at PASSIVE_LEVEL.
  void Spawn(std::string_view name, std::function<void()> body);

  // Spawns a PASSIVE context and runs the machine until it has returned (other contexts,
  // timers and events run meanwhile; virtual time passes while it waits).
  void RunPassive(std::string name, std::function<void()> body);

  // Runs until nothing is runnable and no timer or event is queued, or until `until` (when
  // not negative): the clock then stands at exactly `until` unless everything ended earlier.
  void Run(VTime until = -1);
  // Runs for a span of virtual time from now; the clock ends at exactly Now() + span.
  void RunFor(VTime span);
  // Runs until done() is true (checked before and after every step) or `limit` (a span of virtual
  // time from now; negative: none) passes; returns done(). When done() stays false the clock ends at
  // Now() + limit.
  bool RunUntil(const std::function<bool()>& done, VTime limit);

  // Runs fn now, on the calling stack, as a DPC at DISPATCH_LEVEL (IRQL checked on return). Works
  // from host code and from inside a context.
  void RunAsDpc(std::string name, const std::function<void()>& fn);

  VTime Now() const;

  // Queues fn to run at virtual time `at` (not before Now()) as a callback at DISPATCH_LEVEL on
  // the scheduler: a device completion, a medium event, a host action. Same-time events run in
  // the order queued. fn must not wait.
  EventId At(VTime at, std::string_view name, std::function<void()> fn);
  EventId After(VTime delay, std::string_view name, std::function<void()> fn) { return At(Now() + delay, name, std::move(fn)); }
  // Removes a queued event; false when it has already run or was cancelled.
  bool Cancel(EventId id);

  // Seeded pseudo-random numbers for the simulated world (a stream apart from the driver's).
  std::uint64_t Random();
  // Uniform in [0, bound).
  std::uint64_t RandomBelow(std::uint64_t bound);
  double RandomUnit();
  // Restarts the scheduler's, the world's and the driver's random streams and the fault rules'
  // draws as a machine made with `seed` starts them (a harness that keeps one machine over many
  // runs gives each the same draws).
  void Reseed(std::uint64_t seed);

  // The trace: one line per scheduling decision and platform event, for determinism checks.
  const std::vector<std::string>& Trace() const;
  void TraceNote(std::string_view text);
  // FNV-1a hash of every trace line (kept even when keep_trace is false).
  std::uint64_t TraceHash() const;

  // The debug print sink (DbgPrint-style lines with time stamp and context name).
  const std::vector<std::string>& DebugLog() const;
  void DumpDebugLog(std::FILE* out) const;

  // Name and IRQL of the running context ("scheduler" between contexts).
  std::string CurrentContextName() const;
  int CurrentIrql() const;
  // True inside a context (a fiber), false in host code and queued callbacks.
  bool InContext() const;
  // Names of contexts that are blocked now (waiting or sleeping).
  std::vector<std::string> BlockedContexts() const;
  // Contexts not yet ended (ready, running or blocked).
  std::size_t LiveContexts() const;

  struct Impl;
  Impl& impl();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
