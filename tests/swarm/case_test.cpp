// Swarm cases: drawn the same from the same seed, always in an order the operating system would
// issue, over every fault point with single and lasting faults at the load and mid-life; and the
// shrinker's smaller cases.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "swarm_case.h"
#include "swarm_run.h"
#include "swarm_shrink.h"

namespace {

using namespace kvsim::swarm;

// Checks the swarm's case generator and shrinker without running a case. Worlds load once, on the
// first call, and every test shares that list, so a failed load is reported in the test that
// called first and later ones see an empty list. Cases are compared through their JSON text, which
// stands for the whole case.
const std::vector<World>& Worlds() {
  static const std::vector<World> worlds = [] {
    std::string error;
    auto w = LoadWorlds(KV_SOURCE_DIR "/sim/world", &error);
    EXPECT_FALSE(w.empty()) << error;
    return w;
  }();
  return worlds;
}

TEST(SwarmCase, TheSameSeedGivesTheSameCaseByteForByte) {
  for (std::uint64_t seed : {0ull, 1ull, 77ull, 123456789ull}) {
    const std::string a = ToJson(Generate(seed, "", Worlds())).dump();
    EXPECT_EQ(a, ToJson(Generate(seed, "", Worlds())).dump());
    std::string error;
    auto back = FromJson(nlohmann::ordered_json::parse(a), &error);
    ASSERT_TRUE(back) << error;
    // Parsing and writing again must give the same text, so a field lost on either side shows up
    // here.
    EXPECT_EQ(ToJson(*back).dump(), a);
  }
  EXPECT_NE(ToJson(Generate(1, "kv3301", Worlds())).dump(), ToJson(Generate(2, "kv3301", Worlds())).dump());
}

TEST(SwarmCase, DrawsCoverTheSpaceInTheOperatingSystemsOrder) {
  std::set<std::string> points, actions, worlds, chips;
  std::map<std::string, int> kinds;
  const int n = 2000;
  for (std::uint64_t seed = 1; seed <= n; ++seed) {
    const Case c = Generate(seed, "", Worlds());
    // CheckCase gives back a reason when it rejects a case and nothing when the case is valid.
    auto why = CheckCase(c, Worlds());
    ASSERT_FALSE(why) << "seed " << seed << ": " << *why;
    ASSERT_GE(c.faults.size(), 1u);
    ASSERT_LE(c.faults.size(), 3u);
    worlds.insert(c.world);
    chips.insert(c.chip);
    for (const std::string& p : PointsOf(c)) points.insert(p);
    for (const auto& s : c.steps) actions.insert(s["action"].get<std::string>());
    for (const FaultSpec& f : c.faults) {
      // Judged from the rule's text: a rule with nth= in it and f.at of 0 counts as "single at
      // load".
      const bool single = f.rule.find("nth=") != std::string::npos || f.rule.find("count=1") != std::string::npos;
      ++kinds[std::string(single ? "single" : "lasting") + (f.at == 0 ? " at load" : " mid-life")];
    }
  }
  // An exact match: a fault point newly drawn by Generate fails here until it is listed. The
  // actions below are only a required subset.
  EXPECT_EQ(points, (std::set<std::string>{"mdl.map", "ndis.config.open", "pool.alloc", "pool.alloc+tag", "usb.config_size_query",
                                           "usb.hang", "usb.reply", "usb.stall", "usb.transfer"}));
  for (const char* a : {"scan", "connect", "ping", "udp", "wait", "disconnect", "reset", "pause", "restart", "power",
                        "radio", "monitor", "move", "ap_silent", "ap_deauth", "surprise_remove"})
    EXPECT_TRUE(actions.count(a)) << a;
  EXPECT_EQ(worlds.size(), Worlds().size());
  EXPECT_EQ(chips.size(), 3u);
  // Each of the four kinds of rule is common.
  for (const char* k : {"single at load", "single mid-life", "lasting at load", "lasting mid-life"})
    EXPECT_GT(kinds[k], n / 10) << k;
}

TEST(SwarmShrink, SmallerCasesAreValidAndSmaller) {
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    const Case c = Generate(seed, "kv3302", Worlds());
    const std::string text = ToJson(c).dump();
    for (const Case& s : Smaller(c, Worlds())) {
      EXPECT_FALSE(CheckCase(s, Worlds())) << ToJson(s).dump();
      // Dropping a step or a fault is enough; a candidate that keeps both counts must not have
      // longer text.
      EXPECT_TRUE(s.steps.size() < c.steps.size() || s.faults.size() < c.faults.size() ||
                  ToJson(s).dump().size() <= text.size())
          << ToJson(s).dump();
      // Equal length passes the check above, so this one rules out the unchanged case.
      EXPECT_NE(ToJson(s).dump(), text);
    }
  }
}

}  // namespace
