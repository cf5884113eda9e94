// The device object's header, slot order, the shared stubs of the common template and the chip
// dispatch.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>

#include "kyr_hal/kyr_hal.h"
#include "kyr_hal/kyr_hal_template.h"
#include "kyr_hal/winvista/kh_osdep.h"
#include "../kyr/fakes/fake_services.h"

namespace {

constexpr long kNothing = -1;  // a void slot
constexpr long kOwn = -2;      // left to the chip: null in the common template

struct SlotCase {
  int slot;
  const char* name;
  size_t offset;
  long expect;
  std::function<long(kyr_hal*)> call;
};

#define SLOT(n, Name, expect, ...) \
  SlotCase{n, #Name, offsetof(kyr_hal_ops, Name), expect, [](kyr_hal* ah) -> long { (void)ah; __VA_ARGS__ }}
#define V(expr) \
  expr;         \
  return kNothing;
#define R(expr) return (long)(expr);
#define OWN return kOwn;

std::vector<SlotCase> Slots() {
  static UCHAR buf[16];
  static kyr_hal_channel ch{};
  static kyr_hal_txq_info qi{};
  static HAL_STATUS st;
  static ULONG u;
  return {
      SLOT(0, GetRateTable, kOwn, OWN), SLOT(1, Detach, kOwn, OWN), SLOT(2, Reset, kOwn, OWN),
      SLOT(3, PhyDisable, kOwn, OWN), SLOT(4, Disable, kOwn, OWN),
      SLOT(5, SetChipActive, kNothing, V(ah->ops.SetChipActive(ah, 1))),
      SLOT(6, SetOperatingMode, kNothing, V(ah->ops.SetOperatingMode(ah))),
      SLOT(7, Calibrate, 1, R(ah->ops.Calibrate(ah, &ch, buf))),
      SLOT(8, SetTxPowerLimit, 1, R(ah->ops.SetTxPowerLimit(ah, 20))),
      SLOT(9, Reserved9, kNothing, V(ah->ops.Reserved9(ah))),
      SLOT(10, Reserved10, kNothing, V(ah->ops.Reserved10(ah))), SLOT(11, ResetStats, kOwn, OWN),
      SLOT(12, Reserved12, 0, R(ah->ops.Reserved12(ah))),
      SLOT(13, Reserved13, 0, R(ah->ops.Reserved13(ah, nullptr))),
      SLOT(14, GetClearedChannels, 0, R(ah->ops.GetClearedChannels(ah, &ch, 1))),
      SLOT(15, GetCurrentChannel, 0, R(ah->ops.GetCurrentChannel(ah, &ch))),
      SLOT(16, Reserved16, kNothing, V(ah->ops.Reserved16(ah))),
      SLOT(17, Reserved17, kNothing, V(ah->ops.Reserved17(ah))),
      SLOT(18, Reserved18, 0, R(ah->ops.Reserved18(ah, 5))),
      SLOT(19, GetRateCtrlValue, 0, R(ah->ops.GetRateCtrlValue(ah))), SLOT(20, SetupTxQueue, kOwn, OWN),
      SLOT(21, SetTxQueueProps, kOwn, OWN), SLOT(22, GetTxQueueProps, kOwn, OWN),
      SLOT(23, ReleaseTxQueue, 1, R(ah->ops.ReleaseTxQueue(ah, 0))), SLOT(24, ResetTxQueue, kOwn, OWN),
      SLOT(25, GetTxDP, kOwn, OWN), SLOT(26, SetTxDP, kOwn, OWN), SLOT(27, NumTxPending, kOwn, OWN),
      SLOT(28, StartTxDma, kOwn, OWN), SLOT(29, StopTxDma, kOwn, OWN),
      SLOT(30, Reserved30, 0, R(ah->ops.Reserved30(ah, nullptr, nullptr, nullptr))),
      SLOT(31, SetupTxDesc, kOwn, OWN),
      SLOT(32, SetupTxDescExt, 1, R(ah->ops.SetupTxDescExt(ah, nullptr, 0, 0))),
      SLOT(36, GetTxIntrQueue, kOwn, OWN), SLOT(38, GetRxDP, kOwn, OWN), SLOT(39, SetRxDP, kOwn, OWN),
      SLOT(40, EnableReceive, kNothing, V(ah->ops.EnableReceive(ah))),
      SLOT(41, StopDmaReceive, 1, R(ah->ops.StopDmaReceive(ah))),
      SLOT(42, StartReceive, 0, R(ah->ops.StartReceive(ah))),
      SLOT(43, StopReceive, 0, R(ah->ops.StopReceive(ah))),
      SLOT(44, SetMulticastFilter, kNothing, V(ah->ops.SetMulticastFilter(ah, 1, 2))),
      SLOT(45, Reserved45, 1, R(ah->ops.Reserved45(ah, 0))), SLOT(46, Reserved46, 1, R(ah->ops.Reserved46(ah, 0))),
      SLOT(47, GetRxFilter, 0, R(ah->ops.GetRxFilter(ah))), SLOT(48, SetRxFilter, kOwn, OWN),
      SLOT(51, MonitorChannel, kNothing, V(ah->ops.MonitorChannel(ah, nullptr, &ch))),
      SLOT(52, Reserved52, kNothing, V(ah->ops.Reserved52(ah, nullptr))), SLOT(53, GetCapability, kOwn, OWN),
      SLOT(54, SetCapability, 1, R(ah->ops.SetCapability(ah, 2, 0, 0, &st))),
      SLOT(55, Reserved55, 1, R(ah->ops.Reserved55(ah, 0, nullptr, 0))), SLOT(56, GetMacAddress, kOwn, OWN),
      SLOT(57, SetMacAddress, kOwn, OWN), SLOT(58, GetBssIdMask, kOwn, OWN), SLOT(59, SetBssIdMask, kOwn, OWN),
      SLOT(60, SetTxPowerLevel, kOwn, OWN),
      SLOT(61, SetRegulatoryDomain, 0, R(ah->ops.SetRegulatoryDomain(ah, 0x10, &st))),
      SLOT(62, SetLedState, kOwn, OWN), SLOT(63, SetSoftLedA, kNothing, V(ah->ops.SetSoftLedA(ah, 1))),
      SLOT(64, SetSoftLedB, kNothing, V(ah->ops.SetSoftLedB(ah, 1))), SLOT(65, WriteAssocId, kOwn, OWN),
      SLOT(66, GpioCfgOutput, kOwn, OWN), SLOT(67, GpioCfgMode, 1, R(ah->ops.GpioCfgMode(ah, 1, 0))),
      SLOT(68, GpioGet, kOwn, OWN), SLOT(69, GpioSet, 1, R(ah->ops.GpioSet(ah, 1, 1))),
      SLOT(70, Reserved70, kNothing, V(ah->ops.Reserved70(ah, 0, 0))), SLOT(71, Reserved71, 0, R(ah->ops.Reserved71(ah))),
      SLOT(72, GetTsf64, 0, R(ah->ops.GetTsf64(ah))), SLOT(73, ResetTsf, kNothing, V(ah->ops.ResetTsf(ah))),
      SLOT(74, Reserved74, 1, R(ah->ops.Reserved74(ah))), SLOT(75, Reserved75, kNothing, V(ah->ops.Reserved75(ah, nullptr))),
      SLOT(76, GetRfGain, 0, R(ah->ops.GetRfGain(ah))), SLOT(77, GetDefAntenna, 0, R(ah->ops.GetDefAntenna(ah))),
      SLOT(78, SetDefAntenna, kNothing, V(ah->ops.SetDefAntenna(ah, 1))),
      SLOT(79, SetSlotTime, 1, R(ah->ops.SetSlotTime(ah, 9))), SLOT(80, GetSlotTime, 9, R(ah->ops.GetSlotTime(ah))),
      SLOT(81, Reserved81, 1, R(ah->ops.Reserved81(ah, 0))), SLOT(82, Reserved82, 0, R(ah->ops.Reserved82(ah))),
      SLOT(83, Reserved83, 1, R(ah->ops.Reserved83(ah, 0))), SLOT(84, Reserved84, 0, R(ah->ops.Reserved84(ah))),
      SLOT(85, Reserved85, 0, R(ah->ops.Reserved85(ah, 0, 0))),
      SLOT(86, NotifyChannelSet, kNothing, V(ah->ops.NotifyChannelSet(ah, 3, 0))),
      SLOT(87, SetQuiet, 0, R(ah->ops.SetQuiet(ah, 1, 2, 3, 4))), SLOT(88, SetRadioMode, kOwn, OWN),
      SLOT(89, WriteRegister, 1, R(ah->ops.WriteRegister(ah, 0xB28, 5))),
      SLOT(91, GetKeyCacheSize, 40, R(ah->ops.GetKeyCacheSize(ah))), SLOT(92, ResetKeyCacheEntry, kOwn, OWN),
      SLOT(93, IsKeyCacheEntryValid, 0, R(ah->ops.IsKeyCacheEntryValid(ah, 4))), SLOT(94, SetKeyCacheEntry, kOwn, OWN),
      SLOT(95, SetKeyCacheEntryMac, 1, R(ah->ops.SetKeyCacheEntryMac(ah, 4, buf))), SLOT(96, SetPowerMode, kOwn, OWN),
      SLOT(97, FlushTx, 1, R(ah->ops.FlushTx(ah))), SLOT(98, Reserved98, 0, R(ah->ops.Reserved98(ah))),
      SLOT(99, SetWowPattern, kNothing, V(ah->ops.SetWowPattern(ah, buf, buf, 0))),
      SLOT(100, WowEnable, 0, R(ah->ops.WowEnable(ah, 3))), SLOT(101, WowWakeUp, 0, R(ah->ops.WowWakeUp(ah))),
      SLOT(102, GetChanNoise, 0, R(ah->ops.GetChanNoise(ah, &ch))), SLOT(103, BeaconInit, kOwn, OWN),
      SLOT(104, SetStationBeaconTimers, kOwn, OWN), SLOT(105, Reserved105, kNothing, V(ah->ops.Reserved105(ah))),
      SLOT(106, Reserved106, 1, R(ah->ops.Reserved106(ah, 0))), SLOT(107, Reserved107, 1, R(ah->ops.Reserved107(ah))),
      SLOT(108, Reserved108, 1, R(ah->ops.Reserved108(ah, nullptr))), SLOT(109, GetInterrupts, kOwn, OWN),
      SLOT(110, SetInterrupts, kOwn, OWN), SLOT(111, SetupTxDescShort, kOwn, OWN),
      SLOT(112, SetupTxRateSeries, kOwn, OWN),
      SLOT(113, SetupFirstAggrDesc, kNothing, V(ah->ops.SetupFirstAggrDesc(ah, nullptr, 0))),
      SLOT(114, SetupAggrSubframeDesc, kNothing, V(ah->ops.SetupAggrSubframeDesc(ah, nullptr, 0))),
      SLOT(115, SetupMidAggrDesc, kNothing, V(ah->ops.SetupMidAggrDesc(ah, nullptr))),
      SLOT(116, ClearAggrDesc, kNothing, V(ah->ops.ClearAggrDesc(ah, nullptr))),
      SLOT(117, SetTxDescOption, kNothing, V(ah->ops.SetTxDescOption(ah, nullptr, 8192))),
      SLOT(118, GetExtChanBusy, 0, R(ah->ops.GetExtChanBusy(ah))),
      SLOT(119, SetMacMode, kNothing, V(ah->ops.SetMacMode(ah, 1))), SLOT(120, Reserved120, 1, R(ah->ops.Reserved120(ah))),
      SLOT(121, Reserved121, kNothing, V(ah->ops.Reserved121(ah, 0))), SLOT(122, Reserved122, 0, R(ah->ops.Reserved122(ah))),
      SLOT(123, Reserved123, 0, R(ah->ops.Reserved123(ah, nullptr, nullptr, nullptr))),
      SLOT(124, Reserved124, kNothing, V(ah->ops.Reserved124(ah))), SLOT(126, GetChannelEdges, kOwn, OWN),
      SLOT(127, GetWirelessModes, kOwn, OWN), SLOT(128, EepromRead, kOwn, OWN),
      SLOT(129, EepromWrite, 1, R(ah->ops.EepromWrite(ah, 0xc1, 1))),
      SLOT(131, GpioCfgModePriv, 1, R(ah->ops.GpioCfgModePriv(ah, 0, 0))), SLOT(132, GpioGetPriv, kOwn, OWN),
      SLOT(133, GpioSetPriv, 1, R(ah->ops.GpioSetPriv(ah, 0, 1))),
      SLOT(134, Reserved134, kNothing, V(ah->ops.Reserved134(ah, 0, 0))),
      SLOT(135, GetChipPowerLimits, 1, R(ah->ops.GetChipPowerLimits(ah, &ch, 1))),
      SLOT(136, DfsAttach, 0, R(ah->ops.DfsAttach(ah))), SLOT(137, DfsDetach, kNothing, V(ah->ops.DfsDetach(ah))),
  };
  (void)qi;
  (void)u;
}

struct HalFixture : ::testing::Test {
  std::unique_ptr<kyr_hal_priv> obj = std::make_unique<kyr_hal_priv>();
  kyr_hal* ah = &obj->ah;
  void SetUp() override {
    *obj = kyr_hal_priv{};
    obj->ah = kyr_hal_common_template();
    obj->ah_caps.keyCacheSize = 40;
    kyrfake::Calls().clear();
    kyrfake::K().Reset();
  }
};

TEST_F(HalFixture, HeaderWordsAndSlotLayout) {
  EXPECT_EQ(ah->ah_magic, 0x19541014u);
  EXPECT_EQ(ah->ah_abi, 0x05071100u);
  EXPECT_EQ(offsetof(kyr_hal, ah_abi), 4u);
  EXPECT_EQ(offsetof(kyr_hal, ah_devid), 8u);
  EXPECT_EQ(offsetof(kyr_hal, ah_subrev), 10u);
  // Header words in their order, then the slots.
  const size_t order[] = {offsetof(kyr_hal, ah_magic),      offsetof(kyr_hal, ah_abi),     offsetof(kyr_hal, ah_devid),
                          offsetof(kyr_hal, ah_subrev),     offsetof(kyr_hal, ah_sc),      offsetof(kyr_hal, ah_config),
                          offsetof(kyr_hal, ah_usb),        offsetof(kyr_hal, ah_countryCode), offsetof(kyr_hal, ah_macFamily),
                          offsetof(kyr_hal, ah_macVersion), offsetof(kyr_hal, ah_macRev),  offsetof(kyr_hal, ah_phyRev),
                          offsetof(kyr_hal, ah_analogRev),  offsetof(kyr_hal, ops)};
  for (size_t i = 1; i < std::size(order); i++) EXPECT_GT(order[i], order[i - 1]) << "header word " << i;
  const size_t widths[] = {sizeof ah->ah_magic,   sizeof ah->ah_abi,         sizeof ah->ah_devid,     sizeof ah->ah_subrev,
                           sizeof ah->ah_config,  sizeof ah->ah_countryCode, sizeof ah->ah_macFamily, sizeof ah->ah_macVersion,
                           sizeof ah->ah_macRev,  sizeof ah->ah_phyRev,      sizeof ah->ah_analogRev};
  const size_t want[] = {4, 4, 2, 2, 4, 2, 4, 2, 2, 2, 2};
  for (size_t i = 0; i < std::size(want); i++) EXPECT_EQ(widths[i], want[i]) << "header width " << i;
  // The noise hook is the word right after slot 137.
  EXPECT_EQ(offsetof(kyr_hal, GetNoiseAdjust), offsetof(kyr_hal, ops) + 138 * sizeof(void*));
  EXPECT_EQ(ah->GetNoiseAdjust, nullptr);
  EXPECT_EQ(ah->ops.Reserved125, nullptr);
  // Every header word other than magic and ABI starts zero in a template.
  EXPECT_EQ(ah->ah_devid, 0);
  EXPECT_EQ(ah->ah_sc, nullptr);
  EXPECT_EQ(ah->ah_usb, nullptr);
}

TEST_F(HalFixture, SlotOrderAndFixedValues) {
  for (const SlotCase& c : Slots()) {
    SCOPED_TRACE(std::string("slot ") + std::to_string(c.slot) + " " + c.name);
    EXPECT_EQ(c.offset, c.slot * sizeof(void*));
    void* const* p = reinterpret_cast<void* const*>(reinterpret_cast<const char*>(&ah->ops) + c.offset);
    if (c.expect == kOwn) {
      EXPECT_EQ(*p, nullptr) << "left to the chip";
      continue;
    }
    ASSERT_NE(*p, nullptr);
    EXPECT_EQ(c.call(ah), c.expect);
  }
}

TEST_F(HalFixture, CommonSlotBodies) {
  UCHAR info[10];
  std::memset(info, 0xEE, sizeof info);
  EXPECT_EQ(ah->ops.GetDescInfo(ah, info), info);
  const UCHAR want[8] = {2, 8, 10, 10, 3, 1, 4, 9};
  EXPECT_EQ(0, std::memcmp(info, want, 8));
  EXPECT_EQ(info[8], 0xEE) << "exactly eight bytes";

  kyr_hal_channel chans[3]{};
  EXPECT_EQ(ah->ops.GetChipPowerLimits(ah, chans, 2), 1u);
  EXPECT_EQ(chans[0].maxTxPower, 88);
  EXPECT_EQ(chans[1].minTxPower, -14);
  EXPECT_EQ(chans[2].maxTxPower, 0);

  // No current channel in this system: the out record is left alone.
  kyr_hal_channel out{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ah->ops.GetCurrentChannel(ah, &out), 0u);
  EXPECT_EQ(out.channel, 1);
  kyr_hal_channel_int cur{2437, 0xc0, 0x02, 20, 30, 0, 0, 0, 0};
  obj->ah_curchan = &cur;
  ah->ops.GetCurrentChannel(ah, &out);
  EXPECT_EQ(out.channel, 2437);
  EXPECT_EQ(out.privFlags, 0x0A);
  EXPECT_EQ(out.maxRegTxPower, 20);
  EXPECT_EQ(out.maxTxPower, 5) << "only frequency, flags, private flags and regulatory power";

  kyrfake::K().start_rx = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(ah->ops.StartReceive(ah), STATUS_UNSUCCESSFUL);
  ah->ops.StopReceive(ah);
  EXPECT_EQ(kyrfake::Calls(), (std::vector<std::string>{"kyrusb_start_rx", "kyrusb_stop_rx"}));
}

// ---- dispatch ----

kyr_hal* g_made;
USHORT g_seen_devid;

kyr_hal* FakeChipAttach(USHORT devid, kyr_softc*, ULONG config, kyrusb_softc* usb, HAL_STATUS*) {
  auto* p = new kyr_hal_priv{};
  p->ah = kyr_hal_common_template();
  p->ah.ah_config = config;
  p->ah.ah_usb = usb;
  p->ah_devid = devid;
  p->ah_macFamily = 5;
  p->ah_macVersion = 9;
  p->ah_macRev = 67;
  p->ah_phyRev = kyr_hal_analog_rev(&p->ah);
  g_seen_devid = devid;
  g_made = &p->ah;
  return &p->ah;
}

kyr_hal* FailingChipAttach(USHORT, kyr_softc*, ULONG, kyrusb_softc*, HAL_STATUS* st) {
  *st = HAL_EIO;
  return nullptr;
}

TEST(HalDispatch, EachDeviceCodeReachesItsRowAndFillsTheHeader) {
  const kyr_hal_chip_row table[3] = {{0x3303, FakeChipAttach}, {0x3301, FakeChipAttach}, {0x3302, FailingChipAttach}};
  auto* sc = reinterpret_cast<kyr_softc*>(0x1000);
  auto* usb = reinterpret_cast<kyrusb_softc*>(0x2000);
  for (USHORT code : {0x3301, 0x3303}) {
    SCOPED_TRACE(code);
    HAL_STATUS st = 99;
    kyr_hal* ah = kyr_hal_dispatch(table, 3, code, sc, 0, usb, &st);
    ASSERT_NE(ah, nullptr);
    EXPECT_EQ(g_seen_devid, code);
    EXPECT_EQ(ah->ah_devid, code);
    EXPECT_EQ(ah->ah_subrev, 0);
    EXPECT_EQ(ah->ah_sc, sc);
    EXPECT_EQ(ah->ah_usb, usb);
    EXPECT_EQ(ah->ah_macFamily, 5u);
    EXPECT_EQ(ah->ah_macVersion, 9);
    EXPECT_EQ(ah->ah_macRev, 67);
    EXPECT_EQ(ah->ah_phyRev, 0x46);
    EXPECT_EQ(ah->ah_analogRev, 0);
    delete KYR_HAL_PRIV(ah);
  }
  HAL_STATUS st = 0;
  EXPECT_EQ(kyr_hal_dispatch(table, 3, 0x3302, sc, 0, usb, &st), nullptr);
  EXPECT_EQ(st, HAL_EIO) << "the chip's own status passes through";
  st = 0;
  EXPECT_EQ(kyr_hal_dispatch(table, 3, 0x3304, sc, 0, usb, &st), nullptr);
  EXPECT_EQ(st, HAL_ENOTSUPP);
}

TEST(HalDispatch, ChipTableHasTheThreeCodesAndUnbuiltRowsFailLikeAnUnknownCode) {
  std::vector<USHORT> codes;
  for (const auto& row : kyr_hal_chip_table) codes.push_back(row.devid);
  EXPECT_EQ(codes, (std::vector<USHORT>{0x3303, 0x3301, 0x3302}));
  for (USHORT code : {0x3301, 0x3302, 0x3303, 0x0000, 0x3300, 0xFFFF}) {
    bool built = false;
    for (const auto& row : kyr_hal_chip_table)
      if (row.devid == code && row.attach != nullptr) built = true;
    if (built) continue;
    HAL_STATUS st = 0;
    EXPECT_EQ(kyr_hal_attach_chip(code, nullptr, 0, nullptr, &st), nullptr) << code;
    EXPECT_EQ(st, HAL_ENOTSUPP) << code;
  }
}

}  // namespace
