// RF back-ends of the register chips against the simulated chip: the register and RF-word
// transcripts of channel programming per RF type and pass, antennas, front-end switches,
// transmit power, power control, gain control and ladders, the bank switch and power tracking.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kyr_hal/regchip/kh_rf.h"
#include "pure_chip.h"
#include "regchip_fixture.h"

namespace regchiptest {
namespace {

using Device = kvsim::chips::RegChipDevice;

// One write to a PHY register: reg is the offset from the start of the PHY window, value the low
// byte. The defaulted comparison lets tests compare whole transcripts as vectors.
struct PhyWrite {
  std::uint16_t reg;
  std::uint8_t value;
  bool operator==(const PhyWrite&) const = default;
};

struct ChipType {
  std::uint16_t chip;
  std::uint8_t type;
};

// Attaches a chip of one RF type and reads back what the driver wrote. The helpers build on each
// other: PhyWrites filters the device's journal, and RfWords and ValuesOf are derived from
// PhyWrites. All of them cover the time since the last ClearJournal, so a test clears the journal
// right before the call it examines.
class Rf : public RegChipFixture, public ::testing::WithParamInterface<ChipType> {
 protected:
  // edit may change the product before the chip is plugged in. The journal is cleared after
  // attach, because attach itself programs a channel and would otherwise appear in the first
  // transcript.
  void Plug(const std::function<void(Product&)>& edit = nullptr) {
    Product p = Device::Preset(GetParam().chip, GetParam().type);
    if (edit) edit(p);
    PlugChip(GetParam().chip, p);
    ASSERT_NE(AttachHal(), nullptr);
    dev().ClearJournal();
  }
  bool kv3303() const { return GetParam().chip == 0x3303; }
  UCHAR type() const { return GetParam().type; }

  // PHY writes in order (registers lie 4 apart; the high half of each, at +2, is dropped).
  std::vector<PhyWrite> PhyWrites() {
    std::vector<PhyWrite> out;
    const auto& j = dev().journal();
    for (size_t i = 0; i < j.size(); i++) {
      const auto& a = j[i];
      // Drops reads and accesses outside the PHY window; what is left keeps its order in the
      // journal.
      if (!a.write || a.address < Device::kPhyFirst || a.address > Device::kPhyLast) continue;
      if ((a.address - Device::kPhyFirst) % 4 != 0) continue;  // the high half of a register
      out.push_back({static_cast<std::uint16_t>(a.address - Device::kPhyFirst), static_cast<std::uint8_t>(a.value)});
    }
    return out;
  }
  // RF words assembled from 0x3D0, 0x3CC and 0x3C8 (the last latches the word).
  std::vector<std::uint32_t> RfWords() {
    // A word takes three writes: 0x09EFC0 is 0x09 to 0x3D0, 0xEF to 0x3CC and 0xC0 to 0x3C8. hi
    // and mid keep their values between words, so a word is formed at each write of 0x3C8 from the
    // latest upper bytes.
    std::vector<std::uint32_t> w;
    std::uint32_t hi = 0, mid = 0;
    for (const PhyWrite& p : PhyWrites()) {
      if (p.reg == 0x3D0) hi = p.value;
      if (p.reg == 0x3CC) mid = p.value;
      if (p.reg == 0x3C8) w.push_back(hi << 16 | mid << 8 | p.value);
    }
    return w;
  }
  std::vector<std::uint8_t> ValuesOf(std::uint16_t reg) {
    std::vector<std::uint8_t> v;
    for (const PhyWrite& p : PhyWrites())
      if (p.reg == reg) v.push_back(p.value);
    return v;
  }
  // Tests presence without regard to position, for transcripts in which other words may stand
  // around the one sought.
  static bool Has(const std::vector<std::uint32_t>& w, std::uint32_t x) {
    return std::find(w.begin(), w.end(), x) != w.end();
  }
  // Calls the back-end directly, without Reset. curBand and curChanNum are updated only after the
  // call, as Reset does it, so the back-end can compare the new band with the old one. Type 5
  // relies on this to decide whether to write its band words.
  void SetChannel(UCHAR band, UCHAR chan, UCHAR pass) {
    dev().ClearJournal();
    Passive([&] { rc()->rfOps.SetChannel(ah_, band, chan, pass); });
    rc()->curBand = band;
    rc()->curChanNum = chan;
  }
};

// Takes the types from the simulated device's own list for each chip, so a type added there also
// runs through the Rf tests.
std::vector<ChipType> AllTypes() {
  std::vector<ChipType> v;
  for (std::uint16_t chip : {0x3302, 0x3303})
    for (std::uint8_t t : Device::RfTypes(chip)) v.push_back({chip, t});
  return v;
}
std::string TypeName(const ::testing::TestParamInfo<ChipType>& info) {
  return std::string(ChipName(info.param.chip)) + "_Type" + std::to_string(info.param.type);
}

// Each installer's operations and starting state, as the two chips' tables list them.
TEST(RfInstallers, OperationsAndStateByType) {
  using Op = void (*)(kyr_hal*);
  using Set = void (*)(kyr_hal*, UCHAR, UCHAR, UCHAR);
  using Power = void (*)(kyr_hal*, UCHAR);
  using Ant = void (*)(kyr_hal*, UCHAR, UCHAR);
  // One installer with the operations and starting values expected from it. A null tick or track
  // means the slot itself must be null, while a null gain means a function that does nothing.
  struct Row {
    std::uint16_t chip;
    UCHAR type;
    Op install;
    Set set;
    Op gain;  // nullptr: a no-op (called, writes nothing)
    Op tick;
    Power power;
    Ant antenna;
    Op track;
    UCHAR powerRegSet;
    bool bit6, bit7;
  };
  const Row rows[] = {
      {0x3302, 4, kv3302RfAttachType4, kv3302RfSetChannelType4, nullptr, nullptr, kv3302RfPowerA, kv3302RfAntennaA, nullptr, 1, true, true},
      {0x3302, 5, kv3302RfAttachType5, kv3302RfSetChannelType5, kv3302RfGainControl, nullptr, kv3302RfPowerA, kv3302RfAntennaB, nullptr, 1, true, true},
      {0x3302, 10, kv3302RfAttachType10, kv3302RfSetChannelType10, nullptr, nullptr, kv3302RfPowerA, kv3302RfAntennaA, nullptr, 1, true, true},
      {0x3302, 9, kv3302RfAttachType9, kv3302RfSetChannelType9, nullptr, kv3302RfSynthBankSwitch, kv3302RfPowerB, kv3302RfAntennaC, nullptr, 0, false, false},
      {0x3302, 8, kv3302RfAttachType8, kv3302RfSetChannelType8, nullptr, kv3302RfSynthBankSwitch, kv3302RfPowerB, kv3302RfAntennaC, nullptr, 0, false, false},
      {0x3303, 4, kv3303RfAttachType4, kv3303RfSetChannelType4, kv3303RfGainLadderAB, nullptr, kv3303RfPowerA, kv3303RfAntennaA, kv3303RfPowerTrack, 0, false, true},
      {0x3303, 5, kv3303RfAttachType5, kv3303RfSetChannelType5, kv3303RfGainLadderB, nullptr, kv3303RfPowerA, kv3303RfAntennaB, kv3303RfPowerTrack, 0, true, true},
      {0x3303, 10, kv3303RfAttachType10, kv3303RfSetChannelType10, kv3303RfGainLadderAB, nullptr, kv3303RfPowerA, kv3303RfAntennaA, kv3303RfPowerTrack, 0, false, false},
      {0x3303, 13, kv3303RfAttachType13, kv3303RfSetChannelType13, kv3303RfGainLadderC, nullptr, kv3303RfPowerC, kv3303RfAntennaA, kv3303RfPowerTrackFine, 0, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << ChipName(r.chip) << " type " << int(r.type));
    PureChip chip(r.chip);
    kh_regchip* rc = chip.rc();
    // powerControl starts at 0, so any bit found later was set by the installer. The counters
    // start non-zero, so clearing them can be seen.
    rc->powerControl = 0;
    rc->powerThreshold = rc->gainThreshold = 0;
    rc->trackCount = 7;
    rc->sumA = 99;
    rc->ladderTicks = 3;
    r.install(chip.ah);
    const kh_rf_ops& o = rc->rfOps;
    const bool kv3302 = r.chip == 0x3302;
    EXPECT_EQ(o.SetChannel, r.set);
    EXPECT_EQ(o.ApplyTxPower, kv3302 ? kv3302RfApplyTxPower : kv3303RfApplyTxPower);
    EXPECT_EQ(o.TxPowerControl, kv3302 ? kv3302RfTxPowerControl : kv3303RfTxPowerControl);
    if (r.gain) {
      EXPECT_EQ(o.GainControl, r.gain);
    } else {
      // The slot must be callable even where there is no gain control, since callers may use it
      // without a null check. The no-op has no name here to compare with, so the test checks that
      // it is set and is not the KV3302's real function.
      ASSERT_NE(o.GainControl, nullptr);
      EXPECT_NE(o.GainControl, kv3302RfGainControl) << "the no-op";
    }
    EXPECT_EQ(o.RfTick, r.tick);
    EXPECT_EQ(o.SetRfPower, r.power);
    EXPECT_EQ(o.SetAntenna, r.antenna);
    EXPECT_EQ(o.TxPowerTrack, r.track);
    EXPECT_EQ(rc->powerRegSet, r.powerRegSet);
    // Bits 6 and 7 vary by type and are checked apart from the rest. The low six bits hold three
    // two-bit states: 0x2A is binary 10 10 10, so each is 2.
    EXPECT_EQ((rc->powerControl & KH_PC_TICK_POWER) != 0, r.bit6);
    EXPECT_EQ((rc->powerControl & KH_PC_TICK_GAIN) != 0, r.bit7);
    EXPECT_EQ(rc->powerControl & 0x3F, 0x2A) << "gain state, power states B and A at 2";
    EXPECT_EQ(rc->powerThreshold, 40);
    EXPECT_EQ(rc->gainThreshold, 58);
    // The power-tracking and ladder state belongs to the KV3303 alone. The installer must restart
    // it, or samples from before would enter the first evaluation.
    if (!kv3302) {
      EXPECT_EQ(rc->trackEnable, 1);
      EXPECT_EQ(rc->trackCount, 0);
      EXPECT_EQ(rc->sumA, 0u);
      EXPECT_EQ(rc->ladderTicks, 0);
    }
  }
}

// The rows the tables' description gives; the type 8 and 9 main tables differ only in the
// third word of channels 3, 4, 7, 8, 11 and 12; every channel's words and every set's differ.
TEST(RfTables, TellingRowsAndDistinctWords) {
  using W = std::vector<std::uint32_t>;
  // Copies a row of exactly three words into a vector, which can be compared and put into a set.
  // Tables with another row width are compared by element instead.
  auto row3 = [](const std::uint32_t (&r)[3]) { return W{r[0], r[1], r[2]}; };
  EXPECT_EQ(row3(kh_rf_chan_type4[1]), (W{0x09EFC0, 0x8CCCC0, 0xB00000}));
  EXPECT_EQ(row3(kh_rf_chan_type4[14]), (W{0x03E7C0, 0x866660, 0xB00000}));
  EXPECT_EQ(row3(kh_rf_chan_type4[0]), row3(kh_rf_chan_type4[1])) << "row 0 = row 1";
  // The type 10 table holds the same channel words as type 4's; the two types are told apart by
  // their fixed words and baseband lists.
  for (int ch = 0; ch < 15; ch++) EXPECT_EQ(row3(kh_rf_chan_type10[ch]), row3(kh_rf_chan_type4[ch])) << ch;
  EXPECT_EQ(kh_rf_chan_type5_2g[1][0], 0x09EC00u);
  EXPECT_EQ(kh_rf_chan_type5_2g[1][1], 0x8CCCC8u);
  EXPECT_EQ(kh_rf_chan_type13[1][0], 0x9E9818u);
  EXPECT_EQ(kh_rf_chan_type13[1][1], 0x666678u);
  // The third column is the same in all 49 rows, so it cannot show which row was used. The type 5
  // tests therefore look for columns 0, 1 and 3.
  for (int r = 0; r < 49; r++) EXPECT_EQ(kh_rf_chan_type5_5g[r][2], 0x47F8A2u) << r;
  // Channel 1 is not among the six channels on which the two tables differ, so one expected row
  // serves both types.
  for (int set : {0, 11}) {
    const W want = set == 0 ? W{0xE20008, 0x999004, 0xB2662C} : W{0xE21608, 0x999004, 0x46662C};
    EXPECT_EQ(row3(kh_rf_sets_type8[set][1]), want);
    EXPECT_EQ(row3(kh_rf_sets_type9[set][1]), want);
  }
  for (int set = 0; set < 12; set++)
    for (int ch = 1; ch < 15; ch++) {
      const bool differs = ch == 3 || ch == 4 || ch == 7 || ch == 8 || ch == 11 || ch == 12;
      EXPECT_EQ(kh_rf_sets_type8[set][ch][0], kh_rf_sets_type9[set][ch][0]);
      EXPECT_EQ(kh_rf_sets_type8[set][ch][1], kh_rf_sets_type9[set][ch][1]);
      EXPECT_EQ(kh_rf_sets_type8[set][ch][2] != kh_rf_sets_type9[set][ch][2], differs) << set << "/" << ch;
    }
  // Channel words that tell channels (and sets) apart: no two channels share their words.
  std::set<W> seen;
  // insert returns false in second when the row is already in the set, so a repeated row fails at
  // the channel that repeats it. Row 0 is left out, being a copy of row 1.
  for (int ch = 1; ch < 15; ch++) EXPECT_TRUE(seen.insert(row3(kh_rf_chan_type4[ch])).second) << ch;
  // Type 5 at 2.4 GHz and type 13 are told apart by two words per channel, so the pair must be
  // unique by itself.
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen5;
  for (int ch = 1; ch < 15; ch++) EXPECT_TRUE(seen5.insert({kh_rf_chan_type5_2g[ch][0], kh_rf_chan_type5_2g[ch][1]}).second) << ch;
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen13;
  for (int ch = 1; ch < 15; ch++) EXPECT_TRUE(seen13.insert({kh_rf_chan_type13[ch][0], kh_rf_chan_type13[ch][1]}).second) << ch;
  // Within one table all 12 x 14 = 168 rows must differ, so that three words identify both the set
  // and the channel.
  for (const auto* sets : {&kh_rf_sets_type8, &kh_rf_sets_type9, &kh_rf_sets_cck}) {
    std::set<W> s;
    for (int set = 0; set < 12; set++)
      for (int ch = 1; ch < 15; ch++) EXPECT_TRUE(s.insert(row3((*sets)[set][ch])).second) << set << "/" << ch;
  }
}

// Pass 1 is the channel change after full initialisation. It must take its words from the type's
// own table, open RF programming with 0x57 in 0x3C0 and, except on type 13, close it with 0x80.
TEST_P(Rf, PassOneWritesTheChannelsWordsFromItsTable) {
  Plug();
  // 13 after 14: its neighbour's words and channel-14 bit are not taken, and the bit is cleared.
  for (UCHAR ch : {1, 6, 14, 13}) {
    SetChannel(0, ch, 1);
    const auto w = RfWords();
    SCOPED_TRACE(int(ch));
    // Types 4, 10 and 13 write exactly their channel words, so the whole list is compared. Type 5
    // may add other words, so presence is enough. On types 8 and 9 a power word can follow, so
    // only the first three are compared.
    switch (type()) {
      case 4:
      case 10: {
        const auto& t = type() == 4 ? kh_rf_chan_type4 : kh_rf_chan_type10;
        EXPECT_EQ(w, (std::vector<std::uint32_t>{t[ch][0], t[ch][1], t[ch][2]}));
        break;
      }
      case 5:
        EXPECT_TRUE(Has(w, kh_rf_chan_type5_2g[ch][0]) && Has(w, kh_rf_chan_type5_2g[ch][1]));
        break;
      case 8:
      case 9: {
        const auto& sets = type() == 8 ? kh_rf_sets_type8 : kh_rf_sets_type9;
        // The set was chosen by the search during attach. It is the one after the try that locked,
        // so it is at least 1.
        const UCHAR s = rc()->synthSet;
        ASSERT_GE(s, 1);
        EXPECT_EQ(std::vector<std::uint32_t>(w.begin(), w.begin() + 3),
                  (std::vector<std::uint32_t>{sets[s][ch][0], sets[s][ch][1], sets[s][ch][2]}));
        break;
      }
      case 13:
        EXPECT_EQ(w, (std::vector<std::uint32_t>{kh_rf_chan_type13[ch][0], kh_rf_chan_type13[ch][1]}));
        break;
    }
    const auto p = PhyWrites();
    // Guards the index below, which reaches element 1 when the antenna map puts a 0x024 write
    // first.
    ASSERT_GE(p.size(), 2u);
    // Types 8 and 9 with their antenna map on set the channel's antenna before RF programming.
    const bool map = (type() == 8 || type() == 9) && rc()->antMapOn == 1 && rc()->antMapUsed == 1;
    EXPECT_EQ(p[map ? 1 : 0], (PhyWrite{0x3C0, 0x57})) << "RF programming opened first";
    if (type() == 13) {
      const auto& t = kh_rf_chan_type13[ch];
      // Builds the full expected transcript: the opening, the antenna write, then each word as
      // three bytes from high to low. Comparing the whole vector also proves that nothing follows.
      std::vector<PhyWrite> want = {{0x3C0, 0x57}, {0x024, 0xE0}};
      for (std::uint32_t word : {t[0], t[1]})
        want.insert(want.end(), {{0x3D0, UCHAR(word >> 16)}, {0x3CC, UCHAR(word >> 8)}, {0x3C8, UCHAR(word)}});
      EXPECT_EQ(p, want) << "0x3C0, 0x024, the two words and nothing of a channel tail";
      EXPECT_TRUE(ValuesOf(0x32C).empty()) << "type 13 has no channel tail";
      EXPECT_EQ(dev().Phy(0x3C0), 0x57);
    } else {
      EXPECT_EQ(dev().Phy(0x3C0), 0x80) << "closed by the tail";
      // Bit 0x40 of 0x010 is set for channel 14 alone. Channel 13 comes right after 14 in the
      // loop, so a tail that sets the bit without clearing it would fail here.
      EXPECT_EQ((dev().Phy(0x010) & 0x40) != 0, ch == 14) << "channel 14's bit of 0x010";
    }
  }
}

// Pass 0 (full initialisation) as a transcript: the opening writes, the baseband list (its
// length, ascending, the values given for it), the RF words in order and the front-end writes.
TEST_P(Rf, PassZeroTranscript) {
  // One variant of the initialisation. rf_flags replaces the whole RF flags word in the EEPROM
  // image, while rf_bits replaces just bits 9 and 11 of the RF word.
  struct Case {
    const char* what;
    UCHAR band, chan;
    std::uint16_t rf_flags;  // RF flags word
    std::uint16_t rf_bits;   // RF word bits 9, 11 (type 13)
  };
  // Variants are added only where a type reacts to them: 5 GHz on both type 5 chips, flag bit 15
  // on the KV3302's type 5, and the RF word bits on type 13.
  std::vector<Case> cases = {{"2.4 GHz", 0, 3, 0, 0}};
  if (type() == 5) cases.push_back({"5 GHz", 1, 36, 0, 0});
  if (type() == 5 && !kv3303()) cases.push_back({"2.4 GHz, RF flags bit 15", 0, 3, 0x8000, 0});
  if (type() == 13) {
    cases.push_back({"RF word bit 9", 0, 3, 0, KH_RFWORD_BIT9});
    cases.push_back({"RF word bits 9 and 11", 0, 3, 0, KH_RFWORD_BIT9 | KH_RFWORD_BIT11});
  }
  Plug();
  const UCHAR on = kv3303() ? 0x3F : 0x7F;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fixes the antenna inputs, so that the opening 0x024 write is known: 0xE0 for antenna 0, or
    // 0xE4 on type 5, whose polarity is reversed. Types 8 and 9 then write no 0x024 at all.
    rc()->antMapOn = 0;
    rc()->rxAntenna = 0;
    rc()->eeImage[KH_EE_RFFLAGS] = static_cast<UCHAR>(c.rf_flags);
    rc()->eeImage[KH_EE_RFFLAGS + 1] = static_cast<UCHAR>(c.rf_flags >> 8);
    // Keeps the other bits of the preset's RF word and replaces bits 9 and 11. The image stores
    // words with the low byte first.
    const std::uint16_t rfword = static_cast<std::uint16_t>((rc()->eeImage[KH_EE_RFWORD] | rc()->eeImage[KH_EE_RFWORD + 1] << 8) &
                                                            ~(KH_RFWORD_BIT9 | KH_RFWORD_BIT11)) | c.rf_bits;
    rc()->eeImage[KH_EE_RFWORD] = static_cast<UCHAR>(rfword);
    rc()->eeImage[KH_EE_RFWORD + 1] = static_cast<UCHAR>(rfword >> 8);
    SetChannel(c.band, c.chan, 0);
    const auto p = PhyWrites();
    ASSERT_GE(p.size(), 3u);
    const UCHAR a024 = type() == 5 ? 0xE4 : 0xE0, a028 = type() == 5 ? 0x8B : 0x89;
    // Without the antenna map, types 8 and 9 have no 0x024 write, so their opening is two writes
    // long instead of three and the list starts one element earlier.
    if (type() == 8 || type() == 9) {
      EXPECT_EQ(p[0], (PhyWrite{0x3C0, 0x57}));
      EXPECT_EQ(p[1], (PhyWrite{0x028, a028}));
    } else {
      EXPECT_EQ(std::vector<PhyWrite>(p.begin(), p.begin() + 3),
                (std::vector<PhyWrite>{{0x3C0, 0x57}, {0x024, a024}, {0x028, a028}}));
    }
    // The baseband list: from after 0x028 to the first RF word or front-end write.
    const size_t first = (type() == 8 || type() == 9) ? 2 : 3;
    // The list has no end marker of its own. It ends at the first byte of an RF word (0x3D0) or at
    // the first write of the front-end power register, whichever comes first.
    size_t end = first;
    while (end < p.size() && p[end].reg != 0x3D0 && p[end].reg != KH_REG_RF_POWER) end++;
    const std::vector<PhyWrite> list(p.begin() + first, p.begin() + end);
    // Strictly ascending also means that no register occurs twice in the list.
    for (size_t i = 1; i < list.size(); i++) EXPECT_LT(list[i - 1].reg, list[i].reg) << "ascending at " << i;
    // Stays 0 for the types whose length is not checked: type 5 on the KV3302, and types 8 and 9.
    size_t want_len = 0;
    std::vector<PhyWrite> given;  // values the list must hold
    const std::uint32_t k = kv3303() ? 0x3303u : 0x3302u;
    // Joins chip and type into one key: 0x3303 shifted by 8 with type 13 (0x0D) gives 0x33030D.
    switch (k << 8 | type()) {
      case 0x330204:
        want_len = 61;
        given = {{0x03C, 0x20}, {0x044, 0x2B}, {0x0C0, 0x06}, {0x0C4, 0xF9}, {0x104, 0}, {0x108, 0}, {0x10C, 0},
                 {0x110, 0},    {0x114, 0x28}, {0x1DC, 0x10}, {0x1E8, 0xFC}, {0x258, 0x0D}, {0x3F0, 0x34}, {0x3F4, 0x34}};
        break;
      case 0x33020A:
        want_len = 64;
        given = {{0x03C, 0x20}, {0x044, 0x2B}, {0x0C0, 0x02}, {0x0C4, 0xFE}, {0x1DC, 0x12}, {0x1E8, 0xE0},
                 {0x200, 0x14}, {0x204, 0x12}, {0x208, 0x10}, {0x258, 0x0D}, {0x3F0, 0x34}, {0x3F4, 0x34}};
        break;
      case 0x330205:
        // Flag bit 15 selects a second group of values for the same seven registers; 0x1AC, for
        // example, is 0x28 with the bit and 0x24 without it.
        given = c.rf_flags & 0x8000
                    ? std::vector<PhyWrite>{{0x1AC, 0x28}, {0x1B8, 0x1F}, {0x1BC, 0x1F}, {0x1D0, 0x2A}, {0x1D8, 0xFA}, {0x1DC, 0x12}, {0x1E4, 0x6C}}
                    : std::vector<PhyWrite>{{0x1AC, 0x24}, {0x1B8, 0x13}, {0x1BC, 0x13}, {0x1D0, 0x24}, {0x1D8, 0xFC}, {0x1DC, 0x11}, {0x1E4, 0x6A}};
        break;
      case 0x330208:
      case 0x330209:
        given = {{0x044, 0x28}, {0x0B8, 0x92}, {0x0C0, 0x04}, {0x0C4, 0xFA}, {0x200, 0x14},
                 {0x204, 0x12}, {0x208, 0x10}, {0x248, 0x20}, {0x3F0, 0xFF}, {0x3F4, 0xFF}};
        break;
      case 0x330304:
        want_len = 41;
        given = {{0x044, 0x28}, {0x0B8, 0x96}, {0x18C, 0x18}, {0x1B4, 0x09}, {0x1B8, 0x13}, {0x1D4, 0xF4},
                 {0x1E4, 0x77}, {0x1E8, 0xF0}, {0x224, 0x88}, {0x3F0, 0xFF}, {0x3F4, 0xFF}};
        break;
      case 0x33030A:
        want_len = 44;
        given = {{0x044, 0x28}, {0x0B8, 0x96}, {0x1B8, 0x1B}, {0x1DC, 0x12}, {0x200, 0x14}, {0x204, 0x12}, {0x208, 0x10}};
        break;
      case 0x330305:
        want_len = 47;
        given = {{0x18C, 0x28}, {0x1A8, 0x22}, {0x1AC, 0x3F}, {0x1B4, 0x09},
                 {0x1D0, 0x3F}, {0x1E4, 0x77}, {0x224, 0x88}, {0x3F0, 0x34}, {0x3F4, 0x34}};
        break;
      case 0x33030D: {
        // Bit 11 adds one entry, 0x224 = 0x90, which makes the list 74 long instead of 73. Bit 9
        // changes the values of 0x060 and 0x1A8 but not the length.
        const bool b9 = c.rf_bits & KH_RFWORD_BIT9, b11 = c.rf_bits & KH_RFWORD_BIT11;
        want_len = b11 ? 74 : 73;
        given = {{0x008, 0x26}, {0x02C, 0x00}, {0x03C, 0xD0}, {0x07C, 0xB2}, {0x1B8, 0x2F}, {0x258, 0x14},
                 {0x2A4, 0xBB}, {0x2A8, 0xBB}, {0x060, UCHAR(b9 ? 0x14 : 0x20)}, {0x1A8, UCHAR(b9 ? 0x1A : 0x22)}};
        if (b11) given.push_back({0x224, 0x90});
        const bool has224 = std::any_of(list.begin(), list.end(), [](const PhyWrite& w) { return w.reg == 0x224; });
        EXPECT_EQ(has224, b11) << "0x224 only with bit 11";
        break;
      }
    }
    if (want_len) {
      EXPECT_EQ(list.size(), want_len);
    }
    if (list.size() >= 2) {
      EXPECT_GE(list.front().reg, type() == 13 ? 0x008 : 0x03C);
      EXPECT_LE(list.back().reg, type() == 13 ? 0x2A8 : 0x3F4);
    }
    for (const PhyWrite& g : given)
      EXPECT_NE(std::find(list.begin(), list.end(), g), list.end()) << std::hex << g.reg << " = " << int(g.value);
    // These registers must be absent from the two lists. A value check alone would not notice an
    // extra write.
    if (kv3303() && (type() == 4 || type() == 10)) {
      for (std::uint16_t r : {0x084, 0x0C0, 0x0E0, 0x114, 0x16C, 0x188, 0x1EC, 0x1FC, 0x228, 0x240, 0x258})
        EXPECT_TRUE(std::none_of(list.begin(), list.end(), [&](const PhyWrite& w) { return w.reg == r; })) << std::hex << r;
    }
    // RF words and the front-end writes.
    const auto w = RfWords();
    // Gives 0 for a missing word, so a transcript that is too short fails the comparison instead
    // of reading past the end.
    auto at = [&](size_t i) { return i < w.size() ? w[i] : 0u; };
    const auto fe = ValuesOf(KH_REG_RF_POWER);
    // Starts behind the baseband list, so a value the list gives to the same register is not
    // mistaken for a band register write.
    auto after = [&](std::uint16_t reg) {  // values written after the baseband list
      std::vector<std::uint8_t> v;
      for (size_t i = end; i < p.size(); i++)
        if (p[i].reg == reg) v.push_back(p[i].value);
      return v;
    };
    switch (type()) {
      case 4:
      case 10: {
        const auto& t = type() == 4 ? kh_rf_chan_type4 : kh_rf_chan_type10;
        // 3 + 14 + 3 = 20. The count must hold before the ranges below are formed. Words 8 to 14
        // are covered by the count alone; the others are compared by value.
        ASSERT_EQ(w.size(), 20u) << "channel words, 14 fixed, 3 after";
        EXPECT_EQ(std::vector<std::uint32_t>(w.begin(), w.begin() + 3),
                  (std::vector<std::uint32_t>{t[c.chan][0], t[c.chan][1], t[c.chan][2]}));
        const std::vector<std::uint32_t> head = type() == 4 ? std::vector<std::uint32_t>{0x8CCCD0, 0x481DC0, 0xCFFF00, 0x25A000, 0xA3B2F0}
                                                            : std::vector<std::uint32_t>{0x8CCCD0, 0x481DC0, 0xCFFF00, 0x241000, 0xA3B220};
        EXPECT_EQ(std::vector<std::uint32_t>(w.begin() + 3, w.begin() + 8), head);
        EXPECT_EQ(std::vector<std::uint32_t>(w.begin() + 15, w.end()),
                  (std::vector<std::uint32_t>{0xB00000, 0xF01A00, 0xF01B00, 0xF01E00, 0xF01A00}));
        // 0x2F is the value the off switch also leaves in this register; the initialisation writes
        // it first and then the chip's on value.
        EXPECT_EQ(fe, (std::vector<std::uint8_t>{0x2F, on}));
        break;
      }
      case 5:
        if (c.band == 0) {
          // One word fewer than types 4 and 10, because a channel has two words here: 2 + 14 + 3 =
          // 19.
          ASSERT_EQ(w.size(), 19u) << "channel words, 14 fixed, 3 after";
          EXPECT_EQ(at(0), kh_rf_chan_type5_2g[c.chan][0]);
          EXPECT_EQ(at(1), kh_rf_chan_type5_2g[c.chan][1]);
          EXPECT_EQ(at(2), 0x4FF821u);
          EXPECT_EQ(std::vector<std::uint32_t>(w.begin() + 12, w.end()),
                    (std::vector<std::uint32_t>{0x03C900, 0xBFFFFF, 0x700000, 0xF15D58, 0xF15D59, 0xF15D5C, 0xF15D58}));
          EXPECT_EQ(after(0x098), (std::vector<std::uint8_t>{0x38})) << "2.4 GHz band registers";
          EXPECT_EQ(after(0x220), (std::vector<std::uint8_t>{0xDF}));
        } else {
          // Row 5 is channel 36. The row's words go out in the order 0, 1, 3, followed by
          // 0x47F8A2, the value its column 2 holds.
          const auto* r = kh_rf_chan_type5_5g[5];
          EXPECT_EQ(w, (std::vector<std::uint32_t>{r[0], r[1], r[3], 0x47F8A2, 0xC5FBFA, 0xAFFCA1, 0x6CF56A, 0xE04073,
                                                   0x190D36, 0x9DD844, 0x500607, 0xD8C010, 0x3E2800, 0xBFFFFF, 0x700000,
                                                   0xF35D48, 0xF15D59, 0xF15D5C, 0xF35D48}));
          EXPECT_EQ(after(0x098), (std::vector<std::uint8_t>{0x7F})) << "5 GHz band registers";
          EXPECT_EQ(after(0x220), (std::vector<std::uint8_t>{0x5F}));
        }
        EXPECT_EQ(fe, (std::vector<std::uint8_t>{0x2F, on}));
        break;
      case 8:
      case 9: {
        // Only the fixed beginning is compared, since what follows depends on the lock search.
        // Words 5 and 6 are the first two of set 0 for channel 1, although channel 3 was asked
        // for.
        ASSERT_GE(w.size(), 13u);
        EXPECT_EQ(std::vector<std::uint32_t>(w.begin(), w.begin() + 13),
                  (std::vector<std::uint32_t>{0xD40002, 0xF2798A, 0xB581F6, 0x7FFFCE, 0x39FA40, 0xE20008, 0x999004,
                                              0x406E0C, 0xC6062C, 0x19FA40, 0x59FA40, 0x29FA40, 0x2BFE40}));
        EXPECT_TRUE(fe.empty());
        break;
      }
      case 13:
        // Pass 0 of type 13 writes no channel words, so the channel itself is tuned by a later
        // pass 1.
        ASSERT_EQ(w.size(), 16u) << "sixteen fixed words and no channel word";
        EXPECT_EQ(std::vector<std::uint32_t>(w.begin(), w.begin() + 3), (std::vector<std::uint32_t>{0xE00000, 0xC2BBE0, 0x9A9010}));
        EXPECT_EQ(at(14), 0xF0781Cu);
        EXPECT_EQ(at(15), 0xF01836u);
        EXPECT_TRUE(fe.empty());
        EXPECT_EQ(dev().Phy(0x3C0), 0x57) << "no channel tail";
        break;
    }
  }
}

TEST_P(Rf, AntennaPolarityOfTheFirst024Write) {
  if (type() == 8 || type() == 9) GTEST_SKIP() << "by the antenna map: Synth.AntennaMapDrivesThe024Writes";
  Plug();
  // Both antenna bytes are set alike, so the result does not depend on which of them the type
  // reads.
  for (UCHAR ant : {0, 1}) {
    rc()->rxAntenna = ant;
    rc()->antenna2 = ant;
    SetChannel(0, 3, 1);
    const auto v = ValuesOf(0x024);
    ASSERT_FALSE(v.empty());
    // Antenna 1 gives 0xE4 and antenna 0 gives 0xE0; type 5 swaps the two. Only the first 0x024
    // write is compared, as the channel tail may write the register again.
    const bool reversed = type() == 5;
    EXPECT_EQ(v.front(), ((ant == 1) != reversed) ? 0xE4 : 0xE0) << "antenna " << int(ant);
  }
}

// Adds nothing to Rf. Its own suite name lets the tests below be instantiated for the two type 5
// chips alone; the subclasses further down serve the same purpose for their types.
class Type5 : public Rf {};

// Starts on 2.4 GHz so that channel 36 is a real band change. Channel 40 then stays within the
// band and must bring neither the band words nor the band registers.
TEST_P(Type5, BandWordsOnlyOnABandChangeAndTheRowRule) {
  Plug();
  SetChannel(0, 6, 1);
  SetChannel(1, 36, 1);
  auto w = RfWords();
  EXPECT_TRUE(Has(w, 0xC5FBFA) && Has(w, 0xAFFCA1)) << "5 GHz band words after 2.4 GHz";
  EXPECT_EQ(ValuesOf(0x098), (std::vector<std::uint8_t>{0x7F})) << "5 GHz band registers";
  const auto* r36 = kh_rf_chan_type5_5g[5];
  EXPECT_TRUE(Has(w, r36[0]) && Has(w, r36[1]) && Has(w, r36[3])) << "channel 36: row 5";
  EXPECT_TRUE(Has(w, 0x3E2800));
  SetChannel(1, 40, 1);
  w = RfWords();
  EXPECT_FALSE(Has(w, 0xC5FBFA)) << "no band words within the band";
  EXPECT_TRUE(ValuesOf(0x098).empty());
  // lo is the one further word that varies with the channel: 0x3E2800 for rows 1, 5 and 45, and
  // 0x3C2800 for rows 12 and 40. Channel 8 is sent with band 1 and takes the 5 GHz row 1, so the
  // band argument and not the number chooses the table.
  struct Row {
    UCHAR chan;
    unsigned row;
    std::uint32_t lo;
  } rows[] = {{52, 12, 0x3C2800}, {184, 45, 0x3E2800}, {36, 5, 0x3E2800}, {165, 40, 0x3C2800}, {8, 1, 0x3E2800}};
  for (const Row& r : rows) {
    SetChannel(1, r.chan, 1);
    w = RfWords();
    SCOPED_TRACE(int(r.chan));
    EXPECT_EQ(kh_rf_row_5g(r.chan), r.row);
    const auto* t = kh_rf_chan_type5_5g[r.row];
    EXPECT_TRUE(Has(w, t[0]) && Has(w, t[1]) && Has(w, t[3]));
    EXPECT_TRUE(Has(w, r.lo));
  }
  // Literal values for row 12 (channel 52). The checks above compare the driver with its own table
  // and would not notice a changed entry.
  const auto* r52 = kh_rf_chan_type5_5g[12];
  EXPECT_EQ(r52[0], 0x01AFF0u);
  EXPECT_EQ(r52[1], 0x8AAAA8u);
  EXPECT_EQ(r52[2], 0x47F8A2u);
  EXPECT_EQ(r52[3], 0x21EBFEu);
  SetChannel(0, 1, 1);
  w = RfWords();
  EXPECT_TRUE(Has(w, 0x4FF821) && Has(w, 0x3C9000)) << "2.4 GHz band words back from 5 GHz";
}

std::vector<ChipType> Type5s() { return {{0x3302, 5}, {0x3303, 5}}; }
INSTANTIATE_TEST_SUITE_P(Types, Type5, ::testing::ValuesIn(Type5s()), TypeName);

class Synth : public Rf {};

// Method A (option byte 0): the chip answers 0x85C1 with a non-zero low nibble until the lock.
TEST_P(Synth, SetSearchTakesTheSetAfterTheFirstLock) {
  // The search tries the sets from 0 up. With lockAt 3, tries 0 to 2 read as unlocked and try 3 as
  // locked, so set 4 is taken. Without any lock the search ends at set 11, the last one.
  struct Case {
    int lockAt;  // try that locks, -1 none
    UCHAR option;
    UCHAR want;
  } cases[] = {{3, 0x00, 4}, {-1, 0x00, 11}, {0, 0x00, 1}, {3, 0x01, 4}, {-1, 0x80, 11}};
  Plug();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lockAt << " option " << int(c.option));
    rc()->eeImage[KH_EE_RFOPTION] = c.option;
    int tries = 0;
    // The option byte picks the status register: 0x85C1 when the low nibble is 0 and bit 7 is
    // clear, otherwise 0x8405. Option 0x01 fails the first condition, 0x80 the second.
    const std::uint16_t status = (c.option & 0x0F) == 0 && !(c.option & 0x80) ? 0x85C1 : 0x8405;
    // Stands in for the lock detector by overriding what the chip returns for the status address.
    // Each read of that address counts as one try, so the driver must read it once per set. lockAt
    // -1 never equals the counter.
    dev().on_read = [&](std::uint16_t address, std::uint16_t& value) {
      if (address != status) return;
      value = static_cast<std::uint16_t>(tries == c.lockAt ? 0x00 : 0x05);
      tries++;
    };
    SetChannel(0, 1, 0);
    // Removed at once, because the hook holds references to locals of this loop pass.
    dev().on_read = nullptr;
    EXPECT_EQ(rc()->synthSet, c.want);
    const auto& sets = type() == 8 ? kh_rf_sets_type8 : kh_rf_sets_type9;
    const auto w = RfWords();
    ASSERT_GE(w.size(), 3u);
    // The last channel-1 words written before the power word are those of the chosen set.
    EXPECT_TRUE(Has(w, sets[c.want][1][0]));
    if (status == 0x8405) {
      EXPECT_EQ(dev().Reg(0x8540) & 0x08, 0) << "bit 3 of 0x8540 restored";
    }
  }
  // Fixed words from the first and the last set, independent of what the driver sent.
  EXPECT_EQ(kh_rf_sets_type8[0][1][0], 0xE20008u);
  EXPECT_EQ(kh_rf_sets_type8[11][1][2], 0x46662Cu);
}

// Types 8 and 9: 0x024 by the channel's map bit (inverted by the second antenna byte) only with
// both map bits set; bit 15 of the RF flags adds the bit-0 write after tuning.
TEST_P(Synth, AntennaMapDrivesThe024Writes) {
  // In map, bit 15 is the map's on bit, bit 14 its used bit, and bits 0 to 13 stand for channels 1
  // to 14. 0xC004 sets bits 15, 14 and 2: channel 3 gives 0xE4, channel 2 gives 0xE0. Flag bit 15
  // adds a write with bit 0 set as well, so 0xE4 is followed by 0xE5.
  struct Case {
    const char* what;
    std::uint16_t map, rf_flags;
    UCHAR chan, rx, second;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"map bit 1", 0xC004, 0, 3, 0, 0, {0xE4}},
      {"map bit 0", 0xC004, 0, 2, 0, 0, {0xE0}},
      {"inverted by the second antenna", 0xC004, 0, 3, 0, 1, {0xE0}},
      {"map with bit 15", 0xC004, 0x8000, 3, 0, 0, {0xE4, 0xE5}},
      {"map on but unused: nothing", 0x8004, 0x8000, 3, 0, 0, {}},
      {"no map, no bit 15: nothing", 0x0004, 0, 3, 1, 0, {}},
      {"no map, bit 15: by the receive antenna", 0x0000, 0x8000, 3, 1, 0, {0xE5}},
  };
  Plug();
  // The installer decoded the preset's map word 0xC155.
  EXPECT_EQ(rc()->antMapOn, 1);
  EXPECT_EQ(rc()->antMapUsed, 1);
  EXPECT_EQ(rc()->antMap[0], 1);
  EXPECT_EQ(rc()->antMap[1], 0);
  EXPECT_EQ(rc()->antMap[8], 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The installer decodes the map once, at attach, so a new map word is unpacked into the
    // decoded fields here. The RF flags, in contrast, go into the image, where SetChannel finds
    // them.
    rc()->antMapOn = (c.map >> 15) & 1;
    rc()->antMapUsed = (c.map >> 14) & 1;
    for (int i = 0; i < 14; i++) rc()->antMap[i] = (c.map >> i) & 1;
    rc()->eeImage[KH_EE_RFFLAGS] = static_cast<UCHAR>(c.rf_flags);
    rc()->eeImage[KH_EE_RFFLAGS + 1] = static_cast<UCHAR>(c.rf_flags >> 8);
    rc()->rxAntenna = c.rx;
    rc()->antenna2 = c.second;
    SetChannel(0, c.chan, 1);
    EXPECT_EQ(ValuesOf(0x024), c.want);
  }
}

// The power word of the row whose key is the channel's EEPROM power byte; none without a row.
TEST_P(Synth, PowerWordByTheChannelsEepromKey) {
  Plug();
  const kh_rf_power_word* table = type() == 8 ? kh_rf_power_type8 : kh_rf_power_type9;
  // Row i holds key 18 - i, so the word for key k stands at index 18 - k: key 18 in row 0, key 0
  // in row 18.
  for (int i = 0; i < 19; i++) EXPECT_EQ(table[i].key, 18 - i) << "keys 18 down to 0";
  EXPECT_EQ(table[0].word, 0xFFFFCEu);
  EXPECT_EQ(table[18].word, type() == 8 ? 0xFBFE0Eu : 0xC8C70Eu);
  struct Case {
    UCHAR chan, key;
    bool found;
  } cases[] = {{3, 18, true}, {6, 0, true}, {11, 9, true}, {4, 19, false}, {5, 0xFF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "channel " << int(c.chan) << " key " << int(c.key));
    rc()->eeImage[KH_EE_P0_2G + c.chan - 1] = c.key;
    // 77 is no key of the table, so it shows whether the two levels were replaced by the channel's
    // key or left alone.
    rc()->powerLevel = rc()->basePowerLevel = 77;
    SetChannel(0, c.chan, 1);
    const auto w = RfWords();
    ASSERT_FALSE(w.empty());
    // Keys above 18 have no row; for them the index falls back to 18 just to stay within the
    // table, and want is not used.
    const std::uint32_t want = table[18 - (c.key > 18 ? 0 : c.key)].word;
    if (c.found) {
      EXPECT_EQ(w.back(), want) << "the power word ends the programming";
      EXPECT_EQ(rc()->powerLevel, c.key);
      EXPECT_EQ(rc()->basePowerLevel, c.key);
    } else {
      // Checks for all 19 words, since a lookup that ran off the table could otherwise send a
      // neighbouring row's word unnoticed.
      for (int i = 0; i < 19; i++) EXPECT_FALSE(Has(w, table[i].word)) << "no power word";
      EXPECT_EQ(rc()->powerLevel, 77) << "keeps its value";
    }
  }
}

std::vector<ChipType> Type89() { return {{0x3302, 8}, {0x3302, 9}}; }
INSTANTIATE_TEST_SUITE_P(Types, Synth, ::testing::ValuesIn(Type89()), TypeName);

TEST_P(Rf, ApplyTxPowerWritesTheChipsRegisterSet) {
  Plug();
  for (UCHAR set : {1, 0}) {
    if (kv3303() && set == 1) continue;  // KV3303 never uses the first set
    rc()->powerRegSet = set;
    // Five different values, so each register shows which of P0 to P4 it received.
    const UCHAR p[5] = {40, 41, 42, 43, 44};
    std::copy(p, p + 5, rc()->chanPower);
    rc()->curChan = kyr_hal_channel{2412, KYR_CHAN_2GHZ | KYR_CHAN_CCK, 0, 0, 0, 0};
    dev().ClearJournal();
    Passive([&] { rc()->rfOps.ApplyTxPower(ah_); });
    std::vector<PhyWrite> want;
    // Order counts as well as content. The first set ends with 0x114 written as 0x28 and then
    // 0x2A, while the second writes 0x28 to it before the powers. The KV3303 writes P0 to 0x07C
    // and nothing else.
    if (set == 1)
      want = {{0x07C, 40}, {0x104, 41}, {0x108, 42}, {0x10C, 43}, {0x110, 44}, {0x114, 0x28}, {0x114, 0x2A}};
    else if (!kv3303())
      want = {{0x114, 0x28}, {0x07C, 40}, {0x0DC, 41}, {0x0E0, 42}, {0x0E4, 43}, {0x0E8, 44}};
    else
      want = {{0x07C, 40}};
    EXPECT_EQ(PhyWrites(), want) << "set " << int(set);
  }
}

// The control counts its calls and acts on the last one of a period: 30 calls with the first
// register set, 5 with the second, which includes the KV3303. A signal average above the threshold
// of 40 moves the state from 2 to 1.
TEST_P(Rf, TxPowerControlActsOnceAPeriodByTheThreshold) {
  Plug();
  const bool setA = rc()->powerRegSet == 1;
  const int period = setA ? 30 : 5;
  // Each register set has its own two-bit state in powerControl, so the test must read the field
  // that belongs to the set in use.
  const UCHAR mask = setA ? KH_PC_STATE_A_M : KH_PC_STATE_B_M;
  const UCHAR shift = setA ? KH_PC_STATE_A_S : KH_PC_STATE_B_S;
  auto state = [&] { return (rc()->powerControl & mask) >> shift; };
  KYR_HAL_PRIV(ah_)->ah_opmode = 1;
  // Attach and the machine's ticks may have advanced the counter; the period has to start from
  // zero for the call counts below to hold.
  rc()->powerCtlCount = 0;
  rc()->signalAvg = 41;
  for (int i = 1; i < period; i++) Passive([&] { rc()->rfOps.TxPowerControl(ah_); });
  EXPECT_EQ(state(), 2u) << "nothing before the period's last call";
  dev().ClearJournal();
  Passive([&] { rc()->rfOps.TxPowerControl(ah_); });
  EXPECT_EQ(state(), 1u) << "reduced above the threshold";
  EXPECT_FALSE(ValuesOf(0x07C).empty()) << "and applied";
  // The comparison is strict: 41 reduces the power, 40 already restores it.
  rc()->signalAvg = 40;
  for (int i = 0; i < period; i++) Passive([&] { rc()->rfOps.TxPowerControl(ah_); });
  EXPECT_EQ(state(), 2u) << "exactly the threshold restores full power";
  KYR_HAL_PRIV(ah_)->ah_opmode = 6;  // access point: no change
  // 90 is far above the threshold, so only the operating mode can explain that the state stays at
  // 2.
  rc()->signalAvg = 90;
  for (int i = 0; i < period; i++) Passive([&] { rc()->rfOps.TxPowerControl(ah_); });
  EXPECT_EQ(state(), 2u);
}

TEST_P(Rf, FrontEndSwitchesOffAndOn) {
  Plug();
  // The KV3302's types 8 and 9 use switch B, which leaves 0x04 in 0x02C when off, against 0x14 for
  // the others; type 13 has a switch of its own with 0x15.
  const bool b = !kv3303() && (type() == 8 || type() == 9);
  Passive([&] { rc()->rfOps.SetRfPower(ah_, 2); });
  machine_.RunFor(plat::kMs);
  if (type() == 13) {
    EXPECT_EQ(dev().Phy(0x02C), 0x15);
    EXPECT_EQ(dev().Phy(0x028), 0x81);
  } else {
    EXPECT_EQ(dev().Phy(0x02C), b ? 0x04 : 0x14);
    EXPECT_EQ(dev().Phy(KH_REG_RF_POWER), 0x2F);
  }
  // Cleared between off and on, so that the RF words examined below come from switching on alone.
  dev().ClearJournal();
  Passive([&] { rc()->rfOps.SetRfPower(ah_, 1); });
  machine_.RunFor(plat::kMs);
  EXPECT_EQ(dev().Phy(0x02C), 0x00);
  if (type() == 13) {
    EXPECT_FALSE(Has(RfWords(), 0xE00000)) << "switch C leaves its RF word queued";
    // The flush needs its own open and close, because a queued PHY write that reaches the chip
    // outside the bracket fails the fixture's teardown check.
    Passive([&] {  // the next programming's flush, inside its bracket
      kh_phy_open(ah_);
      kh_reg_flush(ah_);
      kh_phy_close(ah_);
    });
    machine_.RunFor(plat::kMs);
    EXPECT_TRUE(Has(RfWords(), 0xE00000)) << "until the next flush";
  } else {
    // 0x7F on both chips here, unlike pass 0, which ends with 0x3F on the KV3303.
    EXPECT_EQ(dev().Phy(KH_REG_RF_POWER), 0x7F);
    if (b) {
      EXPECT_TRUE(Has(RfWords(), 0x29FA40));
    }
  }
}

class Track : public Rf {};

// Detector readings of kind A (PHY 0x0E8) below or above the target P4.
TEST_P(Track, PowerTrackMovesP0TowardTheTargetWithinItsBounds) {
  Plug();
  const bool fine = type() == 13;
  // With target 2 the lower edge, 2 - 4, must not wrap round to a large unsigned number; a reading
  // of 10 would then look too low and raise the power instead of lowering it.
  struct Case {
    const char* what;
    UCHAR p0, p4, reading;
    UCHAR want;
  } cases[] = {
      {"below the target: raised", 60, 50, 40, UCHAR(fine ? 61 : 62)},
      {"above the target: lowered", 60, 50, 55, UCHAR(fine ? 59 : 58)},
      {"within 4 below: kept", 60, 50, 47, 60},
      {"at the bound: kept, still written", 126, 50, 10, 126},
      {"a target below 4 is not every reading too low", 60, 2, 10, UCHAR(fine ? 59 : 58)},
      {"no target (P4 0, as on 5 GHz): kept", 60, 0, 10, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rc()->chanPower[0] = c.p0;
    rc()->chanPower[4] = c.p4;
    rc()->trackCount = 0;
    rc()->sumA = 0;
    rc()->countA = 0;
    rc()->countB = 0;
    // The chip's detector answers kind-A samples (0x644 bit 0) reading 0x0E8 = 0x07C + offset.
    dev().rf().detector = kvsim::chips::RegChipRf::Detector{true, false, 0, c.reading - dev().Phy(0x07C), 0};
    for (int i = 0; i < 11; i++) Passive([&] { rc()->rfOps.TxPowerTrack(ah_); });
    EXPECT_EQ(rc()->countA, 11);
    // Leaves just the writes of the twelfth call, the one that evaluates.
    dev().ClearJournal();
    Passive([&] { rc()->rfOps.TxPowerTrack(ah_); });
    EXPECT_EQ(rc()->chanPower[0], c.want);
    EXPECT_EQ(rc()->countA, 0) << "evaluated";
    // A write is due when P0 changed, and also at the bound of 126, where the value stays but is
    // written again.
    if (c.want != c.p0 || c.p0 == 126) {
      EXPECT_EQ(ValuesOf(0x07C), (std::vector<std::uint8_t>{c.want}));
    } else {
      EXPECT_TRUE(ValuesOf(0x07C).empty());
    }
  }
}

// Kind-B samples (0x644 bit 2): the class in PHY 0x210 picks the target P1, P2 or P3; the fine
// variant bounds the change by 240 / 96.
TEST_P(Track, KindBTargetByClass) {
  Plug();
  const bool fine = type() == 13;
  // The reading is 70 in all rows. Code 12 is class 4 with target 80, so P0 rises; code 8 is class
  // 3 with target 60, so it falls; code 5 is class 2 with target 72, which is within the window.
  // From 96 the fine variant does not go down further, while the normal one goes to 94.
  struct Case {
    std::uint8_t code;
    UCHAR cls, p0;
    UCHAR want;
  } cases[] = {{12, 4, 100, UCHAR(fine ? 101 : 102)}, {8, 3, 100, UCHAR(fine ? 99 : 98)}, {5, 2, 100, 100},
               {12, 4, 96, UCHAR(fine ? 97 : 98)}, {8, 3, 96, UCHAR(fine ? 96 : 94)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "class code " << int(c.code) << " P0 " << int(c.p0));
    rc()->chanPower[0] = c.p0;
    rc()->chanPower[1] = 80;  // class 4
    rc()->chanPower[2] = 60;  // class 3
    rc()->chanPower[3] = 72;  // class 2: 70 within its window
    rc()->trackCount = 0;
    rc()->sumB = 0;
    rc()->countB = 0;
    // Both kinds have their own sum and count. The kind-A count is cleared too, so that earlier
    // samples cannot trigger an evaluation of their own.
    rc()->countA = 0;
    // 0x0E4 reads 0x07C + offset: 70 against the class's target.
    dev().rf().detector = kvsim::chips::RegChipRf::Detector{true, true, c.code, 0, 70 - dev().Phy(0x07C)};
    for (int i = 0; i < 12; i++) Passive([&] { rc()->rfOps.TxPowerTrack(ah_); });
    EXPECT_EQ(rc()->sampleClass, c.cls);
    EXPECT_EQ(rc()->chanPower[0], c.want);
    EXPECT_EQ(rc()->countB, 0) << "evaluated";
  }
}

std::vector<ChipType> Kv3303Types() { return {{0x3303, 4}, {0x3303, 5}, {0x3303, 10}, {0x3303, 13}}; }
INSTANTIATE_TEST_SUITE_P(Types, Track, ::testing::ValuesIn(Kv3303Types()), TypeName);

class Ladder : public Rf {};

// The ladder picks register values by the signal average once ladderTicks has reached 5, then
// restarts the count. The registers are written again even if the level is the same, as the steps
// 20 and 21 of type 13 show, and a signal of 33 writes none of them.
TEST_P(Ladder, LevelsBySignalEveryFifthTick) {
  Plug();
  rc()->curChanNum = 1;
  struct Step {
    UCHAR signal;
    std::vector<PhyWrite> want;
  };
  // Type 13 and type 5 move 0x258 alone; types 4 and 10 also set 0x050 and 0x1E8. For these two,
  // going from 30 to 32 changes just 0x050, from 0x12 to 0x14.
  std::vector<Step> steps;
  if (type() == 13)
    steps = {{20, {{0x258, 0x0E}}}, {21, {{0x258, 0x0E}}}, {30, {}}, {20, {{0x258, 0x0E}}}};
  else if (type() == 5)
    steps = {{30, {{0x258, 0x1A}}}, {32, {{0x258, 0x1A}}}, {33, {}}, {10, {{0x258, 0x0E}}}};
  else
    steps = {{30, {{0x050, 0x12}, {0x1E8, 0xF0}, {0x258, 0x1A}}},
             {32, {{0x050, 0x14}, {0x1E8, 0xF0}, {0x258, 0x1A}}},
             {33, {}},
             {22, {{0x050, 0x10}, {0x1E8, 0xF0}, {0x258, 0x16}}}};
  rc()->gainCtlCount = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(int(s.signal));
    rc()->signalAvg = s.signal;
    // At 4 the call must do nothing; at 5 the same signal takes effect. Setting the field directly
    // avoids waiting for real ticks.
    rc()->ladderTicks = 4;
    dev().ClearJournal();
    Passive([&] { rc()->rfOps.GainControl(ah_); });
    EXPECT_TRUE(PhyWrites().empty()) << "not before five";
    rc()->ladderTicks = 5;
    Passive([&] { rc()->rfOps.GainControl(ah_); });
    std::vector<PhyWrite> got;
    // Keeps the three ladder registers and drops others, such as those that open and close PHY
    // access.
    for (const PhyWrite& p : PhyWrites())
      if (p.reg == 0x050 || p.reg == 0x1E8 || p.reg == 0x258) got.push_back(p);
    EXPECT_EQ(got, s.want);
    EXPECT_EQ(rc()->ladderTicks, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, Ladder, ::testing::ValuesIn(Kv3303Types()), TypeName);

class Gain5 : public Rf {};

// The control acts on every 31st call. A signal of 80 is above the starting threshold of 58, so
// the state goes from 2 to 1, the threshold rises to 72 and 0x32C becomes 0x0A.
TEST_P(Gain5, StrongSignalEveryThirtyFirstCall) {
  Plug();
  {
    rc()->curBand = 0;
    rc()->signalAvg = 80;
    rc()->signalCount = 5;
    rc()->gainCtlCount = 0;
    for (int i = 0; i < 30; i++) Passive([&] { rc()->rfOps.GainControl(ah_); });
    EXPECT_EQ(rc()->powerControl & KH_PC_GAIN_STATE_M, 2) << "nothing for 30 calls";
    Passive([&] { rc()->rfOps.GainControl(ah_); });
    machine_.RunFor(plat::kMs);
    EXPECT_EQ(rc()->powerControl & KH_PC_GAIN_STATE_M, 1);
    EXPECT_EQ(rc()->gainThreshold, 72);
    EXPECT_EQ(dev().Phy(0x32C), 0x0A);
    // signalAvg is still 80, so the sample count alone causes the return: with one sample the
    // state becomes 0, the sum is cleared and 0x32C goes back to 0x06.
    rc()->signalCount = 1;
    rc()->signalSum = 900;
    for (int i = 0; i < 31; i++) Passive([&] { rc()->rfOps.GainControl(ah_); });
    machine_.RunFor(plat::kMs);
    EXPECT_EQ(rc()->powerControl & KH_PC_GAIN_STATE_M, 0) << "fewer than 2 samples leave the strong setting";
    EXPECT_EQ(rc()->signalSum, 0u);
    EXPECT_EQ(dev().Phy(0x32C), 0x06);
  }
}

std::vector<ChipType> Kv3302Type5() { return {{0x3302, 5}}; }
INSTANTIATE_TEST_SUITE_P(Types, Gain5, ::testing::ValuesIn(Kv3302Type5()), TypeName);

class Bank : public Rf {};

// The tick rewrites the third word of the current set and channel when the transmit rate changes
// between CCK and OFDM. Bank 1 takes it from the CCK table, bank 2 from the type's own table;
// synthBank remembers the last choice.
TEST_P(Bank, TickSwitchesTheThirdWordByTheRate) {
  Plug();
  SetChannel(0, 6, 1);
  const UCHAR s = rc()->synthSet;
  ASSERT_EQ(rc()->synthBank, 2);
  // The rows build on each other. 0x18 switches to bank 1, 0x1B belongs to the same bank and
  // writes nothing, 0x0C switches back to bank 2, and rate 0 leaves the bank as it is.
  struct Step {
    UCHAR rate, bank;
    std::uint32_t word;  // 0: nothing written
  } steps[] = {{0x18, 1, kh_rf_sets_cck[s][6][2]},
               {0x1B, 1, 0},
               {0x0C, 2, (type() == 8 ? kh_rf_sets_type8 : kh_rf_sets_type9)[s][6][2]},
               {0, 2, 0}};
  for (const Step& st : steps) {
    rc()->rate_cur = st.rate;
    dev().ClearJournal();
    Passive([&] { rc()->rfOps.RfTick(ah_); });
    EXPECT_EQ(rc()->synthBank, st.bank) << int(st.rate);
    EXPECT_EQ(RfWords(), st.word ? std::vector<std::uint32_t>{st.word} : std::vector<std::uint32_t>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Types, Bank, ::testing::ValuesIn(Type89()), TypeName);

// Covers the tests written against Rf itself. The subclasses do not inherit them, so each of those
// suites runs its own tests only.
INSTANTIATE_TEST_SUITE_P(Types, Rf, ::testing::ValuesIn(AllTypes()), TypeName);

}  // namespace
}  // namespace regchiptest
