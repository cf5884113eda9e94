// Shrinking a failing swarm case: steps and rules dropped, counts and times lowered, one change at
// a time, while the case still fails with the same verdict.
#pragma once

#include <string>
#include <vector>

#include "swarm_case.h"
#include "swarm_run.h"

namespace kvsim::swarm {

// The smaller cases one change away from `c` that are still valid, simplest change first.
std::vector<Case> Smaller(const Case& c, const std::vector<World>& worlds);

// The smallest case found that still fails with `verdict` (`c` itself when none does); runs the
// candidates as RunCases does, o.jobs at a time, and stops at the first smaller case found after
// `budget_seconds` of wall time.
Case Shrink(const Case& c, const std::string& verdict, const std::vector<World>& worlds, const RunOptions& o,
            double budget_seconds = 600);

}  // namespace kvsim::swarm
