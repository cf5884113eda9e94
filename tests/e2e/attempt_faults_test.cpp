// Attempts that meet a device fault still end: a connect the driver accepted on a device that
// stopped answering is started and completed (KV3303), and the wake's roam join that ends in the
// halt after a lost deferred command and a hung message-out write leaves nothing behind (KV3301).
#include <platform/faults.h>

#include <optional>
#include <string>

#include "e2e.h"
#include "wlan_service.h"

namespace e2e {
namespace {

constexpr const char* kWorld = kOpenWorld;

plat::faults::Rule Parsed(const char* text) {
  auto r = plat::faults::Parse(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : plat::faults::Rule{};
}

class AttemptFaults : public ::testing::TestWithParam<std::uint16_t> {};

// Connect; D3 (with the work item of a deferred write refused, or not); D0; the next message-out
// write hangs; halt while the wake's roam joins: the join node goes with the join.
TEST_P(AttemptFaults, TheWakesJoinEndedInTheHaltWithAHungWriteLeavesNoNode) {
  const std::string msgout = GetParam() == 0x3301 ? "ep01" : "ep02";
  for (const char* refused : {"", "pool.alloc key=NpWk nth=1 count=1", "pool.alloc key=NpWk nth=2 count=1"}) {
    for (int ms : {5, 20, 60}) {
      const std::string what = std::string(*refused ? refused : "no refusal") + ", halt " + std::to_string(ms) + " ms after the wake";
      kvhost::Testbed bed(Options(GetParam(), kWorld));
      ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
      {
        kvhost::WlanService svc(bed);
        ASSERT_EQ(OpenConnect(svc), "");
      }
      kvhost::HostAdapter& a = *bed.adapter();
      std::optional<plat::faults::ScopedRule> refuse;
      if (*refused) refuse.emplace(Parsed(refused));
      a.SetPower(NdisDeviceStateD3);
      refuse.reset();
      a.SetPower(NdisDeviceStateD0);
      plat::faults::ScopedRule hang(Parsed(("usb.hang key=" + msgout + " nth=1 count=1").c_str()));
      bed.RunFor(ms * plat::kMs);
      bed.TearDown();
      EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
    }
  }
}

class SilentAttempt : public ::testing::TestWithParam<std::uint16_t> {};

// D3; the 3rd message-in transfer after it hangs; D0 (the device is found silent, the hang check
// resets it); a while later disconnect and connect: the connect is refused, or started and
// completed within the OS's bound.
TEST_P(SilentAttempt, AnAcceptedConnectIsStartedAndCompleted) {
  for (int wait_ms : {0, 500, 1000, 5000, 6000}) {
    const std::string what = "connect " + std::to_string(wait_ms) + " ms after the wake";
    kvhost::Testbed bed(Options(GetParam(), kWorld));
    ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
    kvhost::WlanService svc(bed);
    ASSERT_EQ(OpenConnect(svc), "");
    kvhost::HostAdapter& a = *bed.adapter();
    ASSERT_EQ(a.SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
    {
      plat::faults::ScopedRule hang(Parsed("usb.hang key=ep82 nth=3 count=1"));
      a.SetPower(NdisDeviceStateD0);
      ASSERT_EQ(hang.fired(), 1u);
      svc.RunFor(wait_ms * plat::kMs);
    }
    svc.Disconnect();
    const std::size_t starts = a.CountStatus(NDIS_STATUS_DOT11_CONNECTION_START);
    const std::size_t completions = a.CountStatus(NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
    ASSERT_EQ(a.SetDesiredSsid("kvnet").status, NDIS_STATUS_SUCCESS) << what;
    const NDIS_STATUS connect = a.Connect().status;
    svc.RunFor(11 * plat::kSec);
    const std::size_t started = a.CountStatus(NDIS_STATUS_DOT11_CONNECTION_START) - starts;
    const std::size_t completed = a.CountStatus(NDIS_STATUS_DOT11_CONNECTION_COMPLETION) - completions;
    EXPECT_EQ(started, connect == NDIS_STATUS_SUCCESS ? 1u : 0u) << what;
    EXPECT_EQ(completed, started) << what;
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
  }
}

INSTANTIATE_TEST_SUITE_P(RegisterChips, SilentAttempt, ::testing::Values(std::uint16_t{0x3302}, std::uint16_t{0x3303}),
                         ChipName{});

INSTANTIATE_TEST_SUITE_P(Chips, AttemptFaults, ::testing::ValuesIn(kvhost::kChips), ChipName{});

}  // namespace
}  // namespace e2e
