// The driver core's life on each chip through the whole driver (host, miniport, station, 802.11
// layer, driver core, rate control, hardware layer, transport and the simulated adapter): what
// attach makes of the chip's capabilities and of its EEPROM regulatory value, the interrupt mask
// and power mode across start, host power transitions and radio off and on, the station states
// reaching the chip, calibration on the virtual clock, and the device queries the miniport answers
// from the driver core, with bad private settings refused before the chip.
#include <gtest/gtest.h>
#include <platform/faults.h>

#include <cstring>
#include <string>
#include <vector>

#include "../kyr/chip_caps.h"
#include "chips/kv3301_device.h"
#include "chips/regchip_device.h"
#include "e2e_chips.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_softc.h"
#include "kyr_hal/kv3301/kv3301.h"
#include "kyr_hal/regchip/kh_regchip.h"
#include "net80211/ieee80211_var.h"
#include "wlan_modes.h"
#include "wlan_service.h"
#include "winvista/mp_main.h"

namespace {

constexpr const char* kWorld = R"({
  "medium": { "noise_stddev_db": 0 },
  "access_points": [ { "ssid": "kvnet", "bssid": "02:00:00:00:01:01", "channel": 6, "security": "open",
                       "path_loss_db": 70 } ]
})";

// The driver core of the bed's adapter.
kyr_softc* Core(kvhost::Testbed& bed) {
  return static_cast<MP_ADAPTER*>(bed.adapter()->ndis().context())->Core;
}

bool IsKv3301(kvhost::Testbed& bed) { return bed.chip() == 0x3301; }
kvsim::chips::Kv3301Device& Kv3301Dev(kvhost::Testbed& bed) {
  return static_cast<kvsim::chips::Kv3301Device&>(bed.device());
}
kvsim::chips::RegChipDevice& RegChipDev(kvhost::Testbed& bed) {
  return static_cast<kvsim::chips::RegChipDevice&>(bed.device());
}

// The power mode the hardware layer put the chip in.
ULONG ChipPowerMode(kvhost::Testbed& bed) {
  kyr_softc* sc = Core(bed);
  return IsKv3301(bed) ? KV3301(sc->hal)->power_mode : kh_rc(sc->hal)->powerMode;
}

// The EEPROM regulatory value of the simulated adapter, before it is plugged.
void SetEepromRegDomain(kvhost::Testbed& bed, std::uint16_t value) {
  if (IsKv3301(bed)) {
    Kv3301Dev(bed).SetCapability(KV3301_CAP_REGDOMAIN, value);
  } else {
    auto p = RegChipDev(bed).product_description();
    p.regcode = value;
    RegChipDev(bed).SetProduct(p);
  }
}

class CoreLife : public ::testing::TestWithParam<std::uint16_t> {};

// Attach on the real chip: the capability answers of the chip's table become the state bits and
// the radio record's capability word, the key cache, the channel table and the rate sets.
TEST_P(CoreLife, AttachFollowsTheChipsCapabilities) {
  kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kyr_softc* sc = Core(bed);
  ieee80211_ic* ic = sc->ic;
  const int chip = ChipIndex(GetParam());
  auto cap_yes = [&](ULONG type, ULONG subtype) {
    for (const ChipCapRow& r : ChipCapTable())
      if (r.type == type && r.subtype == subtype) return r.status[chip] == 0;
    return false;
  };
  EXPECT_EQ(sc->hal->ah_abi, 0x05071100u);

  // Key cache: the chip's size, four entries of each 32 reserved.
  ULONG keys = 0;
  for (const ChipCapRow& r : ChipCapTable())
    if (r.type == 6) keys = r.value[chip];
  EXPECT_EQ(sc->keymax, keys);
  for (ULONG i = 0; i < 128; i++) EXPECT_EQ((sc->keymap[i / 8] >> (i % 8)) & 1, (i % 32) < 4 ? 1 : 0) << i;

  // Capability word: ciphers by capability 1, TKIP MIC by 1/127 and 22.
  ULONG caps = 0x2181C500u | 0x2000 | 0x80000000u;
  const ULONG cipher_bit[5] = {0x1, 0x4, 0x8, 0x20, 0x2};
  for (ULONG k = 0; k < 5; k++)
    if (cap_yes(1, k)) caps |= cipher_bit[k];
  if (cap_yes(1, 4) && cap_yes(1, 127)) caps |= 0x20000 | (cap_yes(22, 0) ? 0x10000000u : 0);
  // The 802.11 layer adds power management; WME it decides itself.
  const ULONG layer = IEEE80211_C_WME | IEEE80211_C_PMGT;
  EXPECT_EQ(ic->ic_caps & ~layer, caps & ~layer) << std::hex << ic->ic_caps;

  // State bits by capability; the device is valid after the start.
  ULONG state = KYR_ST_HW_RADIO | KYR_ST_SW_RADIO;
  if (cap_yes(9, 0)) state |= KYR_ST_CAP9;
  if (cap_yes(18, 0)) state |= KYR_ST_BSSIDMASK;
  if (cap_yes(1, 5)) state |= KYR_ST_CLEAR_KEY;
  if (cap_yes(1, 4) && cap_yes(3, 0)) state |= KYR_ST_SPLITMIC;
  if (cap_yes(5, 0)) state |= KYR_ST_DIVERSITY_SUP | KYR_ST_DIVERSITY;
  if (cap_yes(25, 0)) state |= KYR_ST_RFKILL;
  const ULONG by_caps = KYR_ST_INVALID | KYR_ST_HW_RADIO | KYR_ST_SW_RADIO | KYR_ST_CAP9 | KYR_ST_BSSIDMASK |
                        KYR_ST_CLEAR_KEY | KYR_ST_SPLITMIC | KYR_ST_DIVERSITY_SUP | KYR_ST_DIVERSITY | KYR_ST_RFKILL |
                        KYR_ST_CAP4 | KYR_ST_CAP16 | KYR_ST_CAP19 | KYR_ST_CAP20 | KYR_ST_TX_AGGR | KYR_ST_RX_AGGR;
  EXPECT_EQ(sc->state & by_caps, state) << std::hex << sc->state;
  EXPECT_EQ(sc->state2 & 0x4u, 0u) << "no wake on wireless";
  EXPECT_EQ(ic->ic_vendor_features & 0x24, (cap_yes(14, 0) ? 0x04 : 0) | (cap_yes(13, 0) ? 0x20 : 0));
  EXPECT_EQ(ic->ic_htcap, 0) << "no chip reports HT";
  EXPECT_EQ(sc->bssidmask[0] & 0x0E, 0);

  // Channel table and rate sets from the chip's regulatory list and rate tables.
  EXPECT_EQ(ic->ic_nchans, 22) << "channels 1-11, an 11b and an 11g record each";
  EXPECT_EQ(ic->ic_sup_rates[2].rs_nrates, 4);
  EXPECT_EQ(ic->ic_sup_rates[3].rs_nrates, 12);
  EXPECT_EQ(sc->rates[4], nullptr);

  // Start: interrupt mask, chip awake, on the first channel.
  EXPECT_EQ(sc->imask & ~0x50000u, 0xC0000071u | (cap_yes(25, 0) ? 0x1000000u : 0)) << std::hex << sc->imask;
  EXPECT_EQ(ChipPowerMode(bed), KYR_PWR_AWAKE);
  EXPECT_EQ(sc->pwr_count, 0u);
  chips::TearDownClean(bed);
}

// The EEPROM regulatory value of the adapter decides whether the configured country is used, and
// the channel table follows the country. (The register chips' EEPROM code always names a country
// or a domain, so only KV3301 can report the value 0.)
TEST_P(CoreLife, ConfiguredCountryOnlyForAnAdapterWithoutRegulatoryValue) {
  struct Case {
    const char* name;
    bool kv3301;  // the chip the case is for: KV3301, or the register chips
    std::uint16_t eeprom;
    const char* ccode;
    USHORT country;
    LONG nchans;
  };
  const Case cases[] = {
      {"EEPROM 0 takes the configured country", true, 0, "DE", 276, 26},
      {"an EEPROM value wins over it", true, 0x10, "DE", 0, 22},
      {"an unknown country", true, 0, "XX", 0, 22},
      {"the EEPROM's domain wins", false, 16, "DE", 0, 22},
      {"the EEPROM's country wins", false, 48, "US", 0, 26},
      {"EEPROM code 0 attaches with the no-country row", false, 0, "DE", 0, 22},
  };
  for (const Case& c : cases) {
    if (c.kv3301 != (GetParam() == 0x3301)) continue;
    SCOPED_TRACE(c.name);
    kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
    SetEepromRegDomain(bed, c.eeprom);
    bed.profile().SetString("ccode", c.ccode);
    ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(kyr_countrycode, c.country);
    EXPECT_EQ(Core(bed)->ic->ic_nchans, c.nchans);
    chips::TearDownClean(bed);
  }
}

// Host power transitions and radio off and on: the device invalid and the chip in full sleep
// while the adapter sleeps, valid and awake on its channel after; radio off keeps the device valid
// with the chip asleep and the radio silent.
TEST_P(CoreLife, PowerTransitionsAndRadioOffAndOn) {
  kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::HostAdapter& a = *bed.adapter();
  kyr_softc* sc = Core(bed);

  ASSERT_EQ(a.SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(sc->state & KYR_ST_INVALID);
  EXPECT_EQ(sc->pwr_mode, KYR_PWR_FULL_SLEEP);
  EXPECT_EQ(ChipPowerMode(bed), KYR_PWR_FULL_SLEEP);
  ASSERT_EQ(a.SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
  bed.RunFor(50 * plat::kMs);
  EXPECT_FALSE(sc->state & KYR_ST_INVALID);
  EXPECT_EQ(ChipPowerMode(bed), KYR_PWR_AWAKE);
  EXPECT_TRUE(bed.radio()->enabled());

  ASSERT_EQ(a.SetNicPowerState(false).status, NDIS_STATUS_SUCCESS);
  bed.RunFor(50 * plat::kMs);
  EXPECT_FALSE(sc->state & KYR_ST_INVALID) << "radio off keeps the device";
  EXPECT_FALSE(sc->state & KYR_ST_SW_RADIO);
  EXPECT_EQ(ChipPowerMode(bed), KYR_PWR_FULL_SLEEP);
  if (!IsKv3301(bed)) {
    EXPECT_FALSE(bed.radio()->enabled()) << "the front end off";
  }
  ASSERT_EQ(a.SetNicPowerState(true).status, NDIS_STATUS_SUCCESS);
  bed.RunFor(50 * plat::kMs);
  EXPECT_TRUE(sc->state & KYR_ST_SW_RADIO);
  EXPECT_EQ(ChipPowerMode(bed), KYR_PWR_AWAKE);
  EXPECT_TRUE(bed.radio()->enabled());
  NDIS_STATUS st = 0;
  EXPECT_EQ(kvhost::ScanBssList(a, bed.machine(), {}, 5 * plat::kSec, &st).size(), 1u) << "the radio works again";
  EXPECT_EQ(sc->pwr_count, 0u);
  chips::TearDownClean(bed);
}

// A station through SCAN, JOIN, AUTH, ASSOC and RUN: the BSSID (and on KV3301 the association id)
// reach the chip;
// calibration runs only in RUN (first tick 30 s after it, then every 100 ms with a full pass every
// 300th), and stops with the disconnect.
TEST_P(CoreLife, StationRunProgramsTheBssAndCalibratesOnlyInRun) {
  kyr_calinterval = 30;  // its value at load (driver-wide: it outlives a bed in this process)
  kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::WlanService svc(bed);
  kyr_softc* sc = Core(bed);
  auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet");
  ASSERT_TRUE(profile);
  EXPECT_EQ(sc->counters.calpasses, 0);
  ASSERT_TRUE(svc.Connect(*profile).connected);
  svc.RunFor(50 * plat::kMs);  // the chip's last command of the state change on its way
  const UCHAR bssid[6] = {0x02, 0, 0, 0, 0x01, 0x01};
  EXPECT_EQ(std::memcmp(sc->curbssid, bssid, 6), 0);
  EXPECT_NE(sc->curaid, 0);
  if (IsKv3301(bed)) {
    const auto& fw = Kv3301Dev(bed).state();
    EXPECT_TRUE(fw.bssid_set);
    EXPECT_EQ(std::memcmp(fw.bssid.b.data(), bssid, 6), 0);
    EXPECT_EQ(fw.aid, sc->curaid);
  } else {
    // The BSSID registers, 16 bits each, low byte first.
    auto& dev = RegChipDev(bed);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(dev.Reg(static_cast<std::uint16_t>(0x9618 + 2 * i)), bssid[2 * i] | bssid[2 * i + 1] << 8) << i;
  }
  const int calcount = sc->calcount;
  svc.RunFor(29 * plat::kSec);
  EXPECT_EQ(sc->calcount, calcount) << "no tick before 30 s";
  svc.RunFor(31 * plat::kSec);
  EXPECT_EQ(sc->counters.calpasses, 1) << "one full pass by the 300th tick";
  EXPECT_EQ(kyr_calinterval, 1u);

  ASSERT_EQ(bed.adapter()->Disconnect().status, NDIS_STATUS_SUCCESS);
  svc.RunFor(1 * plat::kSec);
  const int after = sc->calcount;
  const int passes = sc->counters.calpasses;
  svc.RunFor(60 * plat::kSec);
  EXPECT_EQ(sc->calcount, after) << "no tick outside RUN";
  EXPECT_EQ(sc->counters.calpasses, passes);
  chips::TearDownClean(bed);
}

// Network monitor: RUN without beacons, with calibration armed.
TEST_P(CoreLife, MonitorRunCalibratesAndSendsNoBeacon) {
  kyr_calinterval = 30;
  kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  chips::EnterMonitor(bed, 6);
  kyr_softc* sc = Core(bed);
  const int calcount = sc->calcount;
  bed.RunFor(31 * plat::kSec);
  EXPECT_GT(sc->calcount, calcount) << "the calibration timer runs in monitor RUN";
  EXPECT_FALSE(sc->state & KYR_ST_BEACON_TIMERS);
  if (IsKv3301(bed)) {
    EXPECT_EQ(Kv3301Dev(bed).counters().beacons, 0u);
    EXPECT_EQ(Kv3301Dev(bed).state().beacon_interval, 0u);
  } else {
    EXPECT_EQ(RegChipDev(bed).beacon_loads(), 0);
  }
  chips::TearDownClean(bed);
}

// The miniport's antenna queries answered by the driver core, at capacity 1 and 2.
TEST_P(CoreLife, AntennaListsThroughTheMiniport) {
  kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::HostAdapter& a = *bed.adapter();
  struct Case {
    NDIS_OID oid;
    ULONG capacity;
    NDIS_STATUS status;
    ULONG entries, total;
  };
  const Case cases[] = {
      {OID_DOT11_SUPPORTED_TX_ANTENNA, 1, NDIS_STATUS_BUFFER_OVERFLOW, 0, 2},
      {OID_DOT11_SUPPORTED_TX_ANTENNA, 2, NDIS_STATUS_SUCCESS, 2, 2},
      {OID_DOT11_SUPPORTED_RX_ANTENNA, 1, NDIS_STATUS_BUFFER_OVERFLOW, 0, 2},
      {OID_DOT11_DIVERSITY_SELECTION_RX, 1, NDIS_STATUS_BUFFER_OVERFLOW, 1, 2},
      {OID_DOT11_DIVERSITY_SELECTION_RX, 2, NDIS_STATUS_SUCCESS, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.oid << " capacity " << c.capacity);
    const kvhost::OidResult r = a.Query(c.oid, 8 + 8 * c.capacity);
    EXPECT_EQ(r.status, c.status);
    ASSERT_GE(r.data.size(), 8u);
    ULONG n = 0, total = 0;
    std::memcpy(&n, r.data.data(), 4);
    std::memcpy(&total, r.data.data() + 4, 4);
    EXPECT_EQ(n, c.entries);
    EXPECT_EQ(total, c.total);
    if (c.status != NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(r.bytes_needed, 8u + 8 * c.total);
    }
  }
  chips::TearDownClean(bed);
}

// Private settings from the miniport's private requests: a regulatory domain the tables do not
// know and a power level outside the chips' range are refused before the chip.
TEST_P(CoreLife, BadPrivateSettingsAreRefusedBeforeTheChip) {
  kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::HostAdapter& a = *bed.adapter();
  kyr_softc* sc = Core(bed);
  constexpr NDIS_OID kOidRegOverride = 0xFF500003u, kOidTxPower = 0xFF300001u;
  auto power = [&](ULONG level) {
    std::vector<UCHAR> b(520);
    std::memcpy(b.data() + 496, &level, 4);
    return a.Set(kOidTxPower, b).status;
  };
  const USHORT domain = sc->ic->ic_reg_info.cur_regdomain;
  const std::uint16_t fw_domain = IsKv3301(bed) ? Kv3301Dev(bed).state().regdomain : 0;
  EXPECT_NE(a.SetValue(kOidRegOverride, ULONG{0x77}).status, NDIS_STATUS_SUCCESS) << "unknown domain";
  EXPECT_NE(a.SetValue(kOidRegOverride, ULONG{0x10010}).status, NDIS_STATUS_SUCCESS) << "wider than 16 bits";
  EXPECT_NE(power(64), NDIS_STATUS_SUCCESS) << "power level above the range";
  EXPECT_EQ(sc->ic->ic_reg_info.cur_regdomain, domain);
  if (IsKv3301(bed)) {
    EXPECT_EQ(Kv3301Dev(bed).state().regdomain, fw_domain) << "nothing reached the firmware";
    // A known domain does reach it.
    EXPECT_EQ(a.SetValue(kOidRegOverride, ULONG{0x10}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Kv3301Dev(bed).state().regdomain, 0x10);
  }
  chips::TearDownClean(bed);
}

// Each of the driver core's allocations of the bring-up failing in turn: the initialisation
// fails (none is left out unnoticed), nothing of the adapter is left, and a failure within the
// driver core's attach is in the error log once (the channel table, the channel-width record, the
// 802.11 layer's attach and the interface's first BSS node among them).
TEST_P(CoreLife, EachCoreAllocationFailingAtBringUpFailsItCleanly) {
  int logged = 0;
  for (int nth = 1;; nth++) {
    SCOPED_TRACE(nth);
    kvhost::Testbed bed(chips::Options(GetParam(), kWorld));
    ASSERT_EQ(bed.Load(), STATUS_SUCCESS);
    kvhost::HostAdapter& a = bed.Plug();
    NDIS_STATUS st = 0;
    std::uint64_t fired = 0;
    {
      plat::faults::ScopedRule rule(*plat::faults::Parse("pool.alloc key=KyrH nth=" + std::to_string(nth)));
      st = bed.Initialize();
      fired = rule.fired();
    }
    const auto log = a.ndis().error_log();
    if (fired == 0) {
      EXPECT_EQ(st, NDIS_STATUS_SUCCESS) << "no allocation left to fail";
    } else {
      EXPECT_NE(st, NDIS_STATUS_SUCCESS) << "an allocation failed and the initialisation went on";
      ASSERT_LE(log.size(), 1u);
      if (!log.empty()) {
        EXPECT_EQ(log[0].code, 0xC000138Bu);
        logged++;
      }
    }
    chips::TearDownClean(bed);
    if (fired == 0) break;
    ASSERT_LT(nth, 60);
  }
  EXPECT_GE(logged, 4);
}

INSTANTIATE_TEST_SUITE_P(Chips, CoreLife, ::testing::ValuesIn(kvhost::kChips), chips::ChipName());

}  // namespace
