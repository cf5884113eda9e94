// The driver core's Michael MIC against the 802.11 layer's and the simulated world's, on every
// length up to 2,400 bytes with random keys, and the padding of the short cases.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "kyr/kyr_keycache.h"
#include "net80211/ieee80211_michael.h"
#include "world/crypto.h"

namespace {

void Le(ULONG v, UCHAR* p) {
  for (int i = 0; i < 4; i++) p[i] = (UCHAR)(v >> (8 * i));
}

std::array<UCHAR, 8> Driver(const std::vector<UCHAR>& data, UCHAR prio, const UCHAR* da, const UCHAR* sa,
                            const UCHAR* key) {
  const ULONG k[2] = {(ULONG)key[0] | key[1] << 8 | key[2] << 16 | (ULONG)key[3] << 24,
                      (ULONG)key[4] | key[5] << 8 | key[6] << 16 | (ULONG)key[7] << 24};
  ULONG out[2] = {0, 0};
  EXPECT_EQ(kyr_michael_mic(data.data(), prio, da, sa, k, (ULONG)data.size(), out), 0u);
  std::array<UCHAR, 8> mic{};
  Le(out[0], mic.data());
  Le(out[1], mic.data() + 4);
  return mic;
}

// The 802.11 layer's Michael over the message as the driver core builds it: DA, SA, priority
// and three zero bytes, then the data (the layer adds 0x5A and the zero padding itself).
std::array<UCHAR, 8> Layer(const std::vector<UCHAR>& data, UCHAR prio, const UCHAR* da, const UCHAR* sa,
                           const UCHAR* key) {
  std::vector<UCHAR> m(da, da + 6);
  m.insert(m.end(), sa, sa + 6);
  m.insert(m.end(), {prio, 0, 0, 0});
  m.insert(m.end(), data.begin(), data.end());
  std::array<UCHAR, 8> mic{};
  michael_mic_raw(key, m.data(), m.size(), mic.data());
  return mic;
}

TEST(Michael, EqualsTheLayersAndTheWorldsOnEveryLength) {
  std::mt19937 rng(7);
  for (size_t len = 0; len <= 2400; len++) {
    UCHAR key[8], da[6], sa[6];
    for (UCHAR& c : key) c = (UCHAR)rng();
    for (UCHAR& c : da) c = (UCHAR)rng();
    for (UCHAR& c : sa) c = (UCHAR)rng();
    std::vector<UCHAR> data(len);
    for (UCHAR& c : data) c = (UCHAR)rng();
    const UCHAR prio = (UCHAR)(rng() % 8);
    const auto mine = Driver(data, prio, da, sa, key);
    ASSERT_EQ(mine, Layer(data, prio, da, sa, key)) << len;
    const auto world = sim::crypto::Michael(sim::crypto::ByteSpan(key, 8), sim::MacAddr::From(da), sim::MacAddr::From(sa), prio,
                                    sim::crypto::ByteSpan(data.data(), data.size()));
    ASSERT_EQ(std::vector<UCHAR>(mine.begin(), mine.end()), std::vector<UCHAR>(world.begin(), world.end())) << len;
  }
}

// The message words as the Part describes them: header words, then data words, then the word with
// 0x5A and its zero bytes, then a zero word. Run the block function by hand.
std::array<UCHAR, 8> ByWords(const std::vector<ULONG>& words, const UCHAR* key) {
  auto rotl = [](ULONG v, int n) { return (v << n) | (v >> (32 - n)); };
  ULONG l = (ULONG)key[0] | key[1] << 8 | key[2] << 16 | (ULONG)key[3] << 24;
  ULONG r = (ULONG)key[4] | key[5] << 8 | key[6] << 16 | (ULONG)key[7] << 24;
  for (ULONG w : words) {
    l ^= w;
    r ^= rotl(l, 17);
    l += r;
    r ^= ((l & 0xFF00FF00u) >> 8) | ((l & 0x00FF00FFu) << 8);
    l += r;
    r ^= rotl(l, 3);
    l += r;
    r ^= rotl(l, 30);
    l += r;
  }
  std::array<UCHAR, 8> mic{};
  Le(l, mic.data());
  Le(r, mic.data() + 4);
  return mic;
}

TEST(Michael, ShortMessagesEndWithTheMarkerAndFourToSevenZeroBytes) {
  const UCHAR key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const UCHAR da[6] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, sa[6] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25};
  auto le = [](const UCHAR* p) { return (ULONG)p[0] | p[1] << 8 | p[2] << 16 | (ULONG)p[3] << 24; };
  const std::vector<ULONG> hdr = {le(da), (ULONG)da[4] | da[5] << 8 | sa[0] << 16 | (ULONG)sa[1] << 24, le(sa + 2),
                                  3};
  // Empty data: six words, the fifth 0x5A and three zero bytes, the sixth zero.
  std::vector<ULONG> w = hdr;
  w.insert(w.end(), {0x5A, 0});
  EXPECT_EQ(Driver({}, 3, da, sa, key), ByWords(w, key));
  // 13 bytes: three data words, then the last byte, 0x5A, and six zero bytes.
  std::vector<UCHAR> d(13);
  for (int i = 0; i < 13; i++) d[i] = (UCHAR)(0xC0 + i);
  w = hdr;
  for (int i = 0; i < 12; i += 4) w.push_back(le(&d[i]));
  w.insert(w.end(), {(ULONG)d[12] | 0x5A00u, 0});
  EXPECT_EQ(Driver(d, 3, da, sa, key), ByWords(w, key));
}

}  // namespace
