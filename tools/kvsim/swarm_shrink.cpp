/*
 * Greedy search for a smaller failing case. Shrink asks Smaller for the valid one-change variants
 * of the best case so far and runs them in batches through RunCases. The first variant, in
 * Smaller's order, that shows the wanted verdict becomes the base of the next round. It ends when
 * no variant keeps the verdict, or at the round or time limit.
 */
#include "swarm_shrink.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace kvsim::swarm {

namespace {

// "field=value" of a rule's text, and the text with it replaced (or removed when `value` is empty).
std::string Field(const std::string& rule, const std::string& field) {
  // The leading space keeps a field from matching the tail of a longer name; a field at the very
  // start of the rule is therefore not found.
  const std::string key = " " + field + "=";
  const auto at = rule.find(key);
  if (at == std::string::npos) return "";
  const auto end = rule.find(' ', at + 1);
  return rule.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}
std::string WithField(const std::string& rule, const std::string& field, const std::string& value) {
  const std::string key = " " + field + "=";
  const auto at = rule.find(key);
  if (at == std::string::npos) return value.empty() ? rule : rule + key + value;
  const auto end = rule.find(' ', at + 1);
  // The rest keeps its own leading space, so removing count from "x count=3 nth=2" leaves "x
  // nth=2".
  const std::string rest = end == std::string::npos ? "" : rule.substr(end);
  return rule.substr(0, at) + (value.empty() ? "" : key + value) + rest;
}

// Smaller values of a whole number, largest cut first.
std::vector<std::uint64_t> Lower(std::uint64_t n, std::uint64_t floor) {
  std::vector<std::uint64_t> out;
  // With floor 1, 10 gives 1, 5, 9 and 2 gives just 1. For 0, n - 1 wraps to the largest value and
  // v < n rejects it.
  for (std::uint64_t v : {floor, n / 2, n - 1})
    if (v >= floor && v < n && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  return out;
}

}  // namespace

std::vector<Case> Smaller(const Case& c, const std::vector<World>& worlds) {
  std::vector<Case> out;
  auto add = [&](Case n) {
    if (!CheckCase(n, worlds)) out.push_back(std::move(n));
  };
  // Drop a rule.
  for (std::size_t i = 0; i < c.faults.size(); ++i) {
    Case n = c;
    n.faults.erase(n.faults.begin() + static_cast<std::ptrdiff_t>(i));
    add(std::move(n));
  }
  // Drop a step (a rule added before it comes before the next one).
  for (std::size_t k = c.steps.size(); k >= 1; --k) {
    Case n = c;
    n.steps.erase(n.steps.begin() + static_cast<std::ptrdiff_t>(k - 1));
    // k counts steps from 1. Of three steps, dropping the second moves a rule at 3 to 2 and leaves
    // one at 2; dropping the third also moves a rule at 3 to 2, or it would point past the last
    // step.
    for (FaultSpec& f : n.faults)
      if (f.at > k || (f.at == k && f.at > n.steps.size())) --f.at;
    add(std::move(n));
  }
  // A rule from the load on rather than mid-life, and without its start time.
  for (std::size_t i = 0; i < c.faults.size(); ++i) {
    const std::string& r = c.faults[i].rule;
    if (!Field(r, "from").empty()) {
      Case n = c;
      n.faults[i].rule = WithField(r, "from", "");
      add(std::move(n));
    }
    for (const char* field : {"count", "nth", "every"}) {
      const std::string v = Field(r, field);
      if (v.empty()) continue;
      for (std::uint64_t lower : Lower(std::strtoull(v.c_str(), nullptr, 10), 1)) {
        Case n = c;
        n.faults[i].rule = WithField(r, field, std::to_string(lower));
        add(std::move(n));
      }
    }
  }
  // Shorter waits and traffic.
  for (std::size_t k = 0; k < c.steps.size(); ++k) {
    const auto& s = c.steps[k];
    for (const char* field : {"ms", "count"}) {
      if (!s.contains(field) || !s[field].is_number_unsigned()) continue;
      for (std::uint64_t lower : Lower(s[field].get<std::uint64_t>(), 1)) {
        Case n = c;
        n.steps[k][field] = lower;
        add(std::move(n));
      }
    }
  }
  return out;
}

Case Shrink(const Case& c, const std::string& verdict, const std::vector<World>& worlds, const RunOptions& o,
            double budget_seconds) {
  const auto start = std::chrono::steady_clock::now();
  Case best = c;
  RunOptions quiet = o;
  quiet.done = nullptr;
  // At least 1, since a batch of 0 would never advance the loop below.
  const std::size_t batch = std::max(1u, o.jobs);
  for (int rounds = 0; rounds < 60; ++rounds) {
    // The budget is checked between rounds only, so a round under way still runs until it finds a
    // smaller case or has tried them all.
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > budget_seconds) break;
    const std::vector<Case> next = Smaller(best, worlds);
    bool moved = false;
    for (std::size_t at = 0; at < next.size() && !moved; at += batch) {
      const std::vector<Case> some(next.begin() + static_cast<std::ptrdiff_t>(at),
                                   next.begin() + static_cast<std::ptrdiff_t>(std::min(next.size(), at + batch)));
      const auto outcomes = RunCases(some, worlds, quiet);
      for (std::size_t i = 0; i < some.size() && !moved; ++i)
        for (const Verdict& v : outcomes[i].verdicts)
          if (v.name == verdict) {
            best = some[i];
            moved = true;
            break;
          }
    }
    if (!moved) break;
  }
  return best;
}

}  // namespace kvsim::swarm
