// The tunnel fuzz target over mutated tunnel buffers, so that it runs with every compiler
// (libFuzzer drives it in the clang build).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::uint8_t> Seed(std::uint8_t request, std::uint8_t share, std::initializer_list<std::uint32_t> words,
                               std::size_t length) {
  std::vector<std::uint8_t> s = {request, share};
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; i++) s.push_back((std::uint8_t)(w >> (8 * i)));
  s.resize(2 + length, 0);
  return s;
}

TEST(TunnelFuzzTarget, MutatedTunnelBuffers) {
  const std::vector<std::vector<std::uint8_t>> seeds = {
      Seed(0, 255, {0xFF000003}, 4),
      Seed(0, 255, {0xFF500005, 1}, 8),
      Seed(0, 128, {2, 0x0E010179}, 64),
      Seed(0, 255, {1, 0xFF300001}, 600),
      Seed(0, 40, {0xFF500002}, 40),
      Seed(1, 0, {0, 0xFF000052}, 200),
      Seed(1, 0, {2, 0x0D01035C}, 32),
      Seed(0, 255, {0, 0xFF500004}, 30),
      // Requests the miniport pends: the NIC power state off and on, a PHY reset, a channel set.
      Seed(0, 255, {1, 0x0D010311, 0, 0, 0, 0, 0, 0, 0}, 36),
      Seed(0, 255, {1, 0x0D010311, 0, 0, 0, 0, 0, 0, 1}, 36),
      Seed(0, 255, {2, 0x0D010310, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 44),
      Seed(0, 255, {1, 0x0D010335, 0, 0, 0, 0, 0, 0, 6}, 36),
  };
  std::mt19937 rng(28);
  for (int i = 0; i < 2000; i++) {
    std::vector<std::uint8_t> f = seeds[rng() % seeds.size()];
    for (int e = 0, n = 1 + (int)(rng() % 3); e < n; e++) {
      switch (rng() % 4) {
        case 0:
          f[rng() % f.size()] = (std::uint8_t)rng();
          break;
        case 1:
          f.resize(2 + rng() % 80);
          break;
        case 2:
          if (f.size() > 2) f[2 + rng() % (f.size() - 2)] ^= (std::uint8_t)(1u << (rng() % 8));
          break;
        default:
          f[1] = (std::uint8_t)rng();
          break;
      }
      if (f.size() < 2) f.resize(2);
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(f.data(), f.size()), 0);
  }
}

}  // namespace
