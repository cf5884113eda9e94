// Registry group 3: the block's layout and what the driver core derives from it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"

namespace {

// Pins the configuration block and what is computed from it. The layout test compares each field's
// width and order with a fixed list, since a block filled by offset depends on them. The other
// tests pass a block to kyr_hw_set_config or kyr_config_load and read the results from the global
// kyr_cfg and kyr_cfg_derived. Because these are shared by the whole process, the fixture loads
// default values again after each test.
TEST(KyrConfig, BlockLayoutFollowsTheRegistryStructureOrder) {
  struct Field {
    const char* key;
    size_t offset, width;
  } fields[] = {
#define F(k) {#k, offsetof(kyr_config, k), sizeof(kyr_config::k)}
      F(BusConfig), F(NetworkAddress), F(CalibrationTime), F(gpioPinFunc0), F(gpioPinFunc1), F(gpioPinFunc2),
      F(gpioFunc0ActHi), F(gpioFunc1ActHi), F(gpioFunc2ActHi), F(WiFiLEDEnable), F(softLEDEnable), F(swapDefaultLED),
      F(LinkLEDFunc), F(ActivityLEDFunc), F(ConnectionLEDFunc), F(gpioLedCustom), F(LinkLEDDefaultOn), F(reserved0),
      F(HwTxRetries), F(tpc), F(extendedChanMode), F(overRideTxPower), F(enableFCC3), F(DmaStopWaitTime),
      F(pciDetectEnable), F(singleWriteKC), F(smbiosEnable), F(userCoverageClass), F(pciCacheLineSize), F(regdmn),
      F(ccode), F(wModeSelect), F(NetBand), F(pcieDisableAspmOnRfWake), F(pcieAspm), F(txAggrEnable),
      F(rxAggrEnable), F(aggrLimit), F(aggrSubframes), F(aggrProtEnable), F(aggrProtDuration), F(aggrProtMax),
      F(txChainMask), F(rxChainMask), F(txChainMaskLegacy), F(rxChainMaskLegacy), F(rxChainDetect),
      F(rxChainDetectRef), F(rxChainDetectThreshA), F(rxChainDetectThreshG), F(rxChainDetectDeltaA),
      F(rxChainDetectDeltaG), F(txCoalescingEnable), F(chipId),
#undef F
  };
  // One width per field, in the same order as the list above, so a new field needs an entry in
  // both.
  const size_t widths[] = {2, 6, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 4, 4, 2, 1, 2, 1, 4, 1, 1, 4,
                           1, 2, 4, 4, 4, 4, 1, 1, 1, 1, 4, 4, 1, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  ASSERT_EQ(std::size(fields), std::size(widths));
  for (size_t i = 0; i < std::size(fields); i++) {
    EXPECT_EQ(fields[i].width, widths[i]) << fields[i].key;
    if (i > 0) {
      // Strictly rising offsets fix the order but allow gaps for alignment.
      EXPECT_GT(fields[i].offset, fields[i - 1].offset) << fields[i].key;
    }
  }
  // The widths add up to 103; the other 9 bytes are alignment padding, so a field that grows or
  // moves tends to show here.
  EXPECT_EQ(sizeof(kyr_config), 112u);
}

struct ConfigLoad : ::testing::Test {
  kyr_config cfg{};
  void SetUp() override {
    // These three get their usual values because zero is accepted as a real setting and would not
    // be replaced by a default.
    cfg.aggrProtDuration = 8192;
    cfg.aggrProtMax = 8192;
    cfg.txChainMaskLegacy = 1;
  }
  void TearDown() override {
    kyr_config defaults{};
    defaults.aggrProtDuration = 8192;
    defaults.aggrProtMax = 8192;
    defaults.txChainMaskLegacy = 1;
    // Without this, later tests in the same process would run with the values of the last one
    // here.
    kyr_config_load(&defaults);
  }
};

TEST_F(ConfigLoad, SetConfigCopiesTheBlock) {
  EXPECT_EQ(kyr_hw_set_config(nullptr), STATUS_INVALID_PARAMETER);
  cfg.regdmn = 0x65;
  std::memcpy(cfg.ccode, "US", 3);
  cfg.txCoalescingEnable = 2;
  std::memcpy(cfg.NetworkAddress, "\x00\x11\x22\x33\x44\x55", 6);
  EXPECT_EQ(kyr_hw_set_config(&cfg), STATUS_SUCCESS);
  // Compares padding bytes as well, which works because the block is copied as a whole.
  EXPECT_EQ(0, std::memcmp(&kyr_cfg, &cfg, sizeof cfg));
  EXPECT_EQ(kyr_get_tx_coalescing(nullptr), 2);
  // The driver core works on its own copy.
  cfg.regdmn = 0;
  EXPECT_EQ(kyr_cfg.regdmn, 0x65u);
}

TEST_F(ConfigLoad, DerivedValuesAtTheirBoundaries) {
  // An out-of-range value is replaced, not refused. The last accepted values are 1, 32767, 65535,
  // 5 and 3; one more gives 0, 8192, 8192, 1 and 0. For example, a duration of 32767 is kept while
  // 32768 becomes 8192.
  struct Case {
    const char* key;
    std::uint32_t value;
    std::uint32_t derived;  // what the hot path reads
  } cases[] = {
      {"aggrProtEnable", 0, 0},          {"aggrProtEnable", 1, 1},          {"aggrProtEnable", 2, 0},
      {"aggrProtDuration", 0, 0},        {"aggrProtDuration", 32767, 32767}, {"aggrProtDuration", 32768, 8192},
      {"aggrProtMax", 0, 0},             {"aggrProtMax", 65535, 65535},     {"aggrProtMax", 65536, 8192},
      {"txChainMaskLegacy", 0, 0},       {"txChainMaskLegacy", 5, 5},       {"txChainMaskLegacy", 6, 1},
      {"chipId", 0, 0},                  {"chipId", 1, 1},                  {"chipId", 3, 3},
      {"chipId", 4, 0},
  };
  for (const Case& c : cases) {
    // Called by hand to restore the fields with nonzero defaults between rows. The other two keep
    // the value of their last row, which is harmless here because each row reads only its own key.
    SetUp();
    const std::string k = c.key;
    if (k == "aggrProtEnable") cfg.aggrProtEnable = (UCHAR)c.value;
    if (k == "aggrProtDuration") cfg.aggrProtDuration = c.value;
    if (k == "aggrProtMax") cfg.aggrProtMax = c.value;
    if (k == "txChainMaskLegacy") cfg.txChainMaskLegacy = (UCHAR)c.value;
    if (k == "chipId") cfg.chipId = (UCHAR)c.value;
    // Loading succeeds even for the out-of-range rows.
    ASSERT_EQ(kyr_config_load(&cfg), STATUS_SUCCESS);
    std::uint32_t got = 0;
    if (k == "aggrProtEnable") got = kyr_cfg_derived.aggrProtEnable;
    if (k == "aggrProtDuration") got = kyr_cfg_derived.aggrProtDuration;
    if (k == "aggrProtMax") got = kyr_cfg_derived.aggrProtMax;
    if (k == "txChainMaskLegacy") got = kyr_cfg_derived.txChainMaskLegacy;
    if (k == "chipId") got = kyr_cfg_derived.chipId;
    EXPECT_EQ(got, c.derived) << c.key << " = " << c.value;
  }
}

}  // namespace
