// A group rekey under saturated UDP on each chip, clean and with one message-out write left
// untaken for its whole time-out during the rekey's key writes: every datagram handed to the
// driver reaches the access point (none is lost to the front end switched off for the key
// write), no send fails, the group handshake completes with the link kept, and a ping answers.
#include <platform/faults.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "e2e.h"
#include "wlan_service.h"
#include "world/access_point.h"

namespace e2e {
namespace {

struct Fault {
  const char* id;
  int nth;  // 0: none; else the n-th message-out write from the rekey on never completes
};
constexpr Fault kFaults[] = {{"Clean", 0}, {"FirstWriteHung", 1}, {"KeyWriteHung", 6}};

using Cell = std::tuple<std::uint16_t, int>;
class RekeyUnderLoad : public ::testing::TestWithParam<Cell> {};

TEST_P(RekeyUnderLoad, LosesNoDatagramAndKeepsTheLink) {
  const auto [chip, fault_index] = GetParam();
  const Fault& fault = kFaults[fault_index];
  kvhost::Testbed bed(Options(chip, kMatrixWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet", "correct horse battery");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);
  sim::AccessPoint& ap = *bed.world().access_points().front();
  svc.RunFor(100 * plat::kMs);

  const plat::VTime rekey_at = bed.machine().Now() + 300 * plat::kMs;
  if (fault.nth != 0) {
    plat::faults::Rule r = plat::faults::Rule::NthHit("usb.hang", static_cast<std::uint64_t>(fault.nth), chip == 0x3301 ? "ep01" : "ep02");
    r.from = rekey_at;
    r.count = 1;
    plat::faults::Add(r);
  }
  bed.machine().At(rekey_at, "test rekey", [&ap] { ap.RekeyGroup(); });
  const std::uint64_t ap_before = ap.counters().rx_data, rekeys_before = ap.counters().group_rekeys;
  const std::size_t log_before = ap.log().size();

  // Long enough for the access point's three retries of its group message to run out.
  const kvhost::SaturatedUdpResult r = svc.UdpSaturated(5 * plat::kSec, 1472, 32, 0);
  EXPECT_EQ(r.failed, 0u);
  ASSERT_GT(r.sent, 0u);
  // A completed send may still be in the chip's queue: the air finishes with it first.
  svc.RunFor(200 * plat::kMs);
  EXPECT_EQ(ap.counters().rx_data - ap_before, r.sent) << "datagrams handed to the driver that never reached the access point";
  EXPECT_EQ(ap.counters().group_rekeys, rekeys_before + 1);
  std::vector<std::string> events(ap.log().begin() + static_cast<std::ptrdiff_t>(log_before), ap.log().end());
  const auto has = [&](const char* what) {
    return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(has("group key handshake complete"));
  EXPECT_FALSE(has("handshake timed out"));
  EXPECT_EQ(svc.disassociations(), 0u);
  EXPECT_TRUE(svc.link_up());
  // The rate back at the access point after the rekey: no slower than half of the run's.
  const kvhost::SaturatedUdpResult after = svc.UdpSaturated(plat::kSec, 1472, 32, 0);
  EXPECT_EQ(after.failed, 0u);
  EXPECT_GT(after.goodput_mbps, r.goodput_mbps / 2);
  EXPECT_EQ(svc.Ping(3).received, 3);
  TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, RekeyUnderLoad,
                         ::testing::Combine(::testing::ValuesIn(kvhost::kChips), ::testing::Range(0, 3)),
                         [](const ::testing::TestParamInfo<Cell>& i) {
                           return kvhost::ChipName(std::get<0>(i.param)) + "_" + kFaults[std::get<1>(i.param)].id;
                         });

}  // namespace
}  // namespace e2e
