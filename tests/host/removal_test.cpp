// A removal the driver asks for, over the whole driver on each chip: while the halt that follows
// runs, the operating system's requests (a power change, a query, a reset, a pause) are refused
// by the host and never reach the driver, whose state the halt is freeing.
#include <gtest/gtest.h>

#include "testbed.h"

namespace {

class Removal : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(Removal, RequestsDuringTheRemovalsHaltNeverReachTheDriver) {
  kvhost::TestbedOptions o;
  o.chip = GetParam();
  kvhost::Testbed bed(o);
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  bed.RunFor(200 * plat::kMs);
  kvhost::HostAdapter& a = *bed.adapter();
  NDIS_HANDLE handle = a.ndis().handle();
  bed.host().RunPassive([handle] { NdisMRemoveMiniport(handle); });
  ASSERT_TRUE(bed.machine().RunUntil([&] { return a.ndis().halting(); }, 5 * plat::kSec));
  // Each request comes while the halt is still under way.
  EXPECT_EQ(a.SetPower(NdisDeviceStateD3).status, NDIS_STATUS_ADAPTER_NOT_FOUND);
  EXPECT_EQ(a.Query(OID_GEN_CURRENT_PACKET_FILTER, 4).status, NDIS_STATUS_ADAPTER_NOT_FOUND);
  EXPECT_EQ(a.Reset(), NDIS_STATUS_ADAPTER_NOT_FOUND);
  EXPECT_EQ(a.Pause(), NDIS_STATUS_ADAPTER_NOT_FOUND);
  EXPECT_EQ(a.SetPower(NdisDeviceStateD0).status, NDIS_STATUS_ADAPTER_NOT_FOUND);
  ASSERT_TRUE(bed.machine().RunUntil([&] { return a.removed_by_os(); }, 10 * plat::kSec));
  bed.TearDown();
  EXPECT_TRUE(bed.findings().clean()) << ::testing::PrintToString(bed.findings().verifier_findings)
                                      << ::testing::PrintToString(bed.findings().contract_violations);
}

INSTANTIATE_TEST_SUITE_P(Chips, Removal, ::testing::ValuesIn(kvhost::kChips),
                         [](const ::testing::TestParamInfo<std::uint16_t>& i) { return kvhost::ChipName(i.param); });

}  // namespace
