/*
 * Gives each test a fresh simulated machine, host and chip device, and takes them apart in the
 * reverse order of use. A test calls Load to register the miniport and bring one adapter as far up
 * as it needs; TearDown unloads the driver if the test left it loaded.
 */
#pragma once

#include "chips/chip_ids.h"
#include "host.h"
#include "test_miniport.h"
#include "usb/usb_device.h"

#include <platform/machine.h>
#include <platform/verifier.h>
#include <platform/wdf.h>

#include <gtest/gtest.h>

#include <memory>

// A machine, a host with the test miniport loaded and one adapter over `profile`, bound to a
// simulated KV3302 adapter on its own bus.
class NdisFixture : public ::testing::Test {
 public:
  void SetUp() override {
    tmp::ResetAll();
    machine = std::make_unique<plat::Machine>();
    host = std::make_unique<kvhost::Host>();
    device = kvsim::chips::MakeDevice(kvsim::chips::FirstIdentity(0x3302));
  }
  void TearDown() override {
    if (host->loaded()) {
      // A test that stopped early can leave findings behind, so this fallback unload records them
      // and then drops them.
      plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
      host->Unload();
      plat::verifier::ClearFindings();
    }
    host.reset();
    plat::usb::ResetFramework();
    device.reset();
    machine.reset();
  }
  kvhost::HostAdapter& Load(bool initialize = true, bool restart = true) {
    EXPECT_EQ(host->LoadDriver(tmp::DriverEntry), STATUS_SUCCESS);
    kvhost::HostAdapter& a = host->AddAdapter(profile, device.get(), "wlan0");
    if (initialize) {
      EXPECT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
    }
    if (initialize && restart) {
      EXPECT_EQ(a.Restart(), NDIS_STATUS_SUCCESS);
    }
    return a;
  }

  std::unique_ptr<kvsim::usb::UsbDevice> device;
  plat::ndis::Profile profile;
  std::unique_ptr<plat::Machine> machine;
  std::unique_ptr<kvhost::Host> host;
};
