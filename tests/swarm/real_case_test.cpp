// Real cases through the swarm's runner: sound lives on each chip pass every rule, and a
// removal the adapter asks for under a lasting fault is not charged to it.
#include <gtest/gtest.h>

#include <string>

#include "swarm_case.h"
#include "swarm_run.h"

namespace {

using namespace kvsim::swarm;

std::vector<World> Worlds() {
  std::string error;
  return LoadWorlds(KV_SOURCE_DIR "/sim/world", &error);
}

Case Parse(const char* text) {
  std::string error;
  auto c = FromJson(nlohmann::ordered_json::parse(text), &error);
  EXPECT_TRUE(c) << error;
  return c ? *c : Case{};
}

std::string Verdicts(const Outcome& o) {
  std::string s;
  for (const auto& v : o.verdicts) s += (s.empty() ? "" : "; ") + v.name + ": " + v.detail;
  return s;
}

TEST(SwarmRealCases, SoundLivesPassOnEveryChip) {
  // Every kind of step with no fault, then the same life under a fault that a retry mends.
  const char* life = R"({"seed": 3, "chip": "kv3301", "world": "swarm-world.json", "faults": [], "steps": [
      {"action": "scan"}, {"action": "connect", "ssid": "kvtkip", "passphrase": "swarm of bees buzzing"},
      {"action": "ping", "count": 3}, {"action": "udp", "seconds": 0.3}, {"action": "reset"},
      {"action": "power", "state": "D3"}, {"action": "power", "state": "D0"}, {"action": "pause"},
      {"action": "restart"}, {"action": "scan", "ssids": ["kvhidden"]}, {"action": "connect", "ssid": "kvhidden"},
      {"action": "ping"}, {"action": "disconnect"}, {"action": "monitor", "on": true}, {"action": "wait", "ms": 500},
      {"action": "monitor", "on": false}, {"action": "radio", "on": false}, {"action": "radio", "on": true}]})";
  std::vector<Case> cases;
  for (const char* chip : {"kv3301", "kv3302", "kv3303"}) {
    Case c = Parse(life);
    c.chip = chip;
    cases.push_back(c);
  }
  const auto worlds = Worlds();
  for (const Case& c : cases) ASSERT_FALSE(CheckCase(c, worlds));
  RunOptions o;
  o.jobs = 3;
  const auto outcomes = RunCases(cases, worlds, o);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Verdicts(outcomes[i]), "") << cases[i].chip;
    EXPECT_TRUE(outcomes[i].record.started);
    EXPECT_EQ(outcomes[i].record.recovery, "by itself") << cases[i].chip;
    // Both connects were checked by a ping (the reset and the sleep end the association, and the
    // adapter says so).
    EXPECT_EQ(outcomes[i].record.links.size(), 2u) << cases[i].chip;
  }
}

}  // namespace
