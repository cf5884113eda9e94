// Load, plug, initialise and scan the world on each chip: the BSS list holds exactly the world's
// 2.4 GHz access points (these chips are 802.11b/g), then halt, unplug and unload clean.
#include <map>
#include <string>

#include "e2e.h"

namespace {

// Signals below every chip's strongest reading, so their order shows in the list.
constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "near", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 78 },
    { "ssid": "far", "bssid": "02:00:00:00:01:02", "channel": 1, "security": "open", "path_loss_db": 90 },
    { "ssid": "mid", "bssid": "02:00:00:00:01:03", "channel": 11, "security": "wep",
      "wep_keys": ["0102030405"], "path_loss_db": 84 },
    { "ssid": "fivegig", "bssid": "02:00:00:00:01:04", "channel": 36, "security": "open", "path_loss_db": 78 }
  ]
})";

class Scan : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(Scan, FindsExactlyTheWorldsAccessPointsOnTwoPointFourGigahertz) {
  kvhost::Testbed bed(e2e::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  NDIS_STATUS st = 0;
  auto list = kvhost::ScanBssList(*bed.adapter(), bed.machine(), {}, 5 * plat::kSec, &st);
  ASSERT_EQ(st, NDIS_STATUS_SUCCESS);

  std::map<std::string, kvhost::BssInfo> by_bssid;
  for (const auto& b : list) by_bssid[b.bssid] = b;
  EXPECT_EQ(by_bssid.size(), list.size()) << "one entry per BSS";
  struct Want {
    const char* bssid;
    const char* ssid;
    ULONG channel;
    bool privacy, rsn;
  };
  const Want want[] = {{"02:00:00:00:01:01", "near", 6, true, true},
                       {"02:00:00:00:01:02", "far", 1, false, false},
                       {"02:00:00:00:01:03", "mid", 11, true, false}};
  ASSERT_EQ(by_bssid.size(), std::size(want)) << "the 5 GHz access point is not heard";
  for (const Want& w : want) {
    ASSERT_TRUE(by_bssid.count(w.bssid)) << w.bssid;
    const kvhost::BssInfo& b = by_bssid[w.bssid];
    EXPECT_EQ(b.ssid, w.ssid);
    EXPECT_EQ(b.channel, w.channel);
    EXPECT_EQ(b.bss_type, 1u);
    EXPECT_EQ(b.privacy, w.privacy) << w.ssid;
    EXPECT_EQ(b.rsn, w.rsn) << w.ssid;
  }
  // Signal and link quality follow the path loss: near above mid above far.
  const auto& near = by_bssid["02:00:00:00:01:01"];
  const auto& mid = by_bssid["02:00:00:00:01:03"];
  const auto& far = by_bssid["02:00:00:00:01:02"];
  EXPECT_GT(near.rssi, mid.rssi);
  EXPECT_GT(mid.rssi, far.rssi);
  EXPECT_GT(near.link_quality, mid.link_quality);
  EXPECT_GT(mid.link_quality, far.link_quality);

  e2e::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, Scan, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
