#pragma once

#include "host.h"
#include "test_miniport.h"

#include <platform/machine.h>
#include <platform/verifier.h>

#include <gtest/gtest.h>

#include <memory>

// A machine, a host with the test miniport loaded and one adapter over `profile`.
class NdisFixture : public ::testing::Test {
 public:
  void SetUp() override {
    tmp::ResetAll();
    machine = std::make_unique<plat::Machine>();
    host = std::make_unique<kvhost::Host>();
  }
  void TearDown() override {
    if (host->loaded()) {
      plat::verifier::ScopedMode record(plat::verifier::Mode::Record);
      host->Unload();
      plat::verifier::ClearFindings();
    }
    host.reset();
    machine.reset();
  }
  kvhost::HostAdapter& Load(bool initialize = true, bool restart = true) {
    EXPECT_EQ(host->LoadDriver(tmp::DriverEntry), STATUS_SUCCESS);
    kvhost::HostAdapter& a = host->AddAdapter(profile, &bus_device, "wlan0");
    if (initialize) {
      EXPECT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
    }
    if (initialize && restart) {
      EXPECT_EQ(a.Restart(), NDIS_STATUS_SUCCESS);
    }
    return a;
  }

  int bus_device = 0;
  plat::ndis::Profile profile;
  std::unique_ptr<plat::Machine> machine;
  std::unique_ptr<kvhost::Host> host;
};
