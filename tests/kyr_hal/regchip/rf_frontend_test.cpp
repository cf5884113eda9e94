// The register chips' RF back-ends against the simulated radio front end: the channel the chip
// tuned to from the RF words (the model's own copy of the channel words), the front-end switches,
// transmit power from the power registers, the receive antenna, the synthesizer lock and the
// KV3303 power detector.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kyr_hal/regchip/kh_rf.h"
#include "regchip_fixture.h"
#include "world/frame.h"
#include "world/medium.h"

namespace regchiptest {
namespace {

using Device = kvsim::chips::RegChipDevice;

struct ChipType {
  std::uint16_t chip;
  std::uint8_t type;
};
std::string TypeName(const ::testing::TestParamInfo<ChipType>& info) {
  return std::string(ChipName(info.param.chip)) + "_Type" + std::to_string(info.param.type);
}
std::vector<ChipType> AllTypes() {
  std::vector<ChipType> v;
  for (std::uint16_t chip : {0x3302, 0x3303})
    for (std::uint8_t t : Device::RfTypes(chip)) v.push_back({chip, t});
  return v;
}

struct Chan {
  int number;
  kyr_hal_channel hal;
};
int FreqOf(int ch) { return ch == 14 ? 2484 : ch <= 14 ? 2407 + 5 * ch : 5000 + 5 * ch; }
Chan Of(int ch) {
  ULONG flags = KYR_CHAN_5GHZ | KYR_CHAN_OFDM;
  if (ch <= 14) flags = ch == 14 ? (KYR_CHAN_2GHZ | KYR_CHAN_CCK) : (KYR_CHAN_2GHZ | KYR_CHAN_CCK | KYR_CHAN_OFDM);
  return {ch, kyr_hal_channel{static_cast<USHORT>(FreqOf(ch)), flags, 0, 0, 0, 0}};
}

class FrontEnd : public RegChipFixture, public ::testing::WithParamInterface<ChipType> {
 protected:
  void Plug(const std::function<void(Product&)>& edit = nullptr) {
    Product p = Device::Preset(GetParam().chip, GetParam().type);
    if (edit) edit(p);
    PlugChip(GetParam().chip, p);
    ASSERT_NE(AttachHal(), nullptr);
  }
  UCHAR type() const { return GetParam().type; }
  bool kv3303() const { return GetParam().chip == 0x3303; }
  // Channels the type's tables hold on the medium: 1..14, and type 5's 5 GHz channels.
  std::vector<int> Channels() const {
    std::vector<int> c;
    for (int ch = 1; ch <= 14; ++ch) c.push_back(ch);
    if (type() == 5)
      for (int ch : {36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 144, 149,
                     153, 157, 161, 165})
        c.push_back(ch);
    return c;
  }
  bool Reset(int ch) {
    kyr_hal_channel hal = Of(ch).hal;
    HAL_BOOL ok = FALSE;
    Passive([&] { ok = ah_->ops.Reset(ah_, 1, &hal, 0, 0, 0, 0, 1, nullptr); });
    machine_.RunFor(plat::kMs);
    return ok != FALSE;
  }
  const kvsim::chips::RegChipRf& rf() { return dev().rf(); }
};

TEST_P(FrontEnd, AttachTunesChannelOneAndEveryResetTunesItsChannel) {
  Plug();
  EXPECT_EQ(rf().channel(), 1) << "attach programs channel 1";
  EXPECT_TRUE(rf().front_end_on());
  const std::vector<int> chans = Channels();
  // Every channel reached from every other one.
  for (int to : chans) {
    for (int from : chans) {
      if (from == to) continue;
      ASSERT_TRUE(Reset(from));
      ASSERT_TRUE(Reset(to));
      ASSERT_EQ(rf().channel(), to) << "from " << from;
      ASSERT_EQ(rf().band(), to > 14 ? 1 : 0);
    }
  }
  EXPECT_EQ(rf().unknown_words(), 0u) << "every word the driver wrote is one the front end knows";
}

TEST_P(FrontEnd, AWordTheTypeDoesNotKnowLeavesItUntuned) {
  Plug();
  ASSERT_EQ(rf().channel(), 1);
  Passive([&] {
    kh_phy_open(ah_);
    kh_reg_queue(ah_, 0x3C0, 0x57);
    kh_reg_queue(ah_, 0x3D0, 0x12);
    kh_reg_queue(ah_, 0x3CC, 0x34);
    kh_reg_flush(ah_);  // the word's last byte in a later message
    kh_reg_queue(ah_, 0x3C8, 0x56);
    kh_reg_queue(ah_, 0x3C0, 0x80);
    kh_reg_flush(ah_);
    kh_phy_close(ah_);
  });
  machine_.RunFor(plat::kMs);
  EXPECT_EQ(rf().channel(), 0);
  ASSERT_FALSE(rf().events().empty());
  EXPECT_EQ(rf().events().back().word, 0x123456u);
  EXPECT_EQ(rf().events().back().what, "unknown");
  ASSERT_TRUE(Reset(6));
  EXPECT_EQ(rf().channel(), 6) << "a whole channel row tunes it again";
}

TEST_P(FrontEnd, SwitchesTurnItOffAndOn) {
  // Switch C leaves its RF word in the pending-write list, and the next flush may come from
  // outside any PHY bracket (the tick's).
  check_bracket_ = type() != 13;
  Plug();
  for (int round = 0; round < 2; ++round) {
    Passive([&] { rc()->rfOps.SetRfPower(ah_, 2); });
    machine_.RunFor(plat::kMs);
    EXPECT_FALSE(rf().front_end_on());
    Passive([&] { rc()->rfOps.SetRfPower(ah_, 1); });
    machine_.RunFor(plat::kMs);
    EXPECT_TRUE(rf().front_end_on());
  }
  // The power-state machine reaches the same switch.
  Passive([&] { ah_->ops.PhyDisable(ah_); });
  machine_.RunFor(plat::kMs);
  EXPECT_FALSE(rf().front_end_on());
  EXPECT_TRUE(Reset(3)) << "a reset wakes it";
  EXPECT_TRUE(rf().front_end_on());
  EXPECT_EQ(rf().channel(), 3);
}

TEST_P(FrontEnd, ReceiveAntennaFollowsSetAntenna) {
  Plug();
  for (UCHAR ant : {1, 0, 1}) {
    Passive([&] { rc()->rfOps.SetAntenna(ah_, ant, 1); });
    machine_.RunFor(plat::kMs);
    EXPECT_EQ(rf().rx_antenna(), ant);
  }
  dev().rf().SetAntennaOffset(0, -3);
  dev().rf().SetAntennaOffset(1, 7);
  EXPECT_EQ(dev().rx_offset_db(), 7);
}

// Transmit power from both register sets, and the reduction of a transmit power level.
TEST_P(FrontEnd, TransmitPowerFollowsThePowerRegisters) {
  Plug();
  ASSERT_TRUE(Reset(6));
  const UCHAR* p = rc()->chanPower;
  EXPECT_EQ(dev().tx_power_dbm(2), p[0] / 2) << "CCK from 0x07C";
  if (!kv3303()) {
    // Register set by powerRegSet: types 4, 5, 10 the first (0x104..), 8 and 9 the second (0x0DC..).
    EXPECT_EQ(dev().tx_power_dbm(12), p[1] / 2);
    EXPECT_EQ(dev().tx_power_dbm(108), p[4] / 2);
    const UCHAR p0 = p[0], p2 = p[2];
    // Level 34 (17 dBm): its row lowers P0 by 20 and P1 to P4 by 40.
    Passive([&] { ah_->ops.SetTxPowerLevel(ah_, 34, nullptr); });
    machine_.RunFor(plat::kMs);
    EXPECT_EQ(rc()->powerRegSet, 0);
    EXPECT_EQ(dev().tx_power_dbm(2), (p0 - 20) / 2) << "the level's reduction lowers the radio's power";
    EXPECT_EQ(dev().tx_power_dbm(48), (p2 - 40) / 2) << "from the second set now";
  } else {
    EXPECT_EQ(dev().tx_power_dbm(108), p[0] / 2) << "KV3303 programs only 0x07C";
  }
}

// Through the world: one transmitter on every channel the type's tables hold; after each Reset
// the chip's radio hears the one on its channel and none elsewhere, and nothing with the front
// end off.
TEST_P(FrontEnd, TheRadioHearsOnlyTheChannelItWasTunedTo) {
  sim::Medium medium(machine_);
  Plug();
  dev().AttachRadio(medium);
  struct DetachFirst {
    Device& d;
    ~DetachFirst() { d.DetachRadio(); }
  } detach{dev()};
  std::map<int, std::unique_ptr<sim::Radio>> aps;
  for (int ch : Channels()) {
    const sim::MacAddr mac{{0x02, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(ch >> 8), static_cast<std::uint8_t>(ch)}};
    aps[ch] = medium.Attach("ap " + std::to_string(ch), mac);
    aps[ch]->Tune(ch);
  }
  std::vector<int> heard;
  const int tap = dev().radio()->AddTap([&](const sim::Bytes& f, const sim::RxInfo&) {
    if (f.size() >= 16 && f[10] == 0x02 && f[11] == 0x00) heard.push_back(f[14] << 8 | f[15]);
  });
  auto everyoneSends = [&] {
    heard.clear();
    for (auto& [ch, r] : aps) {
      sim::Bytes f = sim::DataHeader(sim::wifi::kData, sim::wifi::kFromDs, sim::MacAddr::Broadcast(), r->address(),
                                     r->address());
      f.resize(40, 0x5A);
      sim::TxParams tx;
      tx.rate = ch > 14 ? 12 : 2;
      r->Transmit(f, tx);
    }
    machine_.RunFor(20 * plat::kMs);
    return heard;
  };
  for (int ch : Channels()) {
    ASSERT_TRUE(Reset(ch));
    ASSERT_EQ(dev().tuned_channel(), ch);
    EXPECT_EQ(everyoneSends(), std::vector<int>{ch}) << "tuned to " << ch;
  }
  Passive([&] { rc()->rfOps.SetRfPower(ah_, 2); });
  machine_.RunFor(plat::kMs);
  EXPECT_EQ(everyoneSends(), std::vector<int>{}) << "front end off";
  Passive([&] { rc()->rfOps.SetRfPower(ah_, 1); });
  machine_.RunFor(plat::kMs);
  EXPECT_EQ(everyoneSends(), std::vector<int>{Channels().back()}) << "on again";
  dev().radio()->RemoveTap(tap);
}

INSTANTIATE_TEST_SUITE_P(Types, FrontEnd, ::testing::ValuesIn(AllTypes()), TypeName);

// Types 8 and 9: the lock detector locks at the set the description names, or never.
class Lock : public FrontEnd {};

TEST_P(Lock, SetSearchEndsAtTheSetAfterTheLock) {
  struct Case {
    UCHAR option;  // 0: method A (0x85C1); 0x01, 0x80: method B (0x8401, 0x8405, 0x8540 bit 3)
    int lock_set;
    UCHAR want;
  } cases[] = {{0x00, 3, 4}, {0x00, -1, 11}, {0x00, 0, 1}, {0x81, 3, 4}, {0x01, 9, 10}, {0x80, -1, 11}};
  Plug();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "option " << int(c.option) << " lock at " << c.lock_set);
    rc()->eeImage[KH_EE_RFOPTION] = c.option;
    dev().rf().lock_set = c.lock_set;
    Passive([&] { rc()->rfOps.SetChannel(ah_, 0, 1, 0); });
    machine_.RunFor(plat::kMs);
    EXPECT_EQ(rc()->synthSet, c.want);
    EXPECT_EQ(rf().synth_set(), c.want) << "the chip was left on the chosen set";
    EXPECT_EQ(rf().channel(), 1);
    EXPECT_EQ(dev().Reg(0x8540) & 0x08, 0) << "bit 3 of 0x8540 cleared again";
    Passive([&] { rc()->rfOps.SetChannel(ah_, 0, 9, 1); });
    machine_.RunFor(plat::kMs);
    EXPECT_EQ(rf().channel(), 9);
    EXPECT_EQ(rf().synth_set(), type() == 8 ? 11 : c.want) << "type 8 tunes with set 11 after pass 0";
  }
}

INSTANTIATE_TEST_SUITE_P(Types, Lock, ::testing::Values(ChipType{0x3302, 8}, ChipType{0x3302, 9}), TypeName);

// KV3303: TxPowerTrack against the chip's detector, whose reading is P0 plus an offset.
class Detector : public FrontEnd {};

TEST_P(Detector, PowerTrackConvergesOnTheDetector) {
  Plug();
  ASSERT_TRUE(Reset(6));
  const bool fine = type() == 13;
  struct Case {
    const char* what;
    UCHAR p0, p4;
    int offset;
    UCHAR want;  // P0 after the evaluations
  } cases[] = {
      {"reading above the target: down to it", 60, 50, 10, 40},
      {"reading far below: up to the bound", 100, 60, -90, 126},
      {"within the window: kept", 60, 50, -12, 60},
      {"no target (P4 0): kept", 60, 0, 10, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rc()->chanPower[0] = c.p0;
    rc()->chanPower[4] = c.p4;
    rc()->countA = 0;
    rc()->sumA = 0;
    rc()->trackCount = 0;
    Passive([&] { rc()->rfOps.ApplyTxPower(ah_); });
    dev().rf().detector = kvsim::chips::RegChipRf::Detector{true, false, 0, c.offset, 0};
    for (int cycle = 0; cycle < 60; ++cycle)
      for (int call = 0; call < 12; ++call) Passive([&] { kv3303RfTick64(ah_); });
    machine_.RunFor(plat::kMs);
    EXPECT_EQ(rc()->chanPower[0], c.want);
    EXPECT_EQ(dev().Phy(0x07C), c.want) << "the chip holds it";
  }
  // Kind B with class code 12 tracks P1; the fine variant bounds it by 240 / 96.
  rc()->chanPower[0] = 100;
  rc()->chanPower[1] = 90;
  rc()->countA = rc()->countB = 0;
  rc()->sumA = rc()->sumB = 0;
  rc()->trackCount = 0;
  Passive([&] { rc()->rfOps.ApplyTxPower(ah_); });
  dev().rf().detector = kvsim::chips::RegChipRf::Detector{true, true, 12, 0, 20};
  for (int call = 0; call < 12; ++call) Passive([&] { kv3303RfTick64(ah_); });
  EXPECT_EQ(rc()->sampleClass, 4);
  EXPECT_EQ(rc()->chanPower[0], fine ? 99 : 98) << "one step down toward P1";
  // Front end off: no sample is ready.
  Passive([&] { rc()->rfOps.SetRfPower(ah_, 2); });
  machine_.RunFor(plat::kMs);
  const UCHAR p0 = rc()->chanPower[0];
  rc()->trackCount = 0;
  for (int call = 0; call < 12; ++call) Passive([&] { kv3303RfTick64(ah_); });
  EXPECT_EQ(rc()->countB, 0);
  EXPECT_EQ(rc()->chanPower[0], p0);
}

INSTANTIATE_TEST_SUITE_P(Types, Detector,
                         ::testing::Values(ChipType{0x3303, 4}, ChipType{0x3303, 5}, ChipType{0x3303, 10},
                                           ChipType{0x3303, 13}),
                         TypeName);

}  // namespace
}  // namespace regchiptest
