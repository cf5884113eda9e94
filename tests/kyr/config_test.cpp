// Registry group 3: the block's layout and what the driver core derives from it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"

namespace {

// Pins the byte layout of the configuration block and checks how loading it feeds the driver
// core's global state. The layout test compares each field's width and position with a fixed
// table. The fixture then builds a block with nonzero defaults for three keys; its tests hand it
// to the setter or the loader and read back the global copy or the derived values. Those globals
// outlive a test, so the teardown loads the defaults again.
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
  // Entry i is the width in bytes of fields[i], so both lists must change together.
  const size_t widths[] = {2, 6, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 4, 4, 2, 1, 2, 1, 4, 1, 1, 4,
                           1, 2, 4, 4, 4, 4, 1, 1, 1, 1, 4, 4, 1, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // Fatal on a mismatch, because the loop below indexes both arrays with one counter.
  ASSERT_EQ(std::size(fields), std::size(widths));
  for (size_t i = 0; i < std::size(fields); i++) {
    EXPECT_EQ(fields[i].width, widths[i]) << fields[i].key;
    if (i > 0) {
      // Strictly rising offsets catch two swapped fields of equal width, which the width check
      // misses; gaps left by alignment are allowed.
      EXPECT_GT(fields[i].offset, fields[i - 1].offset) << fields[i].key;
    }
  }
  // The widths add up to 103 bytes; the other 9 are alignment padding.
  EXPECT_EQ(sizeof(kyr_config), 112u);
}

struct ConfigLoad : ::testing::Test {
  kyr_config cfg{};
  void SetUp() override {
    // Clears the whole block first, since the bounds test calls this again for every case.
    cfg = kyr_config{};
    cfg.aggrProtDuration = 8192;
    cfg.aggrProtMax = 8192;
    cfg.txChainMaskLegacy = 1;
  }
  void TearDown() override {
    kyr_config defaults{};
    defaults.aggrProtDuration = 8192;
    defaults.aggrProtMax = 8192;
    defaults.txChainMaskLegacy = 1;
    kyr_config_load(&defaults);
  }
};

TEST_F(ConfigLoad, SetConfigCopiesTheBlock) {
  EXPECT_EQ(kyr_hw_set_config(nullptr), STATUS_INVALID_PARAMETER);
  cfg.regdmn = 0x65;
  // Three bytes take in the terminator; the fourth stays zero from the set-up.
  std::memcpy(cfg.ccode, "US", 3);
  cfg.txCoalescingEnable = 2;
  std::memcpy(cfg.NetworkAddress, "\x00\x11\x22\x33\x44\x55", 6);
  EXPECT_EQ(kyr_hw_set_config(&cfg), STATUS_SUCCESS);
  EXPECT_EQ(0, std::memcmp(&kyr_cfg, &cfg, sizeof cfg));
  // The argument is null, so the 2 has to come from the block just set.
  EXPECT_EQ(kyr_get_tx_coalescing(nullptr), 2);
  // The driver core works on its own copy.
  cfg.regdmn = 0;
  EXPECT_EQ(kyr_cfg.regdmn, 0x65u);
}

// The registry reader keeps each key within its bounds (an out-of-range value arrives as the
// default); every in-range value, the bounds included, reaches the hot paths as it stands.
TEST_F(ConfigLoad, DerivedValuesAtTheBoundsOfTheirKeys) {
  struct Case {
    const char* key;
    std::uint32_t value;
  } cases[] = {
      {"aggrProtEnable", 0},    {"aggrProtEnable", 1},        {"aggrProtDuration", 0},  {"aggrProtDuration", 8192},
      {"aggrProtDuration", 32767}, {"aggrProtMax", 0},        {"aggrProtMax", 8192},    {"aggrProtMax", 65535},
      {"txChainMaskLegacy", 0}, {"txChainMaskLegacy", 1},     {"txChainMaskLegacy", 5}, {"chipId", 0},
      {"chipId", 1},            {"chipId", 2},                {"chipId", 3},
  };
  for (const Case& c : cases) {
    // Back to the defaults, so that each case changes one key alone.
    SetUp();
    const std::string k = c.key;
    if (k == "aggrProtEnable") cfg.aggrProtEnable = (UCHAR)c.value;
    if (k == "aggrProtDuration") cfg.aggrProtDuration = c.value;
    if (k == "aggrProtMax") cfg.aggrProtMax = c.value;
    if (k == "txChainMaskLegacy") cfg.txChainMaskLegacy = (UCHAR)c.value;
    if (k == "chipId") cfg.chipId = (UCHAR)c.value;
    ASSERT_EQ(kyr_config_load(&cfg), STATUS_SUCCESS);
    const kyr_config_derived& d = kyr_cfg_derived;
    const std::uint32_t got[] = {d.aggrProtEnable, d.aggrProtDuration, d.aggrProtMax, d.txChainMaskLegacy, d.chipId};
    // The key under test expects its own value and the other four their defaults: aggrProtMax =
    // 65535 gives {0, 8192, 65535, 1, 0}.
    const std::uint32_t want[] = {
        k == "aggrProtEnable" ? c.value : 0u,       k == "aggrProtDuration" ? c.value : 8192u,
        k == "aggrProtMax" ? c.value : 8192u,       k == "txChainMaskLegacy" ? c.value : 1u,
        k == "chipId" ? c.value : 0u,
    };
    // The index printed on failure follows the order of got, 0 for aggrProtEnable up to 4 for
    // chipId.
    for (int i = 0; i < 5; i++) EXPECT_EQ(got[i], want[i]) << c.key << " = " << c.value << ", derived value " << i;
  }
}

}  // namespace
