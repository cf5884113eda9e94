// A connect accepted with nothing to try waits for a scan; when that scan is held up by a device
// that answers no message (or only some) or by message writes that hang, the connection still
// starts within the OS's 10 s and is completed, on each chip.
#include <platform/faults.h>

#include <string>

#include "e2e.h"

namespace e2e {
namespace {

class ConnectStart : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(ConnectStart, AConnectWaitingForAHeldUpScanStartsAndCompletesInTime) {
  const std::string chip = kvhost::ChipName(GetParam());
  const std::string msgout = GetParam() == 0x3301 ? "ep01" : "ep02";
  for (const std::string& what :
       {"usb.reply key=" + chip + " every=1", "usb.reply key=" + chip + " every=2", "usb.hang key=" + msgout + " every=6"}) {
    kvhost::Testbed bed(Options(GetParam(), kOpenWorld));
    ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
    kvhost::HostAdapter& a = *bed.adapter();
    {
      // No scan before: the station's list is empty, the connect waits for the station's scan.
      auto rule = plat::faults::Parse(what.c_str());
      ASSERT_TRUE(rule) << what;
      plat::faults::ScopedRule fault(*rule);
      ASSERT_EQ(a.SetDesiredSsid("kvnet").status, NDIS_STATUS_SUCCESS) << what;
      const NDIS_STATUS connect = a.Connect().status;
      bed.RunFor(10 * plat::kSec);
      const std::size_t started = a.CountStatus(NDIS_STATUS_DOT11_CONNECTION_START);
      EXPECT_EQ(started, connect == NDIS_STATUS_SUCCESS ? 1u : 0u) << what;
      EXPECT_EQ(a.CountStatus(NDIS_STATUS_DOT11_CONNECTION_COMPLETION), started) << what;
    }
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, ConnectStart, ::testing::ValuesIn(kvhost::kChips), ChipName{});

}  // namespace
}  // namespace e2e
