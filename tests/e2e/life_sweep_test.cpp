// Allocation-failure sweeps through the host on each chip: the whole initialisation and a life
// cycle (restart, pause, restart, reset, a sleep and wake, a scan, halt, unload) with one pool
// allocation failing at a position (Nth: every one of the bring-up, then positions spread over the
// rest), and with every k-th one failing (Every); and a connected life with traffic (a WPA2
// connection with both handshakes, ping, UDP both ways, disconnect), so that the host's own send
// path and the driver's data path meet the failures too. Each run fails or succeeds cleanly: no
// verifier finding, no contract violation, no pool block left at unload, every frame the host
// sent completed; and an adapter brought up afterwards without the fault works.
#include <platform/faults.h>

#include <algorithm>
#include <cstdlib>

#include "e2e.h"
#include "wlan_service.h"

namespace e2e {
namespace {

constexpr const char* kWorld = R"({"channel": 6, "access_points": []})";

// One life cycle; returns false at the first step that fails (the rest is not tried).
bool Life(kvhost::Testbed& bed) {
  if (bed.BringUp() != NDIS_STATUS_SUCCESS) return false;
  kvhost::HostAdapter& a = *bed.adapter();
  if (a.Pause() != NDIS_STATUS_SUCCESS || a.Restart() != NDIS_STATUS_SUCCESS) return false;
  a.Reset();
  a.SetPower(NdisDeviceStateD3);
  a.SetPower(NdisDeviceStateD0);
  kvhost::ScanBssList(a, bed.machine(), {}, 2 * plat::kSec);
  return true;
}

// The findings of a torn-down bed, as one line per finding.
std::string Findings(const kvhost::TestbedFindings& f) {
  std::string s;
  for (const auto& v : f.verifier_findings) s += "verifier: " + v + "\n";
  for (const auto& v : f.contract_violations) s += "contract: " + v + "\n";
  if (f.leaked_blocks != 0) s += std::to_string(f.leaked_blocks) + " pool blocks left at unload\n";
  return s;
}

class LifeSweep : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  // Runs the life cycle under `rule`; returns how often it fired and checks the outcome.
  std::uint64_t RunWith(const plat::faults::Rule& rule, const std::string& what) {
    kvhost::Testbed bed(Options(GetParam(), kWorld));
    std::uint64_t fired = 0;
    {
      plat::faults::ScopedRule r(rule);
      Life(bed);
      fired = r.fired();
    }
    bed.TearDown();
    const std::string found = Findings(bed.findings());
    EXPECT_EQ(found, "") << what;
    return fired;
  }
  void CleanRun(const std::string& what) {
    kvhost::Testbed bed(Options(GetParam(), kWorld));
    EXPECT_TRUE(Life(bed)) << what << ": the life cycle without the fault";
    bed.TearDown();
    EXPECT_EQ(Findings(bed.findings()), "") << what << ": without the fault";
  }
  // Pool allocations of one clean life cycle: through the bring-up, and in all.
  std::pair<std::uint64_t, std::uint64_t> Allocations() {
    std::uint64_t up = 0;
    {
      kvhost::Testbed bed(Options(GetParam(), kWorld));
      const std::uint64_t before = plat::faults::Hits("pool.alloc");
      EXPECT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
      up = plat::faults::Hits("pool.alloc") - before;
    }
    kvhost::Testbed bed(Options(GetParam(), kWorld));
    const std::uint64_t start = plat::faults::Hits("pool.alloc");
    EXPECT_TRUE(Life(bed));
    bed.TearDown();
    return {up, plat::faults::Hits("pool.alloc") - start};
  }
};

// Allocations of the bring-up (load, initialise, restart) fail in turn, then 30 positions spread
// over the rest of the life cycle. To keep the run short each chip takes every third position of
// the bring-up, the chips between them all (KV_SWEEP_FULL=1: every position on every chip).
TEST_P(LifeSweep, EachAllocationFailingInTurn) {
  const auto [up, total] = Allocations();
  ASSERT_GT(up, 10u);
  ASSERT_GT(total, up);
  const bool full = std::getenv("KV_SWEEP_FULL") != nullptr;
  const std::uint64_t step = full ? 1 : 3;
  const std::uint64_t first = full ? 1 : 1 + (GetParam() - 0x3301);
  const std::uint64_t stride = (total - up) / 30 + 1;
  for (std::uint64_t n = first; n <= total; n += n <= up ? step : stride) {
    const std::string what = "allocation " + std::to_string(n) + " of " + std::to_string(total);
    RunWith(plat::faults::Rule::NthHit("pool.alloc", n), what);
    if (HasFailure()) return;
  }
  CleanRun("after the sweep");
}

// Every k-th allocation failing, for small and large k.
TEST_P(LifeSweep, EveryKthAllocationFailing) {
  for (std::uint64_t k : {2, 3, 5, 10, 50, 200}) {
    plat::faults::Rule rule = plat::faults::Rule::EveryHit("pool.alloc");
    rule.n = k;
    RunWith(rule, "every " + std::to_string(k) + "th allocation");
    if (HasFailure()) return;
  }
  CleanRun("after the sweep");
}

INSTANTIATE_TEST_SUITE_P(Chips, LifeSweep, ::testing::ValuesIn(kvhost::kChips), ChipName());

constexpr const char* kTrafficWorld = R"({
  "medium": { "path_loss_db": 60, "noise_stddev_db": 0 },
  "access_points": [ { "ssid": "wpa2", "bssid": "02:00:00:00:05:01", "channel": 6, "security": "wpa2",
                       "passphrase": "correct horse battery", "path_loss_db": 60 } ]
})";

// Where a clean connected life stands: pool allocations since the start and the virtual time,
// once connected and once the traffic is done.
struct TrafficMarks {
  std::uint64_t connected = 0, traffic_done = 0;
  plat::VTime connected_at = 0;
};

// Bring-up, scan, connect, ping, UDP, disconnect; false at the first step that fails (the rest is
// not tried). A lost echo or datagram under a fault is absorbed, not a failure of the step.
bool TrafficLife(kvhost::Testbed& bed, TrafficMarks* marks = nullptr) {
  const std::uint64_t start = plat::faults::Hits("pool.alloc");
  if (bed.BringUp() != NDIS_STATUS_SUCCESS) return false;
  kvhost::WlanService svc(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "wpa2", "correct horse battery");
  if (!profile) return false;
  const bool connected = svc.Connect(*profile).connected;
  if (marks != nullptr) {
    marks->connected = plat::faults::Hits("pool.alloc") - start;
    marks->connected_at = bed.machine().Now();
  }
  if (!connected) return false;
  const int echoes = svc.Ping(4).received;
  const kvhost::UdpResult u = svc.Udp(300 * plat::kMs, 1200, 4.0, 500 * plat::kMs);
  if (marks != nullptr) marks->traffic_done = plat::faults::Hits("pool.alloc") - start;
  const NDIS_STATUS off = svc.Disconnect();
  return echoes > 0 && u.received > 0 && off == NDIS_STATUS_SUCCESS;
}

class TrafficSweep : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  // One connected life under `rule`, then halt (every frame the host sent completed, once: a
  // second completion is a verifier finding) and the clean teardown.
  void RunWith(const plat::faults::Rule& rule, const std::string& what) {
    kvhost::Testbed bed(Options(GetParam(), kTrafficWorld));
    {
      plat::faults::ScopedRule r(rule);
      TrafficLife(bed);
      EXPECT_GT(r.fired(), 0u) << what << ": the rule never fired";
    }
    bed.Halt();
    if (kvhost::HostAdapter* a = bed.adapter()) {
      std::size_t open = 0;
      for (const kvhost::SentFrame& f : a->sent()) open += f.completed ? 0 : 1;
      EXPECT_EQ(open, 0u) << what << ": sent frames not completed at halt";
      EXPECT_EQ(a->sends_pending(), 0u) << what;
    }
    bed.TearDown();
    const std::string found = Findings(bed.findings());
    EXPECT_EQ(found, "") << what;
    if (!found.empty()) DumpLog(bed);
  }
  TrafficMarks Clean() {
    kvhost::Testbed bed(Options(GetParam(), kTrafficWorld));
    TrafficMarks m;
    EXPECT_TRUE(TrafficLife(bed, &m)) << "the connected life without a fault";
    bed.TearDown();
    EXPECT_EQ(Findings(bed.findings()), "") << "without a fault";
    return m;
  }
};

// One allocation failing at positions spread over the connection (association, the 4-way and
// group handshakes, the keys) and, more densely, over the traffic; then every k-th allocation and
// a few in a hundred failing from the connection on, of every layer and of the host's alone.
TEST_P(TrafficSweep, AllocationsFailingThroughAConnectedLifeWithTraffic) {
  const TrafficMarks m = Clean();
  if (HasFailure()) return;
  ASSERT_GT(m.traffic_done, m.connected);
  struct Span {
    std::uint64_t from, to, cells;
  };
  const std::uint64_t chip = GetParam() - 0x3301u;
  for (const Span& span : {Span{m.connected / 2, m.connected, 6}, Span{m.connected, m.traffic_done, 18}}) {
    const std::uint64_t stride = std::max<std::uint64_t>((span.to - span.from) / span.cells, 1);
    // Each chip starts at another offset within the stride, so the three cover more positions.
    for (std::uint64_t n = span.from + 1 + (stride * chip) / 3; n <= span.to; n += stride) {
      RunWith(plat::faults::Rule::NthHit("pool.alloc", n),
              "allocation " + std::to_string(n) + " of a life connected at " + std::to_string(m.connected));
      if (HasFailure()) return;
    }
  }
  for (const char* text : {"pool.alloc every=3", "pool.alloc every=25", "pool.alloc p=0.05", "pool.alloc key=kHst every=2"}) {
    auto rule = plat::faults::Parse(text);
    ASSERT_TRUE(rule.has_value()) << text;
    rule->from = m.connected_at;
    RunWith(*rule, std::string(text) + " from the connection on");
    if (HasFailure()) return;
  }
  // Every allocation of the host's send path failing, its list pool first: no frame leaves the
  // host, the connection fails for want of its handshake.
  RunWith(plat::faults::Rule::EveryHit("pool.alloc", "kHst"), "every host allocation failing");
}

INSTANTIATE_TEST_SUITE_P(Chips, TrafficSweep, ::testing::ValuesIn(kvhost::kChips), ChipName());

}  // namespace
}  // namespace e2e
