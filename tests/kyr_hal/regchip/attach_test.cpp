// Attach, detach, Start and Stop of the register chips over the real transport and the
// simulated chips; KV3302's detach wait and power timer; suspend and resume.
#include <optional>

#include <platform/faults.h>

#include "kyr_hal/regchip/kh_rf.h"
#include "regchip_fixture.h"
#include "usb/kyrusb.h"

namespace regchiptest {
namespace {

using Device = kvsim::chips::RegChipDevice;

struct ChipType {
  std::uint16_t chip;
  std::uint8_t type;
};

std::vector<ChipType> AcceptedTypes() {
  std::vector<ChipType> v;
  for (std::uint16_t chip : {0x3302, 0x3303})
    for (std::uint8_t t : Device::RfTypes(chip)) v.push_back({chip, t});
  return v;
}

class AttachEveryType : public RegChipFixture, public ::testing::WithParamInterface<ChipType> {};

using SetChannelFn = void (*)(kyr_hal*, UCHAR, UCHAR, UCHAR);
SetChannelFn RfSetChannelOf(std::uint16_t chip, std::uint8_t type) {
  if (chip == 0x3302) {
    switch (type) {
      case 4: return kv3302RfSetChannelType4;
      case 5: return kv3302RfSetChannelType5;
      case 8: return kv3302RfSetChannelType8;
      case 9: return kv3302RfSetChannelType9;
      default: return kv3302RfSetChannelType10;
    }
  }
  switch (type) {
    case 4: return kv3303RfSetChannelType4;
    case 5: return kv3303RfSetChannelType5;
    case 13: return kv3303RfSetChannelType13;
    default: return kv3303RfSetChannelType10;
  }
}
// PHY 0x02C with the front end off: switch A 0x14, switch B (KV3302 types 8, 9) 0x04, switch C 0x15.
std::uint8_t FrontEndOff(std::uint16_t chip, std::uint8_t type) {
  if (chip == 0x3302 && (type == 8 || type == 9)) return 0x04;
  return type == 13 ? 0x15 : 0x14;
}

bool HooksCleared(const kyrusb_softc* u) {
  return u->HalHandle == nullptr && u->GetTxFrame == nullptr && u->GetTxFlushFrame == nullptr &&
         u->RecvData == nullptr && u->RecvMsg == nullptr && u->Tick == nullptr && u->Start == nullptr &&
         u->Stop == nullptr && u->CheckBeaconMiss == nullptr && u->PollRadioSwitch == nullptr;
}

TEST_P(AttachEveryType, AttachesWithTheTypesBackEndAndTheEepromsIdentity) {
  const auto [chip, type] = GetParam();
  const Device::Product product = Device::Preset(chip, type);
  PlugChip(chip, product);
  HAL_STATUS st = 0xFF;
  ASSERT_NE(AttachHal(&st), nullptr);
  const bool kv3302 = chip == 0x3302;
  EXPECT_EQ(rc()->rfType, type);
  EXPECT_EQ(rc()->rfOps.SetChannel, RfSetChannelOf(chip, type)) << "the type's back-end";
  // Tuned to channel 1: RF programming closed again (type 13 leaves it open) and the front end on.
  EXPECT_EQ(dev().Phy(0x3C0), type == 13 ? 0x57 : 0x80);
  EXPECT_NE(dev().Phy(KH_REG_RF_POWER), 0x2F);
  UCHAR mac[6];
  ah_->ops.GetMacAddress(ah_, mac);
  EXPECT_TRUE(std::equal(mac, mac + 6, product.mac.begin()));
  EXPECT_EQ(ah_->ops.GetWirelessModes(ah_), type == 5 ? 0x0Du : 0x0Cu);
  EXPECT_EQ(KYR_HAL_PRIV(ah_)->ah_caps.eepromRegDomain, 0x8000 | 840);
  EXPECT_EQ(KYR_HAL_PRIV(ah_)->ah_caps.totalQueues, kv3302 ? 6 : 4);
  // Identity copied into the header by the dispatch.
  EXPECT_EQ(ah_->ah_magic, KYR_HAL_MAGIC);
  EXPECT_EQ(ah_->ah_devid, chip);
  EXPECT_EQ(ah_->ah_macFamily, 5u);
  EXPECT_EQ(ah_->ah_macVersion, 9);
  EXPECT_EQ(ah_->ah_macRev, 67);
  EXPECT_EQ(ah_->ah_phyRev, 0x46);
  EXPECT_EQ(ah_->ah_sc, sc_.get());
  EXPECT_EQ(rc()->fwWindowBase, kv3302 ? 0xFA00 : 0xFB00);
  EXPECT_EQ(rc()->kh_IsUSB2_0, 1);
  EXPECT_EQ(rc()->antennaMode, 1);
  EXPECT_EQ(rc()->beaconInterval, 100u);
  EXPECT_EQ(rc()->bmissThreshold, 10);
  EXPECT_EQ(rc()->rate_flags & KH_RATE_STEP_ON, KH_RATE_STEP_ON);
  EXPECT_EQ(KYR_HAL_PRIV(ah_)->ah_caps.txPowerS16, 63);
  // Hooks in the transport; no flush-frame hook on these chips.
  EXPECT_EQ(usb()->HalHandle, ah_);
  EXPECT_EQ(usb()->RecvMsg, kv3302 ? kv3302RecvMsg : kv3303RecvMsg);
  EXPECT_EQ(usb()->Start, kv3302 ? kv3302Start : kv3303Start);
  EXPECT_EQ(usb()->GetTxFlushFrame, nullptr);
  if (kv3302) {
    EXPECT_EQ(kh_guard_of(ah_)->attached, 1);
  }

  // Detach disables the chip (front end off) after the transport is suspended; the same
  // Disable, with the transport running, shows the type's switch on the chip.
  Passive([&] { ah_->ops.Disable(ah_); });
  machine_.RunFor(plat::kMs);
  EXPECT_EQ(dev().Phy(0x02C), FrontEndOff(chip, type)) << "Disable switches the front end off";
  DetachHal();
  EXPECT_TRUE(HooksCleared(usb()));
  EXPECT_EQ(HalBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Types, AttachEveryType, ::testing::ValuesIn(AcceptedTypes()), [](const auto& info) {
  return std::string(ChipName(info.param.chip)) + "Type" + std::to_string(info.param.type);
});

class UnhandledType : public RegChipFixture, public ::testing::WithParamInterface<ChipType> {};

TEST_P(UnhandledType, FailsWithStatus13HooksClearedAndNothingLeft) {
  const auto [chip, nibble] = GetParam();
  Device::Product p = Device::Preset(chip, 4);
  p.rf_type = nibble;
  PlugChip(chip, p);
  HAL_STATUS st = 0;
  EXPECT_EQ(AttachHal(&st), nullptr);
  EXPECT_EQ(st, HAL_ENOTSUPP);
  EXPECT_TRUE(HooksCleared(usb()));
  EXPECT_EQ(HalBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Types, UnhandledType,
                         ::testing::Values(ChipType{0x3302, 6}, ChipType{0x3302, 13}, ChipType{0x3303, 6},
                                           ChipType{0x3303, 8}, ChipType{0x3303, 9}),
                         [](const auto& info) {
                           return std::string(ChipName(info.param.chip)) + "Nibble" + std::to_string(info.param.type);
                         });

TEST_F(RegChipFixture, Kv3302OptionByteClearsEepromBit31AndChoosesTheStopValue) {
  struct Case {
    std::uint8_t option;
    bool cleared;
    std::uint16_t stop;
  };
  for (Case c : {Case{0x00, false, 0x3FE}, Case{0x81, true, 0x3F6}, Case{0x02, false, 0x3F6}}) {
    SCOPED_TRACE(c.option);
    Device::Product p = Device::Preset(0x3302, 4);
    p.option = c.option;
    if (usb() == nullptr) PlugChip(0x3302, p);
    dev().SetProduct(p);
    const int eeprom_writes = dev().eeprom_writes();
    ASSERT_NE(AttachHal(), nullptr);
    // EEPROM word 7 holds image bytes 14 and 15: bit 31 of HAL register 0xF81D is bit 7 of byte 15.
    EXPECT_EQ(dev().EepromWord(7) >> 8, c.cleared ? (c.option & 0x7F) : c.option);
    EXPECT_EQ(dev().eeprom_writes() > eeprom_writes, (c.option & 0x8F) != 0);
    dev().ClearJournal();
    Passive([&] { kv3302Stop(ah_); });
    bool stop_written = false;
    for (const auto& a : dev().journal()) stop_written = stop_written || (a.write && a.address == 0x8540 && a.value == c.stop);
    EXPECT_TRUE(stop_written);
    Passive([&] { kyr_hal_detach(ah_); });
    ah_ = nullptr;
    sc_->hal = &chip_.hal;
  }
}

class PerChip : public RegChipFixture, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(PerChip, AllocationFailureAtEveryStepUnwindsWithHooksClearedAndNoLeak) {
  {
    const std::uint16_t chip = GetParam();
    PlugChip(chip);
    // A lost bracket-opening message lets the PHY writes after it reach a closed bracket, where
    // the chip refuses them like any lost write.
    check_bracket_ = false;
    const std::size_t transport_blocks = TransportBlocks(KYRUSB_POOL_TAG);
    int failures = 0, successes = 0;
    for (std::uint64_t n = 1;; n++) {
      plat::faults::ScopedRule rule(plat::faults::Rule::NthHit("pool.alloc", n));
      HAL_STATUS st = HAL_OK;
      kyr_hal* ah = AttachHal(&st);
      const bool fired = rule.fired() != 0;
      // An allocation that failed inside the attach fails it: no register access is lost silently.
      EXPECT_TRUE(ah == nullptr || !fired) << "allocation " << n << " failed and the attach succeeded";
      if (ah == nullptr) {
        ++failures;
        // A register access lost for want of a message buffer fails the attach as chip I/O (HAL_EIO):
        // a chip that missed a write of its set-up would otherwise run half programmed.
        EXPECT_TRUE(st == HAL_ENOMEM || st == HAL_ENOTSUPP || st == HAL_EIO) << "allocation " << n << " status " << st;
        EXPECT_TRUE(HooksCleared(usb())) << "allocation " << n;
      } else {
        ++successes;
        Passive([&] { kyr_hal_detach(ah); });
        ah_ = nullptr;
        sc_->hal = &chip_.hal;
      }
      machine_.RunFor(plat::kMs);
      EXPECT_EQ(HalBlocks(), 0u) << "allocation " << n;
      EXPECT_EQ(TransportBlocks(KYRUSB_POOL_TAG), transport_blocks) << "messages freed; allocation " << n;
      if (!fired) break;
    }
    EXPECT_GT(failures, 0);
    // Only the run past the last allocation succeeds.
    EXPECT_EQ(successes, 1);
  }
}

// An attach that fails while the transport's thread runs the chip's tick (its first READ hangs
// until the time-out, the tick's LED write waits behind it): the detach frees the object only
// once no hook of the thread can still be running on it.
TEST_P(PerChip, AFailedAttachFreesTheObjectOnlyAfterTheTickEnded) {
  PlugChip(GetParam());
  dev().AddFault(kvsim::usb::FaultRule{.kind = kvsim::usb::Fault::Timeout, .endpoint = Device::kMsgOut, .count = 1});
  HAL_STATUS st = HAL_OK;
  EXPECT_EQ(AttachHal(&st), nullptr);
  EXPECT_EQ(st, HAL_EIO);
  EXPECT_TRUE(HooksCleared(usb()));
  machine_.RunFor(3 * plat::kSec);
  EXPECT_EQ(HalBlocks(), 0u);
}

// A chip whose replies come only on a read's second try: each read costs one short wait more and
// the attach succeeds. One whose replies come only on a read's third try: the attach ends with
// HAL_EIO at the transport's deadline over its I/O, well within the OS's bound on initialisation.
// One hung message-in transfer costs one reply: the read is made again and the attach goes on.
TEST_P(PerChip, AnAttachOverALossyOrStuckMessagePathEndsInTime) {
  PlugChip(GetParam());
  check_bracket_ = false;
  using ReplyFault = Device::ReplyFault;
  struct Case {
    const char* name;
    int lost_of_three;  // replies lost of each three, the third never; -1: a message-in transfer hangs
    bool attached;
    plat::VTime within;
  };
  for (const Case& c : {Case{"every second reply lost", 1, true, 31 * plat::kSec},
                        Case{"two replies of three lost", 2, false, 31 * plat::kSec},
                        Case{"the third message-in transfer hangs", -1, true, 10 * plat::kSec}}) {
    SCOPED_TRACE(c.name);
    if (c.lost_of_three == 1) {
      for (int i = 0; i < 400; i++) dev().AddReplyFault({i % 2 == 0 ? ReplyFault::Kind::Drop : ReplyFault::Kind::Pairs, 2});
    } else if (c.lost_of_three == 2) {
      for (int i = 0; i < 600; i++) dev().AddReplyFault({i % 3 != 2 ? ReplyFault::Kind::Drop : ReplyFault::Kind::Pairs, 2});
    } else {
      dev().AddFault(kvsim::usb::FaultRule{.kind = kvsim::usb::Fault::Timeout, .endpoint = Device::kMsgIn, .skip = 2});
    }
    HAL_STATUS st = HAL_OK;
    const plat::VTime t0 = Now();
    kyr_hal* ah = AttachHal(&st);
    RecordProperty(std::string(ChipName(GetParam())) + " " + c.name + " ms", std::to_string((Now() - t0) / plat::kMs));
    EXPECT_LT(Now() - t0, c.within);
    if (!c.attached) {
      EXPECT_EQ(ah, nullptr);
      EXPECT_EQ(st, HAL_EIO);
      EXPECT_TRUE(HooksCleared(usb()));
    } else {
      EXPECT_NE(ah, nullptr);
      EXPECT_EQ(st, HAL_OK);
    }
    PlugChip(GetParam());
  }
}

TEST_F(RegChipFixture, Kv3302DetachWaitsForTheCallCount) {
  PlugChip(0x3302);
  ASSERT_NE(AttachHal(), nullptr);
  kyr_hal* ah = ah_;
  machine_.Spawn("holder", [ah] {
    kh_ref_take(ah, FALSE);
    NdisMSleep(55000);
    kh_ref_drop(ah);
  });
  plat::VTime t0 = Now();
  Passive([&] { kyr_hal_detach(ah); });
  ah_ = nullptr;
  EXPECT_GE(Now() - t0, 55 * plat::kMs);
  EXPECT_LT(Now() - t0, 100 * plat::kMs);

  // A count that never drops: after 500 polls of 10 ms detach goes on.
  ASSERT_NE(AttachHal(), nullptr);
  kh_ref_take(ah_, FALSE);
  t0 = Now();
  Passive([&] { kyr_hal_detach(ah_); });
  ah_ = nullptr;
  EXPECT_GE(Now() - t0, 5 * plat::kSec);
  EXPECT_LT(Now() - t0, 6 * plat::kSec);
  EXPECT_EQ(HalBlocks(), 0u);
}

// A bracket another context opened before the detach and closes after the detach let the
// object go is not closed through it, and its closing write's buffer is freed. (With the front
// end already off the detach takes no register sequence that would wait for the bracket.)
TEST_F(RegChipFixture, Kv3302BracketClosedAfterTheDetachBeganFreesItsBuffer) {
  PlugChip(0x3302);
  ASSERT_NE(AttachHal(), nullptr);
  kyr_hal* ah = ah_;
  Passive([&] { kv3302PhyDisable(ah); });
  const std::size_t transport_blocks = TransportBlocks(KYRUSB_POOL_TAG);
  const std::uint64_t writes = dev().stats().out;
  machine_.Spawn("bracket", [ah] {
    kh_ref_take(ah, FALSE);
    kh_phy_open(ah);
    NdisMSleep(55000);
    kh_phy_close(ah);
    kh_ref_drop(ah);
  });
  machine_.RunFor(5 * plat::kMs);
  ASSERT_GT(dev().stats().out, writes) << "the bracket was not opened";
  Passive([&] { kyr_hal_detach(ah); });
  ah_ = nullptr;
  EXPECT_EQ(TransportBlocks(KYRUSB_POOL_TAG), transport_blocks);
}

TEST_F(RegChipFixture, Kv3302PowerTimerWakesTheFrontEndTenMillisecondsLater) {
  PlugChip(0x3302);
  ASSERT_NE(AttachHal(), nullptr);
  struct Case {
    bool fail_work_item;
    plat::VTime wake_after;
  };
  for (Case c : {Case{false, 10 * plat::kMs}, Case{true, 20 * plat::kMs}}) {
    SCOPED_TRACE(c.fail_work_item ? "no work item at first" : "work item");
    Passive([&] { kv3302SetPowerState(ah_, static_cast<UCHAR>(rc()->powerState | KH_PS_RF_OFF)); });
    std::optional<plat::faults::ScopedRule> no_item;
    if (c.fail_work_item) no_item.emplace(plat::faults::Rule::NthHit("pool.alloc", 1, "NpWk"));
    const plat::VTime armed = Now();
    Passive([&] { kv3302ArmPowerTimer(ah_); });
    machine_.RunUntil([&] { return (rc()->powerState & KH_PS_RF_OFF) == 0; }, 100 * plat::kMs);
    EXPECT_EQ(rc()->powerState & KH_PS_RF_OFF, 0);
    EXPECT_GE(Now() - armed, c.wake_after);
    EXPECT_LT(Now() - armed, c.wake_after + 5 * plat::kMs);
    EXPECT_EQ(dev().Phy(KH_REG_RF_POWER), 0x7F) << "the front end on again";
    if (no_item) {
      EXPECT_EQ(no_item->fired(), 1u);
    }
  }
}

TEST_P(PerChip, SuspendAndResumeReloadTheMicrocodeAndReprogramTheStoredChannel) {
  {
    const std::uint16_t chip = GetParam();
    PlugChip(chip);
    ASSERT_NE(AttachHal(), nullptr);
    dev().set_power_loss_on_suspend(true);
    kyr_hal_channel ch6{2437, KYR_CHAN_2GHZ | KYR_CHAN_OFDM, 0, 0, 0, 0};
    Passive([&] { EXPECT_TRUE(ah_->ops.Reset(ah_, 1, &ch6, 0, 0, 0, 0, 1, nullptr)); });

    dev().ClearJournal();
    Passive([&] { kyrusb_suspend(sc_.get()); });
    dev().Suspend();
    bool stop_ctrl = false;
    for (const auto& a : dev().journal()) stop_ctrl = stop_ctrl || (a.write && a.address == 0x8540);
    EXPECT_EQ(stop_ctrl, chip == 0x3302);
    dev().Resume();
    EXPECT_FALSE(dev().microcode_running()) << "lost with the power";
    EXPECT_EQ(dev().Reg(0x9700), 0) << "registers lost";

    Passive([&] { kyrusb_resume(sc_.get()); });
    machine_.RunFor(5 * plat::kMs);
    EXPECT_EQ(dev().microcode_loads(), 2);
    EXPECT_EQ(dev().Phy(0x000), chip == 0x3302 ? 0x14 : 0x0A) << "PHY list again";
    EXPECT_EQ(dev().Reg(0x9700), 2) << "MAC presets again";
    // The stored channel reached the chip: its last RF word is channel 6's third (type 4).
    const std::uint32_t w = kh_rf_chan_type4[6][2];
    EXPECT_EQ(dev().Phy(0x3D0), (w >> 16) & 0xFF);
    EXPECT_EQ(dev().Phy(0x3CC), (w >> 8) & 0xFF);
    EXPECT_EQ(dev().Phy(0x3C8), w & 0xFF);
    EXPECT_FALSE(dev().PhyAccessOpen());
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, PerChip, ::testing::Values(0x3302, 0x3303),
                         [](const auto& info) { return std::string(ChipName(info.param)); });

}  // namespace
}  // namespace regchiptest
