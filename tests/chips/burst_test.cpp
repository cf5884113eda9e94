// Traffic offered faster than the air carries it, on each chip: every frame the chip
// takes is read within its own send buffer (AddressSanitizer), completes once, and the link carries
// traffic again afterwards.
#include <gtest/gtest.h>

#include "e2e_chips.h"
#include "wlan_service.h"

namespace {

struct Net {
  const char* name;
  const char* security;
  const char* passphrase;
};

class Burst : public ::testing::TestWithParam<std::tuple<std::uint16_t, Net>> {};

TEST_P(Burst, FramesQueuedFasterThanTheAirStayInsideTheirBuffers) {
  const auto [chip, net] = GetParam();
  const std::string world = std::string(R"({"medium": {"noise_stddev_db": 0}, "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:02:05", "channel": 9, "security": ")") +
                            net.security + R"(", "passphrase": ")" + net.passphrase + R"(", "path_loss_db": 60 } ]})";
  kvhost::Testbed bed(chips::Options(chip, world.c_str()));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet", net.passphrase);
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);
  // 100 Mb/s of datagrams for 200 ms: several times what the air carries.
  kvhost::UdpResult u = svc.Udp(200 * plat::kMs, 1000, 100.0, 3 * plat::kSec);
  EXPECT_GT(u.ap_received, 0u);
  for (const auto& s : bed.adapter()->sent()) EXPECT_TRUE(s.completed);
  kvhost::PingResult p = svc.Ping(3);
  EXPECT_EQ(p.received, 3);
  chips::TearDownClean(bed);
}

const Net kNets[] = {{"Open", "open", ""}};

INSTANTIATE_TEST_SUITE_P(Chips, Burst, ::testing::Combine(::testing::ValuesIn(kvhost::kChips), ::testing::ValuesIn(kNets)),
                         [](const auto& i) { return kvhost::ChipName(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name; });

}  // namespace
