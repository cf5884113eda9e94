// Scans of a world with access points on channels 1, 6 and 11, one of them hidden and one that
// answers no probe request, on each chip: an active scan for named networks lists exactly those
// networks, each once (the hidden one also under its name), with a probe request per SSID of the
// request on each channel that the access points hear; a passive scan lists them from their
// beacons and sends no probe request at all.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "e2e.h"
#include "wlan_service.h"
#include "world/access_point.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "one", "bssid": "02:00:00:00:03:01", "channel": 1, "security": "open", "path_loss_db": 70 },
    { "ssid": "secret", "bssid": "02:00:00:00:03:06", "channel": 6, "security": "open", "hidden": true,
      "path_loss_db": 70 },
    { "ssid": "deaf", "bssid": "02:00:00:00:03:0b", "channel": 11, "security": "wep",
      "wep_keys": ["0102030405"], "path_loss_db": 70 }
  ]
})";

const std::map<std::string, std::pair<std::string, ULONG>> kNetworks = {
    {"02:00:00:00:03:01", {"one", 1}}, {"02:00:00:00:03:06", {"secret", 6}}, {"02:00:00:00:03:0b", {"deaf", 11}}};

class ScanProbes : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<kvhost::Testbed>(e2e::Options(GetParam(), kWorld));
    ASSERT_EQ(bed_->BringUp(), NDIS_STATUS_SUCCESS);
    bed_->world().FindAp("deaf")->faults().ignore_probes = true;
  }
  void TearDown() override { e2e::TearDownClean(*bed_); }

  // One scan request of the given type, run until its confirmation; the BSS list then.
  std::vector<kvhost::BssInfo> ScanOnce(const std::vector<std::string>& ssids, DOT11_SCAN_TYPE type) {
    kvhost::HostAdapter& a = *bed_->adapter();
    const std::size_t confirms = a.CountStatus(NDIS_STATUS_DOT11_SCAN_CONFIRM);
    EXPECT_EQ(a.Scan(ssids, type).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(bed_->machine().RunUntil(
        [&] { return a.CountStatus(NDIS_STATUS_DOT11_SCAN_CONFIRM) > confirms; }, 5 * plat::kSec));
    NDIS_STATUS st = 0;
    auto list = kvhost::QueryBssList(a, &st);
    EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    return list;
  }
  // The list holds each of the world's networks once, on its channel. The hidden network's beacons
  // make an entry without a name; `named` (answers to a probe for it): a second one with its SSID.
  static void ExpectTheThreeNetworks(const std::vector<kvhost::BssInfo>& list, bool named) {
    std::map<std::string, std::multiset<std::string>> ssids_of;
    for (const auto& b : list) {
      EXPECT_TRUE(kNetworks.count(b.bssid)) << "not a network of the world: " << b.bssid;
      EXPECT_EQ(b.channel, kNetworks.count(b.bssid) ? kNetworks.at(b.bssid).second : 0u) << b.bssid;
      ssids_of[b.bssid].insert(b.ssid);
    }
    for (const auto& [bssid, net] : kNetworks) {
      SCOPED_TRACE(net.first);
      std::multiset<std::string> want{net.first};
      if (net.first == "secret") want = named ? std::multiset<std::string>{"", "secret"} : std::multiset<std::string>{""};
      EXPECT_EQ(ssids_of[bssid], want);
    }
  }

  std::unique_ptr<kvhost::Testbed> bed_;
};

TEST_P(ScanProbes, ActiveScanListsEachNetworkOnceAndEveryApHearsTheRequestsSsids) {
  const std::vector<std::string> ssids = {"one", "secret", "deaf"};
  // Our probe requests on the air (only the station sends any): channel -> SSIDs, element ids.
  std::map<int, std::set<std::string>> on_air;
  std::vector<std::vector<std::uint8_t>> element_ids;
  bed_->medium().AddTap([&](const sim::AirFrame& f) {
    const sim::Bytes& b = *f.frame;
    if (b.size() < 26 || b[0] != 0x40) return;
    std::vector<std::uint8_t> ids;
    for (std::size_t at = 24; at + 2 <= b.size() && at + 2 + b[at + 1] <= b.size(); at += 2 + b[at + 1]) {
      ids.push_back(b[at]);
      if (b[at] == 0) on_air[f.channel].insert(std::string(b.begin() + (long)at + 2, b.begin() + (long)at + 2 + b[at + 1]));
    }
    element_ids.push_back(ids);
  });
  ExpectTheThreeNetworks(ScanOnce(ssids, dot11_scan_type_active), true);
  for (const auto& ids : element_ids) {
    // The SSID, then the supported rates.
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 1);
  }
  for (const auto& ap : bed_->world().access_points()) {
    SCOPED_TRACE(ap->config().ssid);
    EXPECT_EQ(on_air[ap->config().channel], std::set<std::string>(ssids.begin(), ssids.end()))
        << "a probe request per SSID of the request on the access point's channel";
    // What the access point heard of them (a probe may collide with its answer to the one before).
    ASSERT_FALSE(ap->probe_log().empty());
    for (const sim::HeardProbe& p : ap->probe_log()) {
      ASSERT_TRUE(p.ssid.has_value());
      EXPECT_EQ(std::count(ssids.begin(), ssids.end(), *p.ssid), 1) << *p.ssid;
      ASSERT_GE(p.element_ids.size(), 2u);
      EXPECT_EQ(p.element_ids[0], 0);
      EXPECT_EQ(p.element_ids[1], 1);
    }
  }
  EXPECT_EQ(bed_->world().FindAp("deaf")->counters().probe_responses, 0u) << "listed from its beacons";
}

TEST_P(ScanProbes, PassiveScanListsTheNetworksFromTheirBeaconsAndSendsNoProbe) {
  ExpectTheThreeNetworks(ScanOnce({""}, dot11_scan_type_passive), false);
  for (const auto& ap : bed_->world().access_points())
    EXPECT_TRUE(ap->probe_log().empty()) << ap->config().ssid;
}

// A scan while associated to "one" (channel 1): the access point sees PM = 1 before each departure
// from the home channel and PM = 0 after each return, so every probe request sent away from home
// falls in a span in which it holds us asleep; the station ends awake and still associated.
TEST_P(ScanProbes, AssociatedScanSleepsBeforeEachDepartureAndWakesAfterEachReturn) {
  kvhost::WlanService svc(*bed_);
  const auto list = svc.Scan();
  auto profile = kvhost::ProfileFor(list, "one");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);
  sim::AccessPoint& ap = *bed_->world().FindAp("one");
  const std::size_t before = ap.pm_log().size();
  std::vector<plat::VTime> away;  // our probe requests off the home channel
  bed_->medium().AddTap([&](const sim::AirFrame& f) {
    if (f.frame->size() >= 24 && (*f.frame)[0] == 0x40 && f.channel != 1) away.push_back(f.start);
  });
  NDIS_STATUS st = 0;
  svc.Scan({""}, &st);
  ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
  bed_->RunFor(200 * plat::kMs);

  std::vector<sim::PmChange> changes(ap.pm_log().begin() + (long)before, ap.pm_log().end());
  EXPECT_EQ(changes.size(), 2u * 11) << "a departure and a return for each of channels 1 to 11";
  EXPECT_EQ(away.size(), 10u) << "a probe on each channel but home";
  for (std::size_t i = 0; i < changes.size(); i++) {
    EXPECT_EQ(changes[i].sta, svc.own_address());
    EXPECT_EQ(changes[i].pm, i % 2 == 0) << "change " << i << ": sleep and wake in turn";
  }
  EXPECT_FALSE(changes.back().pm) << "awake after the last return";
  ASSERT_FALSE(away.empty());
  for (plat::VTime t : away) {
    bool asleep = false;
    for (const sim::PmChange& c : changes)
      if (c.time <= t) asleep = c.pm;
    EXPECT_TRUE(asleep) << "probe request away from home at " << t / plat::kMs << " ms";
  }
  const auto info = ap.Station(svc.own_address());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->associated);
  EXPECT_FALSE(info->power_save);
  EXPECT_EQ(svc.Disconnect(), NDIS_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Chips, ScanProbes, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
