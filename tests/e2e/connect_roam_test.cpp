// Roaming between two access points of one WPA2 network on each chip: the station moves (the
// path losses swap), the driver roams to the stronger one, the service runs the four-way
// handshake with it and traffic resumes there.
#include <algorithm>
#include <string>

#include "e2e.h"
#include "wlan_service.h"
#include "world/access_point.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "home", "bssid": "02:00:00:00:04:01", "channel": 1, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 55 },
    { "ssid": "home", "bssid": "02:00:00:00:04:02", "channel": 11, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 75 }
  ]
})";

class ConnectRoam : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(ConnectRoam, MovesToTheStrongerAccessPointRunsTheHandshakeAndCarriesTraffic) {
  kvhost::Testbed bed(e2e::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "home", "correct horse battery");
  ASSERT_TRUE(profile);
  kvhost::ConnectResult r = svc.Connect(*profile);
  auto timeline = [&] {
    std::string t;
    for (const auto& l : svc.TimelineText()) t += l + "\n";
    return t;
  };
  ASSERT_TRUE(r.connected) << r.error;
  ASSERT_EQ(r.bssid, "02:00:00:00:04:01");
  ASSERT_TRUE(svc.Arp());
  EXPECT_EQ(svc.Ping(3).received, 3);
  svc.RunFor(plat::kSec);  // a while on the network, its beacons heard

  // The station walks over to the other access point: the first fades out of reach.
  sim::AccessPoint& first = *bed.world().access_points()[0];
  sim::AccessPoint& second = *bed.world().access_points()[1];
  bed.medium().SetPathLoss(*bed.radio(), first.radio(), 150);
  bed.medium().SetPathLoss(*bed.radio(), second.radio(), 55);
  const std::size_t from = bed.adapter()->indications.size();
  const bool roamed = svc.RunUntil([&] { return svc.associated() && svc.bssid() == second.config().bssid && svc.handshake_complete(); },
                                   30 * plat::kSec);
  ASSERT_TRUE(roamed) << timeline();
  const auto& ind = bed.adapter()->indications;
  EXPECT_TRUE(std::any_of(ind.begin() + (std::ptrdiff_t)from, ind.end(),
                          [](const auto& i) { return i.first == NDIS_STATUS_DOT11_ROAMING_START; }));
  EXPECT_EQ(second.counters().handshakes_completed, 1u);
  EXPECT_TRUE(svc.Arp());
  EXPECT_EQ(svc.Ping(3).received, 3) << timeline();
  EXPECT_EQ(svc.Disconnect(), NDIS_STATUS_SUCCESS);
  e2e::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, ConnectRoam, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
