// What the host keeps of the frames it sent and was indicated when a run outlasts its history:
// the last history() of each way, numbered so that readers that go by number (the wireless
// service's servicing of indicated frames) lose nothing; completed sends without their bytes;
// counts and failures over the whole life.
#include <gtest/gtest.h>

#include <iterator>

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

template <typename Log>
std::size_t Kept(const Log& log) {
  return static_cast<std::size_t>(std::distance(log.begin(), log.end()));
}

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
  EXPECT_LE(Kept(a.received()), 4u);
  EXPECT_EQ(a.received_first() + Kept(a.received()), a.received_total());
  EXPECT_EQ(a.sent_first() + Kept(a.sent()), a.sent_total());
  EXPECT_EQ(a.send_failures(), 0u);
  ASSERT_TRUE(svc.RunUntil([&] { return a.sends_pending() == 0; }, plat::kSec));
  EXPECT_LE(Kept(a.sent()), 4u);
  for (const kvhost::SentFrame& f : a.sent()) {
    EXPECT_TRUE(f.completed);
    EXPECT_TRUE(f.bytes.empty()) << "a completed send lets its bytes go";
  }
  svc.Disconnect();
  bed.TearDown();
  EXPECT_TRUE(bed.findings().clean());
}

// A reader that notes where the frames stand and reads from there after the history trimmed gets
// the frames that came after its mark, by number, and a frame let go is never read as another.
TEST(HostHistory, ReadersFromAMarkGetTheirFramesOrDieLoudly) {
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
  a.set_history(4);
  const std::size_t sent_mark = a.sent().size(), received_mark = a.received().size();
  EXPECT_EQ(sent_mark, a.sent_total());
  EXPECT_EQ(received_mark, a.received_total());
  // Twelve frames each way at least, three times the history.
  ASSERT_EQ(svc.Ping(12, 20 * plat::kMs).received, 12);
  ASSERT_TRUE(svc.RunUntil([&] { return a.sends_pending() == 0; }, plat::kSec));
  EXPECT_GE(a.sent().size() - sent_mark, 12u) << "the echo requests sent since the mark";
  EXPECT_GE(a.received().size() - received_mark, 12u) << "the echo replies indicated since the mark";
  // The last kept frames are numbered up to size() - 1: the reader's loop ends on the newest.
  EXPECT_EQ(&a.sent()[a.sent().size() - 1], &a.sent().back());
  EXPECT_EQ(&a.received()[a.received().size() - 1], &a.received().back());
  EXPECT_EQ(&a.received()[a.received_first()], &*a.received().begin());
  // The frames at the marks were let go: reading them ends the run, naming the frame.
  EXPECT_DEATH((void)a.sent()[sent_mark], "host: sent frame [0-9]+ read, but only frames [0-9]+ to [0-9]+ are kept");
  EXPECT_DEATH((void)a.received()[received_mark], "host: indicated frame [0-9]+ read, but only frames");
  EXPECT_DEATH((void)a.received()[a.received().size()], "host: indicated frame");
  svc.Disconnect();
  bed.TearDown();
  EXPECT_TRUE(bed.findings().clean());
}

}  // namespace
