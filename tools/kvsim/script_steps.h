// The steps of a `kvsim run` script, read and checked as that command reads them, for the other
// commands that drive whole lives through a Session (`kvsim swarm`).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace kvsim {

// The adapter's state as the steps before this one leave it: the operating system pauses only a
// running adapter, restarts only a paused one that is awake, puts it to sleep once and wakes it
// once, and hears of its surprise removal once. A step it would never issue is the script's
// mistake, refused before anything runs (the NDIS model would charge it to the driver).
struct Life {
  std::size_t paused_at = 0;   // the step that paused it (1-based), 0 while running
  std::size_t asleep_at = 0;   // the step that put it in D3, 0 while in D0
  bool paused_for_sleep = false;  // running when it went to D3: waking restarts it
  std::size_t removed_at = 0;  // the step that pulled it out
};

// The effect on `life` of step `step` (1-based; `state` is a power step's "D0" or "D3"), or why
// the operating system would not issue it here.
std::optional<std::string> AdvanceLife(const std::string& action, const std::string& state, std::size_t step, Life* life);

struct ScriptStep {
  std::string action;
  std::function<bool(Session&)> run;  // prints its result; false when the step failed
};

// The steps of `steps_json` (a JSON array of step objects, as a script's "steps"), each checked
// against `world` and the life so far; nullopt with `error` naming the step and what is wrong.
std::optional<std::vector<ScriptStep>> ReadScriptSteps(const std::string& steps_json, const sim::WorldDesc& world,
                                                       std::string* error);

}  // namespace kvsim
