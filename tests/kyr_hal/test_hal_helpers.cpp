// Common hardware-layer helpers: air time, channel numbers, capability answers, queue properties,
// noise floor and RF-kill.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "kyr_hal/kyr_hal.h"
#include "kyr_hal/kyr_hal_template.h"

namespace {

// Runs the shared hardware-layer helpers on an in-memory object and compares their results with
// hand-worked values, or with timing formulas written out separately in this file. Before a test
// body runs, SetUp clears the private state and installs the common function table. A test then
// fills in the state its helper reads, such as the rate table, channel list, regulatory domain or
// capability bits, and calls the helper directly or through ops. Hooks for the noise adjustment
// and the GPIO read are installed by the tests that need them.
struct Helpers : ::testing::Test {
  std::unique_ptr<kyr_hal_priv> obj = std::make_unique<kyr_hal_priv>();
  // Points into obj, and stays valid because SetUp assigns new contents to the same object instead
  // of allocating another one.
  kyr_hal* ah = &obj->ah;
  void SetUp() override {
    *obj = kyr_hal_priv{};
    // Must follow the clearing above, which would otherwise wipe the function pointers that tests
    // call through ops.
    obj->ah = kyr_hal_common_template();
  }
};

// ---- air time ----

// A rate table of 802.11b/g rates: CCK 1, 2, 5.5, 11 (short-preamble code 0x04 except at 1 Mb/s)
// and OFDM 6 to 54; then turbo and XR rows.
kyr_rate_table MakeTable() {
  // The zeroed table matters because rateCount is counted up from 0 while the rows are added.
  kyr_rate_table t{};
  struct Row {
    UCHAR phy;
    ULONG kbps;
    // ctl is an index into this same table, naming the rate used for the ACK: 11 Mb/s has 1 (the 2
    // Mb/s row) and 54 Mb/s has 8 (the 24 Mb/s row).
    UCHAR code, sp, ctl;
  } rows[] = {
      {KYR_PHY_CCK, 1000, 0x1b, 0x00, 0},  {KYR_PHY_CCK, 2000, 0x1a, 0x04, 1},  {KYR_PHY_CCK, 5500, 0x19, 0x04, 1},
      {KYR_PHY_CCK, 11000, 0x18, 0x04, 1}, {KYR_PHY_OFDM, 6000, 0x0b, 0, 4},    {KYR_PHY_OFDM, 9000, 0x0f, 0, 4},
      {KYR_PHY_OFDM, 12000, 0x0a, 0, 6},   {KYR_PHY_OFDM, 18000, 0x0e, 0, 6},   {KYR_PHY_OFDM, 24000, 0x09, 0, 8},
      {KYR_PHY_OFDM, 36000, 0x0d, 0, 8},   {KYR_PHY_OFDM, 48000, 0x08, 0, 8},   {KYR_PHY_OFDM, 54000, 0x0c, 0, 8},
      {KYR_PHY_TURBO, 12000, 0x0b, 0, 12}, {KYR_PHY_XR, 250, 0x03, 0, 13},      {KYR_PHY_XR, 1000, 0x07, 0, 13},
      {KYR_PHY_CCK, 0, 0x01, 0, 0},        {7 /* unknown PHY */, 6000, 0x02, 0, 0},
  };
  for (const Row& r : rows) {
    // Row order fixes the rate indices that the tests hard-code: 0 to 3 CCK, 4 to 11 OFDM, 12
    // turbo, 13 and 14 XR, 15 the zero rate and 16 the unknown PHY. Inserting a row in the middle
    // shifts those after it.
    kyr_rate_table_entry& e = t.info[t.rateCount++];
    e.valid = 1;
    e.phy = r.phy;
    e.rateKbps = r.kbps;
    e.rateCode = r.code;
    e.shortPreamble = r.sp;
    e.controlRate = r.ctl;
  }
  return t;
}

// Needs b above 0 and a + b - 1 within ULONG. For example, 134 bits at 24 per symbol give (134 +
// 23) / 24 = 6 symbols.
constexpr ULONG CeilDiv(ULONG a, ULONG b) { return (a + b - 1) / b; }

// 802.11b (HR/DSSS): preamble + PLCP header (long 144 + 48, short 72 + 24) + ceil(8L / rate),
// and the 10 us SIFS of the 2.4 GHz band.
ULONG StdCck(ULONG len, ULONG kbps, bool short_preamble) {
  const ULONG plcp = short_preamble ? 72 + 24 : 144 + 48;
  // Bits times 1000 over kb/s gives microseconds. 14 bytes at 5.5 Mb/s with a long preamble:
  // 112000 / 5500 rounds up to 21, so 192 + 21 + 10 = 223.
  return plcp + CeilDiv(len * 8 * 1000, kbps) + 10;
}
// 802.11a OFDM: 16 preamble + 4 SIGNAL + 4 per symbol over SERVICE (16) + 8L + tail (6), SIFS 16.
ULONG StdOfdm(ULONG len, ULONG mbps) { return 16 + 4 + 4 * CeilDiv(16 + 8 * len + 6, mbps * 4) + 16; }
// 802.11g ERP-OFDM: the same symbols, 6 us signal extension and the 10 us SIFS.
ULONG StdErpOfdm(ULONG len, ULONG mbps) { return 16 + 4 + 4 * CeilDiv(16 + 8 * len + 6, mbps * 4) + 6 + 10; }

TEST_F(Helpers, CckDurationsAgainstTheStandard) {
  kyr_rate_table t = MakeTable();
  struct Case {
    USHORT rix;
    ULONG kbps;
    ULONG len;
  } cases[] = {{0, 1000, 14}, {0, 1000, 1500}, {1, 2000, 14},   {1, 2000, 2346}, {2, 5500, 14},
               {2, 5500, 1375}, {3, 11000, 14}, {3, 11000, 1375}, {3, 11000, 1500}, {3, 11000, 0}};
  // The lengths mix divisible and non-divisible cases: 1375 bytes take exactly 2000 us at 5.5
  // Mb/s, while 1500 bytes at 11 Mb/s take 1090.9 us. Length 0 leaves just the preamble, header
  // and SIFS.
  for (const Case& c : cases) {
    for (bool sp : {false, true}) {
      SCOPED_TRACE(std::to_string(c.kbps) + " kb/s, " + std::to_string(c.len) + " bytes, short " + std::to_string(sp));
      // The caller's short-preamble flag counts only if the rate has a short-preamble code, so
      // index 0 must give the long duration for both flag values.
      const bool sp_used = sp && t.info[c.rix].shortPreamble != 0;  // 1 Mb/s has no short preamble
      const ULONG std = StdCck(c.len, c.kbps, sp_used);
      // Whole microseconds are counted rounded down where the standard rounds the data time up.
      const bool exact = (c.len * 8 * 1000) % c.kbps == 0;
      // Rounding down instead of up costs exactly 1 us when there is a remainder: 14 bytes at 5.5
      // Mb/s give 192 + 20 + 10 = 222 against 223.
      EXPECT_EQ(kyr_hal_frame_duration(ah, &t, c.len, c.rix, sp), exact ? std : std - 1);
    }
  }
  // 192 + 112 + 10, checked as a literal so that it doesn't depend on StdCck.
  EXPECT_EQ(kyr_hal_frame_duration(ah, &t, 14, 0, 0), 314) << "ACK at 1 Mb/s";
}

TEST_F(Helpers, OfdmAndErpOfdmDurationsAgainstTheStandard) {
  kyr_rate_table t = MakeTable();
  const ULONG mbps[] = {6, 9, 12, 18, 24, 36, 48, 54};
  for (USHORT i = 0; i < 8; i++) {
    for (ULONG len : {14u, 20u, 28u, 100u, 1500u, 2346u}) {
      SCOPED_TRACE(std::to_string(mbps[i]) + " Mb/s, " + std::to_string(len) + " bytes");
      const USHORT d = kyr_hal_frame_duration(ah, &t, len, 4 + i, 0);
      // One result can satisfy both formulas because the 16 us SIFS of 802.11a equals the 6 us
      // extension plus the 10 us SIFS of 802.11g. The helper therefore needs no band argument.
      EXPECT_EQ(d, StdOfdm(len, mbps[i]));
      EXPECT_EQ(d, StdErpOfdm(len, mbps[i]));
      EXPECT_EQ(kyr_hal_frame_duration(ah, &t, len, 4 + i, 1), d) << "no short preamble in OFDM";
    }
  }
  // 16 + 112 + 6 = 134 bits fill 6 symbols of 24 bits, giving 20 + 24 + 16 = 60.
  EXPECT_EQ(kyr_hal_frame_duration(ah, &t, 14, 4, 0), 60) << "ACK at 6 Mb/s";
}

// These rows have no standard formula in this file, so the expected values are literals. In the
// overlong case the sum is 524482, which leaves 194 after the cut to 16 bits.
TEST_F(Helpers, TurboXrAndDegenerateRates) {
  kyr_rate_table t = MakeTable();
  // Turbo: b = 96 bits per symbol, n = ceil(134 / 96) = 2, 4n + 22.
  EXPECT_EQ(kyr_hal_frame_duration(ah, &t, 14, 12, 0), 30);
  // XR below 1 Mb/s: b = 1, n = 134, 4n + 16 + 173; at 1 Mb/s: b = 4, n = 34, 4n + 16 + 76.
  EXPECT_EQ(kyr_hal_frame_duration(ah, &t, 14, 13, 0), 725);
  EXPECT_EQ(kyr_hal_frame_duration(ah, &t, 14, 14, 0), 228);
  // A zero rate has to yield 0 rather than reach a division by the rate.
  EXPECT_EQ(kyr_hal_frame_duration(ah, &t, 14, 15, 0), 0) << "bit rate 0";
  EXPECT_EQ(kyr_hal_frame_duration(ah, &t, 14, 16, 0), 0) << "unknown PHY";
  // 65535 bytes at 1 Mb/s do not fit 16 bits: the result is cut.
  EXPECT_EQ(kyr_hal_frame_duration(ah, &t, 65535, 0, 0), (USHORT)(192 + 65535 * 8 + 10));
}

TEST_F(Helpers, RateMapIsBuiltOnceWithAckDurations) {
  kyr_rate_table t = MakeTable();
  // Limits the map to the CCK and OFDM rows. The turbo row at index 12 carries code 0x0b, the same
  // as 6 Mb/s OFDM, and would compete for one map slot.
  t.rateCount = 12;
  kyr_hal_build_rate_map(ah, &t);
  EXPECT_EQ(t.rateCodeToIndex[0x1b], 0);
  EXPECT_EQ(t.rateCodeToIndex[0x18], 3);
  // 0x18 | 0x04 = 0x1c, so a frame with either preamble form resolves to the same 11 Mb/s row.
  EXPECT_EQ(t.rateCodeToIndex[0x1c], 3) << "rate code | short-preamble code";
  EXPECT_EQ(t.rateCodeToIndex[0x0c], 11);
  // 255 marks a code that no row uses; 0 can't serve because it is a real index.
  EXPECT_EQ(t.rateCodeToIndex[0x00], 255);
  // The ACK is 14 bytes at the control rate, not at the row's own rate: 192 + 56 + 10 = 258 us, or
  // 162 us with the short preamble below.
  EXPECT_EQ(t.info[3].lpAckDuration, StdCck(14, 2000, false));
  EXPECT_EQ(t.info[3].spAckDuration, StdCck(14, 2000, true));
  // Row 11 answers at 24 Mb/s: 134 bits need 2 symbols of 96, so 20 + 8 + 6 + 10 = 44 us.
  EXPECT_EQ(t.info[11].lpAckDuration, StdErpOfdm(14, 24));
  // A second call leaves a built map alone.
  t.info[3].lpAckDuration = 1;
  kyr_hal_build_rate_map(ah, &t);
  // 1 is a marker that no real ACK time here equals; a rebuild would have put 258 back.
  EXPECT_EQ(t.info[3].lpAckDuration, 1);
}

// ---- channels ----

TEST_F(Helpers, FrequencyToChannelNumber) {
  // Expected numbers include the edges between numbering schemes. Above channel 14 the steps are
  // 20 MHz, so 2512 is 15 and 2532 is 16. With zero flags, 4900 still follows that scheme: 15 +
  // 2388 / 20 = 134. Below 5000 the base is 4000, so 4920 gives 920 / 5 = 184. Under the 4.9 GHz
  // rule 4942 becomes 5 and 4945 becomes 10, while the end points 4940 and 4990 keep 188 and 198.
  struct Case {
    ULONG mhz, flags;
    bool rule49;
    ULONG ieee;
  } cases[] = {
      {2412, KYR_CHAN_2GHZ, false, 1},   {2437, KYR_CHAN_2GHZ, false, 6},   {2472, KYR_CHAN_2GHZ, false, 13},
      {2484, KYR_CHAN_2GHZ, false, 14},  {2512, KYR_CHAN_2GHZ, false, 15},  {2532, KYR_CHAN_2GHZ, false, 16},
      {5180, KYR_CHAN_5GHZ, false, 36},  {5825, KYR_CHAN_5GHZ, false, 165}, {5005, KYR_CHAN_5GHZ, false, 1},
      {5000, KYR_CHAN_5GHZ, false, 200}, {4920, KYR_CHAN_5GHZ, false, 184}, {4942, KYR_CHAN_5GHZ, false, 188},
      {4942, KYR_CHAN_5GHZ, true, 5},    {4945, KYR_CHAN_5GHZ, true, 10},    {4940, KYR_CHAN_5GHZ, true, 188},
      {4990, KYR_CHAN_5GHZ, true, 198},  {2412, 0, false, 1},               {2484, 0, false, 14},
      {5180, 0, false, 36},              {4920, 0, false, 184},             {4945, 0, true, 10},
      {4900, 0, false, 134},
  };
  for (const Case& c : cases) {
    // The regulatory domain is what selects the rule here; the country code stays 0 from SetUp.
    obj->ah_caps.eepromRegDomain = c.rule49 ? 0x12 : 0x10;
    EXPECT_EQ(kyr_hal_freq_to_ieee(ah, c.mhz, c.flags), c.ieee) << c.mhz << " flags " << c.flags << " rule " << c.rule49;
  }
}

TEST_F(Helpers, FourPointNineGigahertzRule) {
  // Domain 0x12 turns the rule on, also with bit 14 set (0x4012). 0x834a is 842 with bit 15 set.
  // The separate country code 842 counts with domain 0 or 0x1ff, but not with 0x10.
  struct Case {
    USHORT rd, country;
    bool on;
  } cases[] = {{0x12, 0, true},       {0x4012, 0, true}, {0x834a, 0, true}, {0, 842, true}, {0x1ff, 842, true},
               {0, 840, false},       {0x10, 842, false}, {0x13, 0, false}};
  for (const Case& c : cases) {
    obj->ah_caps.eepromRegDomain = c.rd;
    obj->ah_currentRD = c.country;
    EXPECT_EQ(kyr_hal_use_49ghz_numbering(ah), c.on ? 1u : 0u) << std::hex << c.rd << " " << std::dec << c.country;
  }
  obj->ah_caps.eepromRegDomain = 0x4abc;
  // Bit 14 of the stored word is dropped: 0x4abc becomes 0x0abc.
  EXPECT_EQ(kyr_hal_get_regdomain(ah), 0x0abc);
}

TEST_F(Helpers, ModeIndexOfChannelFlags) {
  // Several pairs test precedence between flag bits. Adding 0x10 moves 0xc0 from mode 3 to 4,
  // 0x140 from 0 to 1 and 0x800 from 5 to 1. With both 0x20 and 0x40 set, 0xe0 resolves like 0xa0.
  struct Case {
    ULONG flags, mode;
  } cases[] = {{0xa0, 2},     {0xc0, 3},    {0x480, 0},    {0x10080, 3}, {0x20080, 3}, {0x40080, 3},
               {0xd0, 4},     {0x150, 1},   {0x810, 1},    {0x800, 5},   {0x140, 0},   {0x10100, 0},
               {0x4140, 0},   {0xe0, 2}};
  for (const Case& c : cases) {
    // The frequency stays 2412 even for flag words that also appear on 5 GHz channels elsewhere,
    // so the mode must come from the flags alone.
    kyr_hal_channel ch{2412, c.flags, 0, 0, 0, 0};
    EXPECT_EQ(kyr_hal_chan_mode_index(ah, &ch), c.mode) << std::hex << c.flags;
  }
}

TEST_F(Helpers, ChannelOrderAndLookup) {
  const kyr_hal_channel_int list[] = {
      {2412, 0xa0, 0, 0, 0, 0, 0, 0, 0}, {2412, 0xc0, 0, 0, 0, 0, 0, 0, 0}, {2437, 0xc0, 0, 0, 0, 0, 0, 0, 0},
      {5180, 0x140, 0, 0, 0, 0, 0, 0, 0}, {5180, 0x150, 0, 0, 0, 0, 0, 0, 0},
  };
  // The list is in ascending order, by frequency first and by flags where frequencies are equal,
  // so every neighbouring pair must compare as less.
  for (size_t i = 0; i + 1 < std::size(list); i++) EXPECT_LT(kyr_hal_chan_compare(&list[i], &list[i + 1]), 0);
  EXPECT_EQ(kyr_hal_chan_compare(&list[0], &list[0]), 0);
  kyr_hal_channel_int passive = list[1];
  passive.channelFlags |= KYR_CHAN_PASSIVE;  // outside the distinguishing mask
  EXPECT_EQ(kyr_hal_chan_compare(&list[1], &passive), 0);

  std::copy(std::begin(list), std::end(list), obj->ah_channels);
  obj->ah_nchan = std::size(list);
  for (const auto& c : list) {
    kyr_hal_channel q{c.channel, c.channelFlags | KYR_CHAN_PASSIVE, 0, 0, 0, 0};
    // The lookup must return a pointer into ah_channels, not a copy. The loop variable has to be a
    // reference, since &c - list is used as the index.
    EXPECT_EQ(kyr_hal_find_channel(ah, &q), &obj->ah_channels[&c - list]);
  }
  // 2462 lies between two stored frequencies, so it can't match by falling off either end of the
  // list.
  kyr_hal_channel missing{2462, 0xc0, 0, 0, 0, 0};
  EXPECT_EQ(kyr_hal_find_channel(ah, &missing), nullptr);

  // Sets the lowest bit of the first word and the highest bit of the second, so a check that skips
  // a word or truncates to 32 bits fails.
  const std::uint64_t empty[2] = {0, 0}, low[2] = {1, 0}, high[2] = {0, 1ull << 63};
  EXPECT_TRUE(kyr_hal_mask_is_empty(empty));
  EXPECT_FALSE(kyr_hal_mask_is_empty(low));
  EXPECT_FALSE(kyr_hal_mask_is_empty(high));
}

// Gives different signs for different channels, which shows that the hook receives the right
// channel and that its result is added as a signed value.
SHORT NoiseAdjust(kyr_hal*, kyr_hal_channel* c) { return c->channel == 2412 ? 3 : -2; }

TEST_F(Helpers, NoiseFloorOfAChannel) {
  const kyr_hal_channel_int list[] = {{2412, 0xa0, 0, 0, 0, 0, 0, 0, 0}, {2437, 0xc0, 0, 0, 0, 0, 0, 0, 0},
                                      {5180, 0x140, 0, 0, 0, 0, 0, 0, 0}, {5210, 0x150, 0, 0, 0, 0, 0, 0, 0}};
  std::copy(std::begin(list), std::end(list), obj->ah_channels);
  obj->ah_nchan = std::size(list);
  ah->GetNoiseAdjust = NoiseAdjust;
  struct Case {
    USHORT mhz;
    ULONG flags;
    SHORT nf;
  } cases[] = {{2412, 0xa0, -98 + 3}, {2437, 0xc0, -96 - 2}, {5180, 0x140, -96 - 2}, {5210, 0x150, -93 - 2},
               {2462, 0xc0, 0}};
  for (const Case& c : cases) {
    kyr_hal_channel ch{c.mhz, c.flags, 0, 0, 0, 0};
    EXPECT_EQ(ah->ops.GetChanNoise(ah, &ch), c.nf) << c.mhz;
  }
  // The hook is optional: without it the plain base of -96 is returned.
  ah->GetNoiseAdjust = nullptr;
  kyr_hal_channel ch{2437, 0xc0, 0, 0, 0, 0};
  EXPECT_EQ(kyr_hal_get_chan_noise(ah, &ch), -96);
}

// Global because the hook is a plain function pointer and can't capture test state.
ULONG g_gpio;
// Answers just for pin 0, the selected pin after SetUp; reading another pin would make the
// asserted case fail.
ULONG GpioGetPriv(kyr_hal*, ULONG pin) { return pin == 0 ? g_gpio : 0; }

TEST_F(Helpers, RfKillOnlyWhenEnabledAndPinReadsExactlyOne) {
  ah->ops.GpioGetPriv = GpioGetPriv;
  struct Case {
    ULONG enabled, gpio;
    ULONG asserted;
  } cases[] = {{0, 1, 0}, {1, 1, 1}, {1, 0, 0}, {1, 2, 0}, {1, 0xFFFFFFFF, 0}};
  for (const Case& c : cases) {
    obj->ah_rfsilentEnabled = c.enabled;
    g_gpio = c.gpio;
    EXPECT_EQ(kyr_hal_rfkill_asserted(ah), c.asserted) << c.enabled << " " << c.gpio;
  }
}

TEST_F(Helpers, BitReversalAndClocks) {
  // 0x62 is 01100010, which reads 01000110 = 0x46 backwards.
  EXPECT_EQ(kyr_hal_reverse_bits(0x62, 8), 0x46u);
  EXPECT_EQ(kyr_hal_analog_rev(ah), 0x46);
  EXPECT_EQ(kyr_hal_reverse_bits(0x1, 4), 0x8u);
  EXPECT_EQ(kyr_hal_reverse_bits(0xF0, 4), 0x0u) << "only the n low bits";
  EXPECT_EQ(kyr_hal_reverse_bits(0x80000000u, 32), 1u);
  // With whole-number division, 44 clocks giving 2 and 21 giving 0 together pin the divisor to 22
  // clocks per microsecond.
  EXPECT_EQ(kyr_hal_clocks_to_usec(ah, 44), 2u);
  EXPECT_EQ(kyr_hal_clocks_to_usec(ah, 21), 0u);
}

// ---- capabilities ----

// Capability bits as the register-chip attaches set them (radio switch off).
constexpr ULONG kChipBits = (1u << 0) | (1u << 1) | (1u << 9) | (1u << 12) | (1u << 14) | (1u << 15) | (1u << 16) |
                            (1u << 17) | (1u << 20);

TEST_F(Helpers, CommonCapabilityAnswers) {
  kyr_hal_caps& c = obj->ah_caps;
  c.capBits = kChipBits;
  c.eepromRegDomain = 0x0065;
  c.keyCacheSize = 40;
  c.totalQueues = 6;
  c.cap36 = 6;
  c.txPowerS16 = 63;
  c.txPowerU16 = 17;
  c.txPowerU32 = 3;
  obj->ah_gpioSelect = 5;
  // Marks cases where just the status is checked, for answers that carry no value worth comparing.
  constexpr long kNoValue = -1;
  // Status 0 means supported. 13 is what types such as 10, 12 and 24 answer until their bits are
  // set further down, and 12 is the answer for unknown types such as 100.
  struct Case {
    ULONG type, subtype;
    HAL_STATUS status;
    long value;
  } cases[] = {
      {0, 0, 0, 0x65},   {1, 0, 13, kNoValue}, {2, 0, 13, kNoValue}, {3, 0, 13, kNoValue}, {4, 0, 12, kNoValue},
      {5, 0, 13, kNoValue}, {6, 0, 0, 40},     {7, 0, 0, 6},        {8, 0, 12, kNoValue},  {9, 0, 0, kNoValue},
      {10, 0, 13, kNoValue}, {11, 0, 0, 0},    {12, 0, 13, kNoValue}, {13, 0, 13, kNoValue}, {14, 0, 13, kNoValue},
      {15, 0, 0, kNoValue}, {15, 1, 0, 63},    {15, 2, 0, 17},      {15, 3, 0, 3},         {15, 4, 13, kNoValue},
      {16, 0, 12, kNoValue}, {17, 0, 12, kNoValue}, {18, 0, 0, kNoValue}, {19, 0, 13, kNoValue}, {20, 0, 13, kNoValue},
      {21, 0, 13, kNoValue}, {22, 0, 13, kNoValue}, {23, 0, 0, kNoValue}, {24, 0, 13, kNoValue}, {25, 0, 13, kNoValue},
      {25, 1, 13, kNoValue}, {25, 2, 0, 5},    {25, 3, 13, kNoValue}, {26, 0, 12, kNoValue}, {27, 0, 12, kNoValue},
      {28, 0, 0, kNoValue}, {29, 0, 13, kNoValue}, {29, 1, 13, kNoValue}, {29, 2, 13, kNoValue}, {30, 0, 13, kNoValue},
      {31, 0, 13, kNoValue}, {32, 0, 13, kNoValue}, {33, 0, 0, 0},   {34, 0, 0, 0},         {35, 0, 0, 0},
      {36, 0, 0, 6},     {37, 0, 13, kNoValue}, {38, 0, 12, kNoValue}, {100, 0, 12, kNoValue},
  };
  for (const Case& k : cases) {
    // A preset that no case expects, so a value the helper failed to write shows up, including
    // where 0 is expected.
    ULONG result = 0xDEAD;
    EXPECT_EQ(kyr_hal_get_capability(ah, k.type, k.subtype, &result), k.status) << k.type << "/" << k.subtype;
    if (k.value != kNoValue) {
      EXPECT_EQ(result, (ULONG)k.value) << k.type << "/" << k.subtype;
    }
  }
  // The bits that switch answers on.
  c.capBits |= (1u << 2) | (1u << 3) | (1u << 4) | (1u << 8) | (1u << 18) | (1u << 21) | (1u << 22) | (1u << 23) |
               (1u << 24) | (1u << 25) | (1u << 26);
  // Some answers work the other way round: clearing these bits turns types 9, 18 and 23 from 0 to
  // 13.
  c.capBits &= ~((1u << 15) | (1u << 16) | (1u << 17) | (1u << 20));
  obj->ah_rfsilentEnabled = 1;
  obj->ah_rfsilent2 = 1;
  struct Flip {
    ULONG type, subtype;
    HAL_STATUS status;
  } flips[] = {{9, 0, 13},  {10, 0, 0},  {12, 0, 0},  {13, 0, 0},  {14, 0, 0},  {18, 0, 13}, {19, 0, 0},
               {21, 0, 0},  {23, 0, 13}, {24, 0, 0},  {25, 0, 0},  {25, 1, 0},  {29, 0, 0},  {30, 0, 0},
               {31, 0, 0},  {32, 0, 0},  {37, 0, 0}};
  // A null result pointer is allowed, for callers that want just the status.
  for (const Flip& f : flips) EXPECT_EQ(kyr_hal_get_capability(ah, f.type, f.subtype, nullptr), f.status) << f.type;
  c.txPowerS16 = -5;
  ULONG result = 0;
  kyr_hal_get_capability(ah, 15, 1, &result);
  // The 16-bit field must be sign-extended into the ULONG; zero extension would give 65531.
  EXPECT_EQ((LONG)result, -5) << "the signed power value";
}

TEST_F(Helpers, SettingCapabilities) {
  HAL_STATUS st = 0;
  // 0 and 4 are the ends of the accepted range. The 5 below is refused and must leave the stored 4
  // in place.
  for (ULONG v : {0u, 4u}) {
    EXPECT_TRUE(ah->ops.SetCapability(ah, 15, 3, v, &st));
    EXPECT_EQ(obj->ah_caps.txPowerU32, v);
  }
  EXPECT_FALSE(ah->ops.SetCapability(ah, 15, 3, 5, &st));
  EXPECT_EQ(st, HAL_EINVAL);
  EXPECT_EQ(obj->ah_caps.txPowerU32, 4u);
  // A non-zero value is stored as 1, which matters because readers may compare with 1.
  EXPECT_TRUE(ah->ops.SetCapability(ah, 25, 1, 7, &st));
  EXPECT_EQ(obj->ah_rfsilentEnabled, 1u);
  EXPECT_TRUE(ah->ops.SetCapability(ah, 25, 1, 0, &st));
  EXPECT_EQ(obj->ah_rfsilentEnabled, 0u);
  EXPECT_TRUE(ah->ops.SetCapability(ah, 25, 2, 0x12345, &st));
  // The selector is kept in 16 bits, so the leading 1 of 0x12345 is lost.
  EXPECT_EQ(obj->ah_gpioSelect, 0x2345);
  // Types the chip layer accepts without doing anything.
  const kyr_hal_priv before = *obj;
  for (ULONG type : {2u, 5u, 11u, 16u, 19u, 20u, 26u, 27u}) {
    st = 0;
    EXPECT_TRUE(ah->ops.SetCapability(ah, type, 3, 1, &st)) << type;
    EXPECT_EQ(st, 0u);
  }
  EXPECT_EQ(0, std::memcmp(&before, obj.get(), sizeof before));
  // Subtype 9 makes types 15 and 25 fail too, although other subtypes of both can be set.
  for (ULONG type : {0u, 15u, 25u, 30u, 99u}) {
    st = 0;
    EXPECT_FALSE(ah->ops.SetCapability(ah, type, 9, 1, &st)) << type;
    EXPECT_EQ(st, HAL_EINVAL);
  }
  EXPECT_FALSE(ah->ops.SetCapability(ah, 99, 0, 0, nullptr)) << "no status pointer";
}

// ---- transmit-queue properties ----

TEST_F(Helpers, QueuePropertyRules) {
  // All ones means default: AIFS becomes 2 and cwmax 1023, but cwmin keeps the marker. Other AIFS
  // values are capped at 255. Contention windows are capped at 1024, then raised to the next 2^n -
  // 1: 8 gives 15, 1000 gives 1023, and 5000 gives 2047. 0xFFFFFFFE isn't the marker, so it is
  // capped too. A retry count of 0 becomes 10, and larger ones stop at 15.
  struct Case {
    ULONG aifs, cwmin, cwmax;
    USHORT sh, lg;
    ULONG want_aifs, want_cwmin, want_cwmax;
    USHORT want_sh, want_lg;
  } cases[] = {
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 2, 0xFFFFFFFF, 1023, 10, 10},
      {0, 0, 0, 1, 1, 0, 1, 1, 1, 1},
      {7, 7, 8, 14, 15, 7, 7, 15, 14, 15},
      {254, 1000, 1023, 16, 0xFFFF, 254, 1023, 1023, 15, 15},
      {255, 1024, 1024, 7, 4, 255, 2047, 2047, 7, 4},
      {300, 5000, 0xFFFFFFFE, 2, 3, 255, 2047, 2047, 2, 3},
      {3, 2, 3, 0, 9, 3, 3, 3, 10, 9},
  };
  for (const Case& c : cases) {
    kyr_hal_txq q{};
    // A zeroed queue counts as free and would be refused, so the type has to be set first.
    q.type = KYR_TXQ_DATA;
    kyr_hal_txq_info in{};
    in.aifs = c.aifs;
    in.cwmin = c.cwmin;
    in.cwmax = c.cwmax;
    in.shretry = c.sh;
    in.lgretry = c.lg;
    ASSERT_TRUE(kyr_hal_set_txq_props(ah, &q, &in));
    EXPECT_EQ(q.aifs, c.want_aifs) << c.aifs;
    EXPECT_EQ(q.cwmin, c.want_cwmin) << c.cwmin;
    EXPECT_EQ(q.cwmax, c.want_cwmax) << c.cwmax;
    EXPECT_EQ(q.shretry, c.want_sh) << c.sh;
    EXPECT_EQ(q.lgretry, c.want_lg) << c.lg;
  }
}

TEST_F(Helpers, QueuePropertiesRoundTripAndFreeQueues) {
  kyr_hal_txq q{};
  // The values already satisfy the limits, such as 15 and 1023 being 2^n - 1, so they must come
  // back unchanged. Most differ from one another, which exposes swapped fields.
  kyr_hal_txq_info in{1, 4, 6, 3, 2, 15, 1023, 7, 4, {8, 9, 1504, 11}, 0x55, 1, 1, 1, 0x77};
  kyr_hal_txq_info out{};
  EXPECT_FALSE(kyr_hal_set_txq_props(ah, &q, &in)) << "free queue";
  EXPECT_FALSE(kyr_hal_get_txq_props(ah, &out, &q));

  q.type = KYR_TXQ_DATA;
  ASSERT_TRUE(kyr_hal_set_txq_props(ah, &q, &in));
  EXPECT_EQ(q.uapsd, 1u) << "U-APSD subtype on a data queue";
  EXPECT_EQ(q.setup, 0u) << "only the queue set-up takes that word";
  // Preset to a value found in neither the queue nor the input, so a copy in either direction
  // would be noticed.
  out.setup = 0xABCD;
  ASSERT_TRUE(kyr_hal_get_txq_props(ah, &out, &q));
  EXPECT_EQ(out.qword0, 1u);
  EXPECT_EQ(out.subtype, 4u);
  EXPECT_EQ(out.qflags, 6u);
  EXPECT_EQ(out.qword3, 3u);
  EXPECT_EQ(out.aifs, 2u);
  EXPECT_EQ(out.cwmin, 15u);
  EXPECT_EQ(out.cwmax, 1023u);
  EXPECT_EQ(out.shretry, 7);
  EXPECT_EQ(out.lgretry, 4);
  EXPECT_EQ(out.qwords[2], 1504u);
  EXPECT_EQ(out.setup, 0xABCDu) << "not copied back";
  EXPECT_EQ(out.acm, 1u);
  EXPECT_EQ(out.wmeParams, 1);
  EXPECT_EQ(out.band, 1);
  EXPECT_EQ(out.hw11, 0x77u);

  // Reuses the same input with subtype 4, so the queue type alone accounts for the different
  // U-APSD result.
  kyr_hal_txq beacon{};
  beacon.type = KYR_TXQ_BEACON;
  ASSERT_TRUE(kyr_hal_set_txq_props(ah, &beacon, &in));
  EXPECT_EQ(beacon.uapsd, 0u) << "U-APSD only on data queues";
}

}  // namespace
