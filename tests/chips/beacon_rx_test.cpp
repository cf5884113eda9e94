// Beacons on each chip through the whole driver, connected to a world access point: the access
// point's signal average follows the medium as its beacons arrive, and when the access point goes
// silent the chip's beacon-miss check reaches the driver through the transport's upcall after the
// chip's number of empty beacon intervals (KV3301 20, KV3302 30, KV3303 50). The check counts
// windows of the beacon interval the driver programs, only in station mode, and on the register
// chips only while the driver is in RUN: a table of (chip, beacon interval, mode) against the
// virtual time to the first report.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "e2e_chips.h"
#include "wlan_modes.h"
#include "wlan_service.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "noise_stddev_db": 0 },
  "access_points": [ { "ssid": "kvnet", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open",
                       "path_loss_db": 80 } ]
})";
constexpr NDIS_OID kOidRssiDbm = 0xFF210004u;  // the access point's signal average, dBm
constexpr NDIS_OID kOidCounters = 0xFF100018u;  // 14 driver-core counters as LONGs; the 4th counts beacon misses

int Intervals(std::uint16_t chip) { return chip == 0x3301 ? 20 : chip == 0x3302 ? 30 : 50; }

std::optional<int> BeaconMisses(kvhost::HostAdapter& a) {
  kvhost::OidResult r = a.Query(kOidCounters, 56);
  if (r.status != NDIS_STATUS_SUCCESS || r.data.size() < 56) return std::nullopt;
  LONG v;
  std::memcpy(&v, r.data.data() + 12, 4);
  return v;
}

std::string WorldWithInterval(int tu) {
  return std::string(R"({ "medium": { "noise_stddev_db": 0 }, "access_points": [ { "ssid": "kvnet",)") +
         R"( "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open", "path_loss_db": 80,)" +
         R"( "beacon_interval": )" + std::to_string(tu) + " } ] }";
}

std::optional<LONG> RssiDbm(kvhost::HostAdapter& a) {
  kvhost::OidResult r = a.Query(kOidRssiDbm, 4);
  if (r.status != NDIS_STATUS_SUCCESS || r.data.size() < 4) return std::nullopt;
  LONG v;
  std::memcpy(&v, r.data.data(), 4);
  return v;
}

// Scans and connects to the world's access point.
void ConnectToKvnet(kvhost::WlanService& svc) {
  auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(svc.Connect(*profile).connected);
}

class Beacons : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(Beacons, TheSignalAverageFollowsTheAccessPointsBeacons) {
  kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  ASSERT_NO_FATAL_FAILURE(ConnectToKvnet(svc));
  sim::AccessPoint& ap = *bed.world().access_points()[0];
  const int power = ap.config().tx_power_dbm;
  // Idle: what arrives from the access point is its beacons. Signals below every chip's ceiling.
  for (double loss : {80.0, 90.0, 76.0, 85.0}) {
    SCOPED_TRACE(loss);
    bed.medium().SetPathLoss(*bed.radio(), ap.radio(), loss);
    svc.RunFor(4 * plat::kSec);  // 40 beacons: the 9:1 average within a dB
    auto v = RssiDbm(*bed.adapter());
    ASSERT_TRUE(v);
    EXPECT_NEAR(*v, power - loss, 1.5);
  }
  chips::TearDownClean(bed);
}

TEST_P(Beacons, MissedBeaconsReachTheDriverAfterTheChipsIntervals) {
  kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  ASSERT_NO_FATAL_FAILURE(ConnectToKvnet(svc));
  sim::AccessPoint& ap = *bed.world().access_points()[0];
  svc.RunFor(2 * plat::kSec);

  // The first beacon-miss report makes the 802.11 layer ask the access point: a probe request
  // from the chip to the BSSID.
  std::optional<plat::VTime> probe_at;
  const int id = bed.radio()->id();
  const sim::MacAddr bssid = ap.config().bssid;
  const int tap = bed.medium().AddTap([&](const sim::AirFrame& f) {
    auto v = sim::FrameView::Parse(*f.frame);
    if (f.sender_id == id && v && v->IsMgmt(sim::wifi::kProbeReq) && v->a1 == bssid && !probe_at) probe_at = f.start;
  });
  ap.SetSilent(true);
  const plat::VTime silent_at = bed.machine().Now();
  svc.RunUntil([&] { return probe_at.has_value(); }, 10 * plat::kSec);
  bed.medium().RemoveTap(tap);
  ASSERT_TRUE(probe_at) << "no beacon miss within 10 s";
  const int intervals = GetParam() == 0x3301 ? 20 : GetParam() == 0x3302 ? 30 : 50;
  const double ms = static_cast<double>(*probe_at - silent_at) / plat::kMs;
  // Windows of 10 ticks (100 ms); the last beacon may fall in the first window.
  EXPECT_GE(ms, (intervals - 1) * 100.0);
  EXPECT_LE(ms, (intervals + 2) * 100.0);
  ap.SetSilent(false);
  chips::TearDownClean(bed);
}

// Virtual time from the access point falling silent to the first beacon-miss report, read from the
// driver core's counter; none at all when the check does not apply.
TEST_P(Beacons, BeaconMissTable) {
  enum Mode { kStation, kDisconnected, kAdhoc };
  struct Row {
    int interval_tu;
    Mode mode;
    const char* name;
  };
  const Row rows[] = {
      {100, kStation, "station, 100 TU"},
      {200, kStation, "station, 200 TU: windows of 200 ms"},
      {100, kDisconnected, "disconnected: the register chips' interrupt mask is off outside RUN"},
      {100, kAdhoc, "own IBSS: no check outside station mode"},
  };
  const std::uint16_t chip = GetParam();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string world = WorldWithInterval(row.interval_tu);
    kvhost::Testbed bed(chips::Options(chip, world.c_str()));
    ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
    kvhost::WlanService svc(bed);
    kvhost::Modes modes(*bed.adapter(), bed.machine());
    if (row.mode == kAdhoc) {
      kvhost::AdhocProfile own;
      own.ssid = "ours";
      ASSERT_EQ(modes.StartAdhoc(own).status, NDIS_STATUS_SUCCESS);
    } else {
      ASSERT_NO_FATAL_FAILURE(ConnectToKvnet(svc));
      svc.RunFor(2 * plat::kSec);
      if (row.mode == kDisconnected) {
        ASSERT_EQ(svc.Disconnect(), NDIS_STATUS_SUCCESS);
      }
    }
    const std::optional<int> before = BeaconMisses(*bed.adapter());
    ASSERT_TRUE(before);
    sim::AccessPoint& ap = *bed.world().access_points()[0];
    ap.SetSilent(true);
    const plat::VTime silent_at = bed.machine().Now();
    const double window_ms = row.interval_tu;  // the chip's window: interval / 10 ticks of 10 ms
    const plat::VTime limit = static_cast<plat::VTime>((Intervals(chip) + 5) * window_ms * plat::kMs);
    bool reported = false;
    while (!reported && bed.machine().Now() - silent_at < limit) {
      svc.RunFor(10 * plat::kMs);
      reported = BeaconMisses(*bed.adapter()) != before;
    }
    // KV3301's check has no interrupt mask: it keeps counting in station mode after a disconnect
    // (the 802.11 layer acts on a miss only in RUN).
    if (row.mode == kStation || (row.mode == kDisconnected && chip == 0x3301)) {
      ASSERT_TRUE(reported);
      const double ms = static_cast<double>(bed.machine().Now() - silent_at) / plat::kMs;
      EXPECT_GE(ms, (Intervals(chip) - 1) * window_ms);
      EXPECT_LE(ms, (Intervals(chip) + 2) * window_ms);
    } else {
      EXPECT_FALSE(reported) << "a beacon miss was reported";
    }
    ap.SetSilent(false);
    if (row.mode == kAdhoc) {
      EXPECT_EQ(modes.LeaveAdhoc(), NDIS_STATUS_SUCCESS);
    }
    chips::TearDownClean(bed);
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, Beacons, ::testing::ValuesIn(kvhost::kChips), chips::ChipName());

}  // namespace
