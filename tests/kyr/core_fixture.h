// A simulated machine with one adapter, the driver core on the shared fake device object, and the
// radio record and interface of a station record as the 802.11 layer would hold them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <platform/machine.h>
#include <platform/verifier.h>

#include "fakes/fake_hal.h"
#include "fakes/fake_services.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_softc.h"
#include "ndis/ndis_sim.h"
#include "net80211/ieee80211_var.h"

using Strings = std::vector<std::string>;

// The registry defaults of the driver core's group.
inline kyr_config DefaultCoreConfig() {
  kyr_config c{};
  c.BusConfig = 128;
  c.CalibrationTime = 30;
  c.gpioPinFunc0 = c.gpioPinFunc1 = c.gpioPinFunc2 = 255;
  c.HwTxRetries = 4;
  c.extendedChanMode = 1;
  c.DmaStopWaitTime = 4;
  c.smbiosEnable = 3;
  c.userCoverageClass = 255;
  c.wModeSelect = 0x1FE6F;
  c.NetBand = 0x1FE6F;
  c.txAggrEnable = 1;
  c.rxAggrEnable = 1;
  c.aggrLimit = 65535;
  c.aggrSubframes = 32;
  c.aggrProtDuration = 8192;
  c.aggrProtMax = 8192;
  c.txChainMaskLegacy = 1;
  c.rxChainMaskLegacy = 1;
  c.rxChainDetectThreshA = c.rxChainDetectThreshG = 35;
  c.rxChainDetectDeltaA = c.rxChainDetectDeltaG = 30;
  return c;
}

// 2.4 GHz channels 1 to 11 as the channel-list builder gives them: an 11b and an 11g record each.
inline std::vector<kyr_hal_channel> Channels24() {
  std::vector<kyr_hal_channel> v;
  for (USHORT ch = 1; ch <= 11; ch++) {
    const USHORT mhz = (USHORT)(2407 + 5 * ch);
    v.push_back({mhz, 0xA0, 0, 20, 60, 0});
    v.push_back({mhz, 0xC0, 0, 20, 60, 0});
  }
  return v;
}

inline const char* ChipName(USHORT devid) {
  return devid == 0x3301 ? "KV3301" : devid == 0x3302 ? "KV3302" : "KV3303";
}

struct CoreTest : ::testing::Test {
  std::unique_ptr<plat::Machine> machine;
  plat::ndis::Driver driver;
  plat::ndis::Profile profile;
  plat::ndis::Upper upper;
  std::unique_ptr<plat::ndis::Adapter> adapter;
  std::unique_ptr<kyrfake::FakeHal> hal;
  std::unique_ptr<ieee80211_sta_prefix> sta;
  ieee80211_ic* ic = nullptr;
  ieee80211_vap* vap = nullptr;
  kyr_softc* sc = nullptr;
  kyr_config cfg = DefaultCoreConfig();
  USHORT devid = 0x3302;

  void SetUp() override {
    plat::MachineOptions o;
    o.preempt = plat::Preempt::Never;
    machine = std::make_unique<plat::Machine>(o);
    adapter = std::make_unique<plat::ndis::Adapter>(driver, profile, upper, "kyr-core");
    kyrfake::Calls().clear();
    kyrfake::K().Reset();
    MakeHal(devid);
    sta = std::make_unique<ieee80211_sta_prefix>();
    ic = &sta->Ic;
    vap = &sta->Vap;
    ic->ic_owner = reinterpret_cast<STA_CONTEXT*>(sta.get());
    ic->ic_opmode = IEEE80211_OPMODE_STATION;
    vap->iv_ic = ic;
    vap->iv_fixed_rate = 0xFF;
  }
  void TearDown() override {
    if (sc != nullptr) {
      Passive([&] {
        if (sc->hal != nullptr) kyr_hw_detach(sc);
        kyr_hw_free(sc);
      });
      sc = nullptr;
    }
    kyrfake::FakeHal::Uninstall();
    hal.reset();
    adapter.reset();
    machine.reset();
  }
  // A fresh machine and records within one test (for tables of cases).
  void Fresh() {
    TearDown();
    SetUp();
  }
  void MakeHal(USHORT d) {
    devid = d;
    kyrfake::K().devid = d;
    hal = std::make_unique<kyrfake::FakeHal>(d);
    hal->reg.channels = Channels24();
  }
  void Passive(const std::function<void()>& body) { machine->RunPassive("test", body); }

  // The miniport's order: allocate, configuration, attach (through the glue).
  NTSTATUS Attach() {
    NTSTATUS st = STATUS_SUCCESS;
    Passive([&] {
      st = kyr_hw_alloc(adapter->handle(), &sc, reinterpret_cast<MP_ADAPTER*>(0x1000),
                        reinterpret_cast<STA_CONTEXT*>(sta.get()));
      if (st != STATUS_SUCCESS) return;
      sta->Core = sc;
      kyr_hw_set_config(&cfg);
      kyrfake::FakeHal::Install(hal.get());
      st = kyr_hw_attach(sc);
    });
    return st;
  }
  // Attach and start (kyr_hw_start with the chip initialisation).
  void Bring() {
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    NTSTATUS st = 0;
    Passive([&] { st = kyr_hw_start(sc, FALSE); });
    ASSERT_EQ(st, STATUS_SUCCESS);
  }
  // An interface in the given operating mode, as the 802.11 layer creates it.
  void CreateVap(ULONG opmode) {
    ic->ic_opmode = opmode;
    NTSTATUS st = 0;
    Passive([&] { st = kyr_vap_create(vap, opmode, 0); });
    ASSERT_EQ(st, STATUS_SUCCESS);
  }
  // The 802.11 state machine: the driver core first, then the interface's state.
  NTSTATUS NewState(LONG state) {
    NTSTATUS st = 0;
    Passive([&] { st = kyr_newstate(vap, (ULONG)state, 0); });
    vap->iv_state = state;
    return st;
  }
  // The calls recorded since the last look whose name starts with one of the prefixes.
  Strings Journal(const Strings& prefixes) {
    Strings out;
    for (const std::string& c : kyrfake::Calls())
      for (const std::string& p : prefixes)
        if (c.compare(0, p.size(), p) == 0) {
          out.push_back(c);
          break;
        }
    kyrfake::Calls().clear();
    return out;
  }
};
