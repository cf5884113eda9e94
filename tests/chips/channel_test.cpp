// Channels on each chip through the whole driver: the channel the operating system sets is the one
// the chip tunes its radio to (on the register chips, from the RF words the driver programs), and
// there it hears the world's access point of that channel and no other.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "e2e_chips.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "one", "bssid": "02:00:00:00:01:01", "channel": 1, "security": "open", "path_loss_db": 70 },
    { "ssid": "four", "bssid": "02:00:00:00:01:04", "channel": 4, "security": "open", "path_loss_db": 70 },
    { "ssid": "six", "bssid": "02:00:00:00:01:06", "channel": 6, "security": "open", "path_loss_db": 70 },
    { "ssid": "eleven", "bssid": "02:00:00:00:01:0b", "channel": 11, "security": "open", "path_loss_db": 70 }
  ]
})";

// BSSIDs of the beacons indicated from `from` on.
std::set<std::string> BeaconSenders(kvhost::HostAdapter& a, std::size_t from) {
  std::set<std::string> out;
  const auto& got = a.received();
  for (std::size_t i = from; i < got.size(); ++i) {
    auto v = sim::FrameView::Parse(got[i].bytes);
    if (v && v->IsMgmt(sim::wifi::kBeacon)) out.insert(v->a3.ToString());
  }
  return out;
}

class Channels : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(Channels, TheTunedChannelHearsItsAccessPointAndNoOther) {
  kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  chips::EnterMonitor(bed, 1);
  const std::map<ULONG, std::string> ap_on = {
      {1, "02:00:00:00:01:01"}, {4, "02:00:00:00:01:04"}, {6, "02:00:00:00:01:06"}, {11, "02:00:00:00:01:0b"}};
  // Every channel of the list, each reached from another one.
  for (ULONG ch : {6u, 2u, 11u, 1u, 4u, 3u, 10u, 5u, 7u, 8u, 9u}) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    ASSERT_EQ(bed.adapter()->SetValue(OID_DOT11_CURRENT_CHANNEL, ch).status, NDIS_STATUS_SUCCESS);
    bed.RunFor(20 * plat::kMs);
    EXPECT_EQ(bed.radio()->channel(), static_cast<int>(ch));
    const std::size_t from = bed.adapter()->received().size();
    bed.RunFor(350 * plat::kMs);  // three beacon intervals
    std::set<std::string> want;
    if (ap_on.count(ch)) want.insert(ap_on.at(ch));
    EXPECT_EQ(BeaconSenders(*bed.adapter(), from), want);
  }
  chips::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, Channels, ::testing::ValuesIn(kvhost::kChips), chips::ChipName());

}  // namespace
