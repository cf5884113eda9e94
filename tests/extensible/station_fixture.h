// A station on the simulated machine with the test 802.11 layer below it.
#pragma once

#include <gtest/gtest.h>
#include <platform/machine.h>
#include <platform/verifier.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "fakes/test_layer.h"
#include "kyr/kyr_softc.h"

namespace statest {

// A zeroed station record outside any machine, for the pure routines.
struct BareStation {
  std::unique_ptr<STA_CONTEXT> record = std::make_unique<STA_CONTEXT>();
  BareStation() { std::memset(static_cast<void*>(record.get()), 0, sizeof(STA_CONTEXT)); }
  STA_CONTEXT* operator->() { return record.get(); }
  STA_CONTEXT* get() { return record.get(); }
};

inline std::string Describe(const std::vector<plat::mem::Block>& blocks) {
  std::string s;
  for (const auto& b : blocks) s += plat::mem::Describe(b) + "\n";
  return s;
}

// Allocates and initialises a station at set-up (registry block as loaded beforehand), halts and
// frees it at tear-down and checks that nothing is left.
class StationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stafake::Reset();
    machine_ = std::make_unique<plat::Machine>(options_);
    std::memset(static_cast<void*>(&core_), 0, sizeof(core_));
    Passive([&] {
      ASSERT_EQ(StaAllocate(Handle(), &sta_), STATUS_SUCCESS);
      ASSERT_EQ(StaInitialize(sta_, Adapter(), &core_), STATUS_SUCCESS);
    });
    ieee80211_ic* ic = &sta_->Ic;
    ic->ic_modecaps = (1u << IEEE80211_MODE_AUTO) | (1u << IEEE80211_MODE_11B) | (1u << IEEE80211_MODE_11G);
    SetRates(IEEE80211_MODE_11B, {2, 4, 11, 22});
    SetRates(IEEE80211_MODE_11G, {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108});
    stafake::L().calls.clear();
  }

  void TearDown() override {
    if (sta_ != nullptr) {
      Passive([&] {
        StaHalt(sta_, 0);
        StaFree(sta_);
      });
      sta_ = nullptr;
    }
    auto live = plat::mem::LiveSinceBaseline();
    EXPECT_TRUE(live.empty()) << Describe(live);
    machine_.reset();
  }

  void Passive(const std::function<void()>& fn) { machine_->RunPassive("test", fn); }
  void AtDispatch(const std::function<void()>& fn) {
    Passive([&] {
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      fn();
      KeLowerIrql(old);
    });
  }

  void SetRates(ULONG mode, std::initializer_list<UCHAR> rates) {
    ieee80211_rateset* rs = &sta_->Ic.ic_sup_rates[mode];
    rs->rs_nrates = 0;
    for (UCHAR r : rates) rs->rs_rates[rs->rs_nrates++] = r;
  }

  NDIS_HANDLE Handle() { return reinterpret_cast<NDIS_HANDLE>(&handle_tag_); }
  PMP_ADAPTER Adapter() { return reinterpret_cast<PMP_ADAPTER>(&adapter_tag_); }
  plat::Machine& machine() { return *machine_; }

  plat::MachineOptions options_{};
  std::unique_ptr<plat::Machine> machine_;
  PSTA_CONTEXT sta_ = nullptr;
  kyr_softc core_;
  int handle_tag_ = 0;
  int adapter_tag_ = 0;
};

}  // namespace statest
