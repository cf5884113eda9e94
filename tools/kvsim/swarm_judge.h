// The rules every swarm case is judged by, as a function over a record of what happened, so that
// a test can judge a record it built. Each rule is a named verdict:
//   sanitizer  the case's process ended with a sanitizer report (or by a signal)
//   finding    a verifier or contract finding
//   leak       pool blocks left at unload
//   bound      a handler or request outlived its bound: the host's (120 s, the run ended), or the
//              one below for its kind; or the case did not finish in its wall-clock time
//   halt       halt took longer than 5 virtual s (1 s after a surprise removal)
//   dead_link  a connect, reset or wake answered success with no fault in force (no rule armed, no
//              transfer held by a hang during the step), and a ping right after it got no answer
//   recovery   with every fault lifted the adapter did not scan, connect and ping (by itself,
//              after the hang check's reset, or after one reset of the OS's), or it asked for its
//              removal while no fault was in force
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kvsim::swarm {

// Bounds in virtual time (100 ns units). The scan's is the operating system's (a scan completes
// within 15 s); the others are ours, far above what a sound adapter needs and far below the
// host's last resort of 120 s.
inline constexpr std::int64_t kSecond = 10'000'000;
// Initialise: the chip attach alone may take 30 s (the driver's deadline over its I/O; a KV3301
// asks its regulatory domain 11 times, 2 s each).
inline constexpr std::int64_t kInitializeBound = 60 * kSecond;
inline constexpr std::int64_t kResetBound = 30 * kSecond;
inline constexpr std::int64_t kPauseBound = 10 * kSecond;
inline constexpr std::int64_t kPowerBound = 10 * kSecond;
inline constexpr std::int64_t kScanConfirmBound = 15 * kSecond;
inline constexpr std::int64_t kHaltBound = 5 * kSecond;
inline constexpr std::int64_t kHaltAfterRemovalBound = 1 * kSecond;

// One operation with a bound: its kind ("initialize", "reset", "pause", "power", "scan",
// "halt"), when it started and ended (end -1: it never did, the record ends at `open_until`).
struct TimedOp {
  std::string kind;
  std::int64_t start = 0, end = -1;
  bool after_removal = false;  // halt: a surprise removal came before it
  std::string what;            // for the verdict's text
};

// A connect, reset or wake that answered success with the station connected, no rule armed and no
// transfer held by a hang during the step, and the ping right after it.
struct LinkCheck {
  std::size_t step = 0;
  std::string action;
  bool ping_answered = false;
};

struct Record {
  // Filled by the parent from the case's process.
  bool crashed = false;      // a sanitizer report or a signal
  bool timed_out = false;    // killed after its wall-clock time
  std::string crash_report;  // the report's first lines
  // Filled by the case's process.
  bool started = false;  // the adapter initialised and restarted
  std::string ended;     // the host's bound: "RULE in call: detail" ("" when the run went on)
  std::vector<std::string> verifier, contract;
  std::uint64_t leaked_blocks = 0;
  std::vector<TimedOp> ops;
  std::int64_t open_until = 0;  // the record's last virtual time
  std::vector<LinkCheck> links;
  bool removal_requested = false;  // during the life (before the faults were lifted)
  bool armed_at_removal = false;   // a fault rule was armed when it asked
  bool surprise_removed = false;
  bool recovery_tried = false;
  bool recovered = false;
  std::string recovery;  // how it recovered, or what failed
};

struct Verdict {
  std::string name;
  std::string detail;
};

// The verdicts a record breaks, in the order of the list above (empty: the case is sound).
std::vector<Verdict> Judge(const Record& r);

nlohmann::ordered_json ToJson(const Record& r);
Record RecordFromJson(const nlohmann::json& j);

}  // namespace kvsim::swarm
