// The hardware radio switch on each chip through the whole driver: the register chips' switch
// (0x85C0 bit 0), polled once a second by the transport's thread, reaches the driver core through
// the radio-switch upcall; one PHY-state indication per change, none for a flip between two
// polls, and the radio silent on the medium while the switch holds it off. KV3301 has no switch.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chips/regchip_device.h"
#include "e2e_chips.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "noise_stddev_db": 0 },
  "access_points": [ { "ssid": "home", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open",
                       "path_loss_db": 70 } ]
})";

kvhost::TestbedOptions SwitchOptions(std::uint16_t chip) {
  kvhost::TestbedOptions o = chips::Options(chip, kWorld);
  o.registry.push_back({"radioSwitch", 1});
  return o;
}

// The hardware state of each PHY-state indication from `from` on.
std::vector<bool> HardwareStates(kvhost::HostAdapter& a, std::size_t from = 0) {
  std::vector<bool> out;
  for (std::size_t i = from; i < a.indications.size(); ++i) {
    const auto& [code, payload] = a.indications[i];
    if (code != NDIS_STATUS_DOT11_PHY_STATE_CHANGED || payload.size() < sizeof(DOT11_PHY_STATE_PARAMETERS)) continue;
    DOT11_PHY_STATE_PARAMETERS p;
    std::memcpy(&p, payload.data(), sizeof p);
    out.push_back(p.bHardwarePhyState != 0);
  }
  return out;
}

// Frames the chip's radio puts on the medium while the tap is installed.
struct AirCount {
  AirCount(kvhost::Testbed& bed) : medium(bed.medium()) {
    const int id = bed.radio()->id();
    tap = medium.AddTap([this, id](const sim::AirFrame& f) {
      if (f.sender_id == id) ++frames;
    });
  }
  ~AirCount() { medium.RemoveTap(tap); }
  sim::Medium& medium;
  int tap = 0;
  int frames = 0;
};

class RegChipSwitch : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(RegChipSwitch, EachChangeIsReportedOnceAndTheRadioIsSilentWhileOff) {
  kvhost::Testbed bed(SwitchOptions(GetParam()));
  auto& dev = static_cast<kvsim::chips::RegChipDevice&>(bed.device());
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::HostAdapter& a = *bed.adapter();
  bed.RunFor(3 * plat::kSec);
  const std::size_t start = a.indications.size();
  ASSERT_TRUE(HardwareStates(a, start).empty());
  ASSERT_TRUE(bed.radio()->enabled());

  // Off: one report, the radio off, nothing on the air even when a scan is asked for.
  dev.SetRadioSwitch(false);
  bed.RunFor(3 * plat::kSec);
  EXPECT_EQ(HardwareStates(a, start), std::vector<bool>{false});
  EXPECT_FALSE(bed.radio()->enabled());
  {
    AirCount air(bed);
    (void)a.Scan({""});
    bed.RunFor(2 * plat::kSec);
    EXPECT_EQ(air.frames, 0) << "frames sent with the switch off";
  }

  // A flip back and forth between two polls is not a change.
  const std::size_t mid = a.indications.size();
  bed.RunFor(500 * plat::kMs);
  dev.SetRadioSwitch(true);
  bed.RunFor(10 * plat::kMs);
  dev.SetRadioSwitch(false);
  bed.RunFor(3 * plat::kSec);
  EXPECT_TRUE(HardwareStates(a, mid).empty());

  // On again: one report, the radio on and heard; the world's access point found again.
  dev.SetRadioSwitch(true);
  bed.RunFor(3 * plat::kSec);
  EXPECT_EQ(HardwareStates(a, mid), std::vector<bool>{true});
  EXPECT_TRUE(bed.radio()->enabled());
  {
    AirCount air(bed);
    NDIS_STATUS st = 0;
    auto list = kvhost::ScanBssList(a, bed.machine(), {}, 5 * plat::kSec, &st);
    EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_GT(air.frames, 0) << "the scan's probe requests";
  }
  chips::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, RegChipSwitch, ::testing::Values(std::uint16_t{0x3302}, std::uint16_t{0x3303}),
                         chips::ChipName());

// KV3301 has no radio switch: with the switch enabled nothing is ever reported and the radio works.
TEST(Kv3301Switch, NeverReportsAChange) {
  kvhost::Testbed bed(SwitchOptions(0x3301));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  const std::size_t start = bed.adapter()->indications.size();
  bed.RunFor(5 * plat::kSec);
  EXPECT_TRUE(HardwareStates(*bed.adapter(), start).empty());
  NDIS_STATUS st = 0;
  auto list = kvhost::ScanBssList(*bed.adapter(), bed.machine(), {}, 5 * plat::kSec, &st);
  EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(list.size(), 1u);
  chips::TearDownClean(bed);
}

}  // namespace
