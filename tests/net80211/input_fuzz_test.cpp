// The frame-input fuzz target over mutated frames of every kind, so that it runs with every
// compiler (libFuzzer drives it in the clang build).
#include <gtest/gtest.h>

#include <random>

#include "data_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using n80test::FrameFields;
using n80test::MakeFrame;

TEST(InputFuzzTarget, MutatedFramesOfEveryKind) {
  std::vector<std::vector<UCHAR>> seeds;
  auto add = [&](auto edit) {
    FrameFields s;
    edit(s);
    seeds.push_back(MakeFrame(s));
  };
  add([](FrameFields&) {});
  add([](FrameFields& s) { s.qos = 0x80; });  // A-MSDU
  add([](FrameFields& s) { s.ether = 0x88BD; });
  add([](FrameFields& s) { s.fc1 |= 0x40; });
  add([](FrameFields& s) { s.fc1 |= 0x44; });
  add([](FrameFields& s) { s.fc1 = 0x03; s.qos = 0x85; });
  add([](FrameFields& s) { s.fc1 = 0x00; s.a2 = n80test::kRemote; s.a3 = n80test::kBssid; s.seq = 1; s.fc1 |= 0x04; });
  add([](FrameFields& s) { s.fc0 = 0x80; s.fc1 = 0; s.a1 = n80test::kBcast; s.snap = false; });
  add([](FrameFields& s) { s.fc0 = 0xB4; s.fc1 = 0; s.snap = false; s.body = 0; });
  std::mt19937 rng(7);
  int runs = 0;
  for (int i = 0; i < 3000; i++) {
    std::vector<UCHAR> f = seeds[rng() % seeds.size()];
    const int edits = 1 + (int)(rng() % 4);
    for (int e = 0; e < edits; e++) {
      switch (rng() % 4) {
        case 0:
          if (!f.empty()) f[rng() % f.size()] = (UCHAR)rng();
          break;
        case 1:
          f.resize(rng() % (f.size() + 1));
          break;
        case 2:
          f.insert(f.begin() + (long)(rng() % (f.size() + 1)), (size_t)(rng() % 40), (UCHAR)rng());
          break;
        default:
          // A length field of a subframe or the fast-frame header.
          if (f.size() > 46) f[32 + rng() % 14] = (UCHAR)rng();
          break;
      }
    }
    f.insert(f.begin(), (UCHAR)rng());
    ASSERT_EQ(LLVMFuzzerTestOneInput(f.data(), f.size()), 0);
    runs++;
  }
  EXPECT_EQ(runs, 3000);
}

}  // namespace
