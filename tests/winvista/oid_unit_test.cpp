// Buffer checks of the wake-up pattern OIDs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "winvista/mp_oids.h"

namespace {

// The pattern buffer of the add and remove wake-up pattern OIDs.
TEST(WakePattern, MaskAndPatternMustLieInsideTheBuffer) {
  // The record is 24 bytes, the mask follows it directly, and the pattern lies at its own offset.
  // On failure the needed length is the end of the part that does not fit: 26 + 8 = 34, or 24 +
  // 200 = 224. In the last case 0xFFFFFF80 + 0x100 wraps to 0x80, which would look as if it
  // fitted, so the answer saturates at 0xFFFFFFFF.
  struct Case {
    const char* name;
    ULONG maskSize, patternOffset, patternSize, length;
    NDIS_STATUS status;
    ULONG needed;
  } cases[] = {
      {"fits", 2, 26, 4, 30, NDIS_STATUS_SUCCESS, 0},
      {"record short", 0, 24, 0, 23, NDIS_STATUS_BUFFER_OVERFLOW, 24},
      {"pattern past the end", 2, 26, 8, 30, NDIS_STATUS_BUFFER_OVERFLOW, 34},
      {"mask past the end", 200, 26, 4, 30, NDIS_STATUS_BUFFER_OVERFLOW, 224},
      {"offset plus size wraps", 2, 0xFFFFFF80u, 0x100, 30, NDIS_STATUS_BUFFER_OVERFLOW, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Larger than any length passed below, so the length argument alone sets the limit that is
    // checked.
    std::vector<UCHAR> buf(64, 0);
    NDIS_PM_PACKET_PATTERN p{};
    p.MaskSize = c.maskSize;
    p.PatternOffset = c.patternOffset;
    p.PatternSize = c.patternSize;
    std::memcpy(buf.data(), &p, sizeof(p));
    ULONG needed = 0, maskSize = 0, patternSize = 0;
    const UCHAR *mask = nullptr, *pattern = nullptr;
    EXPECT_EQ(MpValidatePmPattern(buf.data(), c.length, &needed, &mask, &maskSize, &pattern, &patternSize), c.status);
    EXPECT_EQ(needed, c.needed);
    if (c.status == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(mask, buf.data() + 24);
      EXPECT_EQ(pattern, buf.data() + c.patternOffset);
      EXPECT_EQ(patternSize, c.patternSize);
    }
  }
}

}  // namespace
