// One loaded driver and one adapter on the simulated machine, with the lower layers faked.
#pragma once

#include <gtest/gtest.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "ndis/ndis_sim.h"
#include "winvista/mp_main.h"

namespace spine {

// What NDIS hands up from the adapter.
struct Upper : plat::ndis::Upper {
  std::vector<NDIS_STATUS_INDICATION> statuses;
  std::vector<std::vector<UCHAR>> statusBuffers;
  std::vector<NDIS_STATUS> resetCompletions;
  std::vector<std::pair<PNDIS_OID_REQUEST, NDIS_STATUS>> oidCompletions;
  int removals = 0;
  void OnStatus(plat::ndis::Adapter&, const NDIS_STATUS_INDICATION& s) override {
    statuses.push_back(s);
    const UCHAR* p = (const UCHAR*)s.StatusBuffer;
    statusBuffers.emplace_back(p, p + (p ? s.StatusBufferSize : 0));
  }
  void OnResetComplete(plat::ndis::Adapter&, NDIS_STATUS st, BOOLEAN) override { resetCompletions.push_back(st); }
  void OnOidComplete(plat::ndis::Adapter&, PNDIS_OID_REQUEST r, NDIS_STATUS st) override {
    oidCompletions.emplace_back(r, st);
  }
  void OnRemoveRequested(plat::ndis::Adapter&) override { removals++; }
};

class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    machine = std::make_unique<plat::Machine>(options);
  }
  void TearDown() override {
    adapter.reset();
    machine.reset();
  }

  // Runs body in a PASSIVE context of the machine until it returns.
  void Passive(const std::function<void()>& body) { machine->RunPassive("test", body); }

  // DriverEntry with a fresh driver object; the NDIS driver record.
  void Load() {
    Passive([&] { ASSERT_EQ(DriverEntry(&driverObject, &registryPath), STATUS_SUCCESS); });
    driver = plat::ndis::FindDriver(&driverObject);
    ASSERT_NE(driver, nullptr);
    adapter = std::make_unique<plat::ndis::Adapter>(*driver, profile, upper, "kv0");
  }
  NDIS_STATUS Initialize() {
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    Passive([&] { st = adapter->Initialize(); });
    return st;
  }
  PMP_ADAPTER Mp() { return (PMP_ADAPTER)adapter->context(); }
  // Asks for an NDIS reset as NDIS does, from its hang-check timer at DISPATCH_LEVEL; the
  // handler's answer (NDIS_STATUS_PENDING: it completes later).
  NDIS_STATUS StartReset(BOOLEAN* addressing) {
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    Passive([&] {
      KIRQL old = KeRaiseIrqlToDpcLevel();
      st = adapter->Reset(addressing);
      KeLowerIrql(old);
    });
    return st;
  }
  // One NDIS reset to its completion; the status NDIS got.
  NDIS_STATUS ResetOnce() {
    size_t before = upper.resetCompletions.size();
    BOOLEAN addressing = FALSE;
    const NDIS_STATUS st = StartReset(&addressing);
    if (st != NDIS_STATUS_PENDING) return st;
    machine->Run();
    EXPECT_EQ(upper.resetCompletions.size(), before + 1);
    return upper.resetCompletions.back();
  }
  // Halt (when initialised), then checks that nothing the driver allocated is left, then unloads.
  void HaltAndUnload(bool halt = true) {
    Passive([&] {
      if (halt) adapter->Halt(NdisHaltDeviceDisabled);
    });
    ExpectNothingLeft();
    adapter.reset();
    Passive([&] { driver->chars.UnloadHandler(&driverObject); });
  }
  void ExpectNothingLeft() {
    auto live = plat::mem::LiveSinceBaseline();
    std::string listing;
    for (const auto& b : live) listing += plat::mem::Describe(b) + "\n";
    EXPECT_TRUE(live.empty()) << listing;
  }
  std::vector<ULONG> ErrorCodes() const {
    std::vector<ULONG> codes;
    for (const auto& e : adapter->error_log()) codes.push_back(e.code);
    return codes;
  }

  plat::MachineOptions options;  // set before SetUp to change seed or preemption
  std::unique_ptr<plat::Machine> machine;
  DRIVER_OBJECT driverObject{};
  UNICODE_STRING registryPath{};
  plat::ndis::Profile profile;
  Upper upper;
  plat::ndis::Driver* driver = nullptr;
  std::unique_ptr<plat::ndis::Adapter> adapter;
};

}  // namespace spine
