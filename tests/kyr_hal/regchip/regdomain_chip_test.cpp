// The channel list of a register chip from its simulated EEPROM: the regulatory code of the
// image and the capability word read through EepromRead choose the country and the pair.
#include <algorithm>
#include <string>
#include <vector>

#include "regchip_fixture.h"

namespace regchiptest {
namespace {

using Device = kvsim::chips::RegChipDevice;

struct Case {
  std::uint16_t chip, regcode, regcap, cc;
  USHORT country, pair;
  USHORT first, last;  // MHz of the list's 11b channels
  const char* name;
  bool ok = true;
  std::uint8_t type = 4;  // RF type: 5 is the dual-band front end
  ULONG modes = 0x0C;     // 11b and 11g; 0x1: 11a (the MHz range then of the 5 GHz channels)
};

std::vector<Case> Cases() {
  const Case base[] = {
      {0, 16, 0, 0, 840, 0x3a, 2412, 2462, "US"},
      {0, 48, 0, 840, 276, 0x37, 2412, 2472, "GermanyWhateverIsAsked"},
      {0, 0x90, 0x40, 840, 840, 0x3a, 2412, 2462, "WorldForTheUsWithBit6"},   // world pair 0x60
      {0, 0x90, 0x00, 840, 840, 0x10, 2412, 2462, "WorldForTheUsWithoutBit6"},
      // 0x9b gives a pair the tables lack (KV3302 0x53, KV3303 0x6b): no list.
      {0, 0x9b, 0, 0, 0, 0, 0, 0, "CodeOfAPairTheTablesLack", false},
      // The dual-band front end: the US 5 GHz domain 0x160, DFS type 1.
      {0, 16, 0, 0, 840, 0x3a, 5180, 5825, "UsFiveGigahertz", true, 5, 0x1},
  };
  std::vector<Case> v;
  for (std::uint16_t chip : {0x3302, 0x3303})
    for (Case c : base) {
      c.chip = chip;
      v.push_back(c);
    }
  return v;
}

class ChipChannels : public RegChipFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(ChipChannels, TheEepromCodeChoosesTheList) {
  const Case& c = GetParam();
  Product p = Device::Preset(c.chip, c.type);
  p.regcode = c.regcode;
  p.regcap = c.regcap;
  PlugChip(c.chip, p);
  ASSERT_NE(AttachHal(), nullptr);
  kyr_hal_channel chans[255] = {};
  UCHAR ids[8] = {};
  ULONG n = 0, nids = 0;
  const HAL_BOOL ok = kyr_hal_build_channel_list(ah_, chans, 255, &n, ids, 8, &nids, c.cc, c.modes, 0, 0);
  if (!c.ok) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(n, 0u);
    return;
  }
  ASSERT_TRUE(ok);
  const kyr_hal_priv* pr = KYR_HAL_PRIV(ah_);
  EXPECT_EQ(pr->ah_currentRD, c.country);
  EXPECT_EQ(pr->ah_regPair, c.pair);
  USHORT lo = 0xffff, hi = 0;
  for (ULONG i = 0; i < n; i++) {
    // 5 GHz channels may carry the passive-scan flag (0x200).
    if ((chans[i].channelFlags & ~0x200u) != (c.modes == 0x1 ? 0x140u : 0xa0u)) continue;
    lo = std::min<USHORT>(lo, chans[i].channel);
    hi = std::max<USHORT>(hi, chans[i].channel);
    EXPECT_GT(chans[i].maxTxPower, 0) << "the chip's power limits";
  }
  EXPECT_EQ(lo, c.first);
  EXPECT_EQ(hi, c.last);
  if (c.modes == 0x1) {
    EXPECT_EQ(pr->ah_dfsDomain, 1u) << "DFS type 1; these chips have no DFS attach to fail it";
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, ChipChannels, ::testing::ValuesIn(Cases()), [](const auto& info) {
  return std::string(ChipName(info.param.chip)) + "_" + info.param.name;
});

}  // namespace
}  // namespace regchiptest
