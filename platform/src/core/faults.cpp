// Fault rules and fault points.
#include <platform/faults.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

#include "core/machine_impl.h"

namespace plat::faults {

namespace {

// Decides whether a named fault point should fail on a given pass. Rules are built by the factory
// functions or by Parse, stored by Add, and consulted by Hit, which counts the pass and tests it
// against the stored rules. An Entry pairs a rule with its progress: matched counts the passes
// that met its conditions, fired those on which it asked for a fault. Rules, counters and the
// random generator are globals shared by all callers, with no locking here.
struct Entry {
  RuleId id;
  Rule rule;
  std::uint64_t matched = 0;
  std::uint64_t fired = 0;
};

std::vector<Entry> g_rules;
// Hits by point: a handful of points, so a short list searched in order beats a tree of strings.
std::vector<std::pair<std::string, std::uint64_t>> g_hits;
// Kept apart from g_rules so that Fired still answers after Remove; only Clear forgets these
// counts.
std::map<RuleId, std::uint64_t> g_fired;
core::Rng g_rng{0xfa017fa017ull};
// Clear does not reset this, so an old id never comes to mean a new rule.
RuleId g_next = 1;

// A time: a whole number of 100 ns units, or of us, ms or s; nullopt (and why) when it is
// anything else or does not fit the clock.
std::optional<std::int64_t> ParseTime(std::string_view v, std::string* why) {
  std::int64_t unit = 1;
  auto ends = [&](std::string_view s) { return v.size() > s.size() && v.substr(v.size() - s.size()) == s; };
  // The two-letter units are tested before "s"; otherwise "5ms" would lose only its "s" and leave
  // "5m". In the right order it gives 5 * 10000 = 50000.
  if (ends("us")) {
    unit = kUs;
    v.remove_suffix(2);
  } else if (ends("ms")) {
    unit = kMs;
    v.remove_suffix(2);
  } else if (ends("s")) {
    unit = kSec;
    v.remove_suffix(1);
  }
  std::string s(v);
  // strtoull would accept blanks and a sign, and wrap "-1" to a huge number, so only digits get
  // through.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
    *why = "a whole number, optionally with us, ms or s";
    return std::nullopt;
  }
  errno = 0;
  const unsigned long long n = std::strtoull(s.c_str(), nullptr, 10);
  // Dividing the limit by the unit tests the product without computing it, so the multiplication
  // below cannot overflow.
  if (errno == ERANGE || n > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max() / unit)) {
    *why = "too large for the virtual clock";
    return std::nullopt;
  }
  return static_cast<std::int64_t>(n) * unit;
}

std::optional<std::uint64_t> ParseCount(std::string_view v, std::string* why) {
  std::string s(v);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
    *why = "a whole number";
    return std::nullopt;
  }
  errno = 0;
  const unsigned long long n = std::strtoull(s.c_str(), nullptr, 10);
  // strtoull returns its maximum both for that very number and on overflow; only errno, cleared
  // beforehand, separates them.
  if (errno == ERANGE) {
    *why = "too large";
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(n);
}

}  // namespace

Rule Rule::NthHit(std::string point, std::uint64_t n, std::string key) {
  Rule r;
  r.point = std::move(point);
  r.key = std::move(key);
  r.mode = Mode::Nth;
  r.n = n;
  return r;
}

// Leaves the mode, n, from and count at the defaults of Rule.
Rule Rule::EveryHit(std::string point, std::string key) {
  Rule r;
  r.point = std::move(point);
  r.key = std::move(key);
  return r;
}

Rule Rule::WithProbability(std::string point, double p, std::string key) {
  Rule r;
  r.point = std::move(point);
  r.key = std::move(key);
  r.mode = Mode::Probability;
  r.probability = p;
  return r;
}

RuleId Add(Rule rule) {
  RuleId id = g_next++;
  g_rules.push_back(Entry{id, std::move(rule)});
  g_fired[id] = 0;
  return id;
}

bool Remove(RuleId id) {
  for (auto it = g_rules.begin(); it != g_rules.end(); ++it) {
    if (it->id == id) {
      g_rules.erase(it);
      return true;
    }
  }
  return false;
}

void Clear() {
  g_rules.clear();
  g_hits.clear();
  g_fired.clear();
}

std::optional<Rule> Parse(std::string_view text) { return Parse(text, nullptr); }

// Reads a point name followed by field=value words separated by spaces. Later fields overwrite
// earlier ones, so "nth=3 every=2" ends as every=2. On failure the reason goes to error when that
// is not null.
std::optional<Rule> Parse(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Rule> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  Rule r;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size()) break;
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    if (first) {
      if (word.find('=') != std::string_view::npos) return fail("the rule starts with its point, not '" + std::string(word) + "'");
      r.point = std::string(word);
      first = false;
      continue;
    }
    // Splits at the first '=', so a value may contain more of them: "key=a=b" gives the key "a=b".
    std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == word.size())
      return fail("'" + std::string(word) + "' is not field=value");
    std::string_view k = word.substr(0, eq);
    std::string_view v = word.substr(eq + 1);
    const std::string field(k), value(v);
    std::string why;
    if (k == "key") {
      r.key = value;
    } else if (k == "nth" || k == "every" || k == "count") {
      auto n = ParseCount(v, &why);
      if (!n) return fail(field + "=" + value + ": " + why);
      // Passes are numbered from 1, so nth=0 and every=0 are refused. count=0 is allowed and means
      // no limit.
      if (k != "count" && *n == 0) return fail(field + "=" + value + ": at least 1");
      if (k == "count") {
        r.count = *n;
      } else {
        r.mode = k == "nth" ? Mode::Nth : Mode::Every;
        r.n = *n;
      }
    } else if (k == "p") {
      char* e = nullptr;
      const double p = std::strtod(value.c_str(), &e);
      // NaN fails both comparisons: it is refused with the rest.
      if (*e != '\0' || !(p >= 0.0 && p <= 1.0)) return fail("p=" + value + ": a probability from 0 to 1");
      r.mode = Mode::Probability;
      r.probability = p;
    } else if (k == "from") {
      auto t = ParseTime(v, &why);
      if (!t) return fail("from=" + value + ": " + why);
      r.from = *t;
    } else {
      return fail("unknown field '" + field + "' (key, nth, every, p, from, count)");
    }
  }
  if (r.point.empty()) return fail("no fault point");
  return r;
}

std::string Describe(const Rule& rule) {
  std::string s = rule.point;
  if (!rule.key.empty()) s += " key=" + rule.key;
  switch (rule.mode) {
    case Mode::Nth:
      s += " nth=" + std::to_string(rule.n);
      break;
    case Mode::Every:
      s += " every=" + std::to_string(rule.n);
      break;
    case Mode::Probability:
      s += core::Format(" p=%g", rule.probability);
      break;
  }
  // The time is written as bare 100 ns units, which Parse reads back unchanged: from=5ms comes out
  // as from=50000.
  if (rule.from != 0) s += " from=" + std::to_string(rule.from);
  if (rule.count != 0) s += " count=" + std::to_string(rule.count);
  return s;
}

namespace {

// The pointer leads into g_hits and is good only until the next insertion or Clear.
std::uint64_t* HitCount(std::string_view point) {
  for (auto& [p, n] : g_hits)
    if (p == point) return &n;
  return nullptr;
}

}  // namespace

bool Hit(std::string_view point, std::string_view key) {
  // Passes are counted even when no rules exist, so Hits can show which points were reached.
  if (std::uint64_t* n = HitCount(point)) ++*n;
  else g_hits.emplace_back(std::string(point), 1);
  if (g_rules.empty()) return false;
  Machine::Impl* m = core::M();
  // Without a Machine the time is 0, so rules with a later start do not apply.
  VTime now = m != nullptr ? m->now : 0;
  bool fire = false;
  // The loop does not stop at the first rule that fires: the others must see this pass too, or
  // their counters would fall behind.
  for (Entry& e : g_rules) {
    const Rule& r = e.rule;
    if (r.point != point || (!r.key.empty() && r.key != key) || now < r.from) continue;
    // A rule that has used up its count no longer matches either. With every=3 count=2 it fires on
    // matches 3 and 6, and matched then stays at 6.
    if (r.count != 0 && e.fired >= r.count) continue;
    ++e.matched;
    bool f = false;
    switch (r.mode) {
      case Mode::Nth:
        f = e.matched == r.n;
        break;
      case Mode::Every:
        // The test for n <= 1 also keeps a zero n away from the modulo.
        f = r.n <= 1 || e.matched % r.n == 0;
        break;
      case Mode::Probability:
        // One generator serves every rule and advances only here, so adding a probability rule
        // changes the draws the others get.
        f = g_rng.Unit() < r.probability;
        break;
    }
    if (f) {
      ++e.fired;
      ++g_fired[e.id];
      fire = true;
    }
  }
  if (fire && m != nullptr) m->Trace("fault " + std::string(point) + (key.empty() ? "" : " " + std::string(key)));
  return fire;
}

std::uint64_t Fired(RuleId id) {
  auto it = g_fired.find(id);
  return it == g_fired.end() ? 0 : it->second;
}

// Unlike Fired, this reads the live entry and returns 0 once the rule is removed.
std::uint64_t Matched(RuleId id) {
  for (const Entry& e : g_rules)
    if (e.id == id) return e.matched;
  return 0;
}

std::uint64_t Hits(std::string_view point) {
  const std::uint64_t* n = HitCount(point);
  return n != nullptr ? *n : 0;
}

}  // namespace plat::faults

namespace plat::core {
// The same seed gives the same sequence of draws, which makes probability rules repeatable.
void FaultsReseed(std::uint64_t seed) { faults::g_rng.s = seed ^ 0xfa017fa017fa017full; }
// True while rules are stored, even if each has used up its count.
bool FaultRulesArmed() { return !faults::g_rules.empty(); }
}  // namespace plat::core
