// Fault injection: named fault points and rules that make them fire, driven by the seed.
//
// A layer that can fail asks `plat::faults::Hit("point", key)` at the place of the fault; the
// answer is true when a rule fires, and the layer then fails that operation its own way.
// Points of the platform:
//   "pool.alloc"  key: the tag as 4 characters in memory order ("Kyr1"); every pool, NDIS memory,
//                 lookaside and work item allocation. A firing rule makes the allocation fail.
// Other layers add their own (e.g. "usb.transfer", "usb.reply", "device.surprise_removal"),
// with keys of their choosing.
//
// A rule matches hits of its point (and of its key, unless the key is empty) that come at or
// after `from`. Among matching hits it fires:
//   Nth:          on the n-th matching hit only (1-based);
//   Every:        on every n-th matching hit (n = 1: every hit);
//   Probability:  on each matching hit with `probability`, drawn from the fault stream of the
//                 run's seed (so the same seed fails the same hits);
// and at most `count` times (0: no limit). Rules live until removed; destroying the Machine
// clears them all. Rules are also written as text (Parse): 
//   "pool.alloc nth=3"  "pool.alloc key=Kyr1"  "usb.transfer p=0.1 from=2s count=5"
// with `every=N`, `nth=N`, `p=X`, `key=K`, `from=T` (T in us, ms or s; plain number: 100 ns units),
// `count=N`; the default mode is every=1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat::faults {

enum class Mode { Nth, Every, Probability };

struct Rule {
  std::string point;
  std::string key;  // empty: any key
  Mode mode = Mode::Every;
  std::uint64_t n = 1;       // Nth: which hit; Every: period
  double probability = 1.0;  // Probability
  std::int64_t from = 0;     // virtual time (100 ns units) before which hits do not count
  std::uint64_t count = 0;   // at most this many firings, 0: unlimited

  static Rule NthHit(std::string point, std::uint64_t n, std::string key = {});
  static Rule EveryHit(std::string point, std::string key = {});
  static Rule WithProbability(std::string point, double p, std::string key = {});
};

using RuleId = std::uint64_t;

RuleId Add(Rule rule);
bool Remove(RuleId id);
void Clear();
// Parses the text form; nullopt when it is malformed (with `error`, when given, naming the field
// and what is wrong: "p=nan: a probability from 0 to 1", "from=...: too large for the virtual clock").
std::optional<Rule> Parse(std::string_view text);
std::optional<Rule> Parse(std::string_view text, std::string* error);
std::string Describe(const Rule& rule);

// A fault point: true when a rule fires for this hit (noted in the machine's trace).
bool Hit(std::string_view point, std::string_view key = {});

// How often a rule fired; how often a point was hit (since Clear).
std::uint64_t Fired(RuleId id);
// How many hits a rule that is still in place matched (a rule that never fires counts hits of a key).
std::uint64_t Matched(RuleId id);
std::uint64_t Hits(std::string_view point);

// Adds a rule for a scope.
class ScopedRule {
 public:
  explicit ScopedRule(Rule rule) : id_(Add(std::move(rule))) {}
  ~ScopedRule() { Remove(id_); }
  ScopedRule(const ScopedRule&) = delete;
  ScopedRule& operator=(const ScopedRule&) = delete;
  RuleId id() const { return id_; }
  std::uint64_t fired() const { return Fired(id_); }

 private:
  RuleId id_;
};

}  // namespace plat::faults
