// Replays the RecvData fuzz body over seed transfers and seeded random ones, many of them
// tagged or split so the record paths run.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

int RegchipRecvDataFuzz(const std::uint8_t* data, std::size_t size);

TEST(RecvDataFuzz, SeedsAndRandomTransfersStayInsideTheirBuffers) {
  using Input = std::vector<std::uint8_t>;
  // The fixed seed repeats the same inputs on every run.
  std::mt19937 rng(23);
  // Appends one transfer: its length n, low byte first, then n random bytes. When tagged, the last
  // eight are overwritten with the three lens values, low byte first, and 0x7E 0x69; for n = 20
  // that is bytes 12 to 19.
  auto transfer = [&](Input& in, std::size_t n, bool tagged, std::vector<std::uint16_t> lens) {
    in.push_back(static_cast<std::uint8_t>(n));
    in.push_back(static_cast<std::uint8_t>(n >> 8));
    const std::size_t start = in.size();
    for (std::size_t i = 0; i < n; i++) in.push_back(static_cast<std::uint8_t>(rng()));
    if (tagged && n >= 8) {
      for (int i = 0; i < 3; i++) {
        in[start + n - 8 + 2 * i] = static_cast<std::uint8_t>(lens[i]);
        in[start + n - 7 + 2 * i] = static_cast<std::uint8_t>(lens[i] >> 8);
      }
      in[start + n - 2] = 0x7E;
      in[start + n - 1] = 0x69;
    }
  };
  for (int i = 0; i < 6000; i++) {
    Input in = {static_cast<std::uint8_t>(rng())};
    const int count = 1 + static_cast<int>(rng() % 3);
    for (int t = 0; t < count; t++) {
      const int form = static_cast<int>(rng() % 4);
      std::size_t n = rng() % 4300;
      // Gives 509 to 4095 bytes, always one to three short of a multiple of 512.
      if (form == 3) n = 512 * (rng() % 8) + 509 + rng() % 3;  // a split part
      // Adding 40 keeps the modulus above zero when n is 0 and lets the first length pass the
      // transfer's end by up to 39.
      std::vector<std::uint16_t> lens = {static_cast<std::uint16_t>(rng() % (n + 40)),
                                         static_cast<std::uint16_t>(rng() % 2000),
                                         static_cast<std::uint16_t>(rng() % 3 ? rng() % 600 : 0)};
      if (i % 5 == 0) lens[0] = static_cast<std::uint16_t>(rng());
      transfer(in, n, form != 0, lens);
      if (form == 3) transfer(in, 8, true, lens);  // its tail
    }
    ASSERT_EQ(RegchipRecvDataFuzz(in.data(), in.size()), 0);
  }
}
