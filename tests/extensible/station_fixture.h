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
#include "fakes/test_layer_mib.h"
#include "kyr/kyr_softc.h"
#include "net80211/ieee80211_node.h"
#include "winvista/mp_wbuf.h"
#include "world/frame.h"

namespace statest {

// A beacon (or probe response) from the world's frame helpers: header, timestamp, interval,
// capability, then the elements given.
struct BssFrame {
  sim::MacAddr ta{{0x02, 0x00, 0x00, 0x00, 0x01, 0x01}};
  sim::MacAddr bssid{{0x02, 0x00, 0x00, 0x00, 0x01, 0x01}};
  std::uint8_t subtype = sim::wifi::kBeacon;
  std::uint64_t timestamp = 0x1122334455667788ull;
  std::uint16_t interval = 100;
  std::uint16_t capability = sim::wifi::kCapEss;
  sim::Bytes elements;

  BssFrame& Ssid(std::string_view s) {
    sim::Writer w(std::move(elements));
    w.Elem(sim::wifi::kEidSsid, s);
    elements = w.Take();
    return *this;
  }
  BssFrame& Element(std::uint8_t id, std::vector<std::uint8_t> data) {
    sim::Writer w(std::move(elements));
    w.Elem(id, data);
    elements = w.Take();
    return *this;
  }
  BssFrame& Raw(std::vector<std::uint8_t> data) {
    elements.insert(elements.end(), data.begin(), data.end());
    return *this;
  }
  sim::Bytes Build() const {
    sim::Writer w(sim::MgmtHeader(subtype, sim::MacAddr::Broadcast(), ta, bssid));
    w.U64(timestamp).U16(interval).U16(capability).Raw(elements);
    return w.Take();
  }
};

// An 11g network: SSID, rates with the 11b ones basic, extended rates.
inline BssFrame GNetwork(std::string_view ssid, std::uint8_t last = 1) {
  BssFrame f;
  f.ta.b[5] = f.bssid.b[5] = last;
  f.Ssid(ssid).Element(sim::wifi::kEidRates, {0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36});
  f.Element(sim::wifi::kEidExtRates, {48, 72, 96, 108});
  return f;
}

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
    mibfake::Reset();
    machine_ = std::make_unique<plat::Machine>(options_);
    std::memset(static_cast<void*>(&core_), 0, sizeof(core_));
    // The block the adapter's initialisation finds: the previous load's values (none yet here).
    StaLoadRegistryParameters(&registry_);
    Passive([&] {
      ASSERT_EQ(StaAllocate(Handle(), &sta_), STATUS_SUCCESS);
      ASSERT_EQ(StaInitialize(sta_, Adapter(), &core_), STATUS_SUCCESS);
    });
    ieee80211_ic* ic = &sta_->Ic;
    ic->ic_opmode = IEEE80211_OPMODE_STATION;  // as the driver core's attach leaves it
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

  // A BSS node of the 802.11 layer for the station's connections, and an open network "kvnet" to
  // connect to.
  void UseOpenNetwork() {
    bss_node_.reset(static_cast<ieee80211_node*>(::operator new(sizeof(ieee80211_node))));
    std::memset(static_cast<void*>(bss_node_.get()), 0, sizeof(ieee80211_node));
    bss_node_->ni_ic = &sta_->Ic;
    bss_node_->ni_vap = &sta_->Vap;
    bss_node_->ni_refcnt = 1;
    sta_->Vap.iv_bss = bss_node_.get();
    sta_->Config.AuthAlgorithm = DOT11_AUTH_ALGO_80211_OPEN;
    sta_->Config.DesiredSsid.uSSIDLength = 5;
    std::memcpy(sta_->Config.DesiredSsid.ucSSID, "kvnet", 5);
  }

  void SetRates(ULONG mode, std::initializer_list<UCHAR> rates) {
    ieee80211_rateset* rs = &sta_->Ic.ic_sup_rates[mode];
    rs->rs_nrates = 0;
    for (UCHAR r : rates) rs->rs_rates[rs->rs_nrates++] = r;
  }

  NDIS_HANDLE Handle() { return reinterpret_cast<NDIS_HANDLE>(&handle_tag_); }
  PMP_ADAPTER Adapter() { return reinterpret_cast<PMP_ADAPTER>(&adapter_tag_); }
  plat::Machine& machine() { return *machine_; }

  // Entry for a beacon or probe response (world frame helpers), added under the list lock at
  // DISPATCH_LEVEL as the 802.11 layer does.
  PSTA_BSS_ENTRY Add(const sim::Bytes& frame, LONG rssi = 40, NTSTATUS* status = nullptr) {
    PSTA_BSS_ENTRY entry = nullptr;
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    std::vector<UCHAR> copy(frame.begin(), frame.end());
    AtDispatch([&] {
      wbuf wb;
      std::memset(&wb, 0, sizeof(wb));
      wb.begin = wb.data = copy.data();
      wb.len = static_cast<USHORT>(copy.size());
      wb.rssi = rssi;
      const UCHAR* ssid = nullptr;
      ULONG ssidLength = 0;
      for (size_t at = 36; at + 2 <= copy.size() && at + 2 + copy[at + 1] <= copy.size(); at += 2 + copy[at + 1]) {
        if (copy[at] == 0) {
          ssid = copy[at + 1] <= 32 ? copy.data() + at + 2 : nullptr;
          ssidLength = copy[at + 1] <= 32 ? copy[at + 1] : 0;
          break;
        }
      }
      LOCK_STATE state;
      NdisAcquireReadWriteLock(&sta_->BssList.Lock, TRUE, &state);
      st = StaAddOrUpdateBssEntry(sta_, &wb, copy.data() + 24, static_cast<ULONG>(copy.size() - 24), &entry, ssid,
                                  ssidLength);
      NdisReleaseReadWriteLock(&sta_->BssList.Lock, &state);
    });
    if (status != nullptr) *status = st;
    return st == STATUS_SUCCESS ? entry : nullptr;
  }

  STA_REG_PARAMS registry_{};
  plat::MachineOptions options_{};
  std::unique_ptr<plat::Machine> machine_;
  PSTA_CONTEXT sta_ = nullptr;
  kyr_softc core_;
  int handle_tag_ = 0;
  int adapter_tag_ = 0;
  std::unique_ptr<ieee80211_node> bss_node_;  // UseOpenNetwork's
};

}  // namespace statest
