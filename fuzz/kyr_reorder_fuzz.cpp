// libFuzzer target: sequences of QoS data frames, BARs, agreements and pauses through one peer's
// receive reordering (clang, preset "fuzz"). Every frame must reach the 802.11 input or be
// released exactly once, and nothing may be read past a frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "reorder_bed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kyrtest::RunReorderSequence(data, size)) std::abort();
  return 0;
}
