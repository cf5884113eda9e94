// Running swarm cases: one case in this process (its record), or many, each in a forked process
// of its own so that a sanitizer's abort or a hang is a verdict, `jobs` at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "swarm_case.h"
#include "swarm_judge.h"

namespace kvsim::swarm {

// Why the case cannot run (an unknown world or chip, a fault rule nothing hits, a step out of
// the operating system's order); nullopt when it can.
std::optional<std::string> CheckCase(const Case& c, const std::vector<World>& worlds);

// The life, the recovery with every fault lifted, the teardown; the record of all of it. The case
// must pass CheckCase.
Record RunCaseHere(const Case& c, const std::vector<World>& worlds);

struct Outcome {
  Record record;
  std::vector<Verdict> verdicts;
  double wall_seconds = 0;
};

struct RunOptions {
  unsigned jobs = 1;
  double wall_limit_seconds = 300;  // a case still running then is killed (verdict "bound")
  // Called in the parent after each case finished (index into the cases), in finishing order.
  std::function<void(std::size_t, const Outcome&)> done;
};

// Every case in a process of its own; the outcomes in the cases' order.
std::vector<Outcome> RunCases(const std::vector<Case>& cases, const std::vector<World>& worlds, const RunOptions& o);

}  // namespace kvsim::swarm
