// The device leaving while initialise sets the chip up (the hardware layer's attach inside the
// driver core's): initialise fails with an error status, the adapter-not-found entry (no values)
// is written to the error log once, and nothing is left behind.
#include <platform/faults.h>

#include <string>

#include "e2e.h"

namespace {

constexpr const char* kWorld = R"({ "medium": { "path_loss_db": 60, "noise_stddev_db": 0 }, "access_points": [] })";
constexpr NDIS_ERROR_CODE kAdapterNotFound = 0xC000138B;

class InitRemoval : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(InitRemoval, DeviceLeavingInsideTheChipAttachFailsInitialiseWithItsErrorLogEntry) {
  const std::string chip = kvhost::ChipName(GetParam());
  std::uint64_t total = 0;
  {
    kvhost::Testbed bed(e2e::Options(GetParam(), kWorld));
    ASSERT_EQ(bed.Load(), STATUS_SUCCESS);
    bed.Plug();
    const std::uint64_t before = plat::faults::Hits("usb.remove");
    ASSERT_EQ(bed.Initialize(), NDIS_STATUS_SUCCESS);
    total = plat::faults::Hits("usb.remove") - before;
    EXPECT_TRUE(bed.adapter()->ndis().error_log().empty()) << chip;
  }
  // The transport's attach (with the KV3301's firmware download) takes the first transfers and
  // the chip's start the last few; the chip's attach has these.
  for (std::uint64_t n : {6 * total / 10, 7 * total / 10, 8 * total / 10}) {
    const std::string what = chip + ": removal at transfer " + std::to_string(n) + " of " + std::to_string(total);
    kvhost::Testbed bed(e2e::Options(GetParam(), kWorld));
    ASSERT_EQ(bed.Load(), STATUS_SUCCESS);
    kvhost::HostAdapter& adapter = bed.Plug();
    NDIS_STATUS status;
    {
      plat::faults::ScopedRule remove(plat::faults::Rule::NthHit("usb.remove", n, chip));
      status = bed.Initialize();
      ASSERT_EQ(remove.fired(), 1u) << what;
    }
    EXPECT_EQ(static_cast<ULONG>(status) & 0xC0000000u, 0xC0000000u) << what << ": initialise answered " << std::hex << status;
    std::size_t entries = 0;
    for (const auto& e : adapter.ndis().error_log()) {
      EXPECT_EQ(e.code, kAdapterNotFound) << what;
      EXPECT_TRUE(e.values.empty()) << what;
      entries++;
    }
    EXPECT_EQ(entries, 1u) << what;
    bed.TearDown();
    EXPECT_TRUE(bed.findings().clean()) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, InitRemoval, ::testing::ValuesIn(kvhost::kChips), e2e::ChipName());

}  // namespace
