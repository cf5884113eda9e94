// OID_DOT11_CURRENT_CHANNEL on each chip in network-monitor mode: the request completes only once
// the chip's radio is on the channel asked for (the set pends until the queued change has retuned
// the radio; the current channel again is queued the same way).
#include <cstring>

#include "e2e.h"

namespace {

constexpr const char* kWorld = R"({ "medium": { "noise_stddev_db": 0 }, "access_points": [] })";

class ChannelOid : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(ChannelOid, EachSetCompletesOnceTheRadioIsOnTheChannel) {
  kvhost::Testbed bed(e2e::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::HostAdapter& a = *bed.adapter();
  ASSERT_EQ(a.ResetRequest(dot11_reset_type_phy_and_mac, true).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(a.SetOperationMode(DOT11_OPERATION_MODE_NETWORK_MONITOR).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(a.SetValue(OID_DOT11_CURRENT_PHY_ID, ULONG{1}).status, NDIS_STATUS_SUCCESS);  // ERP
  ASSERT_EQ(a.SetValue(OID_DOT11_CURRENT_CHANNEL, ULONG{1}).status, NDIS_STATUS_SUCCESS);
  bed.RunFor(20 * plat::kMs);
  ASSERT_EQ(bed.radio()->channel(), 1);
  // Sets the channel; the radio's channel when the request completes, and its final status.
  auto set = [&](ULONG ch, NDIS_STATUS* status) {
    std::vector<UCHAR> b(sizeof(ULONG));
    std::memcpy(b.data(), &ch, sizeof ch);
    bool done = false;
    int tuned = -1;
    a.StartOid(NdisRequestSetInformation, OID_DOT11_CURRENT_CHANNEL, b, [&](const kvhost::OidResult& r) {
      *status = r.status;
      tuned = bed.radio()->channel();
      done = true;
    });
    EXPECT_TRUE(bed.machine().RunUntil([&] { return done; }, plat::kSec));
    return tuned;
  };
  int before = 1;
  for (ULONG ch : {6u, 11u, 11u, 2u}) {
    SCOPED_TRACE("channel " + std::to_string(ch) + " from " + std::to_string(before));
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    EXPECT_EQ(set(ch, &st), static_cast<int>(ch)) << "tuned by the time the request completes";
    EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    before = static_cast<int>(ch);
  }
  e2e::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, ChannelOid, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
