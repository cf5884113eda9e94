// Scans and joins against the simulated world: access points on channels 1, 6 and 11 on a medium,
// the driver's frames through the bridge's radio, which follows every retune of the driver core.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "bridge.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_scan.h"
#include "radio_fixture.h"
#include "scan_request.h"
#include "world/access_point.h"

using namespace n80test;

namespace {

sim::MacAddr Mac(UCHAR last) { return sim::MacAddr{{0x02, 0x00, 0x00, 0x00, 0x0A, last}}; }

// Vendor element the scan request adds to its probes.
const std::vector<UCHAR> kExtraIe = {221, 4, 0x00, 0x11, 0x22, 0x01};

class WorldScan : public ::testing::Test {
 protected:
  WorldScan() : reset_((ResetBridge(), 0)) {}
  void SetUp() override {
    ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
    medium = std::make_unique<sim::Medium>(r.machine());
    AttachBridge(*medium, r.ic(), 1);
    aps["alpha"] = Ap("alpha", 1, 1);
    aps["beta"] = Ap("beta", 6, 2);
    aps["gamma"] = Ap("gamma", 11, 3);
    // beta hides its name in zero bytes of the real length; gamma answers no probes.
    aps["gamma"]->faults().ignore_probes = true;
    r.machine().RunFor(plat::kSec);
  }
  void TearDown() override {
    r.machine().RunFor(100 * plat::kMs);
    aps.clear();
    DetachBridge();
    medium.reset();
    // Every scan entry handed out came back: only the list holds them.
    for (STA_BSS_ENTRY* e : fake::BssEntries(r.sta())) EXPECT_EQ(e->RefCount, 1);
  }
  std::unique_ptr<sim::AccessPoint> Ap(const std::string& ssid, int channel, UCHAR last) {
    sim::ApConfig c;
    c.ssid = ssid;
    c.channel = channel;
    c.bssid = Mac(last);
    c.hidden = ssid == "beta";
    c.hidden_as_zeros = true;
    return std::make_unique<sim::AccessPoint>(*medium, c);
  }
  NDIS_STATUS Scan(ULONG type) {
    ScanRequestPlan plan;
    plan.type = type;
    plan.ssids = {"", "beta"};
    plan.ies = kExtraIe;
    plan.phy = PhyInfo{0, 110, 130, 1, {1, 6, 11}};  // 120 ms on each channel: more than a beacon interval
    req = std::make_unique<ScanRequest>(plan);
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    r.machine().RunAsDpc("scan gate", [&] { st = Hw11StartScan(r.ic(), req->get(), req->length()); });
    if (st == NDIS_STATUS_SUCCESS)
      r.machine().RunUntil([] { return !fake::neighbours().scan_completions.empty(); }, 10 * plat::kSec);
    return st;
  }
  // Transmitter's last address byte -> SSIDs of its entries ("" hidden).
  std::map<UCHAR, std::multiset<std::string>> Listed() {
    std::map<UCHAR, std::multiset<std::string>> m;
    for (STA_BSS_ENTRY* e : fake::BssEntries(r.sta()))
      m[e->TransmitterAddress[5]].insert(std::string(reinterpret_cast<char*>(e->Ssid), e->SsidLength));
    return m;
  }

  const int reset_;
  Radio r;
  std::unique_ptr<sim::Medium> medium;
  std::map<std::string, std::unique_ptr<sim::AccessPoint>> aps;
  std::unique_ptr<ScanRequest> req;
};

TEST_F(WorldScan, ActiveScanListsEveryNetworkAndEveryApHearsTheRequestsProbes) {
  ASSERT_EQ(Scan(1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(fake::neighbours().scan_completions, std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
  // The hidden network has its beacons' entry and the one its probe response named; the network
  // that answers no probes is known by its beacons.
  EXPECT_EQ(Listed(),
            (std::map<UCHAR, std::multiset<std::string>>{{1, {"alpha"}}, {2, {"", "beta"}}, {3, {"gamma"}}}));
  const sim::MacAddr me = sim::MacAddr::From(r.ic()->ic_myaddr);
  for (const auto& [name, ap] : aps) {
    SCOPED_TRACE(name);
    std::multiset<std::string> ssids;
    for (const sim::HeardProbe& p : ap->probe_log()) {
      EXPECT_EQ(p.sender, me);
      ssids.insert(p.ssid.value_or("(none)"));
      // SSID and rates first, the request's own element last.
      ASSERT_GE(p.element_ids.size(), 3u);
      EXPECT_EQ(p.element_ids.front(), 0);
      EXPECT_EQ(p.element_ids[1], 1);
      EXPECT_EQ(p.element_ids.back(), 221);
    }
    EXPECT_EQ(ssids, (std::multiset<std::string>{"", "beta"}));
  }
  EXPECT_EQ(aps["gamma"]->counters().probe_responses, 0u);
  EXPECT_EQ(aps["beta"]->counters().probe_responses, 1u);  // the wildcard probe gets no answer
}

TEST_F(WorldScan, PassiveScanSendsNoProbes) {
  ASSERT_EQ(Scan(2), NDIS_STATUS_SUCCESS);
  for (const auto& [name, ap] : aps) EXPECT_TRUE(ap->probe_log().empty()) << name;
  EXPECT_TRUE(fake::neighbours().probes.empty());
  // Beacons only: the hidden network is listed without a name.
  EXPECT_EQ(Listed(), (std::map<UCHAR, std::multiset<std::string>>{{1, {"alpha"}}, {2, {""}}, {3, {"gamma"}}}));
}

TEST_F(WorldScan, JoinCompletesOnTheFirstBeaconAndASilentApTimesOut) {
  ASSERT_EQ(Scan(1), NDIS_STATUS_SUCCESS);
  STA_BSS_ENTRY* alpha = fake::BssEntryOf(r.sta(), Mac(1).b.data());
  ASSERT_NE(alpha, nullptr);
  struct Case {
    bool silent;
    NDIS_STATUS outcome;
    std::int64_t at_most_ms;
  };
  for (const Case& c : {Case{false, NDIS_STATUS_SUCCESS, 110}, Case{true, STATUS_UNSUCCESSFUL, 1024}}) {
    SCOPED_TRACE(c.silent);
    fake::world().join_completes.clear();
    aps["alpha"]->SetSilent(c.silent);
    const std::int64_t start = fake::NowMs();
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    r.machine().RunAsDpc("join", [&] { st = Hw11JoinBss(r.vap(), alpha, 10); });
    ASSERT_EQ(st, NDIS_STATUS_PENDING);
    r.machine().RunUntil([] { return !fake::world().join_completes.empty(); }, 5 * plat::kSec);
    const std::int64_t took = fake::NowMs() - start;
    r.machine().RunFor(2 * plat::kSec);
    ASSERT_EQ(fake::world().join_completes, std::vector<NDIS_STATUS>{c.outcome});
    if (c.silent)
      EXPECT_EQ(took, c.at_most_ms);  // 10 beacons of 100 TU
    else
      EXPECT_LE(took, c.at_most_ms);
    EXPECT_EQ(r.ic()->ic_hw11->JoinPending, 0);
  }
}

}  // namespace
