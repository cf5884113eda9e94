// The simulated machine's two context switches run the driver to the same trace: on each chip,
// load, plug, initialise, scan and tear down under the assembly switch and under ucontext, and
// compare the trace hashes seed by seed.
#include <cstdlib>
#include <optional>
#include <string>

#include "e2e.h"

namespace {

constexpr const char* kWorld = R"({
  "access_points": [
    { "ssid": "home", "bssid": "02:00:00:00:02:01", "channel": 6, "security": "wpa2",
      "passphrase": "correct horse battery" },
    { "ssid": "cafe", "bssid": "02:00:00:00:02:02", "channel": 1, "security": "open" }
  ]
})";

// Sets KV_CONTEXT_SWITCH (read as a machine starts) for its lifetime.
class ScopedSwitch {
 public:
  explicit ScopedSwitch(const char* value) {
    if (const char* old = std::getenv("KV_CONTEXT_SWITCH")) old_ = old;
    setenv("KV_CONTEXT_SWITCH", value, 1);
  }
  ~ScopedSwitch() {
    if (old_)
      setenv("KV_CONTEXT_SWITCH", old_->c_str(), 1);
    else
      unsetenv("KV_CONTEXT_SWITCH");
  }
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;

 private:
  std::optional<std::string> old_;
};

struct SwitchRun {
  plat::ContextSwitch used;
  std::uint64_t hash;
  std::size_t bss;
};

SwitchRun ScanRun(std::uint16_t chip, std::uint64_t seed, const char* sw) {
  ScopedSwitch scoped(sw);
  kvhost::Testbed bed(e2e::Options(chip, kWorld, seed));
  SwitchRun r{bed.machine().context_switch(), 0, 0};
  EXPECT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  NDIS_STATUS st = 0;
  r.bss = kvhost::ScanBssList(*bed.adapter(), bed.machine(), {}, 5 * plat::kSec, &st).size();
  EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
  e2e::TearDownClean(bed);
  r.hash = bed.machine().TraceHash();
  return r;
}

class ContextSwitchTrace : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(ContextSwitchTrace, SameSeedSameTraceHashUnderBothSwitches) {
  for (std::uint64_t seed : {1u, 5u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const SwitchRun fast = ScanRun(GetParam(), seed, "asm");
    if (fast.used != plat::ContextSwitch::Assembly) GTEST_SKIP() << "assembly switch not built in";
    const SwitchRun slow = ScanRun(GetParam(), seed, "ucontext");
    ASSERT_EQ(slow.used, plat::ContextSwitch::Ucontext);
    EXPECT_EQ(fast.bss, 2u);
    EXPECT_EQ(fast.bss, slow.bss);
    EXPECT_EQ(fast.hash, slow.hash);
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, ContextSwitchTrace, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
