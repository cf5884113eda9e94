// Sleeps and wakes without end hold no growing memory: after every D3/D0 cycle the framework has
// as many live objects and the pool as many blocks as after the first, the framework's shells of
// deleted objects stay within their bound, and (without the sanitizer's quarantine, which keeps
// what is freed) the resident set stays nearly flat: the chips' journals of register accesses and
// commands are cleared each cycle; the host's event log, kept whole, grows by its lines alone.
#include <cstdio>

#include <platform/verifier.h>
#include <platform/wdf.h>

#include "chips/kv3301_device.h"
#include "chips/regchip_device.h"
#include "e2e.h"

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#define KV_QUARANTINE 1
#endif

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open", "path_loss_db": 60 }
  ]
})";

constexpr int kCycles = 1000;
constexpr int kWarm = 300;  // the framework's shells have reached their bound by then

class PowerCycle : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(PowerCycle, AThousandSleepsAndWakesLeaveNothingBehind) {
  kvhost::Testbed bed(e2e::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  std::size_t objects = 0, blocks = 0;
  double warm_mb = 0;
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(bed.adapter()->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS) << "cycle " << i;
    ASSERT_EQ(bed.adapter()->SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS) << "cycle " << i;
    if (i == 0) {
      objects = plat::usb::LiveObjects();
      blocks = plat::mem::LiveCount();
    }
    ASSERT_EQ(plat::usb::LiveObjects(), objects) << "framework objects left by cycle " << i;
    ASSERT_EQ(plat::mem::LiveCount(), blocks) << "pool blocks left by cycle " << i;
    ASSERT_LE(plat::usb::RetainedShells(), plat::usb::kShellsKept + plat::usb::kShellsSlack) << "cycle " << i;
    if (i == kWarm) warm_mb = kvhost::ResidentMb();
    if (auto* d = dynamic_cast<kvsim::chips::RegChipDevice*>(&bed.device())) {
      d->ClearJournal();
      d->ClearCommands();
    }
    if (auto* d = dynamic_cast<kvsim::chips::Kv3301Device*>(&bed.device())) d->ClearJournal();
  }
#ifndef KV_QUARANTINE
  EXPECT_LT(kvhost::ResidentMb() - warm_mb, 4.0) << "resident MiB after the warm-up, " << kCycles - kWarm << " cycles";
#endif
  std::printf("  %s: resident %.1f MiB after %d cycles, %.1f MiB after %d; %zu shells\n",
              kvhost::ChipName(GetParam()).c_str(), warm_mb, kWarm, kvhost::ResidentMb(), kCycles,
              plat::usb::RetainedShells());
  bed.TearDown();
  const kvhost::TestbedFindings f = bed.findings();
  EXPECT_TRUE(f.clean()) << f.contract_violations.size() << " contract, " << f.verifier_findings.size()
                         << " verifier, " << f.leaked_blocks << " leaked";
}

INSTANTIATE_TEST_SUITE_P(Chips, PowerCycle, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName{});

}  // namespace
