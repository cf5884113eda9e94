// The verifier: rules the platform checks, one clear message per finding, and the pool's leak
// report. A finding prints "VERIFIER <RULE> in <call>: <detail> [context ..., IRQL .., t=.., seed ..]"
// to stderr and aborts, unless a test switched the mode to Record or Throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plat::verifier {

// Rule names (the first word of every message).
namespace rule {
inline constexpr const char* kWaitAtDispatch = "IRQL_WAIT_AT_DISPATCH";       // wait/sleep with a time-out at DISPATCH
inline constexpr const char* kIrqlTooHigh = "IRQL_TOO_HIGH";                  // call needs a lower IRQL
inline constexpr const char* kBadRaise = "IRQL_BAD_RAISE";                    // raise to a lower IRQL
inline constexpr const char* kBadLower = "IRQL_BAD_LOWER";                    // lower to a higher IRQL
inline constexpr const char* kSpinLockTwice = "SPINLOCK_ACQUIRED_TWICE";      // owner acquires again
inline constexpr const char* kSpinLockElsewhere = "SPINLOCK_HELD_ELSEWHERE";  // held by a context that is not running
inline constexpr const char* kMutexTwice = "MUTEX_ACQUIRED_TWICE";            // guarded mutex or RW lock re-entry
inline constexpr const char* kLockNotHeld = "LOCK_NOT_HELD";                  // release of a lock/mutex not held
inline constexpr const char* kSwitchHoldingLock = "SWITCH_HOLDING_SPINLOCK";  // could switch away holding a spin lock
inline constexpr const char* kSwitchAtDispatch = "SWITCH_AT_DISPATCH";        // context ends or switches at DISPATCH
inline constexpr const char* kCallbackIrql = "CALLBACK_IRQL_CHANGED";         // callback left at another IRQL
inline constexpr const char* kDoubleFree = "POOL_DOUBLE_FREE";
inline constexpr const char* kWrongTag = "POOL_WRONG_TAG";
inline constexpr const char* kFreeUnknown = "POOL_FREE_UNKNOWN";              // never allocated
inline constexpr const char* kOverrun = "POOL_OVERRUN";                       // guard bytes after a block written
inline constexpr const char* kLeak = "POOL_LEAK_AT_UNLOAD";
inline constexpr const char* kFreedWhileQueued = "FREED_WHILE_QUEUED";        // timer/DPC/work item queued or running
inline constexpr const char* kWorkItemQueued = "WORKITEM_ALREADY_QUEUED";
inline constexpr const char* kBadObject = "WAIT_BAD_OBJECT";                  // not a waitable object
inline constexpr const char* kWaitBlocks = "WAIT_BLOCKS_MISSING";             // > THREAD_WAIT_OBJECTS without blocks
inline constexpr const char* kBlockedAtExit = "CONTEXT_BLOCKED_AT_EXIT";      // machine destroyed with blocked contexts
inline constexpr const char* kDeadlock = "DEADLOCK";                          // awaited context can never run again
inline constexpr const char* kRunaway = "RUNAWAY";                            // MachineOptions::run_limit passed
inline constexpr const char* kNoMachine = "NO_MACHINE";                       // service needs a Machine
inline constexpr const char* kMisuse = "PLATFORM_MISUSE";                     // other misuse of a machine API
}  // namespace rule

enum class Mode {
  Abort,   // print and abort() (default; death tests match the rule name)
  Record,  // print nothing, keep the finding, return to the caller
  Throw,   // throw Failure (only from host code, never across driver frames or fibers)
};

struct Finding {
  std::string rule;
  std::string call;
  std::string detail;
  std::string context;
  int irql = 0;
  std::int64_t time = 0;  // virtual time, 100 ns units
  std::uint64_t seed = 0;
  std::string message;    // the full line as printed
};

struct Failure : std::runtime_error {
  explicit Failure(const Finding& f) : std::runtime_error(f.message), finding(f) {}
  Finding finding;
};

// Reports a finding. Returns only in Record mode; the caller then carries on as safely as it can.
void Fail(std::string_view rule, std::string_view call, std::string_view detail);

void SetMode(Mode mode);
Mode GetMode();
const std::vector<Finding>& Findings();
void ClearFindings();
// True when a recorded finding has this rule.
bool Recorded(std::string_view rule);

// Sets a mode for a scope (and restores the previous one).
class ScopedMode {
 public:
  explicit ScopedMode(Mode mode) : old_(GetMode()) { SetMode(mode); }
  ~ScopedMode() { SetMode(old_); }
  ScopedMode(const ScopedMode&) = delete;
  ScopedMode& operator=(const ScopedMode&) = delete;

 private:
  Mode old_;
};

// For owners that are going away (adapter halt, object deletion): FREED_WHILE_QUEUED when a timer
// or work item registered with `owner` is queued, or a work item of it is running.
void CheckOwnerIdle(const void* owner, std::string_view call);
// FREED_WHILE_QUEUED when a queued timer or DPC, or a queued/running work item, lies in
// [begin, begin + size). Every pool free runs this on the freed block.
void CheckRangeIdle(const void* begin, std::size_t size, std::string_view call);

}  // namespace plat::verifier

namespace plat::mem {

struct Block {
  const void* address = nullptr;
  std::size_t size = 0;
  std::uint32_t tag = 0;
  std::string call;     // allocating call
  std::string where;    // "file:line"
  std::string context;  // context that allocated
  std::int64_t time = 0;
  std::uint64_t serial = 0;  // allocation number since the process started
};

// The tag as its four bytes in memory order (as a debugger prints it), e.g. 'Kyr1'.
std::string TagString(std::uint32_t tag);
// Live blocks, oldest first.
std::vector<Block> LiveBlocks();
std::size_t LiveCount();
std::size_t LiveBytes();
// Later leak checks consider only blocks allocated after this call. A new Machine marks one.
void MarkBaseline();
std::vector<Block> LiveSinceBaseline();
// POOL_LEAK_AT_UNLOAD listing tag, size and where of every block allocated since the baseline
// and still live. Returns true when nothing is left.
bool CheckNoLeaks(std::string_view call = "DriverUnload");
// One line per block: "tag size where call context time".
std::string Describe(const Block& block);

}  // namespace plat::mem
