// Transmit on each chip through the whole driver, connected to a world access point: what the
// chip puts on the air, what the medium does with it, and how the register chips' rate step
// answers the retry reports their simulated adapters raise.
#include <gtest/gtest.h>

#include <algorithm>

#include "chips/regchip_device.h"
#include "e2e_chips.h"
#include "wlan_service.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "noise_stddev_db": 0 },
  "access_points": [ { "ssid": "kvnet", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open",
                       "path_loss_db": 70 } ]
})";

struct Link {
  kvhost::Testbed bed;
  kvhost::WlanService svc;
  sim::AccessPoint& ap;
  Link(kvhost::TestbedOptions o) : bed(std::move(o)), svc((bed.BringUp(), bed)), ap(*bed.world().access_points()[0]) {}
  bool Connect() {
    auto list = svc.Scan();
    auto profile = kvhost::ProfileFor(list, "kvnet");
    return profile && svc.Connect(*profile).connected;
  }
  void SetLoss(double db) { bed.medium().SetPathLoss(*bed.radio(), ap.radio(), db); }
};

kvhost::TestbedOptions WorldOptions(std::uint16_t chip) { return chips::Options(chip, kWorld); }

// Data frames the chip's radio sent to the access point (first attempts; ACKs and retries are the
// medium's), from a tap.
struct DataOnAir {
  struct Frame {
    plat::VTime t;
    int rate;
  };
  DataOnAir(kvhost::Testbed& bed, const sim::MacAddr& bssid) : medium(bed.medium()) {
    const int id = bed.radio()->id();
    tap = medium.AddTap([this, id, bssid](const sim::AirFrame& f) {
      if (f.sender_id != id) return;
      auto v = sim::FrameView::Parse(*f.frame);
      if (!v || !v->IsData() || v->a1 != bssid || (v->flags & sim::wifi::kRetry)) return;
      frames.push_back({f.start, f.rate});
    });
  }
  ~DataOnAir() { medium.RemoveTap(tap); }
  sim::Medium& medium;
  int tap = 0;
  std::vector<Frame> frames;
};

class TxAir : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(TxAir, AcknowledgedFramesCompleteWithSuccess) {
  Link l(WorldOptions(GetParam()));
  ASSERT_TRUE(l.Connect());
  const std::size_t sent_before = l.bed.adapter()->sent().size();
  const auto attempts_before = l.bed.radio()->counters().tx_attempts;
  const auto frames_before = l.bed.radio()->counters().tx_frames;
  kvhost::PingResult p = l.svc.Ping(5);
  EXPECT_EQ(p.received, 5);
  const auto& sent = l.bed.adapter()->sent();
  ASSERT_GE(sent.size() - sent_before, 5u);
  for (std::size_t i = sent_before; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].completed);
    EXPECT_EQ(sent[i].status, NDIS_STATUS_SUCCESS);
  }
  // Every frame went once: the access point acknowledged each at the first attempt.
  EXPECT_EQ(l.bed.radio()->counters().tx_attempts - attempts_before, l.bed.radio()->counters().tx_frames - frames_before);
  chips::TearDownClean(l.bed);
}

TEST_P(TxAir, FramesToAnAccessPointOutOfRangeExhaustTheirRetries) {
  Link l(WorldOptions(GetParam()));
  ASSERT_TRUE(l.Connect());
  l.SetLoss(200);
  const auto before = l.bed.radio()->counters();
  const std::size_t sent_before = l.bed.adapter()->sent().size();
  kvhost::PingResult p = l.svc.Ping(3, 200 * plat::kMs, 500 * plat::kMs);
  EXPECT_EQ(p.received, 0);
  const auto after = l.bed.radio()->counters();
  const auto failed = after.tx_failed - before.tx_failed;
  ASSERT_GE(failed, 3u) << "the echo requests (and ARP) never acknowledged";
  // Each failed frame: the first attempt and the chip's 7 retries; none got through.
  EXPECT_EQ(after.tx_attempts - before.tx_attempts, 8 * failed);
  EXPECT_EQ(after.tx_frames, before.tx_frames);
  // The chips complete a frame when they hand it to the bus: the host sees success.
  const auto& sent = l.bed.adapter()->sent();
  for (std::size_t i = sent_before; i < sent.size(); ++i)
    if (sent[i].completed) {
      EXPECT_EQ(sent[i].status, NDIS_STATUS_SUCCESS);
    }
  if (GetParam() != 0x3301) {
    // The register chips report each frame that needed retries.
    const auto& j = static_cast<kvsim::chips::RegChipDevice&>(l.bed.device()).tx_journal();
    const auto retried = std::count_if(j.begin(), j.end(), [](const auto& r) { return r.done && r.retries == 7 && !r.acked; });
    EXPECT_GE(static_cast<std::uint64_t>(retried), failed);
  }
  l.SetLoss(70);
  chips::TearDownClean(l.bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, TxAir, ::testing::ValuesIn(kvhost::kChips), chips::ChipName());

// The register chips' rate step answers the retry reports their adapters raise. (KV3301 sends
// every data frame at the top of its rate set.)
class RateStep : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(RateStep, RetryReportsOfAnOutOfRangeLinkStepTheRateDown) {
  Link l(WorldOptions(GetParam()));
  auto& dev = static_cast<kvsim::chips::RegChipDevice&>(l.bed.device());
  ASSERT_TRUE(l.Connect());
  DataOnAir air(l.bed, l.ap.config().bssid);
  l.SetLoss(200);
  const plat::VTime start = l.bed.machine().Now();
  (void)l.svc.Udp(4 * plat::kSec, 200, 0.5, 0);
  ASSERT_FALSE(air.frames.empty());
  // The first data frames at 54 Mb/s, the last ones lower: the retry reports made the windows bad.
  EXPECT_EQ(air.frames.front().rate, 108);
  EXPECT_LT(air.frames.back().rate, 108);
  EXPECT_GT(air.frames.back().t, start);
  const auto& j = dev.tx_journal();
  EXPECT_TRUE(std::any_of(j.begin(), j.end(), [](const auto& r) { return r.done && r.retries > 0; }));
  l.SetLoss(70);
  chips::TearDownClean(l.bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, RateStep, ::testing::Values(std::uint16_t{0x3302}, std::uint16_t{0x3303}),
                         chips::ChipName());

}  // namespace
