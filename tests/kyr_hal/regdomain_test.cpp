// Regulatory tables row by row against their written-down form, the channel-list builder as one
// table of cases, and the lookups that read its result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kyr_hal/kyr_hal.h"
#include "kyr_hal/kyr_hal_regdomain.h"
#include "kyr_hal/kyr_hal_template.h"
#include "regtables_text.h"

namespace {

// ---- text helpers ----

std::string Trim(std::string s) {
  // For a blank string both searches find nothing. The result is then an empty string, and substr
  // is not called with a position past the end.
  const auto b = s.find_first_not_of(" \t\n");
  const auto e = s.find_last_not_of(" \t\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Empty pieces in the middle are kept, so columns do not shift, but an empty piece at the end is
// dropped: "a; ;b;" gives "a", "" and "b". A text may therefore end with its separator.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!Trim(cur).empty()) out.push_back(Trim(cur));
  return out;
}

// Base 0 reads the prefix: "0x10" is 16 and "10" is 10, but "010" would be read as octal 8. Text
// without a number throws and fails the test.
std::uint64_t Num(const std::string& s) { return std::stoull(Trim(s), nullptr, 0); }

// Cells of a "| a | b | ... |" line.
std::vector<std::string> Cells(const std::string& line) {
  // A line that starts with a bar yields an empty first piece, which is removed so that index 0 is
  // the first real column. The bar at the end needs no care, since Split drops an empty last
  // piece.
  std::vector<std::string> c = Split(line, '|');
  if (!c.empty() && c.front().empty()) c.erase(c.begin());
  return c;
}

std::vector<std::vector<std::string>> TableLines(const char* text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!Trim(line).empty()) rows.push_back(Cells(line));
  return rows;
}

// "0, 2, 10", "45 to 49", "-" -> a 128-bit row mask.
kyr_hal_mask128 RowMask(const std::string& text) {
  // Bit j of the mask stands for row j of a band table, with rows 0 to 63 in the first word and 64
  // to 127 in the second: "45 to 49" sets bits 45 to 49 of w[0], and row 70 is bit 6 of w[1].
  kyr_hal_mask128 m{{0, 0}};
  const std::string t = Trim(text);
  if (t == "-" || t.empty()) return m;
  for (const std::string& part : Split(t, ',')) {
    int a = 0, b = 0;
    // A single number fills one of the two fields, so the result is 1 and the other branch reads
    // it.
    if (std::sscanf(part.c_str(), "%d to %d", &a, &b) == 2) {
      for (int j = a; j <= b; j++) m.w[j / 64] |= 1ull << (j % 64);
    } else {
      a = std::stoi(part);
      m.w[a / 64] |= 1ull << (a % 64);
    }
  }
  return m;
}

bool SameMask(const kyr_hal_mask128& a, const kyr_hal_mask128& b) { return a.w[0] == b.w[0] && a.w[1] == b.w[1]; }

// ---- the tables ----

TEST(RegTables, ModesInWalkOrder) {
  const std::pair<ULONG, ULONG> want[] = {{0x2, 0x2150},     {0x1, 0x140},      {0x4, 0xa0},      {0x8, 0xc0},
                                          {0x20, 0xd0},      {0x40, 0x150},     {0x800, 0x10080}, {0x2000, 0x20080},
                                          {0x4000, 0x40080}, {0x1000, 0x10100}, {0x8000, 0x20100}, {0x10000, 0x40100}};
  ASSERT_EQ(std::size(want), std::size(kyr_hal_modes));
  // Compared by position, because the order is part of what is tested: a full list is cut in the
  // order of this walk, before it is sorted.
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(kyr_hal_modes[i].mode, want[i].first) << i;
    EXPECT_EQ(kyr_hal_modes[i].channelFlags, want[i].second) << i;
  }
}

TEST(RegTables, CountriesRowByRow) {
  std::map<std::string, std::vector<ULONG>> allow;
  // The allowances are built in two steps: countries on the first list get all seven, then a
  // pattern line replaces the whole set for the countries it names. The order of the steps
  // matters, since a country in both texts must end with its pattern.
  for (const std::string& iso : Split(regtext::kAllowAll, ',')) allow[iso] = {1, 1, 1, 1, 1, 1, 1};
  for (const auto& cells : TableLines(regtext::kPatterns)) {
    std::vector<ULONG> bits;
    for (const std::string& b : Split(cells[0], ',')) bits.push_back((ULONG)Num(b));
    for (const std::string& iso : Split(cells[1], ',')) allow[iso] = bits;
  }
  const std::vector<std::string> rows = Split(regtext::kCountries, ';');
  ASSERT_EQ(rows.size(), 144u);
  ASSERT_EQ(std::size(kyr_hal_countries), 144u);
  for (size_t i = 0; i < rows.size(); i++) {
    char iso[3] = {};
    unsigned code = 0, pair = 0;
    // The country code is read as decimal and the pair as hexadecimal, as the text writes them.
    ASSERT_EQ(std::sscanf(rows[i].c_str(), "%2s %u %x", iso, &code, &pair), 3) << rows[i];
    const kyr_hal_country_row& r = kyr_hal_countries[i];
    SCOPED_TRACE(rows[i]);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.regDmnPair, pair);
    EXPECT_STREQ(r.iso, iso);
    // Checked first, because indexing a map with a country that has no entry would add an empty
    // list, and the loop below would read past its end.
    ASSERT_TRUE(allow.count(iso));
    const std::vector<ULONG>& a = allow[iso];
    const ULONG got[] = {r.allow11g, r.allowTurbo5, r.allow108g, r.allowHt20_2g, r.allowHt40_2g, r.allowHt20_5g,
                         r.allowHt40_5g};
    for (int k = 0; k < 7; k++) EXPECT_EQ(got[k] != 0, a[k] != 0) << "allowance " << k;
    EXPECT_EQ(r.upperLimit, std::string(iso) == "US" ? 5825u : 7000u);
    ASSERT_NE(r.name, nullptr);
    EXPECT_GT(std::strlen(r.name), 0u);
  }
  EXPECT_STREQ(kyr_hal_countries[0].name, "DEBUG");
  EXPECT_STREQ(kyr_hal_countries[1].name, "NO_COUNTRY_SET");
  EXPECT_STREQ(kyr_hal_find_country_row(840)->name, "UNITED STATES");
}

TEST(RegTables, PairsRowByRow) {
  std::map<unsigned, std::vector<std::uint64_t>> japan;  // flags, passive, default country
  // The Japanese pairs are described in a text of their own. A pair found there takes all of its
  // remaining columns from it; any other pair gets the common values in the else branch.
  for (const std::string& r : Split(regtext::kJapanBlock, ';')) {
    unsigned code = 0, flags = 0, country = 0;
    unsigned long long passive = 0;
    ASSERT_EQ(std::sscanf(r.c_str(), "%x: 5 GHz flags %x, passive-scan mask %llx, default country %u", &code, &flags,
                          &passive, &country),
              4)
        << r;
    japan[code] = {flags, passive, country};
  }
  EXPECT_EQ(japan.size(), 36u);
  std::vector<unsigned> flags3;
  for (const std::string& c : Split(regtext::kPairFlags3, ',')) flags3.push_back((unsigned)Num(c));
  const std::vector<std::string> rows = Split(regtext::kPairs, ';');
  ASSERT_EQ(rows.size(), 80u);
  ASSERT_EQ(std::size(kyr_hal_pairs), 80u);
  for (size_t i = 0; i < rows.size(); i++) {
    unsigned code = 0, d5 = 0, d2 = 0;
    ASSERT_EQ(std::sscanf(rows[i].c_str(), "%x (%x, %x)", &code, &d5, &d2), 3) << rows[i];
    const kyr_hal_pair_row& r = kyr_hal_pairs[i];
    SCOPED_TRACE(rows[i]);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.regDmn5G, d5);
    EXPECT_EQ(r.regDmn2G, d2);
    if (japan.count(code)) {
      EXPECT_EQ((d5 & 0xff), 0x40u);
      EXPECT_EQ(r.flags5G, japan[code][0]);
      EXPECT_EQ(r.flags2G, 4u);
      EXPECT_EQ(r.passiveMask, japan[code][1]);
      EXPECT_EQ(r.defaultCountry, japan[code][2]);
    } else {
      // Pairs outside the Japanese block have 5 GHz flags 3 if listed, 2 for 0x62 alone, and
      // otherwise 0.
      const bool three = std::find(flags3.begin(), flags3.end(), code) != flags3.end();
      EXPECT_EQ(r.flags5G, three ? 3u : (code == 0x62 ? 2u : 0u));
      EXPECT_EQ(r.flags2G, 0u);
      // Bits 0 to 62 are set, so the pair takes none of those bits away from the passive-scan mask
      // of a domain.
      EXPECT_EQ(r.passiveMask, 0x7fffffffffffffffull);
      EXPECT_EQ(r.defaultCountry, 0u);
    }
  }
}

TEST(RegTables, DomainsRowByRow) {
  std::map<unsigned, std::vector<std::string>> five;  // 11a; turbo; 108a
  // An entry reads "code: 11a rows; turbo rows; 108a rows" and ends with a full stop. The commas
  // inside the three parts are left for RowMask. A part without rows must be written as "-", or
  // the count of three would not hold.
  auto read5 = [&](const char* text) {
    for (const std::string& entry : Split(text, '.')) {
      const auto colon = entry.find(':');
      ASSERT_NE(colon, std::string::npos) << entry;
      const std::vector<std::string> masks = Split(entry.substr(colon + 1), ';');
      ASSERT_EQ(masks.size(), 3u) << entry;
      five[(unsigned)Num(entry.substr(0, colon))] = masks;
    }
  };
  read5(regtext::kDomain5g);
  read5(regtext::kWorld5g);
  const auto rows = TableLines(regtext::kDomains);
  ASSERT_EQ(rows.size(), 50u);
  ASSERT_EQ(std::size(kyr_hal_domains), 50u);
  for (size_t i = 0; i < rows.size(); i++) {
    const auto& c = rows[i];
    const kyr_hal_domain_row& d = kyr_hal_domains[i];
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(d.code, Num(c[0]));
    EXPECT_EQ(d.ctl, Num(c[1]));
    EXPECT_EQ(d.dfsMask, Num(c[2]));
    EXPECT_EQ(d.passiveMask, Num(c[3]));
    EXPECT_EQ(d.flags, Num(c[4]));
    EXPECT_TRUE(SameMask(d.chan11b, RowMask(c[5])));
    EXPECT_TRUE(SameMask(d.chan11g, RowMask(c[6])));
    EXPECT_TRUE(SameMask(d.chan108g, RowMask(c[7])));
    const auto f = five.find(d.code);
    // A domain without a 5 GHz entry must have three empty masks in the table, so dashes stand in
    // and the checks below run for it as well.
    const std::vector<std::string> m5 = f != five.end() ? f->second : std::vector<std::string>{"-", "-", "-"};
    EXPECT_TRUE(SameMask(d.chan11a, RowMask(m5[0])));
    EXPECT_TRUE(SameMask(d.chanTurbo, RowMask(m5[1])));
    EXPECT_TRUE(SameMask(d.chan108a, RowMask(m5[2])));
  }
}

struct BandCase {
  const char* name;
  const kyr_hal_band_row* table;
  size_t count;
  const char* text;
  // The layouts differ after the first five columns. Width and step come from the text in layout 1
  // and from bw and step of this struct in the other two, so the zeros in the 5 GHz case are not
  // used.
  int layout;  // 0: 2.4 GHz (power, gain, passive), 1: 5 GHz (all columns), 2: turbo (dfs, passive)
  UCHAR bw, step;
};

TEST(RegTables, BandTablesRowByRow) {
  const BandCase cases[] = {
      {"11b", kyr_hal_band_11b, std::size(kyr_hal_band_11b), regtext::kBand11b, 0, 20, 5},
      {"11g", kyr_hal_band_11g, std::size(kyr_hal_band_11g), regtext::kBand11g, 0, 20, 5},
      {"108g", kyr_hal_band_108g, std::size(kyr_hal_band_108g), regtext::kBand108g, 0, 40, 40},
      {"5 GHz", kyr_hal_band_5g, std::size(kyr_hal_band_5g), regtext::kBand5g, 1, 0, 0},
      {"5 GHz turbo", kyr_hal_band_5g_turbo, std::size(kyr_hal_band_5g_turbo), regtext::kBand5gTurbo, 2, 40, 40},
  };
  // One count per case, in the same order. Both the text and the table are held to it, so a row
  // lost from both at once is noticed.
  const size_t counts[] = {25, 16, 5, 50, 64};
  for (size_t k = 0; k < std::size(cases); k++) {
    const BandCase& bc = cases[k];
    const auto rows = TableLines(bc.text);
    SCOPED_TRACE(bc.name);
    ASSERT_EQ(rows.size(), counts[k]);
    ASSERT_EQ(bc.count, counts[k]);
    for (size_t i = 0; i < rows.size(); i++) {
      const auto& c = rows[i];
      const kyr_hal_band_row& b = bc.table[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(Num(c[0]), i);
      EXPECT_EQ(b.lowChannel, Num(c[1]));
      EXPECT_EQ(b.highChannel, Num(c[2]));
      EXPECT_EQ(b.powerDfs, Num(c[3]));
      EXPECT_EQ(b.antennaMax, Num(c[4]));
      if (bc.layout == 1) {
        EXPECT_EQ(b.channelBW, Num(c[5]));
        EXPECT_EQ(b.channelSep, Num(c[6]));
        EXPECT_EQ(b.useDfs, Num(c[7]));
        EXPECT_EQ(b.usePassScan, Num(c[8]));
        EXPECT_EQ(b.regClassId, Num(c[9]));
      } else {
        EXPECT_EQ(b.channelBW, bc.bw);
        EXPECT_EQ(b.channelSep, bc.step);
        EXPECT_EQ(b.regClassId, 0);
        EXPECT_EQ(b.useDfs, bc.layout == 2 ? Num(c[5]) : 0u);
        // The turbo text has a DFS column before the passive one, which moves passive scan from
        // column 5 to column 6.
        EXPECT_EQ(b.usePassScan, Num(c[bc.layout == 2 ? 6 : 5]));
      }
    }
  }
}

TEST(RegTables, JapanRemapsHoldBothKeysOfEachLine) {
  const auto rows = TableLines(regtext::kRemap);
  ASSERT_EQ(rows.size(), 7u);
  ASSERT_EQ(std::size(kyr_hal_japan_remap_value), 14u);
  ASSERT_EQ(std::size(kyr_hal_japan_remap_country), 7u);
  for (size_t i = 0; i < rows.size(); i++) {
    // Splitting "0x40 and 0x8188" at the spaces gives three pieces with the word "and" in the
    // middle, so the keys are pieces 0 and 2. Line i fills rows 2i and 2i + 1 of the value table,
    // which turns 7 lines into 14 rows, and row i of the country table.
    const std::vector<std::string> keys = Split(rows[i][0], ' ');  // "0x40 and 0x8188"
    const USHORT lo = (USHORT)Num(rows[i][2]), hi = (USHORT)Num(rows[i][3]);
    for (int k = 0; k < 2; k++) {
      const kyr_hal_remap_row& r = kyr_hal_japan_remap_value[2 * i + k];
      EXPECT_EQ(r.key, Num(keys[k == 0 ? 0 : 2]));
      EXPECT_EQ(r.upTo5002, lo);
      EXPECT_EQ(r.above5002, hi);
    }
    const kyr_hal_remap_row& c = kyr_hal_japan_remap_country[i];
    EXPECT_EQ(c.key, Num(rows[i][1]));
    EXPECT_EQ(c.upTo5002, lo);
    EXPECT_EQ(c.above5002, hi);
  }
}

// ---- a chip in memory for the builder ----

struct FakeChip {
  // Must stay the first member, with ah at the start of kyr_hal_priv: Of casts the kyr_hal pointer
  // that the hooks receive straight back to the FakeChip around it.
  kyr_hal_priv priv;
  ULONG modes = 0x0C;
  std::map<ULONG, USHORT> eeprom;  // word offset -> value; a missing word fails the read
  ULONG dfsAttachResult = 0;
  int dfsAttaches = 0, dfsDetaches = 0;
  int powerLimitCalls = 0;

  static FakeChip* Of(kyr_hal* ah) { return reinterpret_cast<FakeChip*>(ah); }
};

HAL_BOOL Edges(kyr_hal*, USHORT flags, USHORT* low, USHORT* high) {
  if (flags & KYR_CHAN_5GHZ) {
    *low = 4900;
    *high = 5850;
  } else {
    *low = 2312;
    *high = 2484;
  }
  return TRUE;
}
ULONG Modes(kyr_hal* ah) { return FakeChip::Of(ah)->modes; }
HAL_BOOL ReadWord(kyr_hal* ah, ULONG offset, USHORT* value) {
  const auto& e = FakeChip::Of(ah)->eeprom;
  const auto it = e.find(offset);
  if (it == e.end()) return FALSE;
  *value = it->second;
  return TRUE;
}
HAL_BOOL PowerLimits(kyr_hal* ah, kyr_hal_channel* chans, ULONG count) {
  FakeChip::Of(ah)->powerLimitCalls++;
  for (ULONG i = 0; i < count; i++) {
    // Doubling gives a value the regulatory tables do not hold, such as 54 from 27, so a test can
    // tell that the chip's limits were applied and copied on.
    chans[i].maxTxPower = (std::int8_t)(2 * chans[i].maxRegTxPower);
    chans[i].minTxPower = 1;
  }
  return TRUE;
}
ULONG DfsAttach(kyr_hal* ah) {
  FakeChip::Of(ah)->dfsAttaches++;
  // Zero means success; the DFS test sets another value to make the build fail.
  return FakeChip::Of(ah)->dfsAttachResult;
}
void DfsDetach(kyr_hal* ah) { FakeChip::Of(ah)->dfsDetaches++; }

struct Builder : ::testing::Test {
  std::unique_ptr<FakeChip> chip = std::make_unique<FakeChip>();
  kyr_hal* ah = &chip->priv.ah;
  kyr_hal_channel out[255] = {};
  ULONG n = 0;
  UCHAR classids[16] = {};
  ULONG nclass = 0;

  // Also called by hand inside the table-driven tests. The builder keeps the country, the list and
  // the DFS type between builds, and a case must not see what the last one left.
  void SetUp() override {
    chip->priv = kyr_hal_priv{};
    chip->priv.ah = kyr_hal_common_template();
    // All 17 mode bits but 0x20, which gives 0x1FFDF. Tests that want 2.4 GHz turbo switch it on
    // themselves.
    chip->modes = 0x1FFFF & ~0x20u;
    chip->eeprom.clear();
    chip->dfsAttachResult = 0;
    chip->dfsAttaches = chip->dfsDetaches = chip->powerLimitCalls = 0;
    ah->ops.GetChannelEdges = Edges;
    ah->ops.GetWirelessModes = Modes;
    ah->ops.EepromRead = ReadWord;
    ah->ops.GetChipPowerLimits = PowerLimits;
    ah->ops.DfsAttach = DfsAttach;
    ah->ops.DfsDetach = DfsDetach;
    // A separate field from modes above. The Japanese remap looks here for 11a (bit 0x01), while
    // the list is limited by what the GetWirelessModes hook returns.
    chip->priv.ah_caps.wirelessModes = 0x0D;
  }
  // EEPROM version below 0x4000: capability word at 0xcf (bit 15 Japan flag, bit 6).
  void SetRegCap(USHORT cap, USHORT version = 0x3000) {
    chip->eeprom[0xc1] = version;
    // The version word decides where the capability word is looked up: 0x3000 puts it at 0xcf,
    // 0x5002 at 0xca. If this helper is not called, both words are missing and reading them fails.
    chip->eeprom[version < 0x4000 ? 0xcf : 0xca] = cap;
  }
  HAL_BOOL Build(USHORT rd, USHORT cc, ULONG modes, ULONG max = 255, ULONG outdoor = 0, ULONG extended = 0) {
    chip->priv.ah_caps.eepromRegDomain = rd;
    std::memset(out, 0, sizeof out);
    std::memset(classids, 0, sizeof classids);
    nclass = 0;
    // A value no build returns, so a failed build has to write 0 itself for the checks on n to
    // pass.
    n = 0xdead;
    return kyr_hal_build_channel_list(ah, out, max, &n, classids, sizeof classids, &nclass, cc, modes, outdoor,
                                      extended);
  }
  // Writes the channels as "2412/a0 2412/c0", frequency in decimal and flags in hexadecimal, the
  // same form that Freqs builds. One string comparison then checks order, flags and count
  // together.
  std::string List() const {
    std::string s;
    for (ULONG i = 0; i < n; i++) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%u/%x", i ? " " : "", out[i].channel, out[i].channelFlags);
      s += b;
    }
    return s;
  }
  const kyr_hal_priv& P() const { return chip->priv; }
};

// Frequencies lo..hi in 5 MHz steps, each with the flags given, in list order.
std::string Freqs(unsigned lo, unsigned hi, std::initializer_list<unsigned> flags, unsigned step = 5) {
  std::string s;
  for (unsigned f = lo; f <= hi; f += step)
    for (unsigned fl : flags) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%u/%x", s.empty() ? "" : " ", f, fl);
      s += b;
    }
  return s;
}

TEST_F(Builder, OutcomesByEepromValueAndCountry) {
  struct Case {
    const char* what;
    USHORT rd, cc;
    USHORT regcap;  // capability word (bit 6); 0xffff: no capability words in the EEPROM
    ULONG modes, max, outdoor, extended;
    bool ok;
    std::string list;
    USHORT country, pair, rd5, rd2;
    const char* iso;
  };
  // Eleven channels from 2412 to 2462, each as 11b and then 11g, 22 records in all; Europe has two
  // frequencies more.
  const std::string us11bg = Freqs(2412, 2462, {0xa0, 0xc0});
  const std::string eu11bg = Freqs(2412, 2472, {0xa0, 0xc0});
  // Some rows worked out. A maximum of 5 is used up by the first mode walked, 11b, so 2412 to 2432
  // come out without any 11g. An HT40 channel needs 20 MHz to one side: with the extension above,
  // the US list ends at 2462 - 20 = 2442, and with it below, it starts at 2412 + 20 = 2432. Flag
  // 0x200 marks the passive channels, as in 2467/2a0.
  const Case cases[] = {
      {"no value, no country: the US", 0, 0, 0xffff, 0x0C, 255, 0, 0, true, us11bg, 840, 0x3a, 0x160, 0xa10, "US"},
      {"EEPROM country wins over the request", 0x8000 | 276, 840, 0xffff, 0x0C, 255, 0, 0, true, eu11bg, 276, 0x37,
       0x130, 0x199, "DE"},
      {"pair with a default country wins too", 0x40, 840, 0, 0x0C, 255, 0, 0, true,
       eu11bg, 392, 0x40, 0x140, 0xa40, "JP"},
      {"world 0x63 for the US: 0x10 whatever bit 6", 0x63, 840, 0x40, 0x0C, 255, 0, 0, true, us11bg, 840, 0x10,
       0x110, 0xa10, "US"},
      {"world 0x60 for the US, bit 6 set: 0x3a", 0x60, 840, 0x40, 0x0C, 255, 0, 0, true, us11bg, 840, 0x3a, 0x160,
       0xa10, "US"},
      {"world 0x60 for the US, bit 6 clear: 0x10", 0x60, 840, 0x00, 0x0C, 255, 0, 0, true, us11bg, 840, 0x10, 0x110,
       0xa10, "US"},
      {"world 0x60, bit 6 unreadable: 0x10", 0x60, 840, 0xffff, 0x0C, 255, 0, 0, true, us11bg, 840, 0x10, 0x110, 0xa10,
       "US"},
      {"maximum 5 stops in the first mode, then sorts", 0, 0, 0xffff, 0x0C, 5, 0, 0, true, Freqs(2412, 2432, {0xa0}),
       840, 0x3a, 0x160, 0xa10, "US"},
      {"a pair value alone: no country row", 0x37, 0, 0xffff, 0x04, 255, 0, 0, true, Freqs(2412, 2472, {0xa0}), 0, 0x37,
       0x130, 0x199, ""},
      {"HT40 above never reaches the top 20 MHz", 0, 840, 0xffff, 0x2000, 255, 0, 0, true, Freqs(2412, 2442, {0x20080}),
       840, 0x3a, 0x160, 0xa10, "US"},
      {"HT40 below starts 20 MHz up", 0, 840, 0xffff, 0x4000, 255, 0, 0, true, Freqs(2432, 2462, {0x40080}), 840, 0x3a,
       0x160, 0xa10, "US"},
      {"world 0x60 11b, without extended channels", 0x60, 0, 0xffff, 0x04, 255, 0, 0, true, Freqs(2412, 2462, {0xa0}),
       0, 0x60, 0x60, 0x60, ""},
      {"world 0x60 11b, extended: passive 2467, 2472, 2484", 0x60, 0, 0xffff, 0x04, 255, 0, 1, true,
       Freqs(2412, 2462, {0xa0}) + " 2467/2a0 2472/2a0 2484/2a0", 0, 0x60, 0x60, 0x60, ""},
      {"world 0x60 11g, extended: passive 2467, 2472, 2477", 0x60, 0, 0xffff, 0x08, 255, 0, 1, true,
       Freqs(2412, 2462, {0xc0}) + " 2467/2c0 2472/2c0 2477/2c0", 0, 0x60, 0x60, 0x60, ""},
      {"a mode the chip lacks gives nothing", 0, 0, 0xffff, 0x20, 255, 0, 0, false, "", 840, 0x3a, 0x160, 0xa10, "US"},
      {"country not allowed by the pair", 0x37, 840, 0xffff, 0x0C, 255, 0, 0, false, "", 0, 0, 0, 0, ""},
      {"unknown EEPROM value", 0x1234, 0, 0xffff, 0x0C, 255, 0, 0, false, "", 0, 0, 0, 0, ""},
      {"unknown EEPROM country", 0x8000 | 999, 0, 0xffff, 0x0C, 255, 0, 0, false, "", 0, 0, 0, 0, ""},
      // What a register chip's EEPROM code 0 (or an unknown code) gives: the row's own pair.
      {"EEPROM country 0: the no-country row", 0x8000, 0, 0xffff, 0x0C, 255, 0, 0, true, us11bg, 0, 0x10, 0x110, 0xa10,
       "NA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The value 0xffff leaves the EEPROM map empty, so the capability read fails and the builder
    // has to do without bit 6.
    if (c.regcap != 0xffff) SetRegCap(c.regcap);
    const HAL_BOOL ok = Build(c.rd, c.cc, c.modes, c.max, c.outdoor, c.extended);
    EXPECT_EQ(ok != 0, c.ok);
    if (!c.ok) {
      EXPECT_EQ(n, 0u);
      // A failed build may still have settled the country: in the row with a mode the chip lacks,
      // 840 is stored before the list turns out empty. Rows with country 0 fail earlier and are
      // not checked for it.
      if (c.country != 0) {
        EXPECT_EQ(P().ah_currentRD, c.country);
      }
      continue;
    }
    EXPECT_EQ(List(), c.list);
    EXPECT_EQ(n, P().ah_nchan);
    EXPECT_EQ(P().ah_currentRD, c.country);
    EXPECT_EQ(ah->ah_countryCode, c.country);
    EXPECT_EQ(P().ah_regPair, c.pair);
    EXPECT_EQ(P().ah_currentRD5G, c.rd5);
    EXPECT_EQ(P().ah_currentRD2G, c.rd2);
    EXPECT_STREQ(P().ah_iso, c.iso);
  }
}

// The maximum is capped at 128 whatever the caller's room: the US with every mode the chip has
// makes more channels than that.
TEST_F(Builder, ListIsCappedAt128) {
  ULONG total = 0;
  // Built one mode at a time, so no single list reaches the cap and the sum shows how many
  // channels there would be. Mode 0x20 is not offered by this chip, so its build fails and adds
  // nothing.
  for (ULONG bit = 1; bit <= 0x10000; bit <<= 1)
    if (Build(0, 840, bit, 255)) total += n;
  ASSERT_GT(total, 128u) << "the modes one by one";
  ASSERT_TRUE(Build(0, 840, 0x1FFFF, 255));
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(P().ah_nchan, 128u);
  ASSERT_TRUE(Build(0, 840, 0x1FFFF, 100));
  EXPECT_EQ(n, 100u) << "a smaller maximum stands";
}

TEST_F(Builder, RecordsCarryPowerGainCtlAndChipLimits) {
  ASSERT_TRUE(Build(0, 0, 0x0C));
  EXPECT_EQ(chip->powerLimitCalls, 1);
  // US 2.4 GHz: 11b and 11g row 5 of both tables, 27 dBm with antenna gain 6, domain 0xa10 (CTL 0x10).
  for (ULONG i = 0; i < n; i++) {
    const kyr_hal_channel_int& h = P().ah_channels[i];
    SCOPED_TRACE(h.channel);
    EXPECT_EQ(out[i].maxRegTxPower, 27);
    EXPECT_EQ(out[i].maxTxPower, 54) << "the chip's limits reach the caller";
    EXPECT_EQ(h.maxTxPower, 54) << "and come back into the list";
    EXPECT_EQ(h.minTxPower, 1);
    EXPECT_EQ(h.antennaMax, 6);
    // The low digit is the mode, added to the domain's 0x10: 1 for the CCK channels of 11b, 2 for
    // 11g and, further down, 4 for 2.4 GHz turbo.
    EXPECT_EQ(h.conformanceTestLimit, (h.channelFlags & KYR_CHAN_CCK) ? 0x11u : 0x12u);
    EXPECT_EQ(out[i].privFlags, 0);
  }
  // 2.4 GHz turbo of the US: 108g row 2 (2437 MHz), CTL 0x10 | 4.
  chip->modes = 0x20;
  ASSERT_TRUE(Build(0, 0, 0x20));
  EXPECT_EQ(List(), "2437/d0");
  EXPECT_EQ(P().ah_channels[0].conformanceTestLimit, 0x14u);
}

TEST_F(Builder, FiveGigahertzClassIdsPassiveDfsAndDomainFlags) {
  chip->modes = 0x01;
  // US 11a: domain 0x160 rows 13, 23, 30, 41; DFS mask 0x1, passive 0x3 (the pair's mask keeps it).
  ASSERT_TRUE(Build(0x8000 | 840, 0, 0x01));
  // The ids come in the order of the band rows walked, not by number, which is why 4 stands before
  // 3.
  EXPECT_EQ(std::vector<UCHAR>(classids, classids + nclass), (std::vector<UCHAR>{1, 2, 4, 3}));
  EXPECT_EQ(nclass, 4u);
  // 4 + 4 + 11 + 5 channels, the last at 5825 MHz: the US limit.
  EXPECT_EQ(n, 24u);
  const kyr_hal_channel_int* c5260 = nullptr;
  for (ULONG i = 0; i < n; i++)
    if (P().ah_channels[i].channel == 5260) c5260 = &P().ah_channels[i];
  ASSERT_NE(c5260, nullptr);
  EXPECT_EQ(c5260->channelFlags, 0x140u | KYR_CHAN_PASSIVE) << "row 23 passive bit 0x1 meets the domain's 0x3";
  EXPECT_EQ(c5260->privFlags, KYR_CHAN_PRIV_DFS) << "DFS bits 0x3 meet the domain's 0x1; not bit 1";
  EXPECT_EQ(chip->dfsAttaches, 1) << "DFS type 1";
  EXPECT_EQ(P().ah_dfsDomain, 1u);

  // Japan 0x140 (flags 0x2, the pair's 0x46 replaces them): private flag 0x04 on every channel.
  SetRegCap(0);  // no Japan flag: no remap
  // Japan has DFS type 0, so this build detaches what the US build attached and attaches nothing
  // itself.
  ASSERT_TRUE(Build(0x40, 0, 0x01));
  ASSERT_GT(n, 0u);
  for (ULONG i = 0; i < n; i++) {
    EXPECT_EQ(P().ah_channels[i].regDmnFlags, 0x46u);
    EXPECT_TRUE(out[i].privFlags & KYR_CHAN_PRIV_DOMAIN40);
  }
  EXPECT_EQ(chip->dfsDetaches, 1) << "the DFS type went from 1 to 0";
  EXPECT_EQ(P().ah_dfsDomain, 0u);

  // Europe 0x37: 5 GHz 0x130, DFS mask 0x2 -> type 2; a DFS attach that fails fails the build.
  chip->dfsAttachResult = 5;
  EXPECT_FALSE(Build(0x37, 0, 0x01));
  // Counted over the whole test: the US build attached once, the Japanese one did not, and this
  // failing attach is the second.
  EXPECT_EQ(chip->dfsAttaches, 2);
  EXPECT_EQ(P().ah_dfsDomain, 2u) << "stored before the attach";
}

TEST_F(Builder, HalfAndQuarterRateChannelsOnlyWithTheirCapabilities) {
  chip->modes = 0x01;
  // Public safety (842, pair 0x12, 5 GHz domain 0x165): rows 3 (5 MHz), 4 (10 MHz), 5 (20 MHz).
  auto count = [&](ULONG flag) {
    ULONG k = 0;
    for (ULONG i = 0; i < n; i++) k += (out[i].channelFlags & flag) ? 1 : 0;
    return k;
  };
  // Succeeds without the two capabilities because the 20 MHz row is still there; the half and
  // quarter rate rows are left out.
  ASSERT_TRUE(Build(0x12, 0, 0x01));
  EXPECT_EQ(count(KYR_CHAN_HALF) + count(KYR_CHAN_QUARTER), 0u);
  EXPECT_EQ(P().ah_currentRD, 0) << "pair 0x12 names no default country";
  chip->priv.ah_caps.capBits = (1u << KYR_HAL_CAPBIT_HALF) | (1u << KYR_HAL_CAPBIT_QUARTER);
  ASSERT_TRUE(Build(0x12, 0, 0x01));
  // Steps of 5 MHz: (4985 - 4945) / 5 + 1 = 9 half-rate channels, and (4987 - 4942) / 5 + 1 = 10
  // quarter-rate ones.
  EXPECT_EQ(count(KYR_CHAN_HALF), 9u) << "4945..4985";
  EXPECT_EQ(count(KYR_CHAN_QUARTER), 10u) << "4942..4987";
  for (ULONG i = 1; i < n; i++) EXPECT_LE(out[i - 1].channel, out[i].channel) << "sorted";
}

TEST_F(Builder, JapanRemapRewritesTheEepromValue) {
  struct Case {
    USHORT rd, cc, version, cap;
    ULONG chipModes;
    USHORT wantRd, wantCountry;
    // Tells whether the builder gets as far as reading the flag, not whether it remaps. In the row
    // without 11a the flag is read and found set, yet the value stays 0x40.
    bool flagRead;
  };
  const Case cases[] = {
      {0x40, 0, 0x5002, 0x0800, 0x0D, 0x89, 4016, true},    // by value, version up to 0x5002 (cap at 0xca)
      {0x8188, 0, 0x5003, 0x0800, 0x0D, 0x8c, 4019, true},  // by value, above 0x5002
      {0, 397, 0x3000, 0x8000, 0x0D, 0x8a, 4017, true},     // no value: by the country asked (cap at 0xcf)
      {0x40, 0, 0x3000, 0x0800, 0x0D, 0x40, 392, true},     // bit 11 is not the flag below 0x4000
      {0x40, 0, 0x3000, 0x8000, 0x0C, 0x40, 392, true},     // no 11a on the chip
      {0x37, 0, 0x3000, 0x8000, 0x0D, 0x37, 0, false},      // not a Japanese value: the flag is not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.rd << " " << c.version);
    SetUp();
    SetRegCap(c.cap, c.version);
    chip->priv.ah_caps.wirelessModes = c.chipModes;
    chip->priv.ah_currentRD = 0;
    // The result is not checked, as the case is about the EEPROM value and country that the build
    // leaves behind.
    Build(c.rd, c.cc, 0x0C);
    EXPECT_EQ(P().ah_caps.eepromRegDomain, c.wantRd);
    EXPECT_EQ(P().ah_currentRD, c.wantCountry);
    // The flag is bit 15 of the capability word for versions below 0x4000 and bit 11 from there
    // on, so 0x0800 counts at version 0x5002 and not at 0x3000.
    EXPECT_EQ(P().ah_japanFlag != 0, c.flagRead && (c.cap & (c.version < 0x4000 ? 0x8000 : 0x0800)) != 0);
  }
}

TEST_F(Builder, FailedBuildKeepsThePreviousList) {
  ASSERT_TRUE(Build(0, 0, 0x0C));
  const ULONG before = n;
  EXPECT_FALSE(Build(0x1234, 0, 0x0C));
  // The caller's count and the kept list part ways here: a failed build sets n to 0, but the list
  // and country inside the chip stay those of the last good build. That is why the count is saved
  // first.
  EXPECT_EQ(P().ah_nchan, before);
  EXPECT_EQ(P().ah_currentRD, 840);
}

TEST_F(Builder, LookupsAfterABuild) {
  ASSERT_TRUE(Build(0, 0, 0x0C));
  kyr_hal_channel c11g{2437, 0xc0, 0, 0, 0, 0};
  kyr_hal_channel c11b{2437, 0xa0, 0, 0, 0, 0};
  // The US list ends at 2462, so this channel is not found. The CTL lookup then answers 255, and
  // the antenna reduction answers 0.
  kyr_hal_channel absent{2472, 0xc0, 0, 0, 0, 0};
  EXPECT_EQ(kyr_hal_get_channel_ctl(ah, &c11g), 0x12);
  EXPECT_EQ(kyr_hal_get_channel_ctl(ah, &c11b), 0x11);
  EXPECT_EQ(kyr_hal_get_channel_ctl(ah, &absent), 255);
  EXPECT_EQ(kyr_hal_antenna_reduction(ah, &c11g, 30), 18) << "30 - 2 x 6";
  EXPECT_EQ(kyr_hal_antenna_reduction(ah, &c11g, 10), 0) << "floored at 0";
  EXPECT_EQ(kyr_hal_antenna_reduction(ah, &absent, 30), 0);
  ASSERT_NE(kyr_hal_find_channel(ah, &c11g), nullptr);

  kyr_hal_reginfo info{};
  kyr_hal_get_regulatory_info(ah, &info);
  EXPECT_EQ(info.countryCode, 840);
  EXPECT_EQ(info.eepromRegDomain, 0);
  EXPECT_EQ(info.regDomain5G, 0x160);
  EXPECT_EQ(info.regDomain2G, 0xa10);
  EXPECT_EQ(info.world, 1) << "EEPROM value 0";
  EXPECT_STREQ(info.iso, "US");

  struct World {
    USHORT rd;
    UCHAR world;
  } worlds[] = {{0x60, 1}, {0x6a, 1}, {0x199, 1}, {0x3a, 0}, {0x8000 | 0x60, 0}};
  for (const World& w : worlds) {
    chip->priv.ah_caps.eepromRegDomain = w.rd;
    kyr_hal_get_regulatory_info(ah, &info);
    EXPECT_EQ(info.world, w.world) << std::hex << w.rd;
  }
}

// Without a country, a world pair (or 0x199) answers the CTL from the channel's flags alone,
// listed or not; a named country answers from the list.
TEST_F(Builder, CtlOfTheWorldByFlags) {
  struct Row {
    ULONG flags;
    UCHAR ctl;
  } rows[] = {{0xa0, 0xe1}, {0xc0, 0xe2}, {0xd0, 0xe4}, {0x150, 0xe3}, {0x140, 0xe0}, {0x80, 0xe0}};
  for (USHORT rd : {0x60, 0x6a, 0x199}) {
    // A build for 0x199 would be refused, so the list is built for 0x60 and the value is exchanged
    // afterwards. The country has to stay 0, or the lookup would go to the list.
    ASSERT_TRUE(Build(rd == 0x199 ? 0x60 : rd, 0, 0x0C)) << std::hex << rd;
    ASSERT_EQ(P().ah_currentRD, 0);
    chip->priv.ah_caps.eepromRegDomain = rd;  // 0x199 is no EEPROM value a build takes
    for (const Row& r : rows) {
      kyr_hal_channel c{2484, r.flags, 0, 0, 0, 0};  // 2484 MHz: not in the list
      EXPECT_EQ(kyr_hal_get_channel_ctl(ah, &c), r.ctl) << std::hex << rd << " flags " << r.flags;
    }
  }
  ASSERT_TRUE(Build(0x37, 276, 0x0C));
  kyr_hal_channel absent{2484, 0xa0, 0, 0, 0, 0};
  EXPECT_EQ(kyr_hal_get_channel_ctl(ah, &absent), 255) << "a country: no world rule";
}

TEST_F(Builder, CountryLookupsAndValidity) {
  EXPECT_EQ(kyr_hal_find_country("JP"), 392) << "the first of the JP rows";
  EXPECT_EQ(kyr_hal_find_country("US"), 840);
  // 0 is both the code of the "NA" row and the answer for an unknown or null name, so a caller
  // cannot tell these apart.
  EXPECT_EQ(kyr_hal_find_country("NA"), 0);
  EXPECT_EQ(kyr_hal_find_country("XX"), 0);
  EXPECT_EQ(kyr_hal_find_country(nullptr), 0);

  struct Valid {
    USHORT rd;
    bool ok;
  } valid[] = {{0x00, true},          {0x3a, true},  {0x6a, true}, {0x53, false}, {0x6b, false}, {0x1ff, false},
               {0x8000 | 840, true}, {0x8000 | 4035, true}, {0x8000 | 1, false}};
  for (const Valid& v : valid) EXPECT_EQ(kyr_hal_regdomain_valid(v.rd) != 0, v.ok) << std::hex << v.rd;

  // SetUp leaves out mode 0x20; with all 17 bits on the chip, whatever is missing from the answer
  // was removed by the country's row or its domains.
  chip->modes = 0x1FFFF;
  struct Modes {
    USHORT cc;
    ULONG want;
  } modes[] = {
      {840, 0x1FFFF},                                     // everything allowed
      {255, 0x1FFFF & ~0x42u & ~0x1800u & ~0x1E000u},     // F2: 11g and 108g only; 5 GHz 0x330 has 11a
      {8, 0x1FFFF & ~0x42u & ~0x1E000u & ~0x1000u & ~0x01u},  // AL: pair 0x03, 5 GHz 0x198 has no 11a
      {999, 0},                                           // not in the table
  };
  for (const Modes& m : modes) EXPECT_EQ(kyr_hal_country_modes(ah, m.cc), m.want) << m.cc;
}

TEST(RegSteps, ClassIdListAndStableSort) {
  UCHAR ids[3] = {};
  ULONG count = 0;
  // The list has room for three. The 0 and the second 5 are dropped without using a place, 9 takes
  // the last one, and 11 is refused without raising the count.
  for (UCHAR id : {UCHAR(0), UCHAR(5), UCHAR(7), UCHAR(5), UCHAR(9), UCHAR(11)}) kyr_hal_add_class_id(ids, 3, &count, id);
  EXPECT_EQ(std::vector<UCHAR>(ids, ids + 3), (std::vector<UCHAR>{5, 7, 9}));
  EXPECT_EQ(count, 3u) << "0 ignored, 5 once, 11 finds the list full";

  // Equal channels (flags differ only outside the compared bits) keep their order.
  kyr_hal_channel_int chans[4] = {};
  const std::pair<USHORT, ULONG> in[] = {{2437, 0xc0}, {2412, 0xa0 | 0x200}, {2412, 0xa0}, {2412, 0x40080}};
  for (int i = 0; i < 4; i++) {
    chans[i].channel = in[i].first;
    chans[i].channelFlags = in[i].second;
    // Holds the place in the input, so that the order of the three 2412 MHz records can be checked
    // after the sort. They must come out as 1, 2, 3, with the 2437 MHz record (0) behind them.
    chans[i].regDmnFlags = (ULONG)i;
  }
  kyr_hal_sort_channels(chans, 4);
  EXPECT_EQ(chans[0].regDmnFlags, 1u);
  EXPECT_EQ(chans[1].regDmnFlags, 2u);
  EXPECT_EQ(chans[2].regDmnFlags, 3u);
  EXPECT_EQ(chans[3].regDmnFlags, 0u);
}

}  // namespace
