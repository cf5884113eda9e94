// A swarm case: a chip, a world, a life of steps in an order the operating system would issue
// them, and the fault rules in force over it, all drawn from one seed (the same seed gives the
// same case, byte for byte). Cases are kept and replayed as JSON:
//   { "seed": 7, "chip": "kv3303", "world": "swarm-world.json",
//     "faults": [ { "rule": "usb.hang key=ep02 nth=1 count=1", "at": 0 } ],
//     "steps": [ { "action": "scan" }, { "action": "connect", "ssid": "kvopen" }, ... ] }
// A fault's "at" is 0 for a rule in force from the driver's load on, k for one added just before
// step k (1-based). Steps are those of `kvsim run`.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "world/scenario.h"

namespace kvsim::swarm {

struct FaultSpec {
  std::string rule;    // the platform's text form
  std::size_t at = 0;  // 0: from the load on; k: added before step k
};

struct Case {
  std::uint64_t seed = 0;
  std::string chip;   // "kv3301", "kv3302" or "kv3303"
  std::string world;  // a file of the worlds folder
  std::vector<FaultSpec> faults;
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
};

struct World {
  std::string name;  // file name
  sim::WorldDesc desc;
};

// The worlds the swarm draws from: every *.json of `folder` that describes a world with an access
// point an 11b/g adapter can reach, sorted by name; empty with `error` when there is none.
std::vector<World> LoadWorlds(const std::string& folder, std::string* error);

class Draw;
// The case of `seed` (chip empty: drawn too).
Case Generate(std::uint64_t seed, const std::string& chip, const std::vector<World>& worlds);
// The case whose every choice `d` makes (a fuzzer's bytes); its seed is `seed`.
Case Generate(Draw& d, std::uint64_t seed, const std::string& chip, const std::vector<World>& worlds);

nlohmann::ordered_json ToJson(const Case& c);
std::optional<Case> FromJson(const nlohmann::ordered_json& j, std::string* error);

// The fault points a case's rules name ("pool.alloc" with a key is "pool.alloc+tag").
std::vector<std::string> PointsOf(const Case& c);

// A deterministic stream of numbers (splitmix64): the same on every platform and library. Made
// from bytes instead, each number is the next two bytes (0 once they are used up), so that a
// fuzzer's changes to its input are changes to the case's choices.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : state_(seed) {}
  Draw(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
  std::uint64_t Next();
  std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : Next() % n; }
  std::uint64_t Between(std::uint64_t lo, std::uint64_t hi) { return lo + Below(hi - lo + 1); }
  bool Chance(unsigned percent) { return Below(100) < percent; }

 private:
  std::uint64_t state_ = 0;
  const std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0, at_ = 0;
};

}  // namespace kvsim::swarm
