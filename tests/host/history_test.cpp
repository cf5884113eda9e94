// What the host keeps of the frames it sent and was indicated when a run outlasts its history:
// the last history() of each way, numbered so that readers that go by number (the wireless
// service's servicing of indicated frames) lose nothing; completed sends without their bytes;
// counts and failures over the whole life.
#include <gtest/gtest.h>

#include "testbed.h"
#include "wlan_service.h"
#include "world/scenario.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "open", "bssid": "02:00:00:00:08:01", "channel": 6, "security": "open", "path_loss_db": 60 }
  ]
})";

TEST(HostHistory, ShortHistoryKeepsTheLastFramesByNumberAndTheServiceMissesNone) {
  std::string error;
  auto world = sim::ParseWorld(kWorld, &error);
  ASSERT_TRUE(world) << error;
  kvhost::TestbedOptions o;
  o.chip = 0x3302;
  o.world = *world;
  kvhost::Testbed bed(o);
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "open");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);
  kvhost::HostAdapter& a = *bed.adapter();
  EXPECT_EQ(a.history(), kvhost::HostAdapter::kDefaultHistory);
  a.set_history(4);

  const std::uint64_t sent0 = a.sent_total(), received0 = a.received_total();
  const kvhost::PingResult p = svc.Ping(20, 20 * plat::kMs);
  EXPECT_EQ(p.received, 20) << "every answer is serviced though the adapter keeps only 4 frames";
  const kvhost::UdpResult u = svc.Udp(200 * plat::kMs, 400, 2.0);
  EXPECT_GT(u.sent, 50u);
  EXPECT_EQ(u.received, u.sent);

  EXPECT_GE(a.sent_total() - sent0, 20u + u.sent);
  EXPECT_GE(a.received_total() - received0, 20u + u.received);
  EXPECT_LE(a.received().size(), 4u);
  EXPECT_EQ(a.received_first() + a.received().size(), a.received_total());
  EXPECT_EQ(a.sent_first() + a.sent().size(), a.sent_total());
  EXPECT_EQ(a.send_failures(), 0u);
  ASSERT_TRUE(svc.RunUntil([&] { return a.sends_pending() == 0; }, plat::kSec));
  EXPECT_LE(a.sent().size(), 4u);
  for (const kvhost::SentFrame& f : a.sent()) {
    EXPECT_TRUE(f.completed);
    EXPECT_TRUE(f.bytes.empty()) << "a completed send lets its bytes go";
  }
  svc.Disconnect();
  bed.TearDown();
  EXPECT_TRUE(bed.findings().clean());
}

}  // namespace
