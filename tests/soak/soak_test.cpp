// Long runs of the whole stack (label soak, release build, `make soak`): on each chip a WPA2
// connection carries UDP both ways (datagrams to the access point's echo service and the echoes
// back) until a million frames have been on the air. Every slice of the run must deliver its
// datagrams; the process's memory must stop growing once the run is warm; at the end the host's
// contract checks, the verifier and the leak check must have found nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "testbed.h"
#include "wlan_service.h"
#include "world/access_point.h"
#include "world/medium.h"
#include "world/scenario.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "soak", "bssid": "02:00:00:00:07:01", "channel": 6, "security": "wpa2",
      "passphrase": "correct horse battery", "path_loss_db": 60 }
  ]
})";

constexpr std::uint64_t kAirFrames = 1'000'000;
constexpr plat::VTime kSlice = 10 * plat::kSec;
constexpr int kWarmSlices = 3;              // memory taken before this counts as warm-up
constexpr double kOfferedMbps = 8.0;        // each way, within what the link carries
constexpr double kGrowthMb = 16.0;          // allowed after the warm-up
constexpr double kResidentLimitMb = 256.0;

// The process's resident set now, in MiB.
class Soak : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(Soak, AMillionFramesOnTheAirBothWaysInBoundedMemoryAndClean) {
  std::string error;
  auto world = sim::ParseWorld(kWorld, &error);
  ASSERT_TRUE(world) << error;
  kvhost::TestbedOptions o;
  o.chip = GetParam();
  o.world = *world;
  auto bed = std::make_unique<kvhost::Testbed>(o);
  ASSERT_EQ(bed->BringUp(), NDIS_STATUS_SUCCESS);
  auto svc = std::make_unique<kvhost::WlanService>(*bed);
  auto profile = kvhost::ProfileFor(svc->Scan(), "soak", "correct horse battery");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc->Connect(*profile).connected);

  std::uint64_t air = 0;
  const int tap = bed->medium().AddTap([&air](const sim::AirFrame&) { ++air; });
  std::uint64_t sent = 0, echoed = 0;
  double warm_mb = 0, most_mb = 0;
  for (int slice = 0; air < kAirFrames; ++slice) {
    const kvhost::UdpResult u = svc->Udp(kSlice, 1200, kOfferedMbps, 2 * plat::kSec);
    ASSERT_GT(u.sent, 0u) << "slice " << slice;
    // A slice loses at most one datagram in a thousand.
    EXPECT_GE(u.received * 1000, u.sent * 999) << "slice " << slice << ": " << u.received << " of " << u.sent;
    sent += u.sent;
    echoed += u.received;
    const double mb = kvhost::ResidentMb();
    if (slice + 1 == kWarmSlices) warm_mb = mb;
    if (slice + 1 >= kWarmSlices) most_mb = std::max(most_mb, mb);
  }
  bed->medium().RemoveTap(tap);
  ASSERT_GT(warm_mb, 0) << "the run ended before it was warm";
  EXPECT_LE(most_mb - warm_mb, kGrowthMb) << "resident " << warm_mb << " MiB when warm, up to " << most_mb << " MiB after";
  EXPECT_LT(most_mb, kResidentLimitMb);
  EXPECT_GE(echoed * 1000, sent * 999) << echoed << " of " << sent << " echoed";
  std::printf("  %s: %llu frames on the air, %llu datagrams each way, %.3f s virtual; resident %.1f MiB warm, %.1f MiB most\n",
              kvhost::ChipName(GetParam()).c_str(), static_cast<unsigned long long>(air),
              static_cast<unsigned long long>(sent), static_cast<double>(bed->machine().Now()) / plat::kSec, warm_mb,
              most_mb);

  EXPECT_EQ(svc->Disconnect(), NDIS_STATUS_SUCCESS);
  svc.reset();
  bed->TearDown();
  const kvhost::TestbedFindings f = bed->findings();
  for (const auto& v : f.contract_violations) ADD_FAILURE() << "contract: " << v;
  for (const auto& v : f.verifier_findings) ADD_FAILURE() << "verifier: " << v;
  EXPECT_EQ(f.leaked_blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Chips, Soak, ::testing::ValuesIn(kvhost::kChips),
                         [](const auto& i) { return kvhost::ChipName(i.param); });

}  // namespace
