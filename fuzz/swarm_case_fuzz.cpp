// Whole lives under faults, the swarm's cases with every choice taken from the input: its bytes,
// two at a time, draw the chip, the world, the life's steps with their timing and the fault rules,
// as `kvsim swarm` draws them from a seed. The case runs in this process and is judged by the
// swarm's rules; a case that breaks one is printed (as a kept swarm case) and the target aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "swarm_case.h"
#include "swarm_judge.h"
#include "swarm_run.h"

#ifndef KV_SWARM_WORLDS
#define KV_SWARM_WORLDS "sim/world"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvsim::swarm;
  static const std::vector<World> worlds = [] {
    std::string error;
    auto w = LoadWorlds(KV_SWARM_WORLDS, &error);
    if (w.empty()) {
      std::fprintf(stderr, "swarm_case: %s\n", error.c_str());
      std::abort();
    }
    return w;
  }();
  Draw d(data, size);
  const Case c = Generate(d, size, "", worlds);
  if (CheckCase(c, worlds)) return 0;  // the generator never draws one; kept for safety of the input
  const auto verdicts = Judge(RunCaseHere(c, worlds));
  if (verdicts.empty()) return 0;
  nlohmann::ordered_json kept = ToJson(c);
  kept["verdict"] = verdicts.front().name;
  std::fprintf(stderr, "swarm_case: %s\n", kept.dump().c_str());
  for (const Verdict& v : verdicts) std::fprintf(stderr, "  %s: %s\n", v.name.c_str(), v.detail.c_str());
  std::abort();
}
