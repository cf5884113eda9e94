// The fuzz entry over RecvData and RecvMsg, run here over seed shapes and seeded mutations of them
// so that every build exercises it (the libFuzzer binary is built by the fuzz preset).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// {pick} + receive transfer: header {type, flags, BE L}, frame, 64-byte block with word 6 = length.
Bytes Transfer(std::uint8_t pick, std::uint8_t flags, std::size_t frame, int l_delta, std::uint32_t word6) {
  Bytes t = {pick, 0, flags};
  const std::size_t l = frame + 64 + static_cast<std::size_t>(l_delta);
  t.push_back(static_cast<std::uint8_t>(l >> 8));
  t.push_back(static_cast<std::uint8_t>(l));
  Bytes body(frame, 0x80), block(64, 0);
  for (int i = 0; i < 4; i++) block[24 + i] = static_cast<std::uint8_t>(word6 >> (24 - 8 * i));
  block[39] = 60;
  if (flags & 2) {
    t.insert(t.end(), block.begin(), block.end());
    t.insert(t.end(), body.begin(), body.end());
  } else {
    t.insert(t.end(), body.begin(), body.end());
    t.insert(t.end(), block.begin(), block.end());
  }
  return t;
}

std::vector<Bytes> Seeds() {
  std::vector<Bytes> s;
  for (std::uint8_t pick : {0x00, 0x02, 0x04, 0x06}) {
    s.push_back(Transfer(pick, 1, 40, 0, 40));           // a good frame
    s.push_back(Transfer(pick, 3, 40, 0, 40));           // status block first
    s.push_back(Transfer(pick, 1, 40, -60, 40));         // L below the block
    s.push_back(Transfer(pick, 1, 40, 4000, 40));        // L past the transfer
    s.push_back(Transfer(pick, 1, 40, 0, 0xFFFFFFFF));   // word 6 unbounded
    s.push_back(Transfer(pick, 1, 3800, 0, 3800));       // larger than small buffers
  }
  Bytes msg(40, 0);
  msg[0] = 0x01;
  msg[8] = 1;
  s.push_back(msg);
  s.push_back(Bytes{0x01});
  return s;
}

TEST(Kv3301Fuzz, SeedsAndSeededMutationsRunClean) {
  const std::vector<Bytes> seeds = Seeds();
  for (const Bytes& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  std::mt19937 rng(3301);
  for (int i = 0; i < 20000; i++) {
    Bytes b = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; e++) {
      switch (rng() % 4) {
        case 0:
          if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          b.resize(rng() % (b.size() + 64));
          break;
        case 2:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), static_cast<std::uint8_t>(rng()));
          break;
        default:
          if (b.size() > 4) b[2 + rng() % 3] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
      }
    }
    LLVMFuzzerTestOneInput(b.data(), b.size());
  }
  SUCCEED();
}

}  // namespace
