// PHY initialisation and the MAC presets of both register chips, as the simulated chip receives
// them.
#include <algorithm>
#include <map>

#include "regchip_fixture.h"

namespace regchiptest {
namespace {

using Access = kvsim::chips::RegChipDevice::Access;

// One 32-bit write rebuilt from the journal, with the register as an offset from 0x9000; the
// defaulted comparison lets whole writes be searched for and compared.
struct RegWrite {
  std::uint16_t reg;
  std::uint32_t value;
  bool operator==(const RegWrite&) const = default;
};

// Brings the chip only as far as Bare() and marks the journal there, so a test sees what its own
// call writes and none of the accesses made while the chip came up.
class Init : public RegChipFixture, public ::testing::WithParamInterface<std::uint16_t> {
 protected:
  void SetUp() override {
    PlugChip(GetParam());
    ASSERT_NE(Bare(), nullptr);
    journal_mark_ = dev().journal().size();
  }
  bool kv3302() const { return GetParam() == 0x3302; }
  // HAL-register writes since the mark: a high half followed by its low half makes one write.
  std::vector<RegWrite> Writes(std::uint16_t first, std::uint16_t last) {
    std::vector<RegWrite> out;
    const auto& j = dev().journal();
    for (std::size_t i = journal_mark_; i + 1 < j.size(); i++) {
      const Access& hi = j[i];
      const Access& lo = j[i + 1];
      // Only the low half's address is held against the range, and the high half must be the
      // access just before it: 0x9622 = 0xF0 then 0x9620 = 0x0401 gives register 0x620 = 0xF00401.
      if (!hi.write || !lo.write || lo.address < first || lo.address > last) continue;
      if (hi.address != lo.address + 2) continue;
      out.push_back({static_cast<std::uint16_t>(lo.address - 0x9000),
                     static_cast<std::uint32_t>(hi.value) << 16 | lo.value});
      // Steps over the low half as well, so that it cannot be taken for the high half of the next
      // write.
      i++;
    }
    return out;
  }
  std::size_t journal_mark_ = 0;
};

// The PHY list as published: 0x000, 0x3EC, then 0x004..0x25C ascending without the skipped
// ranges, [0x274], 0x27C..0x2AC, 0x330, 0x32C.
std::vector<std::uint16_t> PublishedPhyOrder(bool with_274) {
  // Builds 138 offsets, or 139 with 0x274: 2 at the front, 151 steps from 0x004 to 0x25C less 30
  // skipped, 13 from 0x27C and 2 at the end, where 0x330 comes before 0x32C.
  std::vector<std::uint16_t> order = {0x000, 0x3EC};
  auto skipped = [](int r) {
    return (r >= 0x010 && r <= 0x01C) || r == 0x0B4 || (r >= 0x0C8 && r <= 0x0FC) || (r >= 0x1E0 && r <= 0x1F0) ||
           (r >= 0x210 && r <= 0x21C) || (r >= 0x244 && r <= 0x248);
  };
  for (int r = 0x004; r <= 0x25C; r += 4)
    if (!skipped(r)) order.push_back(static_cast<std::uint16_t>(r));
  if (with_274) order.push_back(0x274);
  for (int r = 0x27C; r <= 0x2AC; r += 4) order.push_back(static_cast<std::uint16_t>(r));
  order.push_back(0x330);
  order.push_back(0x32C);
  return order;
}

TEST_P(Init, PhyInitWritesTheListInItsOrderInsideTheBracket) {
  struct Case {
    bool bit13;
    UCHAR byte75;
  };
  // The first case leaves bit 13 clear but fills byte 75, to show the byte is then ignored; the
  // others expect the byte as it is in 0x274, 0 and 0xFF included.
  for (Case c : {Case{false, 0x5A}, Case{true, 0x00}, Case{true, 0xFF}, Case{true, 0x5A}}) {
    // Bit 13 of the word is bit 5 of its high byte, which is stored second: 0x20 << 8 = 0x2000.
    rc()->eeImage[KH_EE_RFWORD + 1] = c.bit13 ? 0x20 : 0x00;
    rc()->eeImage[KH_EE_BYTE75] = c.byte75;
    journal_mark_ = dev().journal().size();
    MarkCommands();
    Passive([&] { kv3302() ? kv3302PhyInit(ah_) : kv3303PhyInit(ah_); });
    machine_.RunFor(plat::kMs);
    const std::vector<RegWrite> w = Writes(0x9000, 0x93FF);
    std::vector<std::uint16_t> order;
    for (const RegWrite& x : w) order.push_back(x.reg);
    EXPECT_EQ(order, PublishedPhyOrder(c.bit13));
    EXPECT_EQ(w.size(), c.bit13 ? 139u : 138u);
    std::map<std::uint16_t, std::uint32_t> v;
    for (const RegWrite& x : w) v[x.reg] = x.value;
    if (c.bit13) {
      EXPECT_EQ(v[0x274], c.byte75);
    }
    // Four registers per WRITE, one flush at the end; the bracket closed again afterwards.
    int writes = 0;
    // A message is two bytes and then four per 16-bit write, so one register takes 10 bytes and is
    // not counted. 138 and 139 registers in fours both need 35 messages.
    for (const Bytes& m : Commands()) writes += m[0] == 0x21 && m.size() > 10;
    EXPECT_EQ(writes, 35);
    EXPECT_FALSE(dev().PhyAccessOpen());
  }
  // The mark still stands at the last case, so these values come from one run with bit 13 set.
  std::map<std::uint16_t, std::uint32_t> v;
  for (const RegWrite& x : Writes(0x9000, 0x93FF)) v[x.reg] = x.value;
  const std::map<std::uint16_t, std::uint32_t> telling = {
      {0x004, 0x06}, {0x024, 0xE0}, {0x028, 0x81}, {0x02C, 0x00}, {0x030, 0xF0}, {0x134, 0x1B}, {0x138, 0x58},
      {0x140, 0x64}, {0x144, 0x64}, {0x200, 0x14}, {0x204, 0x12}, {0x208, 0x10}, {0x32C, 0x30}, {0x330, 0x7D}};
  for (auto [reg, value] : telling) EXPECT_EQ(v[reg], value) << std::hex << reg;
  const std::map<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>> differ = {
      {0x000, {0x14, 0x0A}}, {0x3EC, {0x7F, 0x3F}}, {0x07C, {0x40, 0x60}}, {0x168, {0x58, 0x48}},
      {0x17C, {0x20, 0x00}}, {0x230, {0x98, 0x99}}, {0x238, {0x53, 0x54}}, {0x27C, {0x70, 0x00}}};
  for (auto [reg, values] : differ) EXPECT_EQ(v[reg], kv3302() ? values.first : values.second) << std::hex << reg;
}

TEST_P(Init, MacPreSetAtHighAndFullSpeed) {
  const std::uint16_t base = kv3302() ? 0xFA00 : 0xFB00;
  // Only this first part of the order differs between the chips: 19 registers on KV3302, 13 on
  // KV3303. With 0x674, two writes of 0x630 and the common 18 that makes 40 and 34 writes.
  const std::vector<std::uint16_t> head =
      kv3302() ? std::vector<std::uint16_t>{0x700, 0x690, 0x658, 0x500, 0x508, 0xB00, 0xB04, 0xB08, 0xB0C, 0xB10,
                                            0xB14, 0x698, 0xB20, 0xB28, 0x6F0, 0x640, 0x678, 0x624, 0x628}
               : std::vector<std::uint16_t>{0x700, 0x690, 0x658, 0x47C, 0x500, 0x508, 0x698, 0x67C, 0x6F0, 0x640,
                                            0x678, 0x624, 0x628};
  const std::vector<std::uint16_t> tail = {0x634, 0x680, 0x618, 0x61C, 0x610, 0x614, 0x504, 0x520, 0x524,
                                           0x51C, 0x620, 0x66C, 0x63C, 0x804, 0x638, 0x68C, 0x510, 0x648};
  for (std::uint16_t speed : {1, 0}) {
    dev().SetReg(static_cast<std::uint16_t>(base + 1), speed);
    // A known start value for the read and write back: 0x0100 with bit 0 set is the 0x0101 looked
    // for below, followed at once by 15.
    dev().SetReg(0x9630, 0x0100);
    journal_mark_ = dev().journal().size();
    MarkCommands();
    Passive([&] { kv3302() ? kv3302MacPreSet(ah_) : kv3303MacPreSet(ah_); });
    machine_.RunFor(plat::kMs);
    const std::vector<RegWrite> w = Writes(0x9000, 0x9FFF);
    std::vector<std::uint16_t> order;
    for (const RegWrite& x : w) order.push_back(x.reg);
    std::vector<std::uint16_t> expect = head;
    expect.insert(expect.end(), {0x674, 0x630, 0x630});
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(order, expect);
    EXPECT_EQ(w.size(), kv3302() ? 40u : 34u) << "39 or 33 registers, 0x630 written twice";
    std::map<std::uint16_t, std::uint32_t> v;
    // The map keeps the last write of a register, so the first of the two 0x630 writes has to be
    // looked up in the list.
    for (const RegWrite& x : w) v[x.reg] = x.value;
    EXPECT_EQ(w.front(), (RegWrite{0x700, 2}));
    EXPECT_EQ(w.back(), (RegWrite{0x648, 1}));
    EXPECT_EQ(v[0x680], 0xA4u);
    for (std::uint16_t r : {0x610, 0x614, 0x618, 0x61C}) EXPECT_EQ(v[r], 0u) << std::hex << r;
    EXPECT_EQ(v[0x520], 100u);
    EXPECT_EQ(v[0x524], 95u);
    EXPECT_EQ(v[0x620], 0xF00401u);
    EXPECT_EQ(v[0x674], speed ? 0u : 0x10000u);
    EXPECT_EQ(rc()->kh_IsUSB2_0, speed);
    const auto first630 = std::find(w.begin(), w.end(), RegWrite{0x630, 0x0101});
    ASSERT_NE(first630, w.end()) << "0x630 read, bit 0 set";
    EXPECT_EQ(*(first630 + 1), (RegWrite{0x630, 15}));
    const std::map<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>> differ = {
        {0x698, {0xA47C000, 0xA47C00A}}, {0x6F0, {0x400, 0x7F043F}}, {0x624, {0xFF, 1}}, {0x628, {0xFFFFFFFF, 0xC0000000}}};
    for (auto [reg, values] : differ) EXPECT_EQ(v[reg], kv3302() ? values.first : values.second) << std::hex << reg;
    // The speed read goes out at once, before the writes still queued then (0x628 among them).
    const auto msgs = Commands();
    // Index of the first write message that carries the address, stored low byte first, or
    // msgs.size() if there is none.
    auto with = [&](std::uint16_t addr) {
      for (std::size_t i = 0; i < msgs.size(); i++)
        for (std::size_t at = 2; msgs[i][0] == 0x21 && at + 1 < msgs[i].size(); at += 4)
          if ((msgs[i][at] | msgs[i][at + 1] << 8) == addr) return i;
      return msgs.size();
    };
    // If the read never went out this is msgs.size(), which cannot be below the other index, so
    // the check fails then too.
    const auto read_speed = std::find(msgs.begin(), msgs.end(), Read(base + 1, base + 2)) - msgs.begin();
    EXPECT_LT(static_cast<std::size_t>(read_speed), with(0x9628));
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, Init, ::testing::Values(0x3302, 0x3303),
                         [](const auto& info) { return std::string(ChipName(info.param)); });

}  // namespace
}  // namespace regchiptest
