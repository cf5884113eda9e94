// A simulated machine with one NDIS adapter handle for the driver-core glue tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <platform/machine.h>

#include "ndis/ndis_sim.h"
#include "fakes/fake_services.h"

// Builds a fresh machine and adapter for each test. The adapter is given driver, profile and
// upper, so those are declared before it.
struct KyrMachine : ::testing::Test {
  std::unique_ptr<plat::Machine> machine;
  plat::ndis::Driver driver;
  plat::ndis::Profile profile;
  plat::ndis::Upper upper;
  std::unique_ptr<plat::ndis::Adapter> adapter;

  void SetUp() override {
    plat::MachineOptions o;
    o.preempt = plat::Preempt::Never;
    machine = std::make_unique<plat::Machine>(o);
    adapter = std::make_unique<plat::ndis::Adapter>(driver, profile, upper, "kyr-test");
    // Cleared after the adapter exists, so a test starts with an empty call list whatever its
    // construction recorded.
    kyrfake::Calls().clear();
    kyrfake::K().Reset();
  }
  void TearDown() override {
    // The adapter goes first, while the machine it was created under still exists.
    adapter.reset();
    machine.reset();
  }
  NDIS_HANDLE handle() { return adapter->handle(); }
  void Passive(std::function<void()> body) { machine->RunPassive("test", std::move(body)); }
};
