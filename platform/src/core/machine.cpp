// The scheduler: fibers, queued callbacks, the virtual clock and the trace.
#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/fiber.h"
#include "core/machine_impl.h"

#ifndef __has_feature
// The address_sanitizer test below must parse even where the preprocessor has no __has_feature.
// Defined as 0, it leaves __SANITIZE_ADDRESS__ to decide there.
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define PLAT_ASAN_FIBERS 1
#endif

namespace plat {

namespace {

Machine* g_machine = nullptr;
core::Context g_no_machine_context;

// Called on the stack being left, just before each switch, with the bounds of the stack about to
// run. A null fake_save tells AddressSanitizer that the stack being left will not be resumed.
// FinishSwitch is its other half and must be the first thing done after arriving.
void StartSwitch(void** fake_save, const void* bottom, std::size_t size) {
#ifdef PLAT_ASAN_FIBERS
  __sanitizer_start_switch_fiber(fake_save, bottom, size);
#else
  (void)fake_save, (void)bottom, (void)size;
#endif
}

void FinishSwitch(void* fake, const void** bottom_old, std::size_t* size_old) {
#ifdef PLAT_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake, bottom_old, size_old);
#else
  (void)fake, (void)bottom_old, (void)size_old;
#endif
}

// First code on a fresh stack. It takes no argument and finds its context through m->current, so
// SwitchTo has to set current before it switches. There is no earlier fake stack to restore, hence
// the nullptr. The scheduler stack's bounds are recorded here for the ToScheduler call that will
// leave this fiber. It has no caller to return to, so it finishes in EndCurrent, which switches
// away for good.
void FiberEntry() {
  Machine::Impl* m = core::M();
  core::Context* c = m->current;
  FinishSwitch(nullptr, &m->main_bottom, &m->main_size);
  c->body();
  m->EndCurrent();
}

// An explicit option wins over the environment variable, which is read only for Default; a value
// other than the two known words counts as unset. A wish for the assembly switch still yields
// ucontext when that switch is not built in.
bool ChooseUcontext(ContextSwitch wanted) {
  if (wanted == ContextSwitch::Default) {
    const char* env = std::getenv("KV_CONTEXT_SWITCH");
    if (env != nullptr && std::strcmp(env, "ucontext") == 0) {
      wanted = ContextSwitch::Ucontext;
    } else if (env != nullptr && std::strcmp(env, "asm") == 0) {
      wanted = ContextSwitch::Assembly;
    } else {
#ifdef PLAT_FIBER_HAVE_ASM
      wanted = ContextSwitch::Assembly;
#else
      wanted = ContextSwitch::Ucontext;
#endif
    }
  }
  return wanted == ContextSwitch::Ucontext || !core::FiberAsmAvailable();
}

// Apart from SpawnContext: getcontext returns twice, which would put that function's locals at risk.
[[gnu::noinline]] void PrepareUcontext(core::Context* c) {
  // makecontext only modifies a context that getcontext has already filled in, so this comes
  // first, and the stack fields must be set before makecontext lays out the entry frame.
  getcontext(&c->uc);
  c->uc.uc_stack.ss_sp = c->stack;
  c->uc.uc_stack.ss_size = c->stack_size;
  c->uc.uc_link = nullptr;
  makecontext(&c->uc, FiberEntry, 0);
}

}  // namespace

namespace core {

Machine::Impl* g_impl = nullptr;

// An id of 0 marks the record as not yet set up, so the name is assigned on first use only.
Context& NoMachineContext() {
  if (g_no_machine_context.id == 0) {
    g_no_machine_context.id = 1;
    g_no_machine_context.name = "host";
  }
  return g_no_machine_context;
}

// Formats into the local buffer first and goes to a second pass only when the text does not fit.
// With 600 characters, n is 600, the string is made 601 long to take the terminator, then cut back
// to 600. The argument list is started again because the first vsnprintf used it up.
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Formats on first use and caches the result in text. The returned view points into this object,
// so it must not outlive the Where.
Where::operator std::string_view() const {
  if (text.empty()) text = Site(call, file, line);
  return text;
}

// Keeps only the part of the path after the last slash: "Wait", "src/a/b.cpp" and 12 give "Wait
// (b.cpp:12)". Without a file, the result is the call name alone.
std::string Site(const char* call, const char* file, int line) {
  if (file == nullptr) return call;
  const char* base = std::strrchr(file, '/');
  return Format("%s (%s:%d)", call, base != nullptr ? base + 1 : file, line);
}

}  // namespace core

// ---- Impl ----------------------------------------------------------------------------------------

Machine::Impl::Impl(const MachineOptions& o) : options(o) {
  Seed(o.seed);
  host.id = 1;
  host.name = "scheduler";
  current = &host;
  // PreemptSlow takes a draw modulo this number, so 0 would divide by zero. With 1, every BySeed
  // draw preempts.
  if (options.preempt_one_in == 0) options.preempt_one_in = 1;
  use_ucontext = ChooseUcontext(options.context_switch);
}

// One seed feeds three separate streams, so that a draw from world_rng, by Random for instance,
// does not shift the scheduling choices made from sched_rng.
void Machine::Impl::Seed(std::uint64_t seed) {
  sched_rng.s = seed ^ 0x5ced5ced5ced5cedull;
  world_rng.s = seed ^ 0x3017d3017d3017d3ull;
  driver_rng.s = seed ^ 0xd71fe5d71fe5d71full;
}

// Stacks of contexts that never ended are not freed: what their frames own stays reachable (and
// so is not reported as leaked); they are never resumed. The oldest go once there are many.
static auto& g_abandoned_stacks = *new std::vector<std::pair<char*, std::size_t>>;  // never destroyed

// A context that never started has no frames on its stack, so the stack can go back to the pool.
// Those that started are parked in a list shared by all machines of the process, which is trimmed
// from the front, oldest first, down to 512.
Machine::Impl::~Impl() {
  for (auto& c : contexts) {
    if (!c->started) {
      core::FiberStackGive(c->stack, c->stack_size);
      continue;
    }
    g_abandoned_stacks.emplace_back(c->stack, c->stack_size);
  }
  while (g_abandoned_stacks.size() > 512) {
    core::FiberStackFree(g_abandoned_stacks.front().first, g_abandoned_stacks.front().second);
    g_abandoned_stacks.erase(g_abandoned_stacks.begin());
  }
}

std::string Machine::Impl::TimeString() const {
  return core::Format("%lld.%07llds", static_cast<long long>(now / kSec), static_cast<long long>(now % kSec));
}

namespace {

// The trace hash takes each piece of a line eight bytes a step, its last zero to eight bytes in one
// word with the piece's length: a line's pieces are short, and a byte-wise hash waits on one
// multiply per byte. Every caller splits its lines the same way, so a run's hash still repeats.
inline std::uint64_t HashMix(std::uint64_t h, std::uint64_t w) {
  // A multiplication carries changes only towards the higher bits; the shift folds the high bits
  // back into the low ones, so the next step sees them too.
  h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

// The loop stops at eight bytes or fewer, so a tail is left unless the piece is empty. A 13-byte
// piece takes one step of eight and leaves five: lo covers tail bytes 0 to 3 and hi bytes 1 to 4.
// For one to three bytes, the first, middle and last are taken, repeating when there are fewer
// than three. The tail length, at most 8, goes in from bit 59 up, so an empty piece still changes
// the hash. Words are read in the host's byte order, which the hash value therefore depends on.
inline std::uint64_t HashPiece(std::uint64_t h, std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n > 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = HashMix(h, w);
  }
  std::uint64_t w = 0;
  if (n == 8) {
    std::memcpy(&w, p, 8);
  } else if (n >= 4) {  // two words of four that may overlap
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = std::uint64_t{hi} << 32 | lo;
  } else if (n != 0) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    w = std::uint64_t{u[0]} << 16 | std::uint64_t{u[n >> 1]} << 8 | u[n - 1];
  }
  return HashMix(h, w ^ std::uint64_t{n} << 59);
}

}  // namespace

// A trace line is "<time> <text>"; the hash runs over every line's time (the number) and pieces,
// so the time is formatted only for a kept line.
void Machine::Impl::Trace(std::string_view a, std::string_view b) {
  // The hash is updated before the keep_trace test, so it is the same whether or not lines are
  // kept. Where a line is split matters: "ab" with "" hashes differently from "a" with "b".
  trace_hash = HashPiece(HashPiece(HashMix(trace_hash, static_cast<std::uint64_t>(now)), a), b);
  if (!options.keep_trace) return;
  // The formatted time is reused until the clock moves. The last byte of the buffer is held back
  // from to_chars for the space; a 64-bit number needs at most 20 characters.
  if (trace_stamp_time != now) {
    auto [end, ec] = std::to_chars(trace_stamp, trace_stamp + sizeof trace_stamp - 1, static_cast<long long>(now));
    (void)ec;
    *end++ = ' ';
    trace_stamp_len = static_cast<std::size_t>(end - trace_stamp);
    trace_stamp_time = now;
  }
  const std::string_view time(trace_stamp, trace_stamp_len);
  std::string full;
  full.reserve(time.size() + a.size() + b.size());
  full.append(time).append(a).append(b);
  trace.push_back(std::move(full));
}

void Machine::Impl::Trace(std::string_view line) { Trace(line, std::string_view{}); }

// Only queues the new context; its body first runs when a later Step picks it. The record may be a
// reused one that Reap has cleared, so every field that differs from a cleared record is set here.
core::Context* Machine::Impl::SpawnContext(std::string_view name, std::function<void()> body) {
  std::unique_ptr<core::Context> c;
  if (!spare_contexts.empty()) {
    c = std::move(spare_contexts.back());
    spare_contexts.pop_back();
  } else {
    c = std::make_unique<core::Context>();
  }
  c->id = next_context_id++;
  c->name.assign(name);
  c->fiber = true;
  c->body = std::move(body);
  c->stack_size = options.fiber_stack_bytes;
  c->stack = core::FiberStackTake(c->stack_size);
  if (c->stack == nullptr) {
    std::fprintf(stderr, "plat: cannot allocate a fiber stack\n");
    std::abort();
  }
  if (use_ucontext) {
    PrepareUcontext(c.get());
  } else {
    c->sp = core::FiberPrepare(c->stack, c->stack_size, FiberEntry);
  }
  core::Context* raw = c.get();
  contexts.push_back(std::move(c));  // ids only grow: the order holds
  ready.push_back(raw);
  Trace("spawn ", raw->name);
  return raw;
}

// Runs c until it is preempted, blocks or ends, and returns here on the scheduler's stack. Setting
// started matters beyond this call: from now on the stack may hold live frames, and the destructor
// treats it differently.
void Machine::Impl::SwitchTo(core::Context* c) {
  core::Context* prev = current;
  current = c;
  c->state = core::Context::State::Running;
  c->started = true;
  Trace("run ", c->name);
  StartSwitch(&sched_fake, c->stack, c->stack_size);
#ifdef PLAT_FIBER_HAVE_ASM
  if (!use_ucontext)
    plat_fiber_switch(&sched_sp, c->sp);
  else
#endif
    swapcontext(&sched_uc, &c->uc);
  FinishSwitch(sched_fake, nullptr, nullptr);
  current = prev;
  // An ended context is reaped here and not in EndCurrent, because a fiber cannot give back the
  // stack it is still running on. After this, c must not be used.
  if (c->state == core::Context::State::Done) Reap(c);
}

// Must be called on c's own stack, since the running registers are what gets saved into c. Unless
// c is exiting, the call returns when SwitchTo next resumes c, and the lines after the switch run
// only then.
void Machine::Impl::ToScheduler(core::Context* c, bool exiting) {
  StartSwitch(exiting ? nullptr : &c->fake_stack, main_bottom, main_size);
#ifdef PLAT_FIBER_HAVE_ASM
  if (!use_ucontext)
    plat_fiber_switch(&c->sp, sched_sp);
  else
#endif
    swapcontext(&c->uc, &sched_uc);
  FinishSwitch(c->fake_stack, &main_bottom, &main_size);
}

void Machine::Impl::EndCurrent() {
  core::Context* c = current;
  core::ContextEnded(c);
  // Done has to be set before switching away, as SwitchTo reaps the context on seeing it.
  c->state = core::Context::State::Done;
  Trace("end ", c->name);
  ToScheduler(c, true);
  std::abort();  // an ended context is never resumed
}

// The stack of an ended context goes back to the process's pool (see FiberStackGive); its record
// serves the next context (a few are kept), but not under AddressSanitizer: there the record of
// an ended context stays freed, so a pointer into it is caught.
void Machine::Impl::Reap(core::Context* c) {
#ifdef PLAT_ASAN_FIBERS
  constexpr std::size_t kSpareContexts = 0;
#else
  constexpr std::size_t kSpareContexts = 8;
#endif
  core::FiberStackGive(c->stack, c->stack_size);
  c->stack = nullptr;
  // The binary search relies on contexts being sorted by id, which SpawnContext keeps by appending
  // growing ids.
  auto it = std::lower_bound(contexts.begin(), contexts.end(), c->id,
                             [](const std::unique_ptr<core::Context>& x, std::uint64_t id) { return x->id < id; });
  if (it == contexts.end() || (*it)->id != c->id) return;
  if (spare_contexts.size() < kSpareContexts) {
    // Back to a fresh record, field by field: what the body captured goes now; the room of the
    // name and of the lists stays; the saved machine context is left, as SpawnContext writes it
    // anew (getcontext, or the prepared stack pointer).
    core::Context& r = **it;
    r.id = 0;
    r.name.clear();
    r.irql = PASSIVE_LEVEL;
    r.state = core::Context::State::Ready;
    r.fiber = false;
    r.started = false;
    r.sp = nullptr;
    r.stack = nullptr;
    r.stack_size = 0;
    r.fake_stack = nullptr;
    r.body = nullptr;
    r.held.clear();
    // Assigning a fresh WaitState would throw away the vector's buffer, so the vector is moved
    // out, emptied and put back afterwards.
    std::vector<void*> objects = std::move(r.wait.objects);
    objects.clear();
    r.wait = core::WaitState{};
    r.wait.objects = std::move(objects);
    r.thread = nullptr;
    spare_contexts.push_back(std::move(*it));
  }
  contexts.erase(it);
}

// Makes c eligible to run without switching to it. There is no check for duplicates: c must not be
// in ready already, or it would be picked twice.
void Machine::Impl::Wake(core::Context* c) {
  c->state = core::Context::State::Ready;
  ready.push_back(c);
}

// Returns only after something has called Wake on c and the scheduler has picked it again. The
// state is set first, as c does not run again until then.
void Machine::Impl::Block(core::Context* c) {
  c->state = core::Context::State::Blocked;
  ToScheduler(c, false);
}

EventId Machine::Impl::Schedule(VTime at, std::string_view name, std::function<void()> fn, bool internal) {
  // A time in the past becomes the present: at 50 with now at 80 is queued for 80, so the clock
  // never steps back. Ids grow from 1, so events of the same time run in the order they were
  // scheduled, and 0 can stand for no event.
  if (at < now) at = now;
  EventId id = next_event++;
  events.Push(at, id, [&](core::Event& e) {
    e.name.assign(name);
    e.fn = std::move(fn);
    e.internal = internal;
  });
  return id;
}

// Step takes an event off the queue before running it, so this returns false for an event that is
// running, has run or was already cancelled.
bool Machine::Impl::Unschedule(EventId id) { return events.Remove(id); }

// A callback runs in a context record of its nesting depth, reused from one callback to the next.
void Machine::Impl::RunCallback(const std::string& name, const std::function<void()>& fn) {
  const auto depth = static_cast<std::size_t>(callback_depth);
  while (callback_contexts.size() <= depth) callback_contexts.push_back(std::make_unique<core::Context>());
  // The records are held by pointer, so this reference stays valid when a nested callback makes
  // the vector grow. Their fiber flag stays false and they start at DISPATCH_LEVEL, which is what
  // keeps preemption points from switching inside a callback.
  core::Context& cb = *callback_contexts[depth];
  cb.id = next_context_id++;
  cb.name.assign(name);
  cb.irql = DISPATCH_LEVEL;
  cb.state = core::Context::State::Ready;
  cb.held.clear();
  cb.wait = core::WaitState{};
  core::Context* prev = current;
  current = &cb;
  ++callback_depth;
  fn();
  if (cb.irql != DISPATCH_LEVEL)
    verifier::Fail(verifier::rule::kCallbackIrql, name,
                   core::Format("entered at IRQL %d, returned at IRQL %d", DISPATCH_LEVEL, cb.irql));
  else if (!cb.held.empty())
    verifier::Fail(verifier::rule::kSwitchHoldingLock, name, "callback returned holding a spin lock");
  --callback_depth;
  current = prev;
}

void Machine::Impl::RunDpc() {
  PKDPC dpc = dpcs.front();
  dpcs.pop_front();
  auto it = dpc_state.find(dpc);
  std::uint64_t serial = it != dpc_state.end() ? it->second.serial : 0;
  std::uint64_t timer = it != dpc_state.end() ? it->second.timer : 0;
  // Cleared before the routine runs, not after, so that a DPC queued again from within its own
  // routine keeps its new mark. The serials are copied out first, as they make up the name:
  // "timer#7" when timer 7 queued it, "dpc#3" when it was queued directly.
  if (it != dpc_state.end()) it->second.queued = false;
  char text[32];
  const std::string_view kind = timer != 0 ? "timer#" : "dpc#";
  std::memcpy(text, kind.data(), kind.size());
  auto [end, ec] = std::to_chars(text + kind.size(), text + sizeof text, timer != 0 ? timer : serial);
  (void)ec;
  const std::string name(text, static_cast<std::size_t>(end - text));
  Trace(name);
  const KDPC* prev = running_dpc;
  running_dpc = dpc;
  RunCallback(name, [dpc] { dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2); });
  running_dpc = prev;
}

// Does one piece of work, in fixed priority: a queued DPC, an event already due, a ready context,
// and only when none of these exists a move of the clock to the next event. Virtual time thus
// stands still while anything can run. False means idle, or that the next event lies beyond until.
bool Machine::Impl::Step(VTime until) {
  if (!dpcs.empty()) {
    RunDpc();
    return true;
  }
  if (!events.empty() && events.NextTime() <= now) {
    // Step never runs inside a callback (Loop refuses), so one record serves every event.
    core::Event& ev = stepping;
    events.Pop(&ev);
    struct Done {
      core::Event& ev;
      ~Done() { ev.fn = nullptr; }  // what the callback captured goes as it returns
    } done{ev};
    // Internal events run directly, with current still the host and no trace line; the others get
    // a callback record and its checks on return.
    if (ev.internal) {
      ev.fn();
    } else {
      Trace("event ", ev.name);
      RunCallback(ev.name, ev.fn);
    }
    return true;
  }
  if (!ready.empty()) {
    std::size_t n = ready.size();
    std::size_t pick = 0;
    if (n > 1) {
      // skip equal to n means nobody is excluded. Otherwise the draw covers one place fewer and
      // steps over the yielder: with n 4 and skip 2, draws 0, 1 and 2 pick 0, 1 and 3. A lone
      // ready context is taken without a draw, even if it has just yielded.
      std::size_t skip = n;
      if (options.preempt == Preempt::Always && last_yielder != nullptr) {
        for (std::size_t i = 0; i < n; ++i)
          if (ready[i] == last_yielder) skip = i;
      }
      if (skip < n) {
        pick = static_cast<std::size_t>(sched_rng.Next() % (n - 1));
        if (pick >= skip) ++pick;
      } else {
        pick = static_cast<std::size_t>(sched_rng.Next() % n);
      }
    }
    last_yielder = nullptr;
    core::Context* c = ready[pick];
    ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(pick));
    SwitchTo(c);
    return true;
  }
  if (!events.empty()) {
    VTime t = events.NextTime();
    // A negative until means no limit. With until 100, an event at 100 still runs, while one at
    // 101 stops the loop with the clock unmoved. Otherwise only the clock moves here, and the next
    // Step runs the event.
    if (until >= 0 && t > until) return false;
    now = t;
    return true;
  }
  return false;
}

// True only when done() held; idling, reaching until, exceeding the run limit and misuse all give
// false. done is tested before each step, so a goal already met runs nothing.
bool Machine::Impl::Loop(const std::function<bool()>& done, VTime until, const char* call) {
  // The looping test is needed besides the first one: internal events and done() itself run while
  // current is still the host.
  if (current != &host || looping) {
    verifier::Fail(verifier::rule::kMisuse, call, "the machine runs only from host code, never from a context or callback");
    return false;
  }
  looping = true;
  VTime start = now;
  bool result = false;
  for (;;) {
    if (done && done()) {
      result = true;
      break;
    }
    if (options.run_limit > 0 && now - start > options.run_limit) {
      looping = false;
      verifier::Fail(verifier::rule::kRunaway, call,
                     core::Format("more than %lld of virtual time passed without reaching the goal",
                                  static_cast<long long>(options.run_limit)));
      return false;
    }
    if (!Step(until)) break;
  }
  looping = false;
  return result;
}

// The deadline is an absolute time. If the machine goes idle at 300 with a deadline of 500, the
// clock is still moved to 500, as if the host had waited that long.
bool Machine::Impl::HostRun(const std::function<bool()>& done, VTime deadline, const core::Where& call) {
  bool ok = Loop(done, deadline, call.call);
  if (ok) return true;
  if (deadline < 0) {
    verifier::Fail(verifier::rule::kDeadlock, call, "host code waits forever: nothing is runnable or queued");
    return false;
  }
  if (now < deadline) now = deadline;
  return false;
}

void Machine::Impl::CheckMaySwitch(core::Context* c, const core::Where& call) {
  if (!c->held.empty())
    verifier::Fail(verifier::rule::kSwitchHoldingLock, call,
                   core::Format("context '%s' would switch away holding %zu lock(s)", c->name.c_str(), c->held.size()));
}

// A held lock is reported and the context keeps running. The seeded draw comes last, taken only
// when there is something to switch to, so moving it or adding a test before it changes the
// schedule a given seed produces.
void Machine::Impl::PreemptSlow(const core::Where& call) {
  core::Context* c = current;
  if (c->irql >= DISPATCH_LEVEL) return;
  if (!c->held.empty()) {
    CheckMaySwitch(c, call);
    return;
  }
  if (!c->fiber || options.preempt == Preempt::Never) return;
  bool pending = !dpcs.empty() || !ready.empty() || (!events.empty() && events.NextTime() <= now);
  if (!pending) return;
  if (options.preempt == Preempt::BySeed && sched_rng.Next() % options.preempt_one_in != 0) return;
  Trace("preempt " + c->name + " at " + std::string(std::string_view(call)));
  // Step reads last_yielder to prefer another context under Preempt::Always. Wake must come before
  // the switch: a context missing from ready would not be picked again.
  last_yielder = c;
  Wake(c);
  ToScheduler(c, false);
}

// ---- Machine -------------------------------------------------------------------------------------

Machine::Machine(MachineOptions options) : impl_(std::make_unique<Impl>(options)) {
  if (g_machine != nullptr) {
    std::fprintf(stderr, "plat: a Machine already exists; only one may exist at a time\n");
    std::abort();
  }
  g_machine = this;
  core::g_impl = impl_.get();
  core::FaultsReseed(options.seed);
  mem::MarkBaseline();
}

Machine::~Machine() {
  // The names are collected while the internals still exist. g_machine is cleared last, so
  // Exists() stays true during the teardown although M() is already null.
  std::vector<std::string> blocked = BlockedContexts();
  if (!blocked.empty() && impl_->options.verify_blocked_at_exit) {
    std::string list;
    for (auto& n : blocked) list += (list.empty() ? "" : ", ") + n;
    verifier::Fail(verifier::rule::kBlockedAtExit, "~Machine", "contexts still blocked: " + list);
  }
  faults::Clear();
  core::g_impl = nullptr;  // M() is nullptr while the internals are destroyed
  impl_.reset();
  g_machine = nullptr;
}

Machine& Machine::Current() {
  if (g_machine == nullptr) {
    std::fprintf(stderr, "plat: no Machine exists\n");
    std::abort();
  }
  return *g_machine;
}

bool Machine::Exists() { return g_machine != nullptr; }
const MachineOptions& Machine::options() const { return impl_->options; }
ContextSwitch Machine::context_switch() const {
  return impl_->use_ucontext ? ContextSwitch::Ucontext : ContextSwitch::Assembly;
}
Machine::Impl& Machine::impl() { return *impl_; }

void Machine::Spawn(std::string_view name, std::function<void()> body) { impl_->SpawnContext(name, std::move(body)); }

void Machine::RunPassive(std::string name, std::function<void()> body) {
  // The flag is shared, not a local captured by reference, because the context can outlive this
  // call when Loop gives up before the body has finished.
  auto finished = std::make_shared<bool>(false);
  std::string label = name;
  impl_->SpawnContext(name, [finished, body = std::move(body)] {
    body();
    *finished = true;
  });
  if (!impl_->Loop([&] { return *finished; }, -1, "RunPassive") && !*finished) {
    std::string list;
    for (auto& n : BlockedContexts()) list += (list.empty() ? "" : ", ") + n;
    verifier::Fail(verifier::rule::kDeadlock, "RunPassive",
                   "'" + label + "' can never finish: nothing is runnable or queued; blocked: " + list);
  }
}

void Machine::Run(VTime until) {
  impl_->Loop(nullptr, until, "Run");
  // The clock moves up to until only if events remain: with until 500 and the last event at 300,
  // it stays at 300 if the queue is empty but goes to 500 if another event waits at 700. RunFor,
  // in contrast, moves it to its target in both cases.
  if (until >= 0 && impl_->now < until && !impl_->events.empty()) impl_->now = until;
}

void Machine::RunFor(VTime span) {
  VTime target = impl_->now + span;
  impl_->Loop(nullptr, target, "RunFor");
  if (impl_->now < target) impl_->now = target;
}

// limit is a span from now, and a negative one means none. When done() holds, the clock stays at
// that moment; otherwise it is moved up to the end of the span.
bool Machine::RunUntil(const std::function<bool()>& done, VTime limit) {
  VTime target = limit >= 0 ? impl_->now + limit : -1;
  bool ok = impl_->Loop(done, target, "RunUntil");
  if (!ok && target >= 0 && impl_->now < target) impl_->now = target;
  return ok;
}

// Runs fn at once on the caller's stack under the callback checks, without going through the DPC
// queue or setting running_dpc.
void Machine::RunAsDpc(std::string name, const std::function<void()>& fn) {
  impl_->Trace("dpc " + name);
  impl_->RunCallback(name, fn);
}

VTime Machine::Now() const { return impl_->now; }

EventId Machine::At(VTime at, std::string_view name, std::function<void()> fn) {
  return impl_->Schedule(at, name, std::move(fn), false);
}

bool Machine::Cancel(EventId id) { return impl_->Unschedule(id); }

std::uint64_t Machine::Random() { return impl_->world_rng.Next(); }
std::uint64_t Machine::RandomBelow(std::uint64_t bound) { return bound == 0 ? 0 : impl_->world_rng.Next() % bound; }
double Machine::RandomUnit() { return impl_->world_rng.Unit(); }
// Restarts the random streams and the fault draws only; the clock, the queues and the trace hash
// carry on.
void Machine::Reseed(std::uint64_t seed) {
  impl_->Seed(seed);
  core::FaultsReseed(seed);
}

const std::vector<std::string>& Machine::Trace() const { return impl_->trace; }
void Machine::TraceNote(std::string_view text) { impl_->Trace("note " + std::string(text)); }
std::uint64_t Machine::TraceHash() const { return impl_->trace_hash; }

const std::vector<std::string>& Machine::DebugLog() const { return impl_->debug_log; }
void Machine::DumpDebugLog(std::FILE* out) const {
  for (const auto& line : impl_->debug_log) std::fprintf(out, "%s\n", line.c_str());
}

std::string Machine::CurrentContextName() const { return impl_->current->name; }
int Machine::CurrentIrql() const { return impl_->current->irql; }
// False in host code and also inside callbacks, whose records do not have fiber set.
bool Machine::InContext() const { return impl_->current->fiber; }

std::vector<std::string> Machine::BlockedContexts() const {
  std::vector<std::string> out;
  for (const auto& c : impl_->contexts)
    if (c->state == core::Context::State::Blocked) out.push_back(c->name);
  return out;
}

std::size_t Machine::LiveContexts() const { return impl_->contexts.size(); }

}  // namespace plat
