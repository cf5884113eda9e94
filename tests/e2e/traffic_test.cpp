// Saturated UDP from the wireless service through the real stack on each chip: the service keeps
// no more than its window of sends outstanding, the host behind the access point gets every
// datagram whole and in order, nothing comes back, and the result counts only what the access
// point took after the warm-up; a sender held from outside sends nothing while held.
#include <algorithm>

#include "e2e.h"
#include "wlan_service.h"
#include "world/access_point.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [ { "ssid": "open", "bssid": "02:00:00:00:04:01", "channel": 1, "security": "open",
                       "path_loss_db": 60 } ]
})";

class SaturatedUdp : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(SaturatedUdp, KeepsItsWindowAndTheFarHostGetsEveryDatagramInOrder) {
  kvhost::Testbed bed(e2e::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  // Not associated: nothing is sent.
  EXPECT_EQ(svc.UdpSaturated(10 * plat::kMs, 1472, 8, 0).sent, 0u);
  auto profile = kvhost::ProfileFor(svc.Scan(), "open");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);

  sim::AccessPoint& ap = *bed.world().access_points().front();
  const std::uint64_t ap_before = ap.counters().rx_data, echoed_before = ap.counters().echoed;
  std::size_t most_outstanding = 0;
  const int tap = bed.medium().AddTap(
      [&](const sim::AirFrame&) { most_outstanding = std::max(most_outstanding, bed.adapter()->sends_pending()); });
  const kvhost::SaturatedUdpResult r = svc.UdpSaturated(50 * plat::kMs, 1472, 8, 20 * plat::kMs);
  bed.medium().RemoveTap(tap);

  EXPECT_LE(most_outstanding, 8u);
  EXPECT_EQ(r.failed, 0u);
  ASSERT_GT(r.delivered, 0u);
  EXPECT_LT(r.delivered, ap.counters().rx_data - ap_before) << "the warm-up's datagrams are not counted";
  EXPECT_LE(ap.counters().rx_data - ap_before, r.sent);
  EXPECT_DOUBLE_EQ(r.goodput_mbps, (double)r.delivered * 1472 * 8 / 0.05 / 1e6);
  EXPECT_EQ(ap.counters().echoed, echoed_before) << "the far host answers nothing";

  // The access point's log keeps the last datagrams: all to the far host, whole, numbered one by one.
  const sim::MacAddr far{{0x02, 0x00, 0x00, 0x00, 0x0f, 0x01}};
  std::uint64_t last = 0;
  bool first = true;
  for (const sim::ReceivedMsdu& m : ap.msdu_log()) {
    if (m.sa != svc.own_address() || m.ethertype != sim::wifi::kEtherIpv4) continue;
    EXPECT_EQ(m.da, far);
    auto udp = sim::net::UdpPayload(m.payload);
    ASSERT_TRUE(udp);
    ASSERT_EQ(udp->size(), 1472u);
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= std::uint64_t{(*udp)[i]} << (8 * i);
    if (!first) {
      EXPECT_EQ(n, last + 1);
    }
    first = false;
    last = n;
  }
  EXPECT_FALSE(first);
  e2e::TearDownClean(bed);
}

// A sender paced from outside: while the hold answers true nothing is handed over. Held while a
// datagram is between the host and the air, the service sends one at a time.
TEST_P(SaturatedUdp, SendsNothingWhileHeld) {
  kvhost::Testbed bed(e2e::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "open");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);
  sim::Radio* radio = bed.radio();
  auto finished = [radio] { return (std::int64_t)(radio->counters().tx_frames + radio->counters().tx_failed); };
  const std::int64_t sent0 = (std::int64_t)bed.adapter()->sent().size(), done0 = finished();
  auto in_flight = [&] { return (std::int64_t)bed.adapter()->sent().size() - sent0 - (finished() - done0); };
  std::int64_t most = 0;
  const int tap = bed.medium().AddTap([&](const sim::AirFrame&) { most = std::max(most, in_flight()); });
  const kvhost::SaturatedUdpResult r =
      svc.UdpSaturated(50 * plat::kMs, 1472, 8, 0, 0xc0a80102, [&] { return in_flight() >= 1; });
  bed.medium().RemoveTap(tap);
  EXPECT_EQ(most, 1);
  EXPECT_GT(r.delivered, 0u);
  EXPECT_LE(r.sent, r.delivered + 1);
  e2e::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, SaturatedUdp, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
