// Shared pieces of the end-to-end scenarios: the chip parameter's readable names, worlds from
// JSON text, and the closing checks every scenario makes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testbed.h"

namespace e2e {

struct ChipName {
  std::string operator()(const ::testing::TestParamInfo<std::uint16_t>& i) const { return kvhost::ChipName(i.param); }
};

// Options for the chip over a world given as JSON (the test fails when the text is not valid).
inline kvhost::TestbedOptions Options(std::uint16_t chip, const char* world_json, std::uint64_t seed = 1) {
  kvhost::TestbedOptions o;
  o.chip = chip;
  o.seed = seed;
  std::string error;
  auto w = sim::ParseWorld(world_json, &error);
  EXPECT_TRUE(w) << error;
  if (w) o.world = *w;
  return o;
}

// The host's log, for a failing scenario.
inline void DumpLog(kvhost::Testbed& bed) {
  for (const auto& l : bed.host().log_lines()) std::fprintf(stderr, "%s\n", l.c_str());
}

// Tears the bed down (halt, unplug, unload) and checks the contract, the verifier and the leaks.
inline void TearDownClean(kvhost::Testbed& bed) {
  bed.TearDown();
  const kvhost::TestbedFindings f = bed.findings();
  EXPECT_TRUE(f.contract_violations.empty()) << ::testing::PrintToString(f.contract_violations);
  EXPECT_TRUE(f.verifier_findings.empty()) << ::testing::PrintToString(f.verifier_findings);
  EXPECT_EQ(f.leaked_blocks, 0u) << "pool blocks left at unload";
  if (!f.clean()) DumpLog(bed);
}

}  // namespace e2e
