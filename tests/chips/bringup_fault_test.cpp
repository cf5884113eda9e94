// Faults at the edges of a chip's life through the whole driver: a bring-up whose control
// transfers fail answers the OS with an error status, a receive-sensitivity request for a PHY the
// adapter refuses reports no bytes, and an access point that falls silent right after the
// association is still found lost by the beacon-miss check.
#include <gtest/gtest.h>
#include <platform/faults.h>

#include <cstring>
#include <optional>
#include <string>

#include "e2e_chips.h"
#include "usb/usb_device.h"
#include "wlan_service.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "noise_stddev_db": 0 },
  "access_points": [ { "ssid": "kvnet", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open",
                       "path_loss_db": 70 } ]
})";

constexpr NDIS_OID kOidCounters = 0xFF100018u;  // driver-core counters as LONGs; the 4th counts beacon misses

std::optional<int> BeaconMisses(kvhost::HostAdapter& a) {
  kvhost::OidResult r = a.Query(kOidCounters, 56);
  if (r.status != NDIS_STATUS_SUCCESS || r.data.size() < 56) return std::nullopt;
  LONG v;
  std::memcpy(&v, r.data.data() + 12, 4);
  return v;
}

bool IsErrorStatus(NDIS_STATUS st) { return (static_cast<ULONG>(st) & 0xC0000000u) == 0xC0000000u; }

class BringUpFaults : public ::testing::TestWithParam<std::uint16_t> {};

// A bring-up that fails answers an error status, never a success-type code: the chip attach
// refused its object (the driver core's own failure code), or one STALL on each of the first
// control requests of the transport's attach.
TEST_P(BringUpFaults, AFailedInitialiseAnswersAnErrorStatus) {
  for (int skip = -1; skip < 12; skip++) {
    SCOPED_TRACE(skip);
    kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
    ASSERT_EQ(bed.Load(), STATUS_SUCCESS);
    kvhost::HostAdapter& a = bed.Plug();
    std::optional<plat::faults::ScopedRule> no_object;
    if (skip < 0)
      no_object.emplace(plat::faults::Rule::NthHit("pool.alloc", 1, "halm"));
    else
      bed.device().AddFault(kvsim::usb::FaultRule{.kind = kvsim::usb::Fault::Stall, .endpoint = 0, .skip = skip, .count = 1});
    const NDIS_STATUS st = bed.Initialize();
    if (skip < 0) {
      EXPECT_EQ(no_object->fired(), 1u);
      EXPECT_NE(st, NDIS_STATUS_SUCCESS);
      EXPECT_EQ(a.ndis().error_log().size(), 1u) << "the chip attach's failure is logged";
      no_object.reset();
    }
    if (st != NDIS_STATUS_SUCCESS) {
      EXPECT_TRUE(IsErrorStatus(st)) << std::hex << "status 0x" << st;
    }
    chips::TearDownClean(bed);
  }
}

// The PHY id comes in where the list's counts go out: for a refused id the counts are still the
// caller's bytes, so nothing is reported written or needed.
// The message-in reader fails with a STALL and the framework's restart sends CLEAR_FEATURE, which
// the device never answers: a halt, or a sleep then a halt, still returns in bounded time (the
// stop of the reader's target cancels the restart's request).
TEST_P(BringUpFaults, AReaderRestartWhoseResetIsNeverAnsweredLeavesHaltBounded) {
  for (bool sleep_first : {false, true}) {
    SCOPED_TRACE(sleep_first ? "D3 then halt" : "halt");
    kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
    ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
    bed.RunFor(300 * plat::kMs);
    const int msg_in = GetParam() == 0x3301 ? 0x81 : 0x82;
    bed.device().AddFault(kvsim::usb::FaultRule{.kind = kvsim::usb::Fault::Timeout, .endpoint = 0,
                                                .request = USB_REQUEST_CLEAR_FEATURE, .count = 1});
    plat::faults::ScopedRule stall(plat::faults::Rule::NthHit("usb.stall", 1, msg_in == 0x81 ? "ep81" : "ep82"));
    // A message on message-in: the read it completes is sent again, and stalls.
    bed.device().SendIn(static_cast<std::uint8_t>(msg_in), kvsim::usb::Bytes(4, 0));
    bed.RunFor(plat::kSec);
    ASSERT_EQ(stall.fired(), 1u) << "a read of the reader stalled";
    const plat::VTime start = bed.machine().Now();
    if (sleep_first) {
      bed.adapter()->SetPower(NdisDeviceStateD3);
      ASSERT_FALSE(bed.host().ended()) << bed.host().end_reason();
      EXPECT_LT(bed.machine().Now() - start, 5 * plat::kSec) << "D3";
    }
    bed.Halt();
    ASSERT_FALSE(bed.host().ended()) << bed.host().end_reason();
    EXPECT_LT(bed.machine().Now() - start, 10 * plat::kSec);
    bed.TearDown();
    EXPECT_TRUE(bed.findings().verifier_findings.empty()) << ::testing::PrintToString(bed.findings().verifier_findings);
    plat::verifier::ClearFindings();
  }
}

TEST_P(BringUpFaults, ARefusedPhyIdReportsNoSensitivityBytes) {
  kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  std::vector<UCHAR> in(48, 0xFF);
  const ULONG phy = 77;
  std::memcpy(in.data(), &phy, 4);
  const kvhost::OidResult r = bed.adapter()->Method(OID_DOT11_RECV_SENSITIVITY_LIST, in.data(), 48, 48);
  EXPECT_NE(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 0u);
  EXPECT_EQ(r.bytes_needed, 0u);
  chips::TearDownClean(bed);
}

// An access point that goes off the air as soon as it has answered the association never sends a
// beacon the station could program its timers from: the beacon-miss check still runs from the
// association on, and the loss reaches the driver.
TEST_P(BringUpFaults, AnAccessPointSilentFromTheAssociationOnIsFoundLost) {
  kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  sim::AccessPoint& ap = *bed.world().access_points()[0];
  auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet");
  ASSERT_TRUE(profile);
  const std::optional<int> before = BeaconMisses(*bed.adapter());
  ASSERT_TRUE(before);
  // Silent right after its association response is on the air.
  const sim::MacAddr bssid = ap.config().bssid;
  bool silenced = false;
  const int tap = bed.medium().AddTap([&](const sim::AirFrame& f) {
    auto v = sim::FrameView::Parse(*f.frame);
    if (!silenced && v && v->IsMgmt(sim::wifi::kAssocResp) && v->a2 == bssid) {
      silenced = true;
      bed.machine().After(plat::kMs, "silence", [&ap] { ap.SetSilent(true); });
    }
  });
  ASSERT_TRUE(svc.Connect(*profile).connected);
  ASSERT_TRUE(silenced);
  bed.medium().RemoveTap(tap);
  bool reported = false;
  for (int i = 0; i < 1000 && !reported; i++) {
    svc.RunFor(10 * plat::kMs);
    reported = BeaconMisses(*bed.adapter()) != before;
  }
  EXPECT_TRUE(reported) << "no beacon miss within 10 s of silence";
  ap.SetSilent(false);
  chips::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Chips, BringUpFaults, ::testing::ValuesIn(kvhost::kChips), chips::ChipName());

}  // namespace
