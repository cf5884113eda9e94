// KV3301 rate tables, one per wireless mode; the index map of each is built on first use.
#include "kyr_hal/kv3301/kv3301.h"

namespace {

// OR-ing this into a row's code gives its short-preamble form: 0x1A | 0x04 is 0x1E (30), which
// RateIndex in the transmit code reads as 2 Mb/s again. The 1 Mb/s row has no such form and
// carries 0.
constexpr UCHAR kSp = 0x04;  // short-preamble code of the CCK rates above 1 Mb/s

// The rate argument is the 802.11 rate byte: units of 500 kb/s in the low seven bits, 0x80 for a
// basic rate. 6000 kb/s is 12 units, so 0x8C when basic and 0x0C when not.
#define R(phy, kbps, code, sp, rate, ctl) {1, phy, kbps, code, sp, rate, ctl, 0, 0}
// As R, but the last argument fills both trailing fields, which R leaves at 0.
#define RA(phy, kbps, code, sp, rate, ctl, ack) {1, phy, kbps, code, sp, rate, ctl, ack, ack}
#define OFDM_11A(phy)                                                                                          \
  R(phy, 6000, 0x0B, 0, 0x8C, 0), R(phy, 9000, 0x0F, 0, 0x12, 0), R(phy, 12000, 0x0A, 0, 0x98, 2),          \
      R(phy, 18000, 0x0E, 0, 0x24, 2), R(phy, 24000, 0x09, 0, 0xB0, 4), R(phy, 36000, 0x0D, 0, 0x48, 4),    \
      R(phy, 48000, 0x08, 0, 0x60, 4), R(phy, 54000, 0x0C, 0, 0x6C, 4)

kyr_rate_table kv3301_11a = {8, {}, {OFDM_11A(KYR_PHY_OFDM)}};

// Same codes and ctl values as the 11a rows, in the same order, at half the speed: code 0x0B means
// 3000 here and 6000 there.
kyr_rate_table kv3301_half = {8,
                              {},
                              {R(KYR_PHY_OFDM, 3000, 0x0B, 0, 0x86, 0), R(KYR_PHY_OFDM, 4500, 0x0F, 0, 0x09, 0),
                               R(KYR_PHY_OFDM, 6000, 0x0A, 0, 0x8C, 2), R(KYR_PHY_OFDM, 9000, 0x0E, 0, 0x12, 2),
                               R(KYR_PHY_OFDM, 12000, 0x09, 0, 0x98, 4), R(KYR_PHY_OFDM, 18000, 0x0D, 0, 0x24, 4),
                               R(KYR_PHY_OFDM, 24000, 0x08, 0, 0x30, 4), R(KYR_PHY_OFDM, 27000, 0x0C, 0, 0x36, 4)}};

// A quarter of the 11a speeds. The rate byte drops fractions: 2250 / 500 is 4.5 and is stored as
// 0x04.
kyr_rate_table kv3301_quarter = {8,
                                 {},
                                 {R(KYR_PHY_OFDM, 1500, 0x0B, 0, 0x83, 0), R(KYR_PHY_OFDM, 2250, 0x0F, 0, 0x04, 0),
                                  R(KYR_PHY_OFDM, 3000, 0x0A, 0, 0x86, 2), R(KYR_PHY_OFDM, 4500, 0x0E, 0, 0x09, 2),
                                  R(KYR_PHY_OFDM, 6000, 0x09, 0, 0x8C, 4), R(KYR_PHY_OFDM, 9000, 0x0D, 0, 0x12, 4),
                                  R(KYR_PHY_OFDM, 12000, 0x08, 0, 0x18, 4), R(KYR_PHY_OFDM, 13500, 0x0C, 0, 0x1B, 4)}};

// Only the phy differs from the 11a rows; the speeds are the 11a figures, not doubled ones.
kyr_rate_table kv3301_turbo = {8, {}, {OFDM_11A(KYR_PHY_TURBO)}};

kyr_rate_table kv3301_108g = {7,
                              {},
                              {R(KYR_PHY_TURBO, 6000, 0x0B, 0, 0x8C, 0), R(KYR_PHY_TURBO, 12000, 0x0A, 0, 0x98, 2),
                               R(KYR_PHY_TURBO, 18000, 0x0E, 0, 0x24, 2), R(KYR_PHY_TURBO, 24000, 0x09, 0, 0xB0, 3),
                               R(KYR_PHY_TURBO, 36000, 0x0D, 0, 0x48, 3), R(KYR_PHY_TURBO, 48000, 0x08, 0, 0x60, 3),
                               R(KYR_PHY_TURBO, 54000, 0x0C, 0, 0x6C, 3)}};

kyr_rate_table kv3301_11b = {4,
                             {},
                             {R(KYR_PHY_CCK, 1000, 0x1B, 0, 0x82, 0), R(KYR_PHY_CCK, 2000, 0x1A, kSp, 0x84, 1),
                              R(KYR_PHY_CCK, 5500, 0x19, kSp, 0x8B, 1), R(KYR_PHY_CCK, 11000, 0x18, kSp, 0x96, 1)}};

// The OFDM rows follow four CCK rows, so their ctl values are four higher than in the 11a table:
// 54000 has ctl 8, the position of the 24000 row counted from 0. No OFDM row has the basic bit
// here.
kyr_rate_table kv3301_11g = {12,
                             {},
                             {R(KYR_PHY_CCK, 1000, 0x1B, 0, 0x82, 0), R(KYR_PHY_CCK, 2000, 0x1A, kSp, 0x84, 1),
                              R(KYR_PHY_CCK, 5500, 0x19, kSp, 0x8B, 2), R(KYR_PHY_CCK, 11000, 0x18, kSp, 0x96, 3),
                              R(KYR_PHY_OFDM, 6000, 0x0B, 0, 0x0C, 4), R(KYR_PHY_OFDM, 9000, 0x0F, 0, 0x12, 4),
                              R(KYR_PHY_OFDM, 12000, 0x0A, 0, 0x18, 6), R(KYR_PHY_OFDM, 18000, 0x0E, 0, 0x24, 6),
                              R(KYR_PHY_OFDM, 24000, 0x09, 0, 0x30, 8), R(KYR_PHY_OFDM, 36000, 0x0D, 0, 0x48, 8),
                              R(KYR_PHY_OFDM, 48000, 0x08, 0, 0x60, 8), R(KYR_PHY_OFDM, 54000, 0x0C, 0, 0x6C, 8)}};

// The 250 and 500 rows share rate byte 0x81, so only the code (0x03 or 0x07) tells them apart.
kyr_rate_table kv3301_xr = {
    13,
    {},
    {RA(KYR_PHY_XR, 250, 0x03, 0, 0x81, 0, 612), RA(KYR_PHY_XR, 500, 0x07, 0, 0x81, 0, 457),
     RA(KYR_PHY_XR, 1000, 0x02, 0, 0x82, 1, 228), RA(KYR_PHY_XR, 2000, 0x06, 0, 0x84, 2, 160),
     RA(KYR_PHY_XR, 3000, 0x01, 0, 0x86, 3, 140), RA(KYR_PHY_OFDM, 6000, 0x0B, 0, 0x8C, 4, 60),
     RA(KYR_PHY_OFDM, 9000, 0x0F, 0, 0x12, 4, 60), RA(KYR_PHY_OFDM, 12000, 0x0A, 0, 0x98, 6, 48),
     RA(KYR_PHY_OFDM, 18000, 0x0E, 0, 0x24, 6, 48), RA(KYR_PHY_OFDM, 24000, 0x09, 0, 0xB0, 8, 44),
     RA(KYR_PHY_OFDM, 36000, 0x0D, 0, 0x48, 8, 44), RA(KYR_PHY_OFDM, 48000, 0x08, 0, 0x60, 8, 44),
     RA(KYR_PHY_OFDM, 54000, 0x0C, 0, 0x6C, 8, 44)}};

#undef OFDM_11A
#undef RA
#undef R

struct ModeRow {
  ULONG mode;
  kyr_rate_table* table;
};
// Each mode is a single bit. The leading count of a table must match its number of rows when one
// is added or removed.
const ModeRow kModes[] = {
    {0x1, &kv3301_11a},    {0x2, &kv3301_turbo}, {0x4, &kv3301_11b},   {0x8, &kv3301_11g},
    {0x20, &kv3301_108g},  {0x100, &kv3301_xr},  {0x200, &kv3301_half}, {0x400, &kv3301_quarter},
};

}  // namespace

// The mode must equal one listed bit exactly: 0x8 finds the 11g table, while a mask such as 0xC
// finds nothing and returns nullptr. The tables are shared by all kyr_hal instances, so a write
// through the returned pointer is seen by every one.
kyr_rate_table* kv3301GetRateTable(kyr_hal* ah, ULONG mode) {
  for (const ModeRow& r : kModes) {
    if (r.mode != mode) continue;
    kyr_hal_build_rate_map(ah, r.table);
    return r.table;
  }
  return nullptr;
}
