// What our access point's beacons carry, on each chip through the whole stack: a channel switch
// announcement moves our radio to the announced channel; elements written too short (last or not)
// leave the link as it was and nothing is read past them.
#include <string>

#include "e2e.h"
#include "wlan_service.h"
#include "world/access_point.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:05:01", "channel": 6, "security": "open", "path_loss_db": 60 }
  ]
})";

class BeaconContent : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  void SetUp() override {
    bed_ = std::make_unique<kvhost::Testbed>(e2e::Options(GetParam(), kWorld));
    ASSERT_EQ(bed_->BringUp(), NDIS_STATUS_SUCCESS);
    svc_ = std::make_unique<kvhost::WlanService>(*bed_);
    auto profile = kvhost::ProfileFor(svc_->Scan(), "kvnet");
    ASSERT_TRUE(profile);
    ASSERT_TRUE(svc_->Connect(*profile).connected);
    ap_ = bed_->world().FindAp("kvnet");
  }
  void TearDown() override {
    svc_.reset();
    e2e::TearDownClean(*bed_);
  }
  std::unique_ptr<kvhost::Testbed> bed_;
  std::unique_ptr<kvhost::WlanService> svc_;
  sim::AccessPoint* ap_ = nullptr;
};

TEST_P(BeaconContent, ChannelSwitchAnnouncementMovesOurRadio) {
  ASSERT_EQ(bed_->radio()->channel(), 6);
  ap_->content().capability_set = 0x0100;  // spectrum management
  ap_->content().csa = std::array<std::uint8_t, 3>{1, 11, 5};
  // The first channel the radio leaves 6 for, and when: the change is queued at the first beacon
  // that announces it (the count is not waited for).
  int moved_to = 6;
  plat::VTime after = 0;
  for (int step = 0; step < 100 && moved_to == 6; step++) {
    bed_->RunFor(10 * plat::kMs);
    after += 10 * plat::kMs;
    moved_to = bed_->radio()->channel();
  }
  EXPECT_EQ(moved_to, 11);
  EXPECT_LE(after, 200 * plat::kMs) << "at the next beacon";
}

TEST_P(BeaconContent, ShortElementsLeaveTheLinkAsItWas) {
  ap_->content().capability_set = 0x0100;
  // DS parameter set, ERP, TIM, channel switch, quiet and a vendor capability, each too short.
  ap_->faults().short_elements = {{3, 0, 1, {}},  {42, 0, -1, {}}, {5, 2, -1, {0, 2}}, {37, 1, -1, {1, 11, 1}},
                                  {40, 3, 2, {}}, {221, 4, -1, {0x00, 0x03, 0x7F, 0x01}}};
  bed_->RunFor(500 * plat::kMs);
  EXPECT_EQ(bed_->radio()->channel(), 6) << "no channel switch from a short element";
  EXPECT_TRUE(svc_->link_up());
  EXPECT_EQ(svc_->Ping(3).received, 3);
  EXPECT_EQ(svc_->Disconnect(), NDIS_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Chips, BeaconContent, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
