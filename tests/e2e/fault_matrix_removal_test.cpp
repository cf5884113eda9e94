// Surprise removal crossed with each host request on each chip: the device leaves the bus, the
// miniport hears of it, and the host resets, pauses, sets an OID, sends, turns the radio off,
// scans or connects, after the removal or with the request still in flight when it comes; then
// the adapter is halted. A reset completes at once, halt returns within a virtual second, every
// send and OID completes exactly once (the platform's verifier counts completions), and teardown
// finds no leak, no verifier finding and no contract violation.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e.h"
#include "wlan_modes.h"
#include "wlan_service.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [
    { "ssid": "kvnet", "bssid": "02:00:00:00:0a:01", "channel": 6, "security": "open", "path_loss_db": 60 }
  ]
})";

struct Bed {
  kvhost::Testbed& bed;
  kvhost::WlanService& svc;
  kvhost::HostAdapter& a() { return *bed.adapter(); }
  plat::VTime Now() { return bed.machine().Now(); }

  void Connect() {
    auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet");
    ASSERT_TRUE(profile);
    ASSERT_TRUE(svc.Connect(*profile).connected);
  }
  // Data frames to the access point, handed over in one chain and left in flight.
  void Burst(int frames) {
    std::vector<std::vector<UCHAR>> chain;
    for (int i = 0; i < frames; ++i) {
      sim::Bytes f = sim::DataHeader(sim::wifi::kData, 0x01, svc.bssid(), svc.own_address(), svc.bssid());
      sim::AppendSnap(f, 0x0800);
      f.insert(f.end(), 600, (std::uint8_t)i);
      chain.emplace_back(f.begin(), f.end());
    }
    a().SendChain(chain);
  }
  // An OID request answered (not left pending).
  static void Answered(const kvhost::OidResult& r, const char* what) {
    EXPECT_NE(r.status, NDIS_STATUS_PENDING) << what << " never completed";
  }
};

struct Cell {
  const char* name;
  // Before the removal (a request left in flight), may be empty.
  std::function<void(Bed&)> before;
  // After the removal.
  std::function<void(Bed&)> after;
};

const Cell kCells[] = {
    {"Reset", nullptr,
     [](Bed& b) {
       const plat::VTime t0 = b.Now();
       EXPECT_EQ(b.a().Reset(), NDIS_STATUS_SUCCESS);
       EXPECT_LT(b.Now() - t0, 10 * plat::kMs) << "the reset of a removed adapter completes at once";
       // A second one too: the first left nothing in progress.
       EXPECT_EQ(b.a().Reset(), NDIS_STATUS_SUCCESS);
     }},
    {"PauseRestart", nullptr,
     [](Bed& b) {
       const plat::VTime t0 = b.Now();
       EXPECT_EQ(b.a().Pause(), NDIS_STATUS_SUCCESS);
       EXPECT_EQ(b.a().Restart(), NDIS_STATUS_SUCCESS);
       EXPECT_LT(b.Now() - t0, plat::kSec);
     }},
    {"ResetThenPause", nullptr,
     [](Bed& b) {
       EXPECT_EQ(b.a().Reset(), NDIS_STATUS_SUCCESS);
       EXPECT_EQ(b.a().Pause(), NDIS_STATUS_SUCCESS);
       EXPECT_EQ(b.a().Restart(), NDIS_STATUS_SUCCESS);
     }},
    {"OidSet", nullptr,
     [](Bed& b) {
       Bed::Answered(b.a().SetPacketFilter(NDIS_PACKET_TYPE_DIRECTED), "packet filter");
       Bed::Answered(b.a().SetDesiredSsid("kvnet"), "desired SSID");
       Bed::Answered(b.a().SetExcludeUnencrypted(false), "exclude unencrypted");
     }},
    {"SendAfter", [](Bed& b) { b.Connect(); },
     [](Bed& b) {
       b.Burst(4);
       b.bed.RunFor(100 * plat::kMs);
       EXPECT_EQ(b.a().sends_pending(), 0u) << "sends to a removed adapter complete";
     }},
    {"SendInFlight",
     [](Bed& b) {
       b.Connect();
       b.Burst(40);
     },
     [](Bed& b) { b.bed.RunFor(500 * plat::kMs); }},
    {"RadioOff", nullptr,
     [](Bed& b) {
       Bed::Answered(b.a().SetNicPowerState(false), "radio off");
       Bed::Answered(b.a().SetNicPowerState(true), "radio on");
     }},
    {"ScanAfter", nullptr,
     [](Bed& b) {
       Bed::Answered(b.a().Scan({""}), "scan");
       b.bed.RunFor(3 * plat::kSec);
     }},
    {"ScanInFlight", [](Bed& b) { EXPECT_EQ(b.a().Scan({""}).status, NDIS_STATUS_SUCCESS); },
     [](Bed& b) { b.bed.RunFor(3 * plat::kSec); }},
    {"ConnectAfter", nullptr,
     [](Bed& b) {
       auto profile = kvhost::ProfileFor(b.svc.Scan(), "kvnet");
       if (profile) {
         EXPECT_FALSE(b.svc.Connect(*profile, 2 * plat::kSec).connected);
       }
     }},
    {"ConnectInFlight",
     [](Bed& b) {
       ASSERT_TRUE(kvhost::ProfileFor(b.svc.Scan(), "kvnet"));
       EXPECT_EQ(b.a().SetDesiredSsid("kvnet").status, NDIS_STATUS_SUCCESS);
       EXPECT_EQ(b.a().Connect().status, NDIS_STATUS_SUCCESS);
     },
     [](Bed& b) { b.bed.RunFor(2 * plat::kSec); }},
};

struct Case {
  std::uint16_t chip;
  const Cell* cell;
};
std::vector<Case> Cases() {
  std::vector<Case> v;
  for (const Cell& c : kCells)
    for (std::uint16_t chip : kvhost::kChips) v.push_back({chip, &c});
  return v;
}

class RemovalMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(RemovalMatrix, RequestsCompleteAndHaltIsPrompt) {
  kvhost::Testbed bed(e2e::Options(GetParam().chip, kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  auto svc = std::make_unique<kvhost::WlanService>(bed);
  Bed b{bed, *svc};
  const Cell& cell = *GetParam().cell;
  if (cell.before) cell.before(b);
  ASSERT_FALSE(HasFatalFailure());
  b.a().SurpriseRemove();
  cell.after(b);

  const plat::VTime t0 = b.Now();
  bed.Halt();
  EXPECT_LT(b.Now() - t0, plat::kSec) << "halt after the removal took " << (b.Now() - t0) / plat::kMs << " ms";
  for (const kvhost::SentFrame& s : bed.adapter()->sent()) EXPECT_TRUE(s.completed);
  svc.reset();
  e2e::TearDownClean(bed);
}

INSTANTIATE_TEST_SUITE_P(Cells, RemovalMatrix, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.cell->name) + "_" + kvhost::ChipName(i.param.chip);
                         });

}  // namespace
