// The end of a join on each chip: whatever ends it (a second sleep soon after a wake, whose roam
// is joining then; a connect made while paused and then a sleep; the halt), the attempt completes
// once, the operating system hears how it ended, halt and the OS's reset return, and a connect
// and a ping work afterwards.
#include <string>

#include "e2e.h"
#include "wlan_service.h"

namespace e2e {
namespace {

constexpr const char* kWorld = kOpenWorld;

class JoinEnd : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  // Past the window after the wake in which its roam is joining (10-75 ms on the chip with
  // firmware, 10-16 ms on the register chips, in this world).
  int WindowMs() const { return GetParam() == 0x3301 ? 85 : 24; }

  // Every start the station indicated was completed.
  static std::string Unfinished(kvhost::HostAdapter& a) {
    std::string s;
    const std::size_t roams = a.CountStatus(NDIS_STATUS_DOT11_ROAMING_START);
    const std::size_t roamed = a.CountStatus(NDIS_STATUS_DOT11_ROAMING_COMPLETION);
    if (roams != roamed) s += std::to_string(roams) + " roams started, " + std::to_string(roamed) + " completed; ";
    const std::size_t connects = a.CountStatus(NDIS_STATUS_DOT11_CONNECTION_START);
    const std::size_t connected = a.CountStatus(NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
    if (connects != connected)
      s += std::to_string(connects) + " connections started, " + std::to_string(connected) + " completed; ";
    const std::size_t assocs = a.CountStatus(NDIS_STATUS_DOT11_ASSOCIATION_START);
    const std::size_t associated = a.CountStatus(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    if (assocs != associated)
      s += std::to_string(assocs) + " associations started, " + std::to_string(associated) + " completed";
    return s;
  }

  // Bring-up, a connect, D3 and D0: the wake's roam starts joining.
  static void ConnectSleepWake(kvhost::Testbed& bed, const std::string& what) {
    ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
    {
      kvhost::WlanService svc(bed);
      ASSERT_EQ(OpenConnect(svc), "");
    }
    kvhost::HostAdapter& a = *bed.adapter();
    ASSERT_EQ(a.SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS) << what;
    ASSERT_EQ(a.SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS) << what;
  }

  // After the life: the attempts ended, a connect and a ping work, then the teardown is clean.
  void Finish(kvhost::Testbed& bed, const std::string& what) {
    kvhost::WlanService svc(bed);
    svc.RunFor(2 * plat::kSec);
    EXPECT_EQ(Unfinished(*bed.adapter()), "") << what;
    EXPECT_EQ(OpenConnect(svc), "") << what;
    EXPECT_EQ(svc.Ping(2).received, 2) << what;
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
    if (HasFailure()) DumpLog(bed);
  }
};

// Connect; D3; D0; the second D3 at each 1 ms step across the wake's roam join; D0.
TEST_P(JoinEnd, ASecondSleepAcrossTheWakesJoinEndsTheRoam) {
  for (int ms = 0; ms <= WindowMs() && !HasFailure(); ++ms) {
    const std::string what = "second D3 " + std::to_string(ms) + " ms after the wake";
    kvhost::Testbed bed(Options(GetParam(), kWorld));
    ASSERT_NO_FATAL_FAILURE(ConnectSleepWake(bed, what));
    kvhost::HostAdapter& a = *bed.adapter();
    bed.RunFor(ms * plat::kMs);
    ASSERT_EQ(a.SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS) << what;
    ASSERT_EQ(a.SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS) << what;
    Finish(bed, what);
  }
}

// A connect made while paused is joining when the sleep comes.
TEST_P(JoinEnd, AConnectWhilePausedThenASleepEndsTheConnect) {
  for (int ms = 0; ms <= 20 && !HasFailure(); ms += 5) {
    const std::string what = "D3 " + std::to_string(ms) + " ms after the connect";
    kvhost::Testbed bed(Options(GetParam(), kWorld));
    ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
    kvhost::HostAdapter& a = *bed.adapter();
    {
      kvhost::WlanService svc(bed);
      ASSERT_FALSE(svc.Scan().empty());
    }
    ASSERT_EQ(a.Pause(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(a.SetDesiredSsid("kvnet").status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(a.Connect().status, NDIS_STATUS_SUCCESS) << what;
    bed.RunFor(ms * plat::kMs);
    ASSERT_EQ(a.SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS) << what;
    ASSERT_EQ(a.SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS) << what;
    ASSERT_EQ(a.Restart(), NDIS_STATUS_SUCCESS) << what;
    Finish(bed, what);
  }
}

// The halt during the wake's roam join ends the join at once, not at the join's time-out.
TEST_P(JoinEnd, AHaltDuringTheWakesJoinEndsItAtOnce) {
  for (int ms : {0, 2, 5, 10, 20, 40}) {
    const std::string what = "halt " + std::to_string(ms) + " ms after the wake";
    kvhost::Testbed bed(Options(GetParam(), kWorld));
    ASSERT_NO_FATAL_FAILURE(ConnectSleepWake(bed, what));
    kvhost::HostAdapter& a = *bed.adapter();
    bed.RunFor(ms * plat::kMs);
    const plat::VTime start = bed.machine().Now();
    bed.Halt();
    EXPECT_LT(bed.machine().Now() - start, 300 * plat::kMs) << what;
    EXPECT_EQ(Unfinished(a), "") << what;
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, JoinEnd, ::testing::ValuesIn(kvhost::kChips), ChipName{});

}  // namespace
}  // namespace e2e
