// A device that stays on the bus but stops answering, through the host on each chip: (f) a
// message-out or transmit pipe whose writes never complete, every reply lost or a share of them,
// and every transfer on an in-endpoint left unanswered, each at idle, while connected and during
// a scan: every request completes within the host's bounds, the OS's reset and halt each return
// within 5 virtual seconds; (g) a reader made
// to give up on each in-endpoint, then the OS's reset: it succeeds within a virtual second and
// scan, connect and ping work after it. Every cell ends with nothing leaked and no verifier
// finding or contract violation. The OS's removal notice alone marks the device gone.
#include <platform/faults.h>

#include <string>
#include <tuple>

#include "e2e.h"
#include "kyr/kyr_usb_calls.h"
#include "ndis/ndis_sim.h"
#include "usb/usb_device.h"
#include "winvista/mp_main.h"
#include "wlan_service.h"

namespace e2e {
namespace {

// The endpoints as the fault key: message in, message out, receive.
std::string MsgIn(std::uint16_t chip) { return chip == 0x3301 ? "ep81" : "ep82"; }
std::string MsgOut(std::uint16_t chip) { return chip == 0x3301 ? "ep01" : "ep02"; }
std::string Rx(std::uint16_t chip) { return chip == 0x3301 ? "ep82" : "ep81"; }
std::string Tx(std::uint16_t chip) { return chip == 0x3301 ? "ep02" : "ep01"; }

// Scan, WPA2 connect, ping; an empty string when all worked.
std::string ScanConnectPing(kvhost::Testbed& bed) { return MatrixScanConnectPing(bed, 3); }

struct Silence {
  const char* what;
  const char* point;
  std::string (*key)(std::uint16_t chip);
  double share = 1.0;  // of the hits that get the fault; 1: every one
};
const Silence kSilences[] = {
    {"message-out writes never complete", "usb.hang", MsgOut},
    {"every reply lost", "usb.reply", kvhost::ChipName},
    {"message-in reads never complete", "usb.hang", MsgIn},
    {"receive reads never complete", "usb.hang", Rx},
    {"transmit writes never complete", "usb.hang", Tx},
    {"5 % of replies lost", "usb.reply", kvhost::ChipName, 0.05},
    {"30 % of replies lost", "usb.reply", kvhost::ChipName, 0.30},
};
constexpr int kNumSilences = static_cast<int>(sizeof kSilences / sizeof kSilences[0]);

enum class Phase { Idle, Connected, Scanning };
constexpr const char* kPhaseNames[] = {"at idle", "while connected", "during a scan"};
constexpr const char* kPhaseIds[] = {"Idle", "Connected", "Scanning"};
constexpr const char* kSilenceIds[] = {"MsgOutHang", "RepliesLost", "MsgInHang", "RxHang",
                                       "TxHang",     "Replies5pcLost", "Replies30pcLost"};
static_assert(sizeof kSilenceIds / sizeof kSilenceIds[0] == kNumSilences);

// (f) One cell per chip, silence and phase: the silence from a point on, then the OS's reset and
// halt with it still in force. The times go to the test's properties (reset_ms, halt_ms).
using Cell = std::tuple<std::uint16_t, int, Phase>;
class SilentDeviceMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(SilentDeviceMatrix, NoRequestOrHaltIsHeld) {
  const auto [chip, which, phase] = GetParam();
  const Silence& s = kSilences[which];
  const std::string what = kvhost::ChipName(chip) + ": " + s.what + " " + kPhaseNames[static_cast<int>(phase)];
  kvhost::Testbed bed(Options(chip, kMatrixWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS) << what;
  plat::VTime halt_took = 0;
  plat::VTime reset_took = 0;
  {
    kvhost::WlanService svc(bed);
    if (phase == Phase::Connected) {
      ASSERT_EQ(MatrixConnect(svc), "") << what;
    }
    plat::faults::ScopedRule rule(s.share >= 1.0 ? plat::faults::Rule::EveryHit(s.point, s.key(chip))
                                                 : plat::faults::Rule::WithProbability(s.point, s.share, s.key(chip)));
    if (phase == Phase::Scanning) {
      const plat::VTime start = bed.machine().Now();
      // The wildcard SSID, as the OS asks: a request with no SSID is refused and scans nothing.
      EXPECT_EQ(bed.adapter()->Scan({""}).status, NDIS_STATUS_SUCCESS) << what << ": the scan request";
      EXPECT_LT(bed.machine().Now() - start, 5 * plat::kSec) << what << ": the scan request";
    }
    svc.RunFor(8 * plat::kSec);
    const plat::VTime reset_start = bed.machine().Now();
    bed.adapter()->Reset();
    reset_took = bed.machine().Now() - reset_start;
    const plat::VTime start = bed.machine().Now();
    bed.Halt();
    halt_took = bed.machine().Now() - start;
    // A reader's read already out waits as a hung one would when no data comes for it, and the
    // KV3301 asks for no reply after its bring-up: those cells need not hit the rule.
    const bool must_hit = which == 0 || (chip != 0x3301 && (which == 1 || which == 2)) ||
                          (which == 3 && phase == Phase::Connected) || (which == 4 && phase == Phase::Connected);
    if (must_hit) {
      EXPECT_GT(rule.fired(), 0u) << what << ": the fault never hit";
    }
  }
  RecordProperty("reset_ms", std::to_string(reset_took / plat::kMs));
  RecordProperty("halt_ms", std::to_string(halt_took / plat::kMs));
  EXPECT_LT(reset_took, 5 * plat::kSec) << what << ": the OS's reset took " << reset_took / plat::kMs << " ms";
  EXPECT_LT(halt_took, 5 * plat::kSec) << what << ": halt took " << halt_took / plat::kMs << " ms";
  bed.TearDown();
  EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
}

INSTANTIATE_TEST_SUITE_P(Cells, SilentDeviceMatrix,
                         ::testing::Combine(::testing::ValuesIn(kvhost::kChips), ::testing::Range(0, kNumSilences),
                                            ::testing::Values(Phase::Idle, Phase::Connected, Phase::Scanning)),
                         [](const ::testing::TestParamInfo<Cell>& i) {
                           return kvhost::ChipName(std::get<0>(i.param)) + "_" + kSilenceIds[std::get<1>(i.param)] +
                                  "_" + kPhaseIds[static_cast<int>(std::get<2>(i.param))];
                         });

// Initialise on a wedged or lossy message path: it fails or succeeds within 60 virtual seconds
// (the host's bound is 120 s), and a failed one leaves nothing behind.
TEST(InitialiseMatrix, AWedgedOrLossyMessagePathEndsInitialiseInTime) {
  struct Case {
    const char* what;
    const char* point;
    std::string (*key)(std::uint16_t chip);
    plat::faults::Mode mode;
    std::uint64_t n;
    double p;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"message-out writes never complete", "usb.hang", MsgOut, plat::faults::Mode::Every, 1, 1, 0},
      {"the 3rd message-in read never completes", "usb.hang", MsgIn, plat::faults::Mode::Nth, 3, 1, 1},
      {"every second reply lost", "usb.reply", kvhost::ChipName, plat::faults::Mode::Every, 2, 1, 0},
      {"every reply lost", "usb.reply", kvhost::ChipName, plat::faults::Mode::Every, 1, 1, 0},
      {"30 % of replies lost", "usb.reply", kvhost::ChipName, plat::faults::Mode::Probability, 1, 0.3, 0},
  };
  for (std::uint16_t chip : kvhost::kChips) {
    for (const Case& c : cases) {
      const std::string what = kvhost::ChipName(chip) + ": " + c.what;
      kvhost::Testbed bed(Options(chip, kMatrixWorld));
      plat::faults::Rule rule;
      rule.point = c.point;
      rule.key = c.key(chip);
      rule.mode = c.mode;
      rule.n = c.n;
      rule.probability = c.p;
      rule.count = c.count;
      NDIS_STATUS status = NDIS_STATUS_PENDING;
      plat::VTime took = 0;
      {
        plat::faults::ScopedRule fault(rule);
        const plat::VTime start = bed.machine().Now();
        status = bed.BringUp();
        took = bed.machine().Now() - start;
      }
      RecordProperty(kvhost::ChipName(chip) + "_" + std::to_string(&c - cases) + "_ms", std::to_string(took / plat::kMs));
      EXPECT_LT(took, 60 * plat::kSec) << what << ": initialise took " << took / plat::kMs << " ms, status " << status;
      bed.TearDown();
      EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
    }
  }
}

class HangFaultMatrix : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  std::string Chip() const { return kvhost::ChipName(GetParam()); }
};

// (g) A reader that gave up after its failures in a row (one more than its restarts) is brought
// back by the OS's reset.
TEST_P(HangFaultMatrix, TheResetBringsBackAReaderThatGaveUp) {
  for (const auto& [role, key] : {std::pair{"receive", Rx(GetParam())}, std::pair{"message-in", MsgIn(GetParam())}}) {
    // The KV3301 reads no message after its bring-up, so its message-in reader has nothing to
    // fail on here.
    if (GetParam() == 0x3301 && std::string(role) == "message-in") continue;
    const std::string what = Chip() + ": the " + std::string(role) + " reader gave up";
    kvhost::Testbed bed(Options(GetParam(), kMatrixWorld));
    ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS) << what;
    {
      kvhost::WlanService svc(bed);
      ASSERT_EQ(MatrixConnect(svc), "") << what;
      plat::faults::ScopedRule errors(plat::faults::Rule::EveryHit("usb.transfer", key));
      // A scan's channel changes and a ping keep both readers reading.
      EXPECT_EQ(bed.adapter()->Scan({""}).status, NDIS_STATUS_SUCCESS) << what << ": the scan request";
      svc.Ping(2);
      svc.RunFor(3 * plat::kSec);
      EXPECT_GE(errors.fired(), 11u) << what;
    }
    const plat::VTime start = bed.machine().Now();
    const NDIS_STATUS reset = bed.adapter()->Reset();
    const plat::VTime took = bed.machine().Now() - start;
    EXPECT_EQ(reset, NDIS_STATUS_SUCCESS) << what;
    EXPECT_LT(took, plat::kSec) << what << ": the reset took " << took / plat::kMs << " ms";
    EXPECT_EQ(ScanConnectPing(bed), "") << what;
    if (HasFailure()) DumpLog(bed);
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
    if (HasFailure()) return;
  }
}

// The OS's removal notice alone marks the transport's device gone, before any transfer could
// fail: here the device is still on the bus, so only the notice can tell it.
TEST_P(HangFaultMatrix, TheRemovalNoticeMarksTheDeviceGone) {
  const std::string what = Chip();
  kvhost::Testbed bed(Options(GetParam(), kMatrixWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS) << what;
  kvhost::HostAdapter& a = *bed.adapter();
  auto* mp = static_cast<PMP_ADAPTER>(a.ndis().context());
  ASSERT_NE(mp, nullptr);
  EXPECT_FALSE(kyrusb_device_gone(mp->Core)) << what;
  const auto errors = a.device()->stats().errors;
  ASSERT_TRUE(bed.host().RunPassive([&] { a.ndis().PnPEvent(NdisDevicePnPEventSurpriseRemoved); }));
  EXPECT_TRUE(kyrusb_device_gone(mp->Core)) << what << ": not set by the notice";
  EXPECT_EQ(a.device()->stats().errors, errors) << what << ": a transfer failed";
  a.device()->SurpriseRemove();
  bed.TearDown();
  EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
}

INSTANTIATE_TEST_SUITE_P(Chips, HangFaultMatrix, ::testing::ValuesIn(kvhost::kChips), ChipName());

}  // namespace
}  // namespace e2e
