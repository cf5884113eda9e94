// Allocation-failure sweeps through the host on each chip: the whole initialisation and a life
// cycle (restart, pause, restart, reset, a sleep and wake, a scan, halt, unload) with one pool
// allocation failing at a position (Nth: every one of the bring-up, then positions spread over the
// rest), and with every k-th one failing (Every). Each run
// fails or succeeds cleanly: no verifier finding, no contract violation, no pool block left at
// unload; and an adapter brought up afterwards without the fault works.
#include <platform/faults.h>

#include <cstdlib>

#include "e2e.h"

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

}  // namespace
}  // namespace e2e
