// The receive fuzz target over mutated inputs in the suite, so that it runs with every compiler
// (libFuzzer drives it in the clang build): beacons, data, control frames and runts with status
// words a chip may report, then bytes flipped, records cut and lengths rewritten.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rx_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void Put32(std::vector<UCHAR>& v, std::uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back((UCHAR)(x >> (8 * i)));
}

// One record: status words for a frame of the given bytes (with 4 FCS bytes), then the bytes.
void AddRecord(std::vector<UCHAR>& in, const std::vector<UCHAR>& frame, std::uint32_t r1_extra, int keyix) {
  const ULONG len = (ULONG)frame.size() + 4;
  Put32(in, KYR_MS(len, KYR_RXS0_DATA_LEN_M, KYR_RXS0_DATA_LEN_S) | KYR_MS(11u, KYR_RXS0_RATE_M, KYR_RXS0_RATE_S) |
                KYR_MS(30u, KYR_RXS0_RSSI_M, KYR_RXS0_RSSI_S));
  std::uint32_t r1 = r1_extra != 0 ? r1_extra : KYR_RXS1_FRAME_RX_OK;
  if (keyix >= 0) r1 |= KYR_RXS1_KEYIX_VALID | KYR_MS((std::uint32_t)keyix, KYR_RXS1_KEYIX_M, KYR_RXS1_KEYIX_S);
  Put32(in, r1);
  in.push_back((UCHAR)(len & 0xFF));
  in.push_back((UCHAR)(len >> 8));
  in.insert(in.end(), frame.begin(), frame.end());
  for (int i = 0; i < 4; i++) in.push_back(0);
}

TEST(RxFuzzTarget, MutatedStatusWordsAndFramesThroughTheTasklet) {
  using kyrtest::FrameFrom;
  std::vector<std::vector<UCHAR>> seeds;
  for (UCHAR mode = 0; mode < 3; mode++) {
    std::vector<UCHAR> in{mode};
    AddRecord(in, FrameFrom(kyrtest::kApMac, 60, 0x80), 0, -1);                     // beacon
    AddRecord(in, FrameFrom(kyrtest::kApMac, 80, 0x08), 0, 5);                      // data by key index
    AddRecord(in, FrameFrom(kyrtest::kStrangerMac, 40, 0x08), KYR_RXS1_CRC_ERR, -1);  // stranger, CRC
    AddRecord(in, FrameFrom(kyrtest::kApMac, 10, 0xD4), 0, -1);                     // ACK-sized runt
    AddRecord(in, FrameFrom(kyrtest::kApMac, 100, 0x88), KYR_RXS1_MIC_ERR, 5);      // QoS data, MIC error
    seeds.push_back(std::move(in));
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 1500; i++) {
    std::vector<UCHAR> in = seeds[rng() % seeds.size()];
    const int edits = 1 + (int)(rng() % 6);
    for (int e = 0; e < edits; e++) {
      switch (rng() % 4) {
        case 0:
          in[rng() % in.size()] = (UCHAR)rng();
          break;
        case 1:
          in.resize(1 + rng() % in.size());
          break;
        case 2:
          // A status word's bytes (length, more flag, antenna, RSSI, error bits, key index).
          if (in.size() > 9) in[1 + rng() % 8] = (UCHAR)rng();
          break;
        default:
          in.insert(in.begin() + 1 + (long)(rng() % in.size()), (size_t)(rng() % 24), (UCHAR)rng());
          break;
      }
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
  }
}

}  // namespace
