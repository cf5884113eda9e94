// Rate tables of the register chips, the current rate code and the 200 ms rate step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pure_chip.h"

namespace {

using regchiptest::PureChip;

// Checks the rate tables, the choice of the current rate and the periodic rate step on a chip
// object in memory. The fixture's helpers pick the functions of the chip under test, so the same
// expectations hold for both chips. The step takes its input from fields of the chip object, so
// the tests write the channel, rate, flags and counters there, call it and read the same fields
// back. googletest builds a new fixture for each test, but the rows of one test share it, so a row
// has to set the state it depends on.
class Rates : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  PureChip chip_{GetParam()};
  // chip_ must stay declared above this pointer: members are initialised in declaration order, and
  // ah is copied from chip_.
  kyr_hal* ah = chip_.ah;
  kh_regchip* rc() { return chip_.rc(); }
  kyr_rate_table* Table(ULONG mode) {
    return GetParam() == 0x3303 ? kv3303GetRateTable(ah, mode) : kv3302GetRateTable(ah, mode);
  }
  UCHAR Current() { return GetParam() == 0x3303 ? kv3303CurrentRate(ah) : kv3302CurrentRate(ah); }
  void Step() { GetParam() == 0x3303 ? kv3303RateStep(ah) : kv3302RateStep(ah); }
  // Writes the channel straight into the chip object, so no channel change runs and the rate state
  // of an earlier call stays.
  void OnChannel(USHORT mhz, ULONG flags) { rc()->curChan = kyr_hal_channel{mhz, flags, 0, 0, 0, 0}; }
};

// phy is 0 for CCK and 2 for OFDM. dot11 counts units of 500 kb/s, with 0x80 marking a basic rate:
// 0x8C is 12 units, 6 Mb/s, basic. ctl is a row number in the same table: 8 for 54 Mb/s in k11g is
// its 24 Mb/s row.
struct Row {
  UCHAR phy;
  ULONG kbps;
  UCHAR code, dot11, ctl;
};

// The three tables as written down: kb/s, code, 802.11 rate, control index.
const std::vector<Row> k11a = {{2, 6000, 0x0B, 0x8C, 0},  {2, 9000, 0x0F, 0x12, 0},  {2, 12000, 0x0A, 0x98, 2},
                               {2, 18000, 0x0E, 0x24, 2}, {2, 24000, 0x09, 0xB0, 4}, {2, 36000, 0x0D, 0x48, 4},
                               {2, 48000, 0x08, 0x60, 4}, {2, 54000, 0x0C, 0x6C, 4}};
// Here 5.5 and 11 Mb/s have 2 Mb/s (row 1) as control rate, while in k11g each CCK rate is its
// own.
const std::vector<Row> k11b = {
    {0, 1000, 0x1B, 0x82, 0}, {0, 2000, 0x1A, 0x84, 1}, {0, 5500, 0x19, 0x8B, 1}, {0, 11000, 0x18, 0x96, 1}};
// The four CCK rows come first, so OFDM control indexes lie four higher than in k11a, and the OFDM
// rates lack the basic bit: 6 Mb/s is 0x0C here, 0x8C there.
const std::vector<Row> k11g = {{0, 1000, 0x1B, 0x82, 0},  {0, 2000, 0x1A, 0x84, 1},  {0, 5500, 0x19, 0x8B, 2},
                               {0, 11000, 0x18, 0x96, 3}, {2, 6000, 0x0B, 0x0C, 4},  {2, 9000, 0x0F, 0x12, 4},
                               {2, 12000, 0x0A, 0x18, 6}, {2, 18000, 0x0E, 0x24, 6}, {2, 24000, 0x09, 0x30, 8},
                               {2, 36000, 0x0D, 0x48, 8}, {2, 48000, 0x08, 0x60, 8}, {2, 54000, 0x0C, 0x6C, 8}};

TEST_P(Rates, TablesRowByRowWithTheirMaps) {
  const std::pair<ULONG, const std::vector<Row>*> modes[] = {{0x1, &k11a}, {0x4, &k11b}, {0x8, &k11g}};
  for (const auto& [mode, rows] : modes) {
    SCOPED_TRACE(mode);
    kyr_rate_table* t = Table(mode);
    ASSERT_NE(t, nullptr);
    // Must be an ASSERT: the loop below indexes the rows and the table with the same i.
    ASSERT_EQ(t->rateCount, rows->size());
    for (size_t i = 0; i < rows->size(); i++) {
      const Row& r = (*rows)[i];
      const kyr_rate_table_entry& e = t->info[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(e.valid, 1);
      EXPECT_EQ(e.phy, r.phy);
      EXPECT_EQ(e.rateKbps, r.kbps);
      EXPECT_EQ(e.rateCode, r.code);
      // 1 Mb/s has no short preamble. For the other CCK rates 0x04 is the bit ORed into the code:
      // 2 Mb/s is 0x1A long and 0x1E short.
      EXPECT_EQ(e.shortPreamble, (r.phy == 0 && r.kbps != 1000) ? 0x04 : 0x00);
      EXPECT_EQ(e.dot11Rate, r.dot11);
      EXPECT_EQ(e.controlRate, r.ctl);
      EXPECT_GT(e.lpAckDuration, 0) << "the map builder filled the ACK times";
    }
    // Every code points at its row (and the short-preamble form too), every other code at 255.
    for (int code = 0; code < 32; code++) {
      int want = 255;
      for (size_t i = 0; i < rows->size(); i++) {
        const Row& r = (*rows)[i];
        const bool sp = r.phy == 0 && r.kbps != 1000;
        // The sp condition is needed because 0x04 is part of the rate in OFDM codes: 0x0B | 0x04
        // is 0x0F, the code of 9 Mb/s. Code 0x1F stays at 255.
        if (r.code == code || (sp && (r.code | 0x04) == code)) want = (int)i;
      }
      EXPECT_EQ(t->rateCodeToIndex[code], want) << "code " << code;
    }
    const kyr_rate_table copy = *t;
    EXPECT_EQ(Table(mode), t) << "the same table again";
    EXPECT_EQ(std::memcmp(&copy, t, sizeof copy), 0) << "a second call leaves it unchanged";
  }
  EXPECT_NE(kv3302GetRateTable(ah, 0x8), kv3303GetRateTable(ah, 0x8)) << "each chip has its own copy";
  // A mode without a table gives null, not some default table.
  for (ULONG mode : {0x2u, 0x20u, 0x100u, 0x200u, 0x400u, 0x0u, 0x10u, 0x800u}) EXPECT_EQ(Table(mode), nullptr) << mode;
}

TEST_P(Rates, CurrentRateIsChosenOnceFromTheChannel) {
  // Flags 0xA0 give 11 Mb/s (0x18). 0x1E0 contains those bits too but gives 54 Mb/s (0x0C), as do
  // flags of 0.
  struct Case {
    ULONG flags;
    UCHAR want;
  } cases[] = {{0xA0, 0x18}, {0xC0, 0x0C}, {0x140, 0x0C}, {0x10080, 0x0C}, {0xE0 | 0x100, 0x0C}, {0, 0x0C}};
  for (const Case& c : cases) {
    OnChannel(2412, c.flags);
    rc()->rate_flags = KH_RATE_STEP_ON;
    rc()->rate_cur = 0;
    EXPECT_EQ(Current(), c.want) << std::hex << c.flags;
    EXPECT_EQ(rc()->rate_cur, c.want);
  }
  // The last case left channel flags 0, which would give 0x0C, so 0x0B can only be the stored
  // rate.
  rc()->rate_cur = 0x0B;
  EXPECT_EQ(Current(), 0x0B) << "a chosen rate stays";
  rc()->rate_flags = 0;
  OnChannel(2412, 0xC0);
  EXPECT_EQ(Current(), 0x0C) << "without stepping it is recomputed";
}

// One step from a given state: ladder (by the channel), position (rate), counts, RSSI.
struct StepCase {
  const char* what;
  USHORT mhz;
  ULONG flags;
  UCHAR rate, flagsIn;
  ULONG frames, retries;
  // Starting at 24 calls makes the tested step the 25th, which is 5 s at 200 ms a step.
  UCHAR calls, window, good, bad, rssi;
  UCHAR wantRate, wantFlags, wantGood, wantBad, wantCalls;
};

// A judged window is good, bad or neutral. The fifth good one moves a rung up and sets UP, the
// third bad one moves a rung down, and with UP set a single bad one is enough.
TEST_P(Rates, StepTable) {
  constexpr UCHAR ON = KH_RATE_STEP_ON, UP = KH_RATE_STEP_UP;
  constexpr ULONG G = 0xC0, B = 0xA0, A = 0x140;
  // Counts are weighed against the current rate: 48 frames with 2 retries correspond to 36 Mb/s,
  // so they are good at 24, bad at 48, and at 36 neutral, which clears both counters.
  const StepCase cases[] = {
      {"no rate yet: chosen, nothing else", 2437, G, 0, ON, 50, 0, 0, 0, 0, 0, 0, 0x0C, ON, 0, 0, 0},
      {"good window counts", 2437, G, 0x0B, ON, 50, 0, 0, 0, 0, 0, 0, 0x0B, ON, 1, 0, 0},
      {"fifth good window steps up", 2437, G, 0x0B, ON, 50, 0, 0, 0, 4, 0, 0, 0x0F, ON | UP, 0, 0, 0},
      {"five good at the top stay at 54", 2437, G, 0x0C, ON, 50, 0, 0, 0, 4, 0, 0, 0x0C, ON | UP, 0, 0, 0},
      {"one bad after a step up: down at once", 2437, G, 0x0F, ON | UP, 30, 2, 0, 0, 0, 0, 0, 0x0B, ON, 0, 0, 0},
      {"good after a step up clears the flag", 2437, G, 0x0F, ON | UP, 30, 0, 0, 0, 0, 0, 0, 0x0F, ON, 1, 0, 0},
      {"30 frames, 2 retries is bad", 2437, G, 0x0A, ON, 30, 2, 0, 0, 0, 0, 0, 0x0A, ON, 0, 1, 0},
      {"third bad steps down", 2437, G, 0x0A, ON, 30, 2, 0, 0, 0, 2, 0, 0x0F, ON, 0, 0, 0},
      {"bad at the bottom stays", 2437, G, 0x1B, ON, 30, 2, 0, 0, 0, 2, 0, 0x1B, ON, 0, 0, 0},
      {"48 frames, 2 retries at 24 Mb/s: good", 2437, G, 0x09, ON, 48, 2, 0, 0, 0, 0, 0, 0x09, ON, 1, 0, 0},
      {"48 frames, 2 retries at 36 Mb/s: neutral", 2437, G, 0x0D, ON, 48, 2, 0, 0, 2, 1, 0, 0x0D, ON, 0, 0, 0},
      {"48 frames, 2 retries at 48 Mb/s: bad", 2437, G, 0x08, ON, 48, 2, 0, 0, 0, 0, 0, 0x08, ON, 0, 1, 0},
      {"44 frames, 2 retries: against 24 Mb/s", 2437, G, 0x0D, ON, 44, 2, 0, 0, 0, 0, 0, 0x0D, ON, 0, 1, 0},
      {"34 frames, 2 retries: against 18 Mb/s", 2437, G, 0x0A, ON, 34, 2, 0, 0, 0, 0, 0, 0x0A, ON, 1, 0, 0},
      {"301 frames, 2 retries: good", 2437, G, 0x0C, ON, 301, 2, 0, 0, 0, 0, 0, 0x0C, ON, 1, 0, 0},
      {"CCK ladder: 36 Mb/s counts at its top", 2437, B, 0x19, ON, 48, 2, 0, 0, 0, 0, 0, 0x19, ON, 1, 0, 0},
      {"CCK ladder top: neutral", 2437, B, 0x18, ON, 48, 2, 0, 0, 0, 0, 0, 0x18, ON, 0, 0, 0},
      {"channel 14 on a G channel uses CCK", 2484, G, 0x18, ON, 50, 0, 0, 0, 4, 0, 0, 0x18, ON | UP, 0, 0, 0},
      {"OFDM ladder on 5 GHz", 5180, A, 0x08, ON, 50, 0, 0, 0, 4, 0, 0, 0x0C, ON | UP, 0, 0, 0},
      {"a CCK code on 5 GHz counts at the top", 5180, A, 0x1B, ON, 50, 0, 0, 0, 0, 0, 0, 0x0C, ON, 1, 0, 0},
      {"fewer than 20: counts carry", 2437, G, 0x0B, ON, 15, 4, 0, 0, 0, 0, 0, 0x0B, ON, 0, 0, 1},
      {"long window, RSSI 40: up to 24 Mb/s", 2437, G, 0x0B, ON, 0, 0, 24, 100, 3, 1, 40, 0x09, ON | UP, 0, 0, 0},
      {"long window, RSSI 45: to the top", 2437, G, 0x0B, ON, 0, 0, 24, 100, 3, 1, 45, 0x0C, ON | UP, 0, 0, 0},
      {"long window, RSSI 40, above 24 Mb/s: judged", 2437, G, 0x0D, ON, 50, 0, 24, 60, 0, 0, 40, 0x0D, ON, 1, 0, 0},
      {"long window, RSSI 31: restarted", 2437, G, 0x0B, ON, 5, 0, 24, 100, 0, 0, 31, 0x0B, ON, 0, 0, 0},
      {"no ladder on an unknown channel", 2437, 0x80, 0x0B, ON, 50, 0, 0, 0, 0, 0, 0, 0x0B, ON, 0, 0, 0},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    OnChannel(c.mhz, c.flags);
    rc()->rate_cur = c.rate;
    rc()->rate_flags = c.flagsIn;
    rc()->rs_frames = c.frames;
    rc()->rs_retries = c.retries;
    rc()->rs_calls = c.calls;
    rc()->rs_window = c.window;
    rc()->rs_good = c.good;
    rc()->rs_bad = c.bad;
    rc()->signalAvg = c.rssi;
    Step();
    EXPECT_EQ(rc()->rate_cur, c.wantRate);
    EXPECT_EQ(rc()->rate_flags, c.wantFlags);
    EXPECT_EQ(rc()->rs_good, c.wantGood);
    EXPECT_EQ(rc()->rs_bad, c.wantBad);
    EXPECT_EQ(rc()->rs_calls, c.wantCalls);
  }
}

TEST_P(Rates, CountsRestartAfterAJudgedWindowAndCarryBelowTwenty) {
  OnChannel(2437, 0xC0);
  rc()->rate_flags = KH_RATE_STEP_ON;
  rc()->rate_cur = 0x0B;
  rc()->rs_frames = 10;
  rc()->rs_retries = 2;
  Step();
  EXPECT_EQ(rc()->rs_frames, 10u);
  EXPECT_EQ(rc()->rs_retries, 2u);
  EXPECT_EQ(rc()->rs_window, 12) << "frames and retries of each call add to the window";
  // The first step left 12 in the window, too few to judge. These 30 frames are enough on their
  // own.
  rc()->rs_frames = 30;
  rc()->rs_retries = 0;
  Step();
  // The counters are unsigned, so a sum of 0 shows that each one restarted.
  EXPECT_EQ(rc()->rs_frames + rc()->rs_retries + rc()->rs_calls + rc()->rs_window, 0u);
}

INSTANTIATE_TEST_SUITE_P(Chips, Rates, ::testing::Values<std::uint16_t>(0x3302, 0x3303), regchiptest::PureChipName);

}  // namespace
