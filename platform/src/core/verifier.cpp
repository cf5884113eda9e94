// Verifier findings and the owner/range checks for deferred work.
#include <cstdio>
#include <cstdlib>

#include "core/machine_impl.h"

namespace plat::verifier {

namespace {
// Turns broken platform rules into findings and checks that memory or an owner about to go away
// has no deferred work left. Checks elsewhere call Fail, which builds one message from the current
// context and machine and then aborts, records or throws, as the process-wide g_mode says.
// CheckOwnerIdle matches timers and work items by their owner, while CheckRangeIdle matches
// tracked objects by address. Both gather what is still busy into a single finding.
Mode g_mode = Mode::Abort;
std::vector<Finding> g_findings;
}  // namespace

// In Record mode this returns, so a caller must still leave its own state sound after reporting.
// Without a machine the time and seed are reported as 0.
void Fail(std::string_view rule, std::string_view call, std::string_view detail) {
  Finding f;
  f.rule = rule;
  f.call = call;
  f.detail = detail;
  Machine::Impl* m = core::M();
  core::Context& c = core::Cur();
  f.context = c.name;
  f.irql = c.irql;
  f.time = m != nullptr ? m->now : 0;
  f.seed = m != nullptr ? m->options.seed : 0;
  std::string when = m != nullptr ? m->TimeString() : std::string("no machine");
  f.message = core::Format("VERIFIER %s in %s: %s [context '%s' IRQL %d, t=%s (%lld), seed %llu]", f.rule.c_str(),
                           f.call.c_str(), f.detail.c_str(), f.context.c_str(), f.irql, when.c_str(),
                           static_cast<long long>(f.time), static_cast<unsigned long long>(f.seed));
  // Logged before the mode is acted on, so the machine's log and trace hold the finding even when
  // Throw unwinds the caller.
  if (m != nullptr) {
    m->debug_log.push_back(m->TimeString() + " [verifier] " + f.message);
    m->Trace("verifier " + f.rule);
  }
  switch (g_mode) {
    case Mode::Abort:
      std::fprintf(stderr, "%s\n", f.message.c_str());
      std::fflush(stderr);
      std::abort();
    case Mode::Record:
      // The move comes last because the message and log above still read f.
      g_findings.push_back(std::move(f));
      return;
    case Mode::Throw:
      throw Failure(f);
  }
}

void SetMode(Mode mode) { g_mode = mode; }
Mode GetMode() { return g_mode; }
const std::vector<Finding>& Findings() { return g_findings; }
void ClearFindings() { g_findings.clear(); }

bool Recorded(std::string_view rule) {
  for (const auto& f : g_findings)
    if (f.rule == rule) return true;
  return false;
}

// An item that is both queued and running gives two entries. A running item counts even when the
// caller is that item, unlike in RangeIdle.
void CheckOwnerIdle(const void* owner, std::string_view call) {
  Machine::Impl* m = core::M();
  if (m == nullptr || owner == nullptr) return;
  std::vector<std::string> busy;
  for (const auto& [timer, ts] : m->timers)
    if (ts.owner == owner && ts.ev != 0)
      busy.push_back(core::Format("timer#%llu is queued", static_cast<unsigned long long>(ts.serial)));
  for (const core::IoWorkItem* w : m->work_items) {
    if (w->owner != owner) continue;
    if (w->queued) busy.push_back(core::Format("work item#%llu is queued", static_cast<unsigned long long>(w->serial)));
    if (w->running) busy.push_back(core::Format("work item#%llu is running", static_cast<unsigned long long>(w->serial)));
  }
  if (busy.empty()) return;
  std::string detail;
  for (auto& b : busy) detail += (detail.empty() ? "" : "; ") + b;
  Fail(rule::kFreedWhileQueued, call, detail);
}

namespace {

// `call()` names the call site; it is asked only for a finding.
template <class CallText>
void RangeIdle(const void* begin, std::size_t size, const CallText& call) {
  Machine::Impl* m = core::M();
  if (m == nullptr || size == 0) return;
  const auto b = reinterpret_cast<std::uintptr_t>(begin);
  auto inside = [&](const void* p) {
    auto x = reinterpret_cast<std::uintptr_t>(p);
    // Half-open: with b = 0x1000 and size = 0x20, 0x101F is inside and 0x1020 is not.
    return x >= b && x < b + size;
  };
  // The objects inside [begin, begin + size) in an address-ordered table.
  auto range = [&](auto& table) {
    using Key = typename std::remove_reference_t<decltype(table)>::key_type;
    auto key_of = [](const auto& e) -> const void* {
      if constexpr (requires { e.first; })
        return e.first;
      else
        return e;
    };
    auto first = table.lower_bound(static_cast<Key>(const_cast<void*>(begin)));
    auto last = first;
    while (last != table.end() && inside(key_of(*last))) ++last;
    return std::pair{first, last};
  };
  std::vector<std::string> busy;
  for (auto [it, last] = range(m->timers); it != last;) {
    if (it->second.ev != 0) {
      busy.push_back(core::Format("timer#%llu is queued", static_cast<unsigned long long>(it->second.serial)));
      ++it;
    } else {
      // An idle timer's record goes with its memory, so a later object at the same address does
      // not inherit it. The end iterator was taken once, before the loop, and must survive this
      // erase.
      it = m->timers.erase(it);
    }
  }
  for (auto [it, last] = range(m->dpc_state); it != last;) {
    if (it->second.queued) {
      busy.push_back(core::Format("dpc#%llu is queued", static_cast<unsigned long long>(it->second.serial)));
      ++it;
    } else {
      it = m->dpc_state.erase(it);
    }
  }
  for (auto [it, last] = range(m->work_items); it != last; ++it) {
    const core::IoWorkItem* w = *it;
    if (w->queued) busy.push_back(core::Format("work item#%llu is queued", static_cast<unsigned long long>(w->serial)));
    // A work item may free its own memory from its own routine, so only one run by another context
    // counts as busy.
    if (w->running && w->runner != core::Cur().id)
      busy.push_back(core::Format("work item#%llu is running", static_cast<unsigned long long>(w->serial)));
  }
  // A blocked context still holds pointers to its objects, and a later signal would look at them.
  for (const core::Context* c : m->waiting)
    for (void* o : c->wait.objects)
      if (inside(o)) busy.push_back("context '" + c->name + "' waits on an object in it");
  if (busy.empty()) return;
  std::string detail;
  for (auto& b : busy) detail += (detail.empty() ? "" : "; ") + b;
  Fail(rule::kFreedWhileQueued, call(), detail);
}

}  // namespace

void CheckRangeIdle(const void* begin, std::size_t size, std::string_view call) {
  RangeIdle(begin, size, [call] { return call; });
}

void CheckRangeIdle(const void* begin, std::size_t size, const core::Where& call) {
  RangeIdle(begin, size, [&call] { return std::string_view(call); });
}

}  // namespace plat::verifier
