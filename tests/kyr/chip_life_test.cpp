// The driver core's life on the three chips: the glue the miniport calls, the real USB transport,
// the real chip layers and the simulated adapters, with the driver core's neighbours (rate
// control, LEDs, channel width, beacons, receive, the regulatory tables) and the 802.11 layer above
// it faked (tests/kyr/fakes), so each case sees the core's calls alone. The whole driver on the
// chips: tests/chips/life_test.cpp.
#include <platform/machine.h>
#include <platform/verifier.h>
#include <platform/wdf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chip_caps.h"
#include "chips/chip_ids.h"
#include "chips/kv3301_device.h"
#include "chips/regchip_device.h"
#include "core_fixture.h"
#include "fakes/fake_regdomain.h"
#include "kyr_hal/kv3301/kv3301.h"
#include "kyr_hal/regchip/kh_regchip.h"

namespace {

using kyrfake::K;

struct ChipLife : ::testing::TestWithParam<USHORT> {
  std::unique_ptr<plat::Machine> machine;
  plat::ndis::Driver driver;
  plat::ndis::Profile profile;
  plat::ndis::Upper upper;
  std::unique_ptr<plat::ndis::Adapter> adapter;
  std::unique_ptr<kvsim::usb::UsbDevice> device;
  std::unique_ptr<ieee80211_sta_prefix> sta;
  ieee80211_ic* ic = nullptr;
  kyr_softc* sc = nullptr;
  kyr_config cfg = DefaultCoreConfig();

  USHORT chip() const { return GetParam(); }

  void SetUp() override {
    plat::MachineOptions o;
    o.preempt = plat::Preempt::Never;
    machine = std::make_unique<plat::Machine>(o);
    adapter = std::make_unique<plat::ndis::Adapter>(driver, profile, upper, "kyr-chip");
    kyrfake::Calls().clear();
    K().Reset();
    kyrfake::ChipRegulatory().build_ok = true;
    Passive([&] {
      WDF_DRIVER_CONFIG config;
      WDF_DRIVER_CONFIG_INIT(&config, nullptr);
      config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
      WDFDRIVER wdf = nullptr;
      ASSERT_EQ(WdfDriverCreate(nullptr, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &wdf), STATUS_SUCCESS);
    });
    device = kvsim::chips::MakeDevice(kvsim::chips::FirstIdentity(chip()));
    plat::usb::Bind(adapter->physical(), device.get());
    sta = std::make_unique<ieee80211_sta_prefix>();
    ic = &sta->Ic;
    ic->ic_owner = reinterpret_cast<STA_CONTEXT*>(sta.get());
    ic->ic_opmode = IEEE80211_OPMODE_STATION;
    plat::mem::MarkBaseline();
  }
  void TearDown() override {
    if (sc != nullptr) Passive([&] { Halt(); });
    if (WdfGetDriver() != nullptr) Passive([] { WdfDriverMiniportUnload(WdfGetDriver()); });
    machine->Run();
    EXPECT_TRUE(plat::mem::LiveSinceBaseline().empty()) << "nothing of the adapter is left";
    plat::usb::Bind(adapter->physical(), nullptr);
    plat::usb::ResetFramework();
    kyrfake::ChipRegulatory().build_ok = true;
    device.reset();
    adapter.reset();
    machine.reset();
  }
  void Passive(const std::function<void()>& body) { machine->RunPassive("test", body); }

  bool tx_setup = false;

  // The miniport's order: allocate, configuration, attach (transport, then the driver core), the
  // send side's descriptors and queues.
  NTSTATUS Attach() {
    NTSTATUS st = STATUS_SUCCESS;
    Passive([&] {
      st = kyr_hw_alloc(adapter->handle(), &sc, reinterpret_cast<MP_ADAPTER*>(0x1000),
                        reinterpret_cast<STA_CONTEXT*>(sta.get()));
      if (st != STATUS_SUCCESS) return;
      sta->Core = sc;
      kyr_hw_set_config(&cfg);
      st = kyr_hw_attach(sc);
      if (st == STATUS_SUCCESS) {
        st = kyr_tx_setup(sc, 16);
        tx_setup = st == STATUS_SUCCESS;
      }
    });
    machine->RunFor(10 * plat::kMs);
    return st;
  }
  // The miniport's halt: stop, the send side's release, detach (driver core, then transport), free.
  void Halt() {
    if (sc->hal != nullptr) {
      kyr_hw_stop(sc, FALSE);
      if (tx_setup) kyr_tx_cleanup(sc);
      tx_setup = false;
      kyr_hw_detach(sc);
    }
    kyr_hw_free(sc);
    sc = nullptr;
  }

  // The frequency the chip is tuned to, and its power mode, as the chip layer keeps them.
  ULONG ChipMhz() {
    if (chip() == 0x3301) return device_kv3301().state().mhz;
    return kh_rc(sc->hal)->curChan.channel;
  }
  ULONG ChipPowerMode() {
    if (chip() == 0x3301) return KV3301(sc->hal)->power_mode;
    return kh_rc(sc->hal)->powerMode;
  }
  kvsim::chips::Kv3301Device& device_kv3301() { return static_cast<kvsim::chips::Kv3301Device&>(*device); }
  kvsim::chips::RegChipDevice& device_regchip() { return static_cast<kvsim::chips::RegChipDevice&>(*device); }

  // Attach, start and tune to channel 6 (its 11g record): the channel a resume must restore.
  void AttachStartOnChannelSix() {
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    NTSTATUS st = 0;
    Passive([&] { st = kyr_hw_start(sc, FALSE); });
    machine->RunFor(10 * plat::kMs);
    ASSERT_EQ(st, STATUS_SUCCESS);
    for (LONG i = 0; i < ic->ic_nchans; i++)
      if (ic->ic_channels[i].chan_freq == 2437 && ic->ic_channels[i].chan_flags == 0xC0) ic->ic_curchan = &ic->ic_channels[i];
    ASSERT_EQ(ic->ic_curchan->chan_freq, 2437);
    Passive([&] { kyr_set_channel(ic); });
    machine->RunFor(10 * plat::kMs);
    ASSERT_EQ(ChipMhz(), 2437u);
  }
  // The miniport's suspend (stop) while the bus suspends and the adapter loses power, then its
  // resume (start).
  NTSTATUS SuspendLosingPowerAndResume(const std::function<void()>& after_stop = {}) {
    Passive([&] { kyr_hw_stop(sc, FALSE); });
    machine->RunFor(10 * plat::kMs);
    if (after_stop) after_stop();
    device->set_power_loss_on_suspend(true);
    device->Suspend();
    machine->RunFor(100 * plat::kMs);
    device->Resume();
    NTSTATUS st = 0;
    Passive([&] { st = kyr_hw_start(sc, FALSE); });
    machine->RunFor(10 * plat::kMs);
    return st;
  }
  const UCHAR* ChipMac() {
    if (chip() == 0x3301) {
      static sim::MacAddr mac;
      mac = device_kv3301().mac_address();
      return mac.b.data();
    }
    return static_cast<kvsim::chips::RegChipDevice&>(*device).product_description().mac.data();
  }
};

TEST_P(ChipLife, AttachStartRadioOffAndOnChannelChangeAndHalt) {
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  ASSERT_NE(sc->hal, nullptr);
  EXPECT_EQ(sc->hal->ah_abi, 0x05071100u);
  EXPECT_EQ(sc->hal->ah_devid, chip());

  // What the chip's capabilities make of the records, as on the fake device object's profile.
  const bool kv3301 = chip() == 0x3301;
  ULONG caps = 0x2181C500u | 0x1 | 0x8 | 0x2 | 0x2000 | 0x80000000u;
  if (kv3301) caps |= 0x20000 | 0x10000000;
  EXPECT_EQ(ic->ic_caps, caps);
  ULONG state = KYR_ST_INVALID | KYR_ST_CAP9 | KYR_ST_BSSIDMASK | KYR_ST_CLEAR_KEY | KYR_ST_HW_RADIO | KYR_ST_SW_RADIO;
  if (kv3301) state |= KYR_ST_SPLITMIC;
  if (tx_setup) state |= KYR_ST_MRRETRY;  // multi-rate series: the send side's set-up, on every chip
  EXPECT_EQ(sc->state, state);
  EXPECT_EQ(ic->ic_vendor_features, kv3301 ? 0x24 : 0x00);
  ULONG keys = 0;
  for (const ChipCapRow& r : ChipCapTable())
    if (r.type == 6) keys = r.value[ChipIndex(chip())];
  EXPECT_EQ(sc->keymax, keys);
  EXPECT_EQ(std::memcmp(ic->ic_myaddr, ChipMac(), 6), 0) << "the adapter's own address";
  EXPECT_EQ(ic->ic_nchans, 22);
  EXPECT_EQ(ic->ic_sup_rates[2].rs_nrates, 4) << "11b rates from the chip's table";
  EXPECT_EQ(ic->ic_sup_rates[3].rs_nrates, 12) << "11g rates from the chip's table";
  EXPECT_EQ(sc->bssidmask[0] & 0x0E, 0);

  // Start: the chip is reset onto the first channel and the device becomes valid.
  NTSTATUS st = 0;
  Passive([&] { st = kyr_hw_start(sc, FALSE); });
  machine->RunFor(10 * plat::kMs);
  ASSERT_EQ(st, STATUS_SUCCESS);
  EXPECT_FALSE(sc->state & KYR_ST_INVALID);
  EXPECT_EQ(sc->curchan.channel, 2412);
  EXPECT_EQ(ChipMhz(), 2412u);
  EXPECT_EQ(sc->imask, 0xC0000071u) << "no capability 4, 30, 31 or RF-kill polling on these chips";
  EXPECT_EQ(ChipPowerMode(), KYR_PWR_AWAKE);

  // Radio off: full sleep after the hold; radio on: awake, tuned again.
  Passive([&] { st = kyr_radio_disable(sc); });
  machine->RunFor(10 * plat::kMs);
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(sc->pwr_mode, KYR_PWR_FULL_SLEEP);
  EXPECT_EQ(ChipPowerMode(), KYR_PWR_FULL_SLEEP);
  Passive([&] { st = kyr_radio_enable(sc); });
  machine->RunFor(10 * plat::kMs);
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(sc->pwr_mode, KYR_PWR_AWAKE);
  EXPECT_EQ(ChipPowerMode(), KYR_PWR_AWAKE);
  EXPECT_EQ(ChipMhz(), 2412u);
  EXPECT_EQ(sc->pwr_count, 0u);

  // Channel change to 6 (its 11g record).
  ieee80211_channel* six = nullptr;
  for (LONG i = 0; i < ic->ic_nchans; i++)
    if (ic->ic_channels[i].chan_freq == 2437 && ic->ic_channels[i].chan_flags == 0xC0) six = &ic->ic_channels[i];
  ASSERT_NE(six, nullptr);
  ic->ic_curchan = six;
  Passive([&] { kyr_set_channel(ic); });
  machine->RunFor(10 * plat::kMs);
  EXPECT_EQ(sc->curchan.channel, 2437);
  EXPECT_EQ(sc->curchan.channelFlags, 0xC0u);
  EXPECT_EQ(ChipMhz(), 2437u);

  // Halt: stop leaves the device invalid; detach gives the chip object and the transport back
  // (the leak check is the teardown's).
  Passive([&] { kyr_hw_stop(sc, FALSE); });
  EXPECT_TRUE(sc->state & KYR_ST_INVALID);
  if (tx_setup) Passive([&] { kyr_tx_cleanup(sc); });
  tx_setup = false;
  Passive([&] { kyr_hw_detach(sc); });
  EXPECT_EQ(sc->hal, nullptr);
  Passive([&] { kyr_hw_free(sc); });
  sc = nullptr;
}

TEST_P(ChipLife, FailedAttachGivesTheChipObjectAndTransportBackAndIsLogged) {
  kyrfake::ChipRegulatory().build_ok = false;
  EXPECT_EQ(Attach(), STATUS_INVALID_PARAMETER) << "no channel list";
  EXPECT_EQ(sc->hal, nullptr);
  EXPECT_EQ(sc->osdev->usb, nullptr);
  ASSERT_EQ(adapter->error_log().size(), 1u);
  EXPECT_EQ(adapter->error_log()[0].code, 0xC000138Bu);
  Passive([&] { kyr_hw_free(sc); });
  sc = nullptr;
}

// KV3301 refuses a Reset onto a channel it was not given: the start fails and the device stays
// invalid, and the halt that follows leaves it so. (The register chips' Reset takes any channel of
// either band at start.)
struct Kv3301Life : ChipLife {};
TEST_P(Kv3301Life, StartOnAChannelTheChipLacksFailsAndLeavesTheDeviceInvalid) {
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  ieee80211_channel bogus{};
  bogus.chan_freq = 2484;  // channel 14: not in the list the chip was given
  bogus.chan_flags = 0xA0;
  ic->ic_curchan = &bogus;
  NTSTATUS st = 0;
  Passive([&] { st = kyr_hw_start(sc, FALSE); });
  EXPECT_EQ(st, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(sc->state & KYR_ST_INVALID);
  ic->ic_curchan = &ic->ic_channels[0];
  Passive([&] { kyr_hw_stop(sc, FALSE); });
  EXPECT_TRUE(sc->state & KYR_ST_INVALID);
}

// A station interface through SCAN, JOIN and RUN: the chip takes every state's programming; the
// KV3301 firmware model shows the BSSID and association id the core wrote.
TEST_P(ChipLife, StationStatesReachTheChip) {
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  NTSTATUS st = 0;
  Passive([&] { st = kyr_hw_start(sc, FALSE); });
  ASSERT_EQ(st, STATUS_SUCCESS);
  ieee80211_vap* vap = &sta->Vap;
  vap->iv_ic = ic;
  vap->iv_fixed_rate = 0xFF;
  Passive([&] { st = kyr_vap_create(vap, IEEE80211_OPMODE_STATION, 0); });
  ASSERT_EQ(st, STATUS_SUCCESS);
  ieee80211_node* bss = vap->iv_bss;
  ASSERT_NE(bss, nullptr);
  const UCHAR bssid[6] = {0x00, 0x0b, 0x86, 0x11, 0x22, 0x33};
  std::memcpy(bss->ni_bssid, bssid, 6);
  bss->ni_associd = 0xC005;
  for (LONG s : {IEEE80211_STATE_SCAN, IEEE80211_STATE_JOIN, IEEE80211_STATE_AUTH, IEEE80211_STATE_ASSOC,
                 IEEE80211_STATE_RUN}) {
    SCOPED_TRACE(s);
    Passive([&] { st = kyr_newstate(vap, (ULONG)s, 0); });
    machine->RunFor(10 * plat::kMs);
    vap->iv_state = s;
    EXPECT_EQ(st, STATUS_SUCCESS);
    EXPECT_EQ(sc->pwr_count, 0u);
  }
  EXPECT_EQ(std::memcmp(sc->curbssid, bssid, 6), 0);
  EXPECT_EQ(sc->curaid, 0xC005);
  if (chip() == 0x3301) {
    const auto& fw = device_kv3301().state();
    EXPECT_TRUE(fw.bssid_set);
    EXPECT_EQ(std::memcmp(fw.bssid.b.data(), bssid, 6), 0);
    EXPECT_EQ(fw.aid & 0x3FFF, 0x0005);
  }
  // Back to INIT on halt (the 802.11 layer's stop of every interface), then the interface goes.
  Passive([&] { kyr_hw_stop(sc, FALSE); });
  EXPECT_EQ(vap->iv_state, IEEE80211_STATE_INIT);
}

// None of the chips reports the HT capability: aggregation and reordering stay off (so every
// frame of a peer goes straight to the 802.11 input and ADDBA requests are refused).
TEST_P(ChipLife, NoChipTakesTheHtRoutes) {
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
  EXPECT_EQ(sc->state & (KYR_ST_TX_AGGR | KYR_ST_RX_AGGR), 0u);
}

// Suspend and resume of a register chip: the microcode the adapter lost with its power is loaded
// again, and the PHY, the MAC presets and the stored channel are programmed again, so every
// register the driver had set holds its value once more. KV3302's stop writes its stop control
// word; KV3303's writes nothing.
struct RegChipLife : ChipLife {};
TEST_P(RegChipLife, SuspendAndResumeReloadTheMicrocodeAndReprogramTheChip) {
  AttachStartOnChannelSix();
  auto& dev = device_regchip();
  ASSERT_EQ(dev.microcode_loads(), 1);
  std::vector<std::uint16_t> before(65536);
  for (size_t a = 0; a < before.size(); a++) before[a] = dev.Reg(static_cast<std::uint16_t>(a));
  dev.ClearJournal();

  std::vector<kvsim::chips::RegChipDevice::Access> at_stop;
  const NTSTATUS st = SuspendLosingPowerAndResume([&] {
    at_stop = dev.journal();
    EXPECT_TRUE(sc->state & KYR_ST_INVALID) << "nothing reaches a stopped chip";
  });
  ASSERT_EQ(st, STATUS_SUCCESS);

  int stop_ctrl = 0;
  for (const auto& a : at_stop)
    if (a.write && a.address == 0x8540) {
      stop_ctrl++;
      EXPECT_EQ(a.value, 0x3FE) << "no RF option byte on the preset adapter";
    }
  EXPECT_EQ(stop_ctrl, chip() == 0x3302 ? 1 : 0);

  EXPECT_TRUE(dev.microcode_running());
  EXPECT_EQ(dev.microcode_loads(), 2) << "lost with the power, loaded again";
  EXPECT_EQ(dev.bracket_violations(), 0);
  EXPECT_EQ(ChipMhz(), 2437u);
  EXPECT_EQ(sc->curchan.channel, 2437);
  EXPECT_FALSE(sc->state & KYR_ST_INVALID);
  EXPECT_EQ(ChipPowerMode(), KYR_PWR_AWAKE);
  int phy_writes = 0;
  for (size_t i = at_stop.size(); i < dev.journal().size(); i++) {
    const auto& a = dev.journal()[i];
    if (a.write && a.address >= 0x9000 && a.address <= 0x93FF) phy_writes++;
  }
  EXPECT_GT(phy_writes, 0) << "the PHY programmed again";
  // Start programs the channel again but not its transmit power (PHY 0x07C and 0x104-0x114 hold
  // the baseband list's values until the next channel change applies it); the front end is on
  // again, KV3303 by the 0x3F its channel programming writes or the 0x7F of its switch (PHY 0x3EC).
  auto power = [](size_t a) { return a == 0x907C || (a >= 0x9104 && a <= 0x9116) || a == 0x93EC; };
  std::vector<std::string> differ;
  for (size_t a = 0; a < before.size(); a++)
    if (!power(a) && dev.Reg(static_cast<std::uint16_t>(a)) != before[a]) {
      char b[48];
      std::snprintf(b, sizeof b, "%04zx: %04x -> %04x", a, before[a], dev.Reg(static_cast<std::uint16_t>(a)));
      differ.push_back(b);
    }
  EXPECT_EQ(differ, std::vector<std::string>{}) << "every register holds its value again";
}

// Suspend and resume of KV3301: stop sends STOP1 and STOP2; the firmware the adapter lost is
// downloaded again, and the start sequence, one queue set-up per transmit queue in use and a
// Reset onto the stored channel follow, after which the firmware runs on it.
TEST_P(Kv3301Life, SuspendAndResumeResendTheStartSequenceAndEveryQueue) {
  AttachStartOnChannelSix();
  auto& dev = device_kv3301();
  const int downloads = dev.downloads();
  dev.ClearJournal();

  std::vector<std::uint32_t> at_stop;
  const NTSTATUS st = SuspendLosingPowerAndResume([&] {
    for (const auto& c : dev.journal()) at_stop.push_back(c.code);
    EXPECT_FALSE(dev.state().running);
  });
  ASSERT_EQ(st, STATUS_SUCCESS);
  EXPECT_NE(std::find(at_stop.begin(), at_stop.end(), 11u), at_stop.end()) << "STOP1";
  EXPECT_NE(std::find(at_stop.begin(), at_stop.end(), 9u), at_stop.end()) << "STOP2";

  EXPECT_EQ(dev.downloads(), downloads + 1) << "the firmware lost with the power is downloaded again";
  EXPECT_EQ(dev.mode(), kvsim::chips::Kv3301Device::Mode::Firmware);
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> queues;
  for (size_t i = at_stop.size(); i < dev.journal().size(); i++) {
    const auto& c = dev.journal()[i];
    EXPECT_TRUE(c.framing_ok && c.in_order && c.payload_ok) << c.code;
    if (c.code == 1 || c.code == 2 || c.code == 5 || c.code == 8) start.push_back(c.code);
    if (c.code == 58) queues.push_back(static_cast<std::uint32_t>(c.payload.at(0)) << 24 | c.payload.at(1) << 16 |
                                       c.payload.at(2) << 8 | c.payload.at(3));
  }
  ASSERT_GE(start.size(), 4u);
  EXPECT_EQ(std::vector<std::uint32_t>(start.begin(), start.begin() + 4), (std::vector<std::uint32_t>{1, 2, 5, 8}));
  std::vector<std::uint32_t> in_use;
  for (ULONG q = 0; q < KV3301_NUM_TXQ; q++)
    if (KV3301(sc->hal)->txq[q].type != KYR_TXQ_INACTIVE) in_use.push_back(q);
  EXPECT_FALSE(in_use.empty());
  EXPECT_EQ(queues, in_use) << "one queue set-up per transmit queue in use";
  EXPECT_TRUE(dev.state().running);
  EXPECT_EQ(dev.state().mhz, 2437u);
  EXPECT_EQ(sc->curchan.channel, 2437);
  EXPECT_FALSE(sc->state & KYR_ST_INVALID);
}

INSTANTIATE_TEST_SUITE_P(Chip, Kv3301Life, ::testing::Values(0x3301),
                         [](const auto& info) { return std::string(ChipName(info.param)); });
INSTANTIATE_TEST_SUITE_P(Chips, RegChipLife, ::testing::Values(0x3302, 0x3303),
                         [](const auto& info) { return std::string(ChipName(info.param)); });
INSTANTIATE_TEST_SUITE_P(Chips, ChipLife, ::testing::Values(0x3301, 0x3302, 0x3303),
                         [](const auto& info) { return std::string(ChipName(info.param)); });

}  // namespace
