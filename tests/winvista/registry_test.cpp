// Registry tables read from an adapter profile: defaults, bounds, wrong types, widths, the network
// address override, text values, MAC text and the write-back of radioEnable.
#include <platform/faults.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "winvista/mp_registry.h"

namespace spine {
namespace {

// Fixture that loads the driver but does not initialize the adapter, so a test can fill the
// profile first and then read the tables directly. Tests that do call Initialize halt the adapter
// at their own end.
class Registry : public Harness {
 protected:
  void SetUp() override {
    Harness::SetUp();
    Load();
  }
  void TearDown() override {
    HaltAndUnload(false);
    Harness::TearDown();
  }
  // Filling the destination with 0xAA makes three outcomes distinguishable: override bytes, zeros,
  // or left untouched. The error log must stay empty, so bad values are replaced silently. Profile
  // values persist between calls, which lets a test change one key and read again.
  void Read() {
    std::memset(current, 0xAA, 6);
    Passive([&] { MpReadRegistryParameters(adapter->handle(), current); });
    EXPECT_TRUE(adapter->error_log().empty());
  }
  // The cast is unchecked, so the type must match the group number: 0 is MP_ADAPTER_CONFIG, 1
  // STA_REG_PARAMS, 2 ieee80211_config, 3 kyr_config and 4 kyr_hal_params. The reference points at
  // the live structure, so writes through it change what the driver sees.
  template <typename T>
  T& Group(ULONG g) {
    return *(T*)MpGetRegistryGroupData(g);
  }
  UCHAR current[6];
};

TEST_F(Registry, EmptyProfileGivesEveryDefault) {
  Read();
  // Every integer entry of every table stored its default at its width.
  for (ULONG g = 0; g < MP_REG_GROUP_COUNT; g++) {
    const MP_REG_GROUP& group = MpRegistryGroups[g];
    for (ULONG i = 0; i < group.Count; i++) {
      const MP_REG_ENTRY& e = group.Entries[i];
      if (e.Type != MP_REG_INT) continue;
      ULONG stored = 0;
      // Copies only the field's own bytes into a zeroed 32-bit value. On a little-endian machine
      // they form its low part, so neighbouring fields cannot leak into the comparison.
      std::memcpy(&stored, (PUCHAR)group.Structure + e.FieldOffset, e.Width);
      // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. For width 2
      // the mask is 0xFFFF, which cuts the default 0x1FE6F to 0xFE6F.
      ULONG mask = e.Width == 4 ? 0xFFFFFFFFu : ((1u << (8 * e.Width)) - 1);
      EXPECT_EQ(stored, e.Default & mask) << "group " << g << " entry " << i;
    }
  }
  EXPECT_EQ(Group<MP_ADAPTER_CONFIG>(0).TxContextCount, 512u);
  EXPECT_EQ(Group<ieee80211_config>(2).adhocBand, 0xFE6F) << "16-bit field keeps the default's low bits";
  EXPECT_EQ(Group<ieee80211_config>(2).FragThreshold, 2346);
  EXPECT_EQ(Group<kyr_config>(3).wModeSelect, 0x1FE6Fu);
  EXPECT_STREQ(Group<kyr_config>(3).ccode, "");
  EXPECT_EQ(std::vector<UCHAR>(Group<kyr_config>(3).NetworkAddress, Group<kyr_config>(3).NetworkAddress + 6),
            std::vector<UCHAR>(6, 0));
  EXPECT_EQ(std::vector<UCHAR>(current, current + 6), std::vector<UCHAR>(6, 0)) << "no override: zero destination";
  // 136 entries in all.
  ULONG total = 0;
  // Pins the total, so that adding or dropping an entry in a table has to be a deliberate change
  // here too.
  for (const auto& g : MpRegistryGroups) total += g.Count;
  EXPECT_EQ(total, 136u);
}

TEST_F(Registry, BoundsTypesAndWidths) {
  profile.SetDword("*TransmitBuffers", 1000);
  // One below the minimum of 64. The expected result is the default 256 and not 64, which shows
  // that values out of range are replaced and not clamped to the nearest bound.
  profile.SetDword("*ReceiveBuffers", 63);
  profile.SetDword("FragThreshold", 0x10000);
  profile.SetDword("TransmitRateSet", 0xFFFFFFFF);
  profile.SetDword("TransmitRetrySet", 0);
  profile.SetDword("adhocBand", 65535);
  // The limits for this key are 50 to 1000, so 300 passes the check. The field is one byte wide,
  // and 300 = 0x12C is stored as 0x2C = 44: the range is tested before the value is narrowed.
  profile.SetDword("antMonitorDur1", 300);
  profile.SetDword("antMonitorDur2", 0);  // below its minimum of 1
  profile.SetString("radioEnable", "off");  // a string where an integer is asked for
  profile.SetString("bSurpriseRemoveOK", "1");  // digits as text answer an integer request
  // Different values for the pair reveal a mix-up of the two fields, which lie in the structure in
  // the opposite order to the table.
  profile.SetDword("cckTrigHigh", 333);
  profile.SetDword("cckTrigLow", 111);
  profile.SetDword("bkScanMaxDeferralTime", 70000);
  // Exactly the maximum, 0x258, so it must be kept: the bounds are inclusive.
  profile.SetDword("scanTimeValid", 600);
  profile.SetDword("HwTxRetries", 0);
  Read();
  EXPECT_EQ(Group<MP_ADAPTER_CONFIG>(0).TxContextCount, 512u);
  EXPECT_EQ(Group<MP_ADAPTER_CONFIG>(0).RxBufferCount, 256u);
  EXPECT_EQ(Group<MP_ADAPTER_CONFIG>(0).RadioEnable, 1u);
  // The default is 0, so a 1 here can only come from the text "1" having been converted to a
  // number.
  EXPECT_EQ(Group<MP_ADAPTER_CONFIG>(0).SurpriseRemoveOk, 1u);
  EXPECT_EQ(Group<ieee80211_config>(2).FragThreshold, 2346);
  EXPECT_EQ(Group<ieee80211_config>(2).TransmitRateSet, 0xFFFFFFFFu);
  EXPECT_EQ(Group<ieee80211_config>(2).TransmitRetrySet, 0u);
  EXPECT_EQ(Group<ieee80211_config>(2).adhocBand, 65535);
  EXPECT_EQ(Group<kyr_hal_params>(4).antMonitorDur1, 44) << "in range, stored as its low byte";
  EXPECT_EQ(Group<kyr_hal_params>(4).antMonitorDur2, 1);
  EXPECT_EQ(Group<kyr_hal_params>(4).cckTrigHigh, 333u);
  EXPECT_EQ(Group<kyr_hal_params>(4).cckTrigLow, 111u);
  EXPECT_EQ(Group<STA_REG_PARAMS>(1).bkScanMaxDeferralTime, 500);
  EXPECT_EQ(Group<STA_REG_PARAMS>(1).scanTimeValid, 600u);
  EXPECT_EQ(Group<kyr_config>(3).HwTxRetries, 4u);
}

TEST_F(Registry, NetworkAddressOverride) {
  struct Case {
    const char* text;
    // True when the address also reaches the adapter's own destination. The configuration field is
    // filled independently of this, so a refused address can still appear there.
    bool overrides;
    std::vector<UCHAR> field;
  } cases[] = {
      {"00-11-22-33-44-55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"001122334455", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"01-02-03-04-05-06", false, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
      {"FF-FF-FF-FF-FF-FF", false, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"00-02-04-06-08-0A", false, {0x00, 0x02, 0x04, 0x06, 0x08, 0x0A}},
      // Five bytes: the field takes what came back, the adapter keeps its own address.
      {"02-11-22-33-44", false, {0x02, 0x11, 0x22, 0x33, 0x44, 0x00}},
      // Seven or eight bytes: the field takes the first six, and they are no address of the adapter.
      {"02-11-22-33-44-55-66", false, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"0211223344556677", false, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"not an address", false, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears what the previous case stored. Without it, the trailing zero expected for the
    // five-byte address, or the zeros for the unusable text, could not be told from leftovers.
    std::memset(Group<kyr_config>(3).NetworkAddress, 0, 6);
    profile.SetString("NetworkAddress", c.text);
    Read();
    std::vector<UCHAR> field(Group<kyr_config>(3).NetworkAddress, Group<kyr_config>(3).NetworkAddress + 6);
    EXPECT_EQ(field, c.field);
    std::vector<UCHAR> dest(current, current + 6);
    // Three outcomes for the destination: an accepted address is copied, text that yields no bytes
    // gives zeros just like a missing key, and an address that was read but refused leaves the
    // 0xAA fill. Among the refused are group addresses, such as those starting with 01, and
    // lengths other than six.
    if (c.overrides) {
      EXPECT_EQ(dest, c.field);
    } else if (std::string(c.text) == "not an address") {
      EXPECT_EQ(dest, std::vector<UCHAR>(6, 0));
    } else {
      EXPECT_EQ(dest, std::vector<UCHAR>(6, 0xAA)) << "destination left unchanged";
    }
  }
}

TEST_F(Registry, OverrideBecomesTheCurrentAddress) {
  // Must be set before Initialize, which is what reads the profile here. The override replaces
  // only the current address; the permanent one remains what the fake hardware reports.
  profile.SetString("NetworkAddress", "00-11-22-33-44-55");
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  const UCHAR want[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(std::memcmp(Mp()->CurrentAddress, want, 6), 0);
  EXPECT_EQ(std::memcmp(Mp()->PermanentAddress, fake::S().mac, 6), 0);
  EXPECT_EQ(std::memcmp(fake::S().group3.NetworkAddress, want, 6), 0) << "the driver core got the same bytes";
  Passive([&] { adapter->Halt(NdisHaltDeviceDisabled); });
}

TEST_F(Registry, CountryCodeText) {
  // The field holds four bytes including the terminator, so the fourth letter is dropped and "ABC"
  // remains.
  profile.SetString("ccode", "ABCD");
  Read();
  EXPECT_STREQ(Group<kyr_config>(3).ccode, "ABC");
  // The shorter text is read over the longer one on purpose. If the terminator were not stored,
  // the old third letter would survive and the result would be "USC".
  profile.SetString("ccode", "US");
  Read();
  EXPECT_STREQ(Group<kyr_config>(3).ccode, "US");
}

TEST_F(Registry, WriteBackOfRadioEnable) {
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  // Zero is written first because it differs from the default of 1, so finding it in the profile
  // proves that the live field was saved. The second write then shows that an existing value is
  // overwritten.
  Mp()->RadioEnable = 0;
  Passive([&] { MpWriteRegistryParameters(adapter->handle(), Mp(), MpRadioEnableWriteTable, 1); });
  EXPECT_EQ(profile.Dword("radioEnable"), 0u);
  Mp()->RadioEnable = 1;
  Passive([&] { MpWriteRegistryParameters(adapter->handle(), Mp(), MpRadioEnableWriteTable, 1); });
  EXPECT_EQ(profile.Dword("radioEnable"), 1u);
  Passive([&] { adapter->Halt(NdisHaltDeviceDisabled); });
}

TEST_F(Registry, UnopenableConfigurationGivesDefaultsAndWritesNothing) {
  // A value within bounds, so 512 in the check below proves that the profile was not consulted,
  // and not merely that the value was rejected.
  profile.SetDword("*TransmitBuffers", 100);
  Passive([&] {
    // Makes each attempt to open the configuration fail until the lambda ends, which covers both
    // the read and the write below.
    plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("ndis.config.open"));
    MpReadRegistryParameters(adapter->handle(), current);
    MP_ADAPTER_CONFIG cfg{};
    cfg.RadioEnable = 0;
    MpWriteRegistryParameters(adapter->handle(), &cfg, MpRadioEnableWriteTable, 1);
  });
  EXPECT_EQ(Group<MP_ADAPTER_CONFIG>(0).TxContextCount, 512u);
  EXPECT_FALSE(profile.Dword("radioEnable").has_value());
}

// Every row of the six tables as the adapter's registry layout defines it: group, key, stored
// width, entry type, default, minimum, maximum.
struct Row {
  ULONG group;
  const char* key;
  // In bytes. It can be narrower than the default or the maximum: adhocBand has default 0x1FE6F in
  // a two-byte field, and antMonitorDur1 allows up to 0x3E8 in one byte. Comparisons with stored
  // values therefore mask with it.
  ULONG width;
  // The value 0 marks the integer entries. For the two others, NetworkAddress and ccode, the
  // default and bounds below are placeholders that no test compares.
  ULONG type;
  ULONG def;
  ULONG lo;
  ULONG hi;
};
// Rows of one group must stand in the order of the driver's table, since they are matched by
// position. The data-driven tests below also take their probe values and expected defaults from
// here, so a changed limit in the driver needs the same change in its row.
const Row kRows[] = {
    {0, "*ReceiveBuffers", 4, 0, 0x100, 0x40, 0x200},
    {0, "*TransmitBuffers", 4, 0, 0x200, 0x40, 0x200},
    {0, "radioEnable", 4, 0, 0x1, 0x0, 0x1},
    {0, "radioEnableInterval", 4, 0, 0x0, 0x0, 0xFFFF},
    {0, "bSurpriseRemoveOK", 4, 0, 0x0, 0x0, 0x1},
    {0, "bDTMTestMode", 4, 0, 0x0, 0x0, 0x1},
    {1, "roamRssiA", 4, 0, 0x18, 0x0, 0x5F},
    {1, "roamRssiB", 4, 0, 0x18, 0x0, 0x5F},
    {1, "roamRssiBOnly", 4, 0, 0x18, 0x0, 0x5F},
    {1, "roamRateA", 4, 0, 0x5DC0, 0x0, 0xD2F0},
    {1, "roamRateB", 4, 0, 0x2328, 0x0, 0x2AF8},
    {1, "roamRateBOnly", 4, 0, 0x1388, 0x0, 0x2AF8},
    {1, "bssAgingPeriod", 4, 0, 0x78, 0x0, 0xFFFF},
    {1, "clearListOnScan", 4, 0, 0x0, 0x0, 0x1},
    {1, "bkScanEnable", 4, 0, 0x1, 0x0, 0x1},
    {1, "bkScanMaxDeferralTime", 2, 0, 0x1F4, 0x0, 0xFFFF},
    {1, "scanTimeValid", 4, 0, 0x3C, 0x0, 0x258},
    {1, "debugMode", 4, 0, 0x0, 0x0, 0xFFFF},
    {1, "prohibitAny", 4, 0, 0x0, 0x0, 0x1},
    {2, "rateCtrlEnable", 1, 0, 0x1, 0x0, 0x1},
    {2, "TransmitRateSet", 4, 0, 0xFFFFFFFF, 0x0, 0xFFFFFFFF},
    {2, "TransmitRetrySet", 4, 0, 0x3030303, 0x0, 0xFFFFFFFF},
    {2, "FragThreshold", 2, 0, 0x92A, 0x100, 0x7FFF},
    {2, "shortPreamble", 1, 0, 0x1, 0x0, 0x1},
    {2, "adhocBand", 2, 0, 0x1FE6F, 0x0, 0xFFFF},
    {2, "capLinkSp", 1, 0, 0x0, 0x0, 0x2},
    {2, "scanTimePreSleep", 4, 0, 0x12C, 0x0, 0xFFFF},
    {2, "sleepTimePostScan", 4, 0, 0x3C, 0x0, 0xFFFF},
    {2, "SleepTimePwrSave", 2, 0, 0x3E8, 0x64, 0xFFFF},
    {2, "SleepTimePerf", 2, 0, 0x64, 0x64, 0xFFFF},
    {2, "AwakeTimePwrSave", 4, 0, 0x190, 0x1, 0xFFFF},
    {2, "AwakeTimePerf", 4, 0, 0x190, 0x1, 0xFFFF},
    {2, "overrideACstatus", 1, 0, 0x0, 0x0, 0x1},
    {2, "wowEnable", 1, 0, 0x0, 0x0, 0x1},
    {2, "translateNullSsid", 1, 0, 0x0, 0x0, 0x1},
    {2, "regCapBits", 4, 0, 0x0, 0x0, 0xFFFF},
    {2, "defaultIbssChannel", 1, 0, 0x7, 0x1, 0xD},
    {2, "ignore11dBeacon", 1, 0, 0x0, 0x0, 0x1},
    {2, "htDupIeEnable", 1, 0, 0x0, 0x0, 0x1},
    {2, "htVendorIeEnable", 1, 0, 0x1, 0x0, 0x1},
    {2, "cwmMode", 1, 0, 0x1, 0x0, 0xF},
    {2, "cwmExtOffset", 1, 0, 0xFF, 0x0, 0xFF},
    {2, "cwmExtProtMode", 1, 0, 0x0, 0x0, 0xF},
    {2, "cwmExtProtSpacing", 1, 0, 0x0, 0x0, 0xF},
    {2, "cwmEnable", 1, 0, 0x1, 0x0, 0x1},
    {2, "cwmExtBusyThreshold", 1, 0, 0x1E, 0x0, 0x64},
    {2, "cwmIgnoreExtCCA", 1, 0, 0x0, 0x0, 0x1},
    {2, "kfeat", 1, 0, 0xFF, 0x0, 0xFF},
    {3, "BusConfig", 2, 0, 0x80, 0x0, 0xFFFF},
    {3, "NetworkAddress", 6, 5, 0x0, 0x0, 0x0},
    {3, "CalibrationTime", 2, 0, 0x1E, 0x0, 0xFFFF},
    {3, "gpioPinFunc0", 1, 0, 0xFF, 0x0, 0xFF},
    {3, "gpioPinFunc1", 1, 0, 0xFF, 0x0, 0xFF},
    {3, "gpioPinFunc2", 1, 0, 0xFF, 0x0, 0xFF},
    {3, "gpioFunc0ActHi", 1, 0, 0x0, 0x0, 0x1},
    {3, "gpioFunc1ActHi", 1, 0, 0x0, 0x0, 0x1},
    {3, "gpioFunc2ActHi", 1, 0, 0x0, 0x0, 0x1},
    {3, "WiFiLEDEnable", 1, 0, 0x0, 0x0, 0x1},
    {3, "softLEDEnable", 1, 0, 0x0, 0x0, 0x1},
    {3, "swapDefaultLED", 1, 0, 0x0, 0x0, 0x1},
    {3, "LinkLEDFunc", 2, 0, 0x0, 0x0, 0xFFFF},
    {3, "ActivityLEDFunc", 2, 0, 0x0, 0x0, 0xFFFF},
    {3, "ConnectionLEDFunc", 2, 0, 0x0, 0x0, 0xFFFF},
    {3, "gpioLedCustom", 1, 0, 0x0, 0x0, 0xFF},
    {3, "LinkLEDDefaultOn", 1, 0, 0x0, 0x0, 0x1},
    {3, "HwTxRetries", 4, 0, 0x4, 0x1, 0xF},
    {3, "tpc", 2, 0, 0x0, 0x0, 0x4},
    {3, "extendedChanMode", 1, 0, 0x1, 0x0, 0x1},
    {3, "overRideTxPower", 2, 0, 0x0, 0x0, 0x1E},
    {3, "enableFCC3", 1, 0, 0x0, 0x0, 0x1},
    {3, "DmaStopWaitTime", 4, 0, 0x4, 0x4, 0xFFFF},
    {3, "pciDetectEnable", 1, 0, 0x0, 0x0, 0x1},
    {3, "singleWriteKC", 1, 0, 0x0, 0x0, 0x1},
    {3, "smbiosEnable", 4, 0, 0x3, 0x0, 0x3},
    {3, "userCoverageClass", 1, 0, 0xFF, 0x0, 0xFF},
    {3, "pciCacheLineSize", 2, 0, 0x0, 0x0, 0xF},
    {3, "pcieDisableAspmOnRfWake", 1, 0, 0x0, 0x0, 0x1},
    {3, "pcieAspm", 1, 0, 0x0, 0x0, 0x3},
    {3, "wModeSelect", 4, 0, 0x1FE6F, 0x0, 0xFFFFFFFF},
    {3, "NetBand", 4, 0, 0x1FE6F, 0x0, 0xFFFFFFFF},
    {3, "regdmn", 4, 0, 0x0, 0x0, 0xFFFFFFFF},
    {3, "ccode", 4, 3, 0x0, 0x0, 0x0},
    {3, "txAggrEnable", 1, 0, 0x1, 0x0, 0x1},
    {3, "rxAggrEnable", 1, 0, 0x1, 0x0, 0x1},
    {3, "aggrLimit", 4, 0, 0xFFFF, 0x400, 0xFFFF},
    {3, "aggrSubframes", 4, 0, 0x20, 0x2, 0x40},
    {3, "aggrProtEnable", 1, 0, 0x0, 0x0, 0x1},
    {3, "aggrProtDuration", 4, 0, 0x2000, 0x0, 0x7FFF},
    {3, "aggrProtMax", 4, 0, 0x2000, 0x0, 0xFFFF},
    {3, "txChainMask", 1, 0, 0x0, 0x0, 0x7},
    {3, "rxChainMask", 1, 0, 0x0, 0x0, 0x7},
    {3, "txChainMaskLegacy", 1, 0, 0x1, 0x0, 0x5},
    {3, "rxChainMaskLegacy", 1, 0, 0x1, 0x0, 0x7},
    {3, "rxChainDetect", 1, 0, 0x0, 0x0, 0x1},
    {3, "rxChainDetectRef", 1, 0, 0x0, 0x0, 0x2},
    {3, "rxChainDetectThreshA", 1, 0, 0x23, 0x0, 0x80},
    {3, "rxChainDetectThreshG", 1, 0, 0x23, 0x0, 0x80},
    {3, "rxChainDetectDeltaA", 1, 0, 0x1E, 0x0, 0x80},
    {3, "rxChainDetectDeltaG", 1, 0, 0x1E, 0x0, 0x80},
    {3, "txCoalescingEnable", 1, 0, 0x0, 0x0, 0x2},
    {3, "chipId", 1, 0, 0x0, 0x0, 0x3},
    {4, "halPciePowerSaveEnable", 1, 0, 0x0, 0x0, 0x2},
    {4, "halPcieL1SKPEnable", 1, 0, 0x1, 0x0, 0x1},
    {4, "halPcieClockReq", 1, 0, 0x0, 0x0, 0x1},
    {4, "htEnable", 1, 0, 0x1, 0x0, 0x1},
    {4, "ofdmTrigLow", 4, 0, 0xC8, 0x0, 0xFFFF},
    {4, "ofdmTrigHigh", 4, 0, 0x1F4, 0x0, 0xFFFF},
    {4, "cckTrigLow", 4, 0, 0x64, 0x0, 0xFFFF},
    {4, "cckTrigHigh", 4, 0, 0xC8, 0x0, 0xFFFF},
    {4, "enableANI", 4, 0, 0x1, 0x0, 0x1},
    {4, "noiseImmunityLvl", 1, 0, 0x4, 0x0, 0x4},
    {4, "ofdmWeakSigDet", 4, 0, 0x1, 0x0, 0x1},
    {4, "cckWeakSigThr", 4, 0, 0x0, 0x0, 0x1},
    {4, "spurImmunityLvl", 1, 0, 0x2, 0x0, 0x7},
    {4, "firStepLvl", 1, 0, 0x0, 0x0, 0x2},
    {4, "rssiThrHigh", 1, 0, 0x28, 0x0, 0x7F},
    {4, "rssiThrLow", 1, 0, 0x7, 0x0, 0x7F},
    {4, "antennaSwitch", 2, 0, 0x0, 0x0, 0x2},
    {4, "antennaSwitchSwap", 2, 0, 0x0, 0x0, 0x1},
    {4, "forceBias", 4, 0, 0x0, 0x0, 0x7},
    {4, "forceBiasAuto", 4, 0, 0x1, 0x0, 0x1},
    {4, "disableTurboG", 1, 0, 0x2, 0x0, 0x2},
    {4, "radioSwitch", 1, 0, 0x0, 0x0, 0x1},
    {4, "antDiversityEnable", 1, 0, 0x0, 0x0, 0x1},
    {4, "antMonitorDur1", 1, 0, 0x64, 0x32, 0x3E8},
    {4, "antMonitorDur2", 1, 0, 0x1, 0x1, 0x1E},
    {4, "antNiceSigThr", 1, 0, 0x30, 0x20, 0x48},
    {4, "defaultAntenna", 1, 0, 0x0, 0x0, 0x1},
    {5, "roamDebugLevel", 4, 0, 0x0, 0x0, 0x100},
    {5, "powerDebugLevel", 4, 0, 0x0, 0x0, 0x100},
    {5, "rxDebugLevel", 4, 0, 0x0, 0x0, 0x100},
    {5, "oidDebugLevel", 4, 0, 0x0, 0x0, 0x100},
    {5, "txDebugLevel", 4, 0, 0x0, 0x0, 0x100},
    {5, "mlmeDebugLevel", 4, 0, 0x0, 0x0, 0x100},
    {5, "cservDebugLevel", 4, 0, 0x0, 0x0, 0x100},
    {5, "ccxDebugLevel", 4, 0, 0x0, 0x0, 0x100},
};

// KeyLength counts bytes of 16-bit characters, hence the division by two. The narrowing cast loses
// nothing because the keys are plain ASCII.
std::string KeyOf(const MP_REG_ENTRY& e) {
  std::string s;
  for (ULONG i = 0; i < e.KeyLength / 2; i++) s += (char)e.Key[i];
  return s;
}

// Reads an integer field back through its table entry, zero-extended to 32 bits. Only entries up
// to four bytes wide may be passed: the six-byte NetworkAddress would write past v, so callers
// select integer entries first.
ULONG Stored(const MP_REG_GROUP& g, const MP_REG_ENTRY& e) {
  ULONG v = 0;
  std::memcpy(&v, (PUCHAR)g.Structure + e.FieldOffset, e.Width);
  return v;
}

// Gives the bits that survive in a field of this width: 0xFF for 1, 0xFFFF for 2. Four bytes need
// their own branch, as a shift by 32 is undefined.
ULONG Mask(ULONG width) { return width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1); }

TEST(RegistryTables, EveryRowInOrder) {
  // One running position per group. It advances with each row and ends up as the number of rows
  // seen for that group.
  ULONG index[MP_REG_GROUP_COUNT] = {};
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.key);
    // Stops the test before the table would be indexed past its end when kRows has more rows than
    // the driver.
    ASSERT_LT(index[r.group], MpRegistryGroups[r.group].Count);
    const MP_REG_ENTRY& e = MpRegistryGroups[r.group].Entries[index[r.group]++];
    EXPECT_EQ(KeyOf(e), r.key);
    // The length excludes a terminator: "tpc" has three characters and must give 6.
    EXPECT_EQ(e.KeyLength, std::strlen(r.key) * 2);
    EXPECT_EQ(e.Width, r.width);
    EXPECT_EQ(e.Type, r.type);
    if (r.type == MP_REG_INT) {
      EXPECT_EQ(e.Default, r.def);
      EXPECT_EQ(e.Minimum, r.lo);
      EXPECT_EQ(e.Maximum, r.hi);
    }
  }
  // Catches the opposite mismatch, a driver entry at the end of a group that has no row in kRows.
  for (ULONG g = 0; g < MP_REG_GROUP_COUNT; g++) EXPECT_EQ(index[g], MpRegistryGroups[g].Count) << "group " << g;
  const MP_REG_ENTRY& w = MpRadioEnableWriteTable[0];
  EXPECT_EQ(KeyOf(w), "radioEnable");
  EXPECT_EQ(w.Type, MP_REG_INT);
  // The offset is taken within MP_ADAPTER and not within the configuration structure that the read
  // tables fill. This is why the write-back test passes the adapter itself as the base.
  EXPECT_EQ(w.FieldOffset, offsetof(MP_ADAPTER, RadioEnable));
  EXPECT_EQ(w.Width, 4u);
  EXPECT_EQ(w.Default, 1u);
  EXPECT_EQ(w.Minimum, 0u);
  EXPECT_EQ(w.Maximum, 1u);
}

// The fields lie in their structure's order, without overlap: table order except where group 3
// and group 4 place fields elsewhere.
TEST(RegistryTables, StructureOrder) {
  // Maps each key to its offset and width. A repeated key would collapse into one map entry, which
  // the size comparison in expectOrder then reports.
  auto offsets = [](ULONG g) {
    std::map<std::string, std::pair<ULONG, ULONG>> m;
    const MP_REG_GROUP& group = MpRegistryGroups[g];
    for (ULONG i = 0; i < group.Count; i++)
      m[KeyOf(group.Entries[i])] = {group.Entries[i].FieldOffset, group.Entries[i].Width};
    return m;
  };
  auto expectOrder = [&](ULONG g, const std::vector<std::string>& order) {
    auto m = offsets(g);
    ASSERT_EQ(m.size(), order.size());
    for (size_t i = 1; i < order.size(); i++) {
      SCOPED_TRACE(order[i]);
      // A field must start at or after the end of the one before it. Gaps are allowed, since the
      // compiler may insert padding: after a one-byte field at offset 8, a 32-bit field at 12
      // passes, while one at 8 fails.
      EXPECT_GE(m[order[i]].first, m[order[i - 1]].first + m[order[i - 1]].second);
    }
  };
  for (ULONG g : {0u, 1u, 2u, 5u}) {
    std::vector<std::string> order;
    for (ULONG i = 0; i < MpRegistryGroups[g].Count; i++) order.push_back(KeyOf(MpRegistryGroups[g].Entries[i]));
    expectOrder(g, order);
  }
  std::vector<std::string> g4;
  for (ULONG i = 0; i < MpRegistryGroups[4].Count; i++) g4.push_back(KeyOf(MpRegistryGroups[4].Entries[i]));
  // The table lists cckTrigLow before cckTrigHigh, but the structure holds them the other way
  // round. The assertion that follows guards the fixed indices, which would hit other keys if an
  // entry were inserted earlier in the table.
  std::swap(g4[6], g4[7]);
  ASSERT_EQ(g4[6], "cckTrigHigh");
  expectOrder(4, g4);
  // Written out because the structure departs from the table after pciCacheLineSize: regdmn and
  // ccode come first, then wModeSelect and NetBand, and only then the two pcie fields. From
  // rxAggrEnable on both orders agree, so the loop below appends the rest from the table.
  std::vector<std::string> g3 = {"BusConfig", "NetworkAddress", "CalibrationTime", "gpioPinFunc0", "gpioPinFunc1",
                                 "gpioPinFunc2", "gpioFunc0ActHi", "gpioFunc1ActHi", "gpioFunc2ActHi",
                                 "WiFiLEDEnable", "softLEDEnable", "swapDefaultLED", "LinkLEDFunc", "ActivityLEDFunc",
                                 "ConnectionLEDFunc", "gpioLedCustom", "LinkLEDDefaultOn", "HwTxRetries", "tpc",
                                 "extendedChanMode", "overRideTxPower", "enableFCC3", "DmaStopWaitTime",
                                 "pciDetectEnable", "singleWriteKC", "smbiosEnable", "userCoverageClass",
                                 "pciCacheLineSize", "regdmn", "ccode", "wModeSelect", "NetBand",
                                 "pcieDisableAspmOnRfWake", "pcieAspm", "txAggrEnable"};
  bool tail = false;
  for (ULONG i = 0; i < MpRegistryGroups[3].Count; i++) {
    std::string k = KeyOf(MpRegistryGroups[3].Entries[i]);
    if (k == "rxAggrEnable") tail = true;
    if (tail) g3.push_back(k);
  }
  expectOrder(3, g3);
  auto m3 = offsets(3);
  // The 1 is the width of LinkLEDDefaultOn and the 4 that of a field no registry key fills. The
  // order check alone would not notice its removal, because it accepts any gap, including none.
  EXPECT_GE(m3["HwTxRetries"].first, m3["LinkLEDDefaultOn"].first + 1 + 4) << "room for the unnamed 32-bit field";
  EXPECT_EQ(sizeof(kyr_config), 112u);
}

// Each integer value against its bounds: the bounds themselves are stored (at the field's width),
// one past either bound and a "negative" DWORD take the default.
TEST_F(Registry, EveryIntegerValueAgainstItsBounds) {
  enum Probe { kLow, kHigh, kBelow, kAbove, kNegative };
  // Runs one pass per kind of probe. A pass sets the chosen value for all rows it applies to and
  // reads the registry once, so a value landing in another entry's field would show up too.
  for (Probe p : {kLow, kHigh, kBelow, kAbove, kNegative}) {
    SCOPED_TRACE(p);
    // Holds only the rows probed in this pass. A skipped row keeps its profile value from an
    // earlier pass, and for that reason it is left out of the comparison.
    std::vector<std::pair<const Row*, ULONG>> expected;
    for (const Row& r : kRows) {
      if (r.type != MP_REG_INT) continue;
      ULONG value = 0, want = r.def;
      switch (p) {
        case kLow: value = want = r.lo; break;
        case kHigh: value = want = r.hi; break;
        case kBelow:
          // Nothing lies below zero in an unsigned value: subtracting 1 would wrap to 0xFFFFFFFF
          // and probe the upper bound instead. The continue moves on to the next row, past the
          // SetDword call. With a minimum of 1, as for HwTxRetries, the probe is 0 and the default
          // 4 is expected.
          if (r.lo == 0) continue;
          value = r.lo - 1;
          break;
        case kAbove:
          // Adding 1 to the largest 32-bit value would wrap to 0, which is a legal value for these
          // rows. For *ReceiveBuffers the probe is 0x201, and the default 0x100 is expected.
          if (r.hi == 0xFFFFFFFFu) continue;
          value = r.hi + 1;
          break;
        case kNegative:
          value = 0xFFFFFFFFu;
          // Values are compared as unsigned, so all ones is an ordinary in-range number for rows
          // whose maximum is 0xFFFFFFFF, such as regdmn. It must then be stored and not replaced.
          if (r.hi == 0xFFFFFFFFu) want = value;
          break;
      }
      profile.SetDword(r.key, value);
      // The expected value is cut to the field's width as the driver does on storing. For the
      // upper bound of antMonitorDur1, 0x3E8 becomes 0xE8.
      expected.emplace_back(&r, want & Mask(r.width));
    }
    Read();
    for (const auto& [r, want] : expected) {
      const MP_REG_GROUP& g = MpRegistryGroups[r->group];
      for (ULONG i = 0; i < g.Count; i++) {
        // Finds the entry by key, so this test does not depend on the row order that
        // EveryRowInOrder checks.
        if (KeyOf(g.Entries[i]) != r->key) continue;
        EXPECT_EQ(Stored(g, g.Entries[i]), want) << r->key;
      }
    }
  }
}

// A text value where a number is asked for counts as missing for every integer entry.
TEST_F(Registry, WrongTypeGivesEveryDefault) {
  for (const Row& r : kRows) {
    // The text has no digits, unlike the "1" in BoundsTypesAndWidths, which does convert to a
    // number. Here no value can be obtained, so the default applies.
    if (r.type == MP_REG_INT) profile.SetString(r.key, "x");
  }
  Read();
  for (ULONG g = 0; g < MP_REG_GROUP_COUNT; g++) {
    const MP_REG_GROUP& group = MpRegistryGroups[g];
    for (ULONG i = 0; i < group.Count; i++) {
      const MP_REG_ENTRY& e = group.Entries[i];
      if (e.Type != MP_REG_INT) continue;
      EXPECT_EQ(Stored(group, e), e.Default & Mask(e.Width)) << KeyOf(e);
    }
  }
}

TEST(MacText, ParseAndFormat) {
  struct Case {
    const char* text;
    BOOLEAN ok;
    // Bytes expected at the start of the output, also when parsing fails: what was converted
    // before the error remains there. For the text with "2x" these are the first two bytes, and
    // the rest of the output is left unchecked. A caller must therefore look at the result before
    // using the bytes.
    std::vector<UCHAR> bytes;
  } cases[] = {
      {"00-11-22-33-44-55", TRUE, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"0a1B2c3D4e5F", TRUE, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}},
      {"1:2:3:4:5:6", TRUE, {1, 2, 3, 4, 5, 6}},
      {"00.11.22.33.44.55", TRUE, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"00-11-22-33-44", FALSE, {0x00, 0x11, 0x22, 0x33, 0x44}},
      {"001122334455667788", TRUE, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"00-11-2x-33-44-55", FALSE, {0x00, 0x11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The fill differs from all expected bytes, so a matching byte must have been written by the
    // parser. The array has room for six bytes only, and the nine-byte text checks that the
    // surplus is dropped while the result is still TRUE.
    UCHAR out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(MpParseMacAddress(c.text, (ULONG)std::strlen(c.text), out), c.ok);
    EXPECT_EQ(std::vector<UCHAR>(out, out + c.bytes.size()), c.bytes);
  }
  const UCHAR mac[6] = {0x00, 0x0B, 0x6B, 0xAB, 0xCD, 0xEF};
  // Six pairs of digits and five dashes make 17 characters, plus one for the terminator. The
  // reported length leaves the terminator out, so it can be passed straight to the parser for the
  // round trip below.
  char text[18];
  ULONG len = 0;
  EXPECT_TRUE(MpFormatMacAddress(mac, text, &len));
  EXPECT_STREQ(text, "00-0B-6B-AB-CD-EF");
  EXPECT_EQ(len, 17u);
  UCHAR back[6];
  EXPECT_TRUE(MpParseMacAddress(text, len, back));
  EXPECT_EQ(std::memcmp(back, mac, 6), 0);
}

}  // namespace
}  // namespace spine
