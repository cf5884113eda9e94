// The management exchange on each chip against the world's access points, as the access point
// parsed it: our probe requests answered, open-system authentication, and an association request
// on the SSID and the rates we sent, with no WME information towards an access point with or
// without WME (the chips' driver core has no WME capability).
#include <string>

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

INSTANTIATE_TEST_SUITE_P(Chips, MgmtOnAir, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
