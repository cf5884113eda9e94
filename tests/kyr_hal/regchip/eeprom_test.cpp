// EEPROM block, regulatory code conversion, channel power and the transmit power level of the
// register chips, on objects in memory.
#include <map>
#include <sstream>

#include "pure_chip.h"

namespace regchiptest {
namespace {

// Each TEST_P of this suite runs once per chip id given at the bottom of the file; kv3302() picks
// between the two sets of expected values inside a test.
class Eeprom : public PureChipTest {};

// The code table as it is published: "code country; ..." with one range row.
constexpr const char kCodeTable[] =
    "0 0; 16 840; 32 124; 33 32; 34 76; 48 276; 49 724; 50 250; 51 804; 52 40; 53 756; 54 56; 64 4013; 65 4013; "
    "66 36; 67 156; 68 344; 69 410; 70 554; 71 702; 72 158; 73 4015; 80 376; 81 484; 82 208; 83 246; 84 276; "
    "85 300; 86 352; 87 372; 88 380; 89 442; 90 528; 91 578; 92 620; 93 752; 94 826; 95 100; 96 191; 97 196; "
    "98 203; 99 233; 100 348; 101 428; 102 440; 103 616; 104 642; 105 643; 106 703; 107 705; 108 792; 109 356; "
    "110 360; 111 458; 112 608; 113 764; 114 48; 115 818; 116 400; 117 414; 118 422; 119 504; 120 512; 121 682; "
    "122 710; 123 784; 125 152; 126 170; 127 218; 128 604; 129 858; 130 862; 131 255; 132 255; 133 438; 160 393; "
    "161 394; 162 395; 163 396; 164 397; 165 399; 166-194 4007; 208 8; 209 12; 210 51; 211 31; 212 112; 213 84; "
    "214 68; 215 96; 216 188; 217 214; 218 222; 219 268; 220 320; 221 340; 222 364; 223 398; 224 408; 225 411; "
    "226 412; 227 446; 228 807; 229 470; 230 492; 231 586; 232 591; 233 630; 234 634; 235 891; 236 760; 237 780; "
    "238 788; 239 840; 240 842; 241 704; 242 887; 243 716";

// Splits the text at each ';' and reads a code and a country from each piece; the stream
// extraction skips the blank after the separator. kv3303 changes a single row, code 73, so both
// chips are checked against one text.
std::vector<std::pair<unsigned, unsigned>> ParseCodeTable(bool kv3303) {
  std::vector<std::pair<unsigned, unsigned>> rows;
  std::stringstream in(kCodeTable);
  std::string item;
  while (std::getline(in, item, ';')) {
    std::stringstream f(item);
    std::string code;
    unsigned country;
    f >> code >> country;
    // The code is read as a string because one row holds a range. "166-194 4007" becomes 29 rows,
    // the country rising with the code, so code 185 gets 4007 + 19 = 4026.
    if (auto dash = code.find('-'); dash != std::string::npos) {
      const unsigned first = std::stoul(code.substr(0, dash)), last = std::stoul(code.substr(dash + 1));
      for (unsigned c = first; c <= last; c++) rows.push_back({c, country + (c - first)});
    } else {
      const unsigned c = std::stoul(code);
      rows.push_back({c, kv3303 && c == 73 ? 4013 : country});
    }
  }
  return rows;
}

TEST_P(Eeprom, CodeTableMatchesThePublishedRowsOnEveryRow) {
  const auto expect = ParseCodeTable(!kv3302());
  // Must be fatal: the loop below indexes the chip's table with the parsed count, so a longer list
  // would read past its last row.
  ASSERT_EQ(expect.size(), static_cast<std::size_t>(KH_REGCODE_ROWS));
  const kh_regcode_row* table = kh_regcode_table(GetParam());
  for (std::size_t i = 0; i < expect.size(); i++) {
    EXPECT_EQ(table[i].code, expect[i].first) << "row " << i;
    EXPECT_EQ(table[i].country, expect[i].second) << "row " << i;
  }
}

TEST_P(Eeprom, RegulatoryValueForEveryCode) {
  std::map<unsigned, unsigned> table;
  for (auto [code, country] : ParseCodeTable(!kv3302())) table.emplace(code, country);
  const std::map<unsigned, unsigned> kv3302_pairs = {{0x9b, 0x53}, {0x9c, 0x54}, {0x9d, 0x58}, {0x9e, 0x5c},
                                                     {0x9f, 0x13}, {0xf4, 0x07}, {0xf5, 0x08}, {0xf6, 0x32},
                                                     {0xf7, 0x38}, {0xf8, 0x39}, {0xf9, 0x40}, {0xfa, 0x42},
                                                     {0xfb, 0x46}};
  int mismatches = 0;
  for (unsigned c = 0; c <= 0xFFFF; c++) {
    unsigned expect;
    // KV3302 shifts only 0x90 to 0x9a down by 0x30, while KV3303 looks at bits 4 to 7 alone, so it
    // also shifts codes with a high byte: 0x195 becomes 0x165. Both turn 0x95 into 0x65.
    if (kv3302() ? (c >= 0x90 && c <= 0x9a) : (c & 0xf0) == 0x90) {
      expect = (c - 0x30) & 0xFFFF;
    } else if (kv3302() && kv3302_pairs.count(c)) {
      expect = kv3302_pairs.at(c);
    } else {
      // Bit 15 marks a country number. A code without a row gives the bare 0x8000, as 0xf6 does on
      // KV3303; code 16 gives 0x8000 | 840.
      expect = 0x8000 | (table.count(c) ? table.at(c) : 0);
    }
    chip_.SetImage16(KH_EE_REGCODE, static_cast<std::uint16_t>(c));
    // At most nine mismatches are printed; the rest only raise the count, which the check after
    // the loop compares with 0.
    if (kyr_hal_eeprom_regcode(ah()) != expect && ++mismatches < 10) ADD_FAILURE() << "code " << c;
  }
  EXPECT_EQ(mismatches, 0);
  // The published examples.
  struct Example {
    unsigned code, kv3302, kv3303;
  };
  for (Example e : {Example{16, 0x8000 | 840, 0x8000 | 840}, Example{0x95, 0x65, 0x65}, Example{0x9b, 0x53, 0x6b},
                    Example{0xf6, 0x32, 0x8000}, Example{185, 0x8000 | 4026, 0x8000 | 4026},
                    Example{73, 0x8000 | 4015, 0x8000 | 4013}}) {
    chip_.SetImage16(KH_EE_REGCODE, static_cast<std::uint16_t>(e.code));
    EXPECT_EQ(kyr_hal_eeprom_regcode(ah()), kv3302() ? e.kv3302 : e.kv3303) << e.code;
  }
}

// Image with distinct bytes everywhere: 2.4 GHz values by (kind, channel), 5 GHz points with
// rising, falling and uneven runs.
void FillImage(PureChip& c) {
  // The order of these offsets is the index order of chanPower, so kind k is expected in
  // chanPower[k]. Values run from 21 to 114 and fit a byte: channel 12 holds 32, 52, 72, 92 and
  // 112.
  const ULONG at[5] = {KH_EE_P0_2G, KH_EE_P1_2G, KH_EE_P2_2G, KH_EE_P3_2G, KH_EE_P4_2G};
  for (int k = 0; k < 5; k++)
    for (int ch = 1; ch <= 14; ch++) c.rc()->eeImage[at[k] + ch - 1] = static_cast<UCHAR>(20 * (k + 1) + ch);
  // Fifteen points per run: P0 climbs from 10 to 136, P12 falls from 200 to 102, and P3 jumps
  // about, with 68, 95, 31 and 70 at points 4 to 7. The uneven run shows up a wrong neighbour or a
  // wrong rounding direction.
  for (int k = 0; k < 15; k++) {
    c.rc()->eeImage[KH_EE_CAL5_P0 + k] = static_cast<UCHAR>(10 + 9 * k);
    c.rc()->eeImage[KH_EE_CAL5_P12 + k] = static_cast<UCHAR>(200 - 7 * k);
    c.rc()->eeImage[KH_EE_CAL5_P3 + k] = static_cast<UCHAR>((k * k * 3) % 97 + 20);
  }
}

TEST_P(Eeprom, ChannelPowerOfEvery24GhzChannelComesFromTheImage) {
  FillImage(chip_);
  for (int ch = 0; ch <= 15; ch++) {
    kyr_hal_chan_power(ah(), 0, static_cast<UCHAR>(ch));
    for (int k = 0; k < 5; k++) {
      const int expect = ch >= 1 && ch <= 14 ? 20 * (k + 1) + ch : 255;
      EXPECT_EQ(rc()->chanPower[k], expect) << "channel " << ch << " P" << k;
    }
  }
}

TEST_P(Eeprom, ChannelPowerOfEvery5GhzRowInterpolatesTheCalibrationPoints) {
  FillImage(chip_);
  struct Row {
    int chan, p0, p12, p3;
  };
  // Computed by hand from the points of FillImage and the published interpolation table.
  const Row rows[] = {
      {8, 28, 186, 32},    {12, 28, 186, 32},   {16, 28, 186, 32},   {34, 37, 179, 47},   {36, 37, 179, 47},
      {38, 37, 186, 32},   {40, 55, 165, 95},   {42, 57, 164, 79},   {44, 59, 162, 63},   {46, 61, 160, 47},
      {48, 64, 158, 31},   {52, 73, 151, 70},   {56, 76, 149, 85},   {60, 79, 147, 100},  {64, 82, 144, 115},
      {100, 91, 137, 69},  {104, 94, 135, 56},  {108, 97, 133, 43},  {112, 100, 130, 29}, {116, 102, 129, 44},
      {120, 104, 127, 60}, {124, 106, 125, 76}, {128, 109, 123, 92}, {132, 112, 121, 83}, {136, 115, 119, 74},
      {140, 118, 116, 64}, {149, 127, 109, 42}, {153, 129, 108, 38}, {157, 131, 106, 34}, {161, 136, 102, 26},
      {165, 136, 102, 26}, {184, 10, 200, 20},  {188, 13, 198, 21},  {192, 16, 196, 22},  {196, 19, 193, 23},
  };
  // The rows step from the lower point by a fraction of the difference, cut toward zero. Channel
  // 44 is halfway between points 5 and 6: P0 is 55 + 9 / 2 = 59, P1 and P2 are 165 - 7 / 2 = 162,
  // P3 is 95 - 64 / 2 = 63.
  for (const Row& r : rows) {
    kyr_hal_chan_power(ah(), 1, static_cast<UCHAR>(r.chan));
    const std::vector<int> got(rc()->chanPower, rc()->chanPower + 5);
    EXPECT_EQ(got, (std::vector<int>{r.p0, r.p12, r.p12, r.p3, 0})) << "channel " << r.chan;
  }
  for (int ch : {0, 1, 14, 37, 50, 150, 200, 255}) {
    kyr_hal_chan_power(ah(), 1, static_cast<UCHAR>(ch));
    const std::vector<int> got(rc()->chanPower, rc()->chanPower + 5);
    EXPECT_EQ(got, (std::vector<int>{255, 255, 255, 255, 0})) << "channel " << ch;
  }
  // The published example: points 5 = 20 and 6 = 28 give 24 on channel 44.
  rc()->eeImage[KH_EE_CAL5_P0 + 5] = 20;
  rc()->eeImage[KH_EE_CAL5_P0 + 6] = 28;
  kyr_hal_chan_power(ah(), 1, 44);
  EXPECT_EQ(rc()->chanPower[0], 24);
}

// Selector 0x04 takes 8 off P0, 0x08 leaves it as read, and 0x10 replaces v by (v * 7 - 112) >> 3
// in the other slots; 0x14 does both. For P1 on channel 12 that is 52 * 7 - 112 = 252, and 252 >>
// 3 = 31.
TEST_P(Eeprom, PowerControlSelectorsLowerP0AndRescaleTheRest) {
  FillImage(chip_);
  struct Case {
    UCHAR control, band, chan;
    std::vector<int> expect;
  };
  const Case cases[] = {
      {0x04, 0, 12, {32 - 8, 52, 72, 92, 112}},                                   // powerStateB = 1
      {0x08, 0, 12, {32, 52, 72, 92, 112}},                                       // powerStateB = 2
      {0x10, 0, 12, {32, (52 * 7 - 112) >> 3, (72 * 7 - 112) >> 3, (92 * 7 - 112) >> 3, (112 * 7 - 112) >> 3}},
      {0x14, 1, 40, {55 - 8, (165 * 7 - 112) >> 3, (165 * 7 - 112) >> 3, (95 * 7 - 112) >> 3, 0x77}},  // P4 kept
  };
  for (const Case& c : cases) {
    // The mark 0x77 tells a slot left alone from one written: the 5 GHz case expects it back, the
    // 2.4 GHz cases expect it overwritten.
    rc()->chanPower[4] = 0x77;
    rc()->powerControl = c.control;
    kyr_hal_chan_power(ah(), c.band, c.chan);
    EXPECT_EQ(std::vector<int>(rc()->chanPower, rc()->chanPower + 5), c.expect) << std::hex << int(c.control);
  }
  // The published example: 32 rescaled is 14.
  rc()->eeImage[KH_EE_P1_2G] = 32;
  rc()->powerControl = 0x10;
  kyr_hal_chan_power(ah(), 0, 1);
  EXPECT_EQ(rc()->chanPower[1], 14);
}

// A plain test on its own KV3302 object, outside the per-chip suite, since the level pairs apply
// to this chip alone.
TEST(Kv3302TxPowerLevel, EveryLevelTakesItsReductionPair) {
  plat::Machine machine;
  PureChip chip(0x3302);
  FillImage(chip);
  RfRecorder::Install(chip.ah);
  chip.rc()->curBand = 0;
  chip.rc()->curChanNum = 6;
  // Published pairs: levels -> (reduction of P1..P4, reduction of P0); every other level 114, 57.
  const std::map<int, std::pair<int, int>> pairs = {
      {14, {112, 56}}, {16, {109, 54}}, {18, {106, 53}}, {20, {104, 52}}, {22, {96, 48}}, {26, {80, 40}},
      {28, {72, 36}},  {30, {64, 32}},  {34, {40, 20}},  {36, {24, 12}},  {40, {0, 0}}};
  for (int level = 0; level <= 63; level++) {
    // Clearing bit 0 lets an odd level share the pair of the even one below, so 15 looks up 14 and
    // gets 112, 56. Level 24 has no entry and gets 114, 57.
    const auto it = pairs.find(level & ~1);
    const auto [a, b] = it != pairs.end() ? it->second : std::pair<int, int>{114, 57};
    chip.rc()->powerRegSet = 1;
    RfRecorder::Log().clear();
    HAL_STATUS st = 0x55;
    EXPECT_EQ(kv3302SetTxPowerLevel(chip.ah, static_cast<USHORT>(level), &st), 1u);
    EXPECT_EQ(chip.rc()->powerRegSet, 0);
    const int base[5] = {26, 46, 66, 86, 106};  // channel 6 of FillImage
    // The subtraction wraps in a byte instead of stopping at 0. At level 14 P0 is 26 - 56 = -30,
    // stored as 226; at level 40 nothing is taken off.
    std::vector<int> expect = {(base[0] - b) & 0xFF};
    for (int k = 1; k < 5; k++) expect.push_back((base[k] - a) & 0xFF);
    EXPECT_EQ(std::vector<int>(chip.rc()->chanPower, chip.rc()->chanPower + 5), expect) << "level " << level;
    EXPECT_EQ(RfRecorder::Log(), (std::vector<std::string>{"ApplyTxPower"})) << "level " << level;
  }
  EXPECT_EQ(chip.ah->ops.SetTxPowerLevel, kv3302SetTxPowerLevel);
  // Both pointers are null, so the hook has to refuse before it looks at either.
  EXPECT_EQ(kv3303_template.ops.SetTxPowerLevel(nullptr, 40, nullptr), 0u) << "KV3303 refuses the level";
}

TEST_P(Eeprom, BlockDefaultsAndReleaseOfOwnCalibrationBuffers) {
  kyr_hal_eeprom* ee = chip_.ee();
  ee->ee_version = KYR_HAL_EEPROM_VERSION_DEFAULT;
  EXPECT_TRUE(kyr_hal_eeprom_set_defaults(ah(), ee));
  EXPECT_EQ(ee->ee_turbo5Disable, 0);
  EXPECT_EQ(ee->ee_turbo2Disable, 0);
  EXPECT_EQ(ee->ee_Amode + ee->ee_Bmode + ee->ee_Gmode, 3);
  ee->ee_version = 0x3FFF;
  kyr_hal_eeprom_set_defaults(ah(), ee);
  EXPECT_EQ(ee->ee_turbo2Disable, 1) << "an old EEPROM has no 108g";

  // Buffers are freed only when the block owns them and the version is new enough.
  for (USHORT version : {0x3FFF, 0x4008}) {
    ee->ee_version = version;
    ee->ee_calBufFlag = 1;
    int freed_marker = 0;
    // The old version gets the address of a local, which must not reach the allocator; the new one
    // gets a real block, which detach has to free and null.
    ee->ee_calBuf[1] = version == 0x4008 ? kyr_hal_malloc(nullptr, 32) : &freed_marker;
    kyr_hal_eeprom_detach(ah(), ee);
    EXPECT_EQ(ee->ee_calBuf[1] == nullptr, version == 0x4008) << version;
    ee->ee_calBuf[1] = nullptr;
  }
}

TEST_P(Eeprom, ResetStatsClearsTheBlockAndSetsBothLevelsTo20) {
  rc()->stats.fcsBad = 7;
  rc()->stats.level[0] = 3;
  ah()->ops.ResetStats(ah());
  EXPECT_EQ(rc()->stats.fcsBad, 0u);
  EXPECT_EQ(rc()->stats.level[0], 20u);
  EXPECT_EQ(rc()->stats.level[1], 20u);
}

INSTANTIATE_TEST_SUITE_P(Chips, Eeprom, ::testing::Values(0x3302, 0x3303), PureChipName);

}  // namespace
}  // namespace regchiptest
