// Registry tables read from an adapter profile: defaults, bounds, wrong types, widths, the network
// address override, text values, MAC text and the write-back of radioEnable.
#include <platform/faults.h>

#include <cstring>

#include "harness.h"
#include "winvista/mp_registry.h"

namespace spine {
namespace {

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
  void Read() {
    std::memset(current, 0xAA, 6);
    Passive([&] { MpReadRegistryParameters(adapter->handle(), current); });
    EXPECT_TRUE(adapter->error_log().empty());
  }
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
      std::memcpy(&stored, (PUCHAR)group.Structure + e.FieldOffset, e.Width);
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
  for (const auto& g : MpRegistryGroups) total += g.Count;
  EXPECT_EQ(total, 136u);
}

TEST_F(Registry, BoundsTypesAndWidths) {
  profile.SetDword("*TransmitBuffers", 1000);
  profile.SetDword("*ReceiveBuffers", 63);
  profile.SetDword("FragThreshold", 0x10000);
  profile.SetDword("TransmitRateSet", 0xFFFFFFFF);
  profile.SetDword("TransmitRetrySet", 0);
  profile.SetDword("adhocBand", 65535);
  profile.SetDword("antMonitorDur1", 300);
  profile.SetDword("antMonitorDur2", 0);  // below its minimum of 1
  profile.SetString("radioEnable", "off");  // a string where an integer is asked for
  profile.SetString("bSurpriseRemoveOK", "1");  // digits as text answer an integer request
  profile.SetDword("cckTrigHigh", 333);
  profile.SetDword("cckTrigLow", 111);
  profile.SetDword("bkScanMaxDeferralTime", 70000);
  profile.SetDword("scanTimeValid", 600);
  profile.SetDword("HwTxRetries", 0);
  Read();
  EXPECT_EQ(Group<MP_ADAPTER_CONFIG>(0).TxContextCount, 512u);
  EXPECT_EQ(Group<MP_ADAPTER_CONFIG>(0).RxBufferCount, 256u);
  EXPECT_EQ(Group<MP_ADAPTER_CONFIG>(0).RadioEnable, 1u);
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
      {"not an address", false, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::memset(Group<kyr_config>(3).NetworkAddress, 0, 6);
    profile.SetString("NetworkAddress", c.text);
    Read();
    std::vector<UCHAR> field(Group<kyr_config>(3).NetworkAddress, Group<kyr_config>(3).NetworkAddress + 6);
    EXPECT_EQ(field, c.field);
    std::vector<UCHAR> dest(current, current + 6);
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
  profile.SetString("NetworkAddress", "00-11-22-33-44-55");
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  const UCHAR want[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(std::memcmp(Mp()->CurrentAddress, want, 6), 0);
  EXPECT_EQ(std::memcmp(Mp()->PermanentAddress, fake::S().mac, 6), 0);
  EXPECT_EQ(std::memcmp(fake::S().group3.NetworkAddress, want, 6), 0) << "the driver core got the same bytes";
  Passive([&] { adapter->Halt(NdisHaltDeviceDisabled); });
}

TEST_F(Registry, CountryCodeText) {
  profile.SetString("ccode", "ABCD");
  Read();
  EXPECT_STREQ(Group<kyr_config>(3).ccode, "ABC");
  profile.SetString("ccode", "US");
  Read();
  EXPECT_STREQ(Group<kyr_config>(3).ccode, "US");
}

TEST_F(Registry, WriteBackOfRadioEnable) {
  ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
  Mp()->RadioEnable = 0;
  Passive([&] { MpWriteRegistryParameters(adapter->handle(), Mp(), MpRadioEnableWriteTable, 1); });
  EXPECT_EQ(profile.Dword("radioEnable"), 0u);
  Mp()->RadioEnable = 1;
  Passive([&] { MpWriteRegistryParameters(adapter->handle(), Mp(), MpRadioEnableWriteTable, 1); });
  EXPECT_EQ(profile.Dword("radioEnable"), 1u);
  Passive([&] { adapter->Halt(NdisHaltDeviceDisabled); });
}

TEST_F(Registry, UnopenableConfigurationGivesDefaultsAndWritesNothing) {
  profile.SetDword("*TransmitBuffers", 100);
  Passive([&] {
    plat::faults::ScopedRule rule(plat::faults::Rule::EveryHit("ndis.config.open"));
    MpReadRegistryParameters(adapter->handle(), current);
    MP_ADAPTER_CONFIG cfg{};
    cfg.RadioEnable = 0;
    MpWriteRegistryParameters(adapter->handle(), &cfg, MpRadioEnableWriteTable, 1);
  });
  EXPECT_EQ(Group<MP_ADAPTER_CONFIG>(0).TxContextCount, 512u);
  EXPECT_FALSE(profile.Dword("radioEnable").has_value());
}

TEST(MacText, ParseAndFormat) {
  struct Case {
    const char* text;
    BOOLEAN ok;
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
    UCHAR out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(MpParseMacAddress(c.text, (ULONG)std::strlen(c.text), out), c.ok);
    EXPECT_EQ(std::vector<UCHAR>(out, out + c.bytes.size()), c.bytes);
  }
  const UCHAR mac[6] = {0x00, 0x0B, 0x6B, 0xAB, 0xCD, 0xEF};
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
