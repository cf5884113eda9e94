// The leak check at unload over the whole driver: a block of the driver's tracked allocator that is
// still live once every adapter is halted is a finding, though the driver's unload frees it.
#include <gtest/gtest.h>

#include <string>

#include "testbed.h"
#include "winvista/mp_alloc.h"

namespace {

class UnloadLeaks : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(UnloadLeaks, ATrackedBlockLeftAfterHaltIsAFindingAtUnload) {
  kvhost::TestbedOptions o;
  o.chip = GetParam();
  kvhost::Testbed bed(o);
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  bed.RunFor(100 * plat::kMs);
  bed.Halt();
  bed.host().RunPassive([] {
    ASSERT_NE(MpAllocTracked(nullptr, 40, MP_TAG_CORE, MP_PRIORITY_NORMAL, "kyr\\kyr_node", 77, 0), nullptr);
  });
  bed.TearDown();
  const kvhost::TestbedFindings f = bed.findings();
  EXPECT_EQ(f.leaked_blocks, 1u);
  ASSERT_EQ(f.verifier_findings.size(), 1u);
  const std::string& finding = f.verifier_findings[0];
  EXPECT_EQ(finding.rfind("POOL_LEAK_AT_UNLOAD in DriverUnload", 0), 0u) << finding;
  EXPECT_NE(finding.find("40 bytes from kyr\\kyr_node:77"), std::string::npos) << finding;
  EXPECT_EQ(plat::mem::LiveSinceBaseline().size(), 0u) << "the unload still frees it";
  plat::verifier::ClearFindings();
}

INSTANTIATE_TEST_SUITE_P(Chips, UnloadLeaks, ::testing::ValuesIn(kvhost::kChips),
                         [](const ::testing::TestParamInfo<std::uint16_t>& i) { return kvhost::ChipName(i.param); });

}  // namespace
