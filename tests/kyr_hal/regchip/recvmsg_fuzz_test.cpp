// Replays the RecvMsg fuzz target over seed messages and seeded random ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(RecvMsgFuzz, SeedsAndRandomMessagesKeepTheHooksInvariants) {
  using Input = std::vector<std::uint8_t>;
  const std::vector<Input> seeds = {
      {0x02, 0x10, 0x96, 0x01, 0x90, 0x10, 0x96, 0x34, 0x12, 0x12, 0x96, 0x00, 0x00},  // the reply awaited
      {0x03, 0x10, 0x96, 0x01, 0x90, 0x10, 0x96, 0x34, 0x12},                          // one pair
      {0x02, 0x10, 0x96, 0x01, 0x90, 0x10, 0x95, 0x07, 0x00},                          // interrupt notice
      {0x00, 0x00, 0x00, 0x01, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00},               // retry report
      {0x01, 0x00, 0x00, 0x01},                                                        // one byte
      {0x00, 0x00, 0x00},                                                              // empty
  };
  for (const Input& s : seeds) EXPECT_EQ(LLVMFuzzerTestOneInput(s.data(), s.size()), 0);
  std::mt19937 rng(17);
  for (int i = 0; i < 20000; i++) {
    Input in(3 + rng() % 300);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    // Often a reply type with the address of the READ in flight, so the copy path runs.
    if (in.size() > 7 && i % 2 == 0) {
      in[3] = 0x01;
      in[4] = 0x90;
      in[5] = in[1];
      in[6] = in[2];
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
  }
}
