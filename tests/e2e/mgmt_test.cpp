// The management exchange on each chip against the world's access points, as the access point
// parsed it: our probe requests answered, open-system authentication, and an association request
// on the SSID and the rates we sent, with no WME information towards an access point with or
// without WME (the chips' driver core has no WME capability).
#include <algorithm>
#include <string>
#include <vector>

#include "e2e.h"
#include "wlan_service.h"
#include "world/access_point.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "qos", "bssid": "02:00:00:00:04:01", "channel": 1, "security": "open", "path_loss_db": 60 },
    { "ssid": "plain", "bssid": "02:00:00:00:04:02", "channel": 6, "security": "open", "path_loss_db": 60 }
  ]
})";

class MgmtOnAir : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(MgmtOnAir, AssociationOnOurSsidAndRatesWithoutWmeInformation) {
  kvhost::TestbedOptions o = e2e::Options(GetParam(), kWorld);
  ASSERT_EQ(o.world.access_points.size(), 2u);
  o.world.access_points[1].config.wme = false;
  kvhost::Testbed bed(o);
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  const auto list = svc.Scan();
  for (const char* ssid : {"qos", "plain"}) {
    SCOPED_TRACE(ssid);
    sim::AccessPoint& ap = *bed.world().FindAp(ssid);
    auto profile = kvhost::ProfileFor(list, ssid);
    ASSERT_TRUE(profile);
    const kvhost::ConnectResult c = svc.Connect(*profile);
    ASSERT_TRUE(c.connected) << c.error;
    const sim::MacAddr me = svc.own_address();

    const auto probe = ap.LastProbe(me);
    ASSERT_TRUE(probe) << "the access point heard our probe requests";
    EXPECT_GT(ap.counters().probe_responses, 0u);
    const auto auth = ap.LastAuth(me);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->auth_algorithm, 0);
    EXPECT_EQ(auth->auth_sequence, 1);
    const auto assoc = ap.LastAssoc(me);
    ASSERT_TRUE(assoc);
    EXPECT_EQ(assoc->subtype, 0) << "an association request";
    EXPECT_EQ(assoc->ssid, std::string(ssid));
    EXPECT_EQ(assoc->capability & 0x0001, 0x0001) << "ESS";
    EXPECT_FALSE(assoc->rates.empty());
    EXPECT_EQ(assoc->rates, probe->rates) << "the rates of our probe requests";
    // The driver core never announces the WME capability, so no chip asks for WME, even from an
    // access point that announces it (with the capability, the bridge's tests show the other side).
    EXPECT_FALSE(assoc->Vendor(0x0050f2, 2).has_value()) << "WME information";
    EXPECT_TRUE(ap.Station(me).value_or(sim::AccessPoint::StationInfo{}).associated);
    EXPECT_EQ(svc.Disconnect(), NDIS_STATUS_SUCCESS);
  }
  e2e::TearDownClean(bed);
}

// The join on each chip: it completes on the access point's first beacon (or the answer to the
// join's directed probe, which the beacon handler takes too) after the association starts: our
// authentication request follows that frame, with no other between them. Towards an
// access point gone silent after the scan it times out after its 10 beacon intervals of 100 TU
// (1,024 ms) and the association fails.
TEST_P(MgmtOnAir, JoinCompletesOnTheFirstBeaconAndTimesOutTowardsASilentAccessPoint) {
  kvhost::Testbed bed(e2e::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  const auto list = svc.Scan();
  sim::AccessPoint& ap = *bed.world().FindAp("plain");
  std::vector<plat::VTime> beacons, auths;
  bed.medium().AddTap([&](const sim::AirFrame& f) {
    const sim::Bytes& b = *f.frame;
    if (b.size() < 24 || !std::equal(ap.config().bssid.b.begin(), ap.config().bssid.b.end(), b.begin() + 16)) return;
    if (b[0] == 0x80 || b[0] == 0x50) beacons.push_back(f.start);  // beacons and probe responses
    if (b[0] == 0xB0 && std::equal(b.begin() + 4, b.begin() + 10, ap.config().bssid.b.begin())) auths.push_back(f.start);
  });
  // Virtual times of the association's start and completion, from the host's log.
  auto times = [&](const char* code) {
    std::vector<plat::VTime> out;
    const std::string key = std::string("\"code\":\"") + code + "\"";
    for (const std::string& l : bed.host().log_lines())
      if (l.find(key) != std::string::npos) out.push_back(std::stoll(l.substr(l.find("\"t\":") + 4)));
    return out;
  };
  auto profile = kvhost::ProfileFor(list, "plain");
  ASSERT_TRUE(profile);

  ASSERT_TRUE(svc.Connect(*profile).connected);
  auto starts = times("NDIS_STATUS_DOT11_ASSOCIATION_START");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_FALSE(auths.empty());
  const auto beacons_before_auth = std::count_if(beacons.begin(), beacons.end(), [&](plat::VTime t) {
    return t >= starts[0] && t < auths.front();
  });
  EXPECT_EQ(beacons_before_auth, 1) << "the join completes on the first beacon or probe response";
  EXPECT_EQ(svc.Disconnect(), NDIS_STATUS_SUCCESS);

  ap.SetSilent(true);
  auths.clear();
  const kvhost::ConnectResult c = svc.Connect(*profile, 5 * plat::kSec);
  EXPECT_FALSE(c.connected);
  EXPECT_EQ(c.association_status, DOT11_ASSOC_STATUS_SYSTEM_ERROR);
  EXPECT_TRUE(auths.empty()) << "no authentication without a join";
  starts = times("NDIS_STATUS_DOT11_ASSOCIATION_START");
  const auto ends = times("NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION");
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(ends.size(), 2u);
  const plat::VTime took = ends[1] - starts[1];
  EXPECT_GE(took, 1024 * plat::kMs) << "10 x 100 TU";
  EXPECT_LT(took, 1060 * plat::kMs);
  e2e::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, MgmtOnAir, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
