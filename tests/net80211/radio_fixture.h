// A radio record inside a station-shaped owner, with the channel tables and rate sets a driver
// core writes before it attaches the 802.11 layer.
#pragma once

#include <gtest/gtest.h>

#include <platform/machine.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "extensible/sta_context.h"
#include "fakes/fake_bss_list.h"
#include "fakes/fake_neighbours.h"
#include "fakes/fake_world.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_var.h"

namespace n80test {

struct ChanDef {
  USHORT freq;
  ULONG flags;
  UCHAR ieee;
};

// 2.4 GHz channels 1..13 with an 11b and an 11g variant each (what the b/g chips report).
inline std::vector<ChanDef> BgChannels() {
  std::vector<ChanDef> v;
  for (int n = 1; n <= 13; ++n) {
    const USHORT f = static_cast<USHORT>(2407 + 5 * n);
    v.push_back({f, IEEE80211_CHAN_B, static_cast<UCHAR>(n)});
    v.push_back({f, IEEE80211_CHAN_G, static_cast<UCHAR>(n)});
  }
  return v;
}

// A synthetic radio with more modes: b/g channels, 11ng HT20 and dynamic CCK-OFDM variants on
// channel 6, 11a and 11na HT20 on 36..48, turbo A on 42.
inline std::vector<ChanDef> WideChannels() {
  std::vector<ChanDef> v = BgChannels();
  v.push_back({2437, IEEE80211_CHAN_11NG_HT20 | IEEE80211_CHAN_OFDM, 6});
  v.push_back({2437, IEEE80211_CHAN_PUREG, 6});
  for (int n = 36; n <= 48; n += 4) {
    const USHORT f = static_cast<USHORT>(5000 + 5 * n);
    v.push_back({f, IEEE80211_CHAN_A, static_cast<UCHAR>(n)});
    v.push_back({f, IEEE80211_CHAN_11NA_HT20 | IEEE80211_CHAN_OFDM, static_cast<UCHAR>(n)});
  }
  v.push_back({5210, IEEE80211_CHAN_T, 42});
  return v;
}

// The station record the radio lives in, zeroed as the station allocates it.
struct Station {
  STA_CONTEXT p{};
};

inline const UCHAR kOwnMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Owns a machine, the station record and the radio; attach/detach as a driver core would.
class Radio {
 public:
  explicit Radio(plat::MachineOptions mo = {}) : machine_(std::make_unique<plat::Machine>(mo)) {
    fake::Reset();
    fake::ResetNeighbours();
    fake::bss_list_fake() = fake::BssListFake{};
    Init();
  }
  // A second radio on the machine (and with the fakes) of another one.
  explicit Radio(Radio& first) : shared_(&first.machine()) { Init(0x56); }
  ~Radio() {
    if (attached_) Detach();
    if (allocated_) Hw11FreeContext(sta());
    fake::FreeBssList(sta());
  }

  STA_CONTEXT* sta() { return &sta_->p; }
  ieee80211_ic* ic() { return &sta_->p.Ic; }
  ieee80211_vap* vap() { return &sta_->p.Vap; }
  plat::Machine& machine() { return shared_ != nullptr ? *shared_ : *machine_; }

  void Init(UCHAR last_mac_byte = kOwnMac[5]) {
    ieee80211_set_config(fake::DefaultConfig());
    sta_ = std::make_unique<Station>();
    sta_->p.AdapterHandle = reinterpret_cast<NDIS_HANDLE>(sta_.get());
    // No driver-core record: its services are faked here and the station's own ones read none.
    sta_->p.Core = nullptr;
    mac_last_ = last_mac_byte;
    fake::InitBssList(sta());
  }

  void SetChannels(const std::vector<ChanDef>& chans) {
    ieee80211_ic* c = ic();
    c->ic_nchans = static_cast<LONG>(chans.size());
    for (size_t i = 0; i < chans.size(); ++i) {
      c->ic_channels[i].chan_freq = chans[i].freq;
      c->ic_channels[i].chan_flags = chans[i].flags;
      c->ic_channels[i].chan_ieee = chans[i].ieee;
    }
  }

  // Capabilities and rate sets the way the driver core writes them.
  void SetDriverCoreFields(ULONG caps = IEEE80211_C_WEP | IEEE80211_C_TKIP | IEEE80211_C_AES_CCM |
                                        IEEE80211_C_TKIPMIC | IEEE80211_C_SHSLOT | IEEE80211_C_SHPREAMBLE) {
    ieee80211_ic* c = ic();
    std::memcpy(c->ic_myaddr, kOwnMac, 6);
    c->ic_myaddr[5] = mac_last_;
    c->ic_caps = caps;
    c->ic_vendor_features = 0x1 | 0x4 | 0x20;
    c->ic_bcn_chan_check = 2;
    SetRates(IEEE80211_MODE_11B, {2, 4, 11, 22});
    SetRates(IEEE80211_MODE_11G, {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108});
    SetRates(IEEE80211_MODE_11A, {12, 18, 24, 36, 48, 72, 96, 108});
    SetRates(IEEE80211_MODE_11NG_HT20, {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108});
    SetRates(IEEE80211_MODE_11NA_HT20, {12, 18, 24, 36, 48, 72, 96, 108});
  }

  void SetRates(ULONG mode, std::initializer_list<UCHAR> rates) {
    ieee80211_rateset* rs = &ic()->ic_sup_rates[mode];
    rs->rs_nrates = 0;
    for (UCHAR r : rates) rs->rs_rates[rs->rs_nrates++] = r;
  }

  // Runs fn in a PASSIVE context of the machine.
  void Passive(const std::function<void()>& fn) { machine().RunPassive("test", fn); }

  NTSTATUS Allocate() {
    NTSTATUS st = Hw11AllocateContext(sta());
    allocated_ = NT_SUCCESS(st);
    return st;
  }

  // Allocates the Hw11 context and attaches; returns the attach status.
  NTSTATUS Attach(const std::vector<ChanDef>& chans = BgChannels()) {
    SetChannels(chans);
    SetDriverCoreFields();
    NTSTATUS st = Allocate();
    if (!NT_SUCCESS(st)) return st;
    Passive([&] { st = ieee80211_ic_attach(ic()); });
    attached_ = NT_SUCCESS(st);
    return st;
  }

  void Detach() {
    Passive([&] { ieee80211_ic_detach(ic()); });
    attached_ = false;
  }

 private:
  std::unique_ptr<plat::Machine> machine_;
  plat::Machine* shared_ = nullptr;
  std::unique_ptr<Station> sta_;
  UCHAR mac_last_ = kOwnMac[5];
  bool allocated_ = false;
  bool attached_ = false;
};

}  // namespace n80test
