// Internals of the simulated machine shared by the service files of platform/src/core.
#pragma once

#include <platform/faults.h>
#include <platform/ke.h>
#include <platform/machine.h>
#include <platform/ndis_core.h>
#include <platform/verifier.h>
#include <ucontext.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/flat.h"

namespace plat::core {

// splitmix64: small, fast and good enough for scheduling and fault draws.
struct Rng {
  std::uint64_t s = 0;
  std::uint64_t Next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
};

enum class HeldKind { Spin, RwRead, RwWrite };
struct Held {
  const void* lock;
  HeldKind kind;
};

struct WaitState {
  std::vector<void*> objects;
  WAIT_TYPE type = WaitAny;
  bool active = false;
  NTSTATUS result = STATUS_SUCCESS;
  EventId timeout_event = 0;
  std::uint64_t serial = 0;
};

// (Machine::Impl::Reap resets a reused record field by field: a new field goes there too.)
struct Context {
  enum class State { Ready, Running, Blocked, Done };
  std::uint64_t id = 0;
  std::string name;
  KIRQL irql = PASSIVE_LEVEL;
  State state = State::Ready;
  bool fiber = false;
  bool started = false;
  ucontext_t uc{};
  void* sp = nullptr;  // saved stack pointer (assembly switch)
  char* stack = nullptr;
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;
  std::function<void()> body;
  std::vector<Held> held;
  WaitState wait;
  KTHREAD* thread = nullptr;  // set for system threads
};

// A call site, formatted only when a finding or a trace line needs it.
struct Where {
  const char* call;
  const char* file = nullptr;
  int line = 0;
  mutable std::string text{};
  operator std::string_view() const;
};

struct Event {
  std::string name;
  std::function<void()> fn;
  bool internal = false;  // platform action (timer expiry, time-out): no callback frame
  // What the callback captured goes; the name's room stays for the next event in this record.
  void Vacate() {
    fn = nullptr;
    name.clear();
  }
};

struct TimerState {
  EventId ev = 0;  // queued expiry, 0 when not queued
  VTime due = 0;
  LONG period_ms = 0;
  PKDPC dpc = nullptr;
  std::uint64_t serial = 0;
  const void* owner = nullptr;
};

struct DpcState {
  std::uint64_t serial = 0;
  bool queued = false;
  std::uint64_t timer = 0;  // serial of the timer that queued it last, 0: queued directly
};

struct IoWorkItem {
  std::uint32_t magic = 0;
  const void* owner = nullptr;
  PNDIS_IO_WORKITEM_ROUTINE routine = nullptr;
  PVOID context = nullptr;
  bool queued = false;
  bool running = false;
  std::uint64_t runner = 0;
  std::uint64_t serial = 0;
};

struct ThreadObj {
  KTHREAD k{};
  std::uint64_t serial = 0;
  int handle_refs = 1;
  int object_refs = 0;
};


}  // namespace plat::core

namespace plat {

struct Machine::Impl {
  explicit Impl(const MachineOptions& o);
  ~Impl();

  MachineOptions options;
  VTime now = 0;
  core::Rng sched_rng, world_rng, driver_rng;
  void Seed(std::uint64_t seed);

  std::vector<std::unique_ptr<core::Context>> contexts;  // live, in id order: deterministic
  std::vector<core::Context*> ready;
  std::vector<core::Context*> waiting;  // blocked in a wait, in blocking order
  core::Context host;                   // host code and the scheduler itself
  core::Context* current = nullptr;
  core::Context* last_yielder = nullptr;
  std::uint64_t next_context_id = 2;
  std::uint64_t next_serial = 1;
  std::uint64_t wait_serial = 1;
  int callback_depth = 0;
  bool looping = false;

  core::EventQueue<core::Event> events;
  core::Event stepping;  // the event Step runs (its record's room serves the next one)
  EventId next_event = 1;
  std::deque<PKDPC> dpcs;
  const KDPC* running_dpc = nullptr;

  // Ordered by address: a freed block finds the objects inside it without a walk over all.
  std::map<const KTIMER*, core::TimerState> timers;
  std::map<const KDPC*, core::DpcState> dpc_state;
  std::set<core::IoWorkItem*> work_items;
  std::vector<std::unique_ptr<core::ThreadObj>> threads;

  std::vector<std::unique_ptr<core::Context>> spare_contexts;  // cleared records of ended contexts
  std::vector<std::unique_ptr<core::Context>> callback_contexts;  // RunCallback's records, by depth

  std::vector<std::string> trace;
  std::uint64_t trace_hash = 1469598103934665603ull;
  // "<now> " of the last trace line; most lines share the instant of the one before.
  VTime trace_stamp_time = -1;
  char trace_stamp[24] = {};
  std::size_t trace_stamp_len = 0;
  std::vector<std::string> debug_log;

  bool use_ucontext = false;
  ucontext_t sched_uc{};
  void* sched_sp = nullptr;
  void* sched_fake = nullptr;
  const void* main_bottom = nullptr;
  std::size_t main_size = 0;

  // Scheduling.
  core::Context* SpawnContext(std::string_view name, std::function<void()> body);
  void SwitchTo(core::Context* c);
  void ToScheduler(core::Context* c, bool exiting);
  [[noreturn]] void EndCurrent();
  void Reap(core::Context* c);
  void Wake(core::Context* c);
  void Block(core::Context* c);
  bool Step(VTime until);
  bool Loop(const std::function<bool()>& done, VTime until, const char* call);
  // Host code waiting: runs the machine until done() or the deadline (negative: none; then a
  // machine that goes idle first is a DEADLOCK). The clock ends at the deadline when not done.
  bool HostRun(const std::function<bool()>& done, VTime deadline, const core::Where& call);
  // A preemption point: the checks that find nothing to do run inline, the rest out of line.
  bool PreemptMayAct() const {
    const core::Context* c = current;
    if (c->irql >= DISPATCH_LEVEL) return false;
    if (!c->held.empty()) return true;
    if (!c->fiber || options.preempt == Preempt::Never) return false;
    return !dpcs.empty() || !ready.empty() || (!events.empty() && events.NextTime() <= now);
  }
  void PreemptPoint(const core::Where& call) {
    if (PreemptMayAct()) PreemptSlow(call);
  }
  void PreemptPoint(const char* call) {
    if (PreemptMayAct()) PreemptSlow(core::Where{call});
  }
  void PreemptSlow(const core::Where& call);
  void CheckMaySwitch(core::Context* c, const core::Where& call);
  void RunCallback(const std::string& name, const std::function<void()>& fn);
  EventId Schedule(VTime at, std::string_view name, std::function<void()> fn, bool internal);
  bool Unschedule(EventId id);
  void RunDpc();

  // Waiting.
  void Signalled(void* object);
  bool TrySatisfy(core::Context* c, void** objects, ULONG count, WAIT_TYPE type, NTSTATUS* result);

  void Trace(std::string_view line);
  // Trace of a line made of two parts (no string is built unless the trace is kept).
  void Trace(std::string_view a, std::string_view b);
  std::string TimeString() const;
};

}  // namespace plat

namespace plat::core {

// The running machine's internals, or nullptr (set while a Machine exists).
extern Machine::Impl* g_impl;
inline Machine::Impl* M() { return g_impl; }
// The fallback PASSIVE context "host" of code that runs while no machine exists.
Context& NoMachineContext();
// The running context (NoMachineContext() when no machine exists).
inline Context& Cur() {
  Machine::Impl* m = g_impl;
  return m != nullptr ? *m->current : NoMachineContext();
}
// "Call (file:line)".
std::string Site(const char* call, const char* file, int line);
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Pool (pool.cpp).
void* PoolAllocate(std::size_t size, ULONG tag, bool paged, const char* call, const char* file, int line);
void PoolFree(void* p, ULONG tag, bool check_tag, const char* call, const char* file, int line);

// IRQL and spin locks (sync.cpp).
void AcquireSpin(PKSPIN_LOCK lock, const Where& call);
void ReleaseSpin(PKSPIN_LOCK lock, const Where& call);
void LowerIrql(KIRQL irql, const Where& call);

// Waits (wait.cpp).
NTSTATUS Wait(void** objects, ULONG count, WAIT_TYPE type, PLARGE_INTEGER timeout, const Where& call);
NTSTATUS Sleep(VTime span, const Where& call);

// Timers (timer.cpp).
void SetTimerOwner(const KTIMER* timer, const void* owner);
void ContextEnded(Context* c);

bool Satisfy(Context* c, void** objects, ULONG count, WAIT_TYPE type, NTSTATUS* result);

}  // namespace plat::core

namespace plat::verifier {
// CheckRangeIdle with a call site formatted only for a finding.
void CheckRangeIdle(const void* begin, std::size_t size, const core::Where& call);
}  // namespace plat::verifier

namespace plat::core {

// Faults (faults.cpp).
void FaultsReseed(std::uint64_t seed);
// True when a fault rule is set (without one, no hit fires and a hit's key is not looked at).
bool FaultRulesArmed();

}  // namespace plat::core
