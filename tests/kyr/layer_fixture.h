// The driver core under the real 802.11 layer: attach through the glue (the real radio-record
// attach, interface and node table above it), the miniport's receive set-up and start, on the
// shared fake device object with its receive side (fakes/fake_hal_rx.h). Only the miniport's,
// the station's and power save's entries are faked (fakes/fake_layer_host.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <platform/machine.h>

#include "core_fixture.h"
#include "extensible/sta_context.h"
#include "fakes/fake_hal.h"
#include "fakes/fake_hal_rx.h"
#include "fakes/fake_layer_host.h"
#include "fakes/fake_rx_neighbours.h"
#include "kyr/kyr_softc.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"

namespace kyrtest {

struct LayerBed {
  explicit LayerBed(USHORT devid = KYR_HAL_DEVID_KV3302);
  ~LayerBed();

  std::unique_ptr<plat::Machine> machine;
  plat::ndis::Driver driver;
  plat::ndis::Profile profile;
  plat::ndis::Upper upper;
  std::unique_ptr<plat::ndis::Adapter> adapter;
  std::unique_ptr<kyrfake::FakeHal> hal;
  std::unique_ptr<kyrfake::RxHal> rx;
  std::unique_ptr<STA_CONTEXT> station;  // zeroed; the 802.11 layer reads its BSS list
  ieee80211_sta_prefix* sta = nullptr;
  ieee80211_ic* ic = nullptr;
  ieee80211_vap* vap = nullptr;
  kyr_softc* sc = nullptr;
  kyr_config cfg = DefaultCoreConfig();
  bool started = false;
  // The packet filter the miniport sets (directed, broadcast and listed multicast data; directed
  // and broadcast management frames).
  ULONG packet_filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_MULTICAST |
                        NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT | NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT;

  void Passive(const std::function<void()>& f) { machine->RunPassive("test", f); }
  void Dpc(const std::function<void()>& f) { machine->RunAsDpc("dpc", f); }

  // Attach, receive set-up with `buffers` frame buffers, start; the interface in `opmode`.
  void Bring(ULONG opmode = IEEE80211_OPMODE_STATION, ULONG buffers = 16);
  // The interface through the 802.11 state machine.
  void NewState(LONG state);
  // A peer in the real node table (as association or an IBSS merge leaves it): one reference
  // (the table's); the bed's node for the access point in station mode is the BSS node.
  ieee80211_node* AddNode(const UCHAR* mac);
  // The station's BSS node joined to `bssid` and the interface in RUN.
  void Associate(const UCHAR* bssid);
  // Fill one descriptor and run the receive upcall.
  NTSTATUS Receive(const kyrfake::RxFrame& f);
  NTSTATUS Upcall();
};

}  // namespace kyrtest
