/*
 * Runs the driver core and the 802.11 layer together on a fake device. The constructor builds the
 * machine, adapter, fakes and station record. Bring must come next, since it creates the softc
 * that the later calls rely on. NewState, AddNode and Associate then shape the interface and its
 * nodes, while Receive fills a descriptor and runs the receive path as a DPC. The destructor
 * undoes whatever part of this was reached.
 */
#include "layer_fixture.h"

#include <cstring>

#include "kyr/kyr_core.h"
#include "kyr/kyr_recv.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_proto.h"

namespace kyrtest {

LayerBed::LayerBed(USHORT devid) {
  plat::MachineOptions o;
  o.preempt = plat::Preempt::Never;
  machine = std::make_unique<plat::Machine>(o);
  adapter = std::make_unique<plat::ndis::Adapter>(driver, profile, upper, "kyr-layer");
  kyrfake::Calls().clear();
  kyrfake::K().Reset();
  kyrfake::K().devid = devid;
  kyrfake::RxN().Reset();
  kyrfake::Host().Reset();
  hal = std::make_unique<kyrfake::FakeHal>(devid);
  hal->reg.channels = Channels24();
  rx = std::make_unique<kyrfake::RxHal>(*hal);
  station = std::make_unique<STA_CONTEXT>();
  NdisInitializeReadWriteLock(&station->BssList.Lock);
  InitializeListHead(&station->BssList.ListHead);
  sta = ieee80211_sta_prefix_of(station.get());
  sta->Adapter = reinterpret_cast<MP_ADAPTER*>(0x1000);
  sta->AdapterHandle = adapter->handle();
  ic = &sta->Ic;
  vap = &sta->Vap;
  ic->ic_owner = station.get();
}

LayerBed::~LayerBed() {
  if (sc != nullptr) {
    // Frames still held above the driver go back before kyr_rx_cleanup, so that the count of live
    // receive buffers can reach 0 below.
    kyrfake::RxN().hold_up = false;
    kyrfake::ReturnUp();
    Passive([&] {
      if (started) kyr_hw_stop(sc, FALSE);
      kyr_rx_cleanup(sc);
      if (sc->hal != nullptr) kyr_hw_detach(sc);
      kyr_hw_free(sc);
    });
    sc = nullptr;
  }
  machine->RunPassive("free", [&] { Hw11FreeContext(station.get()); });
  EXPECT_EQ(kyrfake::RxN().rxbuf_live, 0) << "receive frame buffers leaked";
  // The fake device is uninstalled before it is destroyed, and rx goes before hal because it was
  // built on it.
  kyrfake::FakeHal::Uninstall();
  rx.reset();
  hal.reset();
  adapter.reset();
  machine.reset();
}

void LayerBed::Bring(ULONG opmode, ULONG buffers) {
  // Each step leaves the lambda on failure, so st keeps the first error. The assertion then
  // returns with started still false, and the destructor skips kyr_hw_stop.
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  Passive([&] {
    st = Hw11AllocateContext(station.get());
    if (st != STATUS_SUCCESS) return;
    st = kyr_hw_alloc(adapter->handle(), &sc, sta->Adapter, station.get());
    if (st != STATUS_SUCCESS) return;
    sta->Core = sc;
    kyrfake::RxN().sc = sc;
    kyr_hw_set_config(&cfg);
    kyrfake::FakeHal::Install(hal.get());
    st = kyr_hw_attach(sc);
    if (st != STATUS_SUCCESS) return;
    hal->ah()->ah_sc = sc;
    st = kyr_rx_init(sc, buffers);
    if (st != STATUS_SUCCESS) return;
    st = kyr_hw_start(sc, FALSE);
    if (st != STATUS_SUCCESS) return;
    Hw11SetPacketFilter(ic, packet_filter);
    if (opmode != IEEE80211_OPMODE_STATION) st = ieee80211_switch_opmode(ic, opmode);
  });
  ASSERT_EQ(st, STATUS_SUCCESS);
  started = true;
  if (opmode == IEEE80211_OPMODE_MONITOR) {
    ASSERT_EQ(vap->iv_state, IEEE80211_STATE_RUN);
  }
}

void LayerBed::NewState(LONG state) {
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  Passive([&] { st = ieee80211_new_state(vap, state, 0); });
  ASSERT_EQ(st, STATUS_SUCCESS);
}

ieee80211_node* LayerBed::AddNode(const UCHAR* mac) {
  ieee80211_node* ni = nullptr;
  Passive([&] { ni = ieee80211_node_create(&ic->ic_sta, vap, mac); });
  if (ni != nullptr) {
    std::memcpy(ni->ni_bssid, vap->iv_bss->ni_bssid, 6);
    ni->ni_chan = ic->ic_curchan;
  }
  return ni;
}

void LayerBed::Associate(const UCHAR* bssid) {
  Passive([&] {
    ieee80211_node* ni = ieee80211_node_create(&ic->ic_sta, vap, bssid);
    ASSERT_NE(ni, nullptr);
    std::memcpy(ni->ni_bssid, bssid, 6);
    ni->ni_chan = ic->ic_curchan;
    ni->ni_associd = 0xC001;
    ni->ni_intval = 100;
    ieee80211_set_bss_node(ieee80211_ref_node(ni));
  });
  // These steps stay outside the lambda above because NewState enters Passive itself.
  for (LONG s : {IEEE80211_STATE_SCAN, IEEE80211_STATE_JOIN, IEEE80211_STATE_AUTH, IEEE80211_STATE_ASSOC,
                 IEEE80211_STATE_RUN})
    NewState(s);
}

NTSTATUS LayerBed::Upcall() {
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  Dpc([&] { st = kyr_hw_rx_process(sc); });
  return st;
}

NTSTATUS LayerBed::Receive(const kyrfake::RxFrame& f) {
  // A missing descriptor is recorded as a failure, but the upcall still runs and its status is
  // returned.
  EXPECT_TRUE(rx->Fill(f)) << "no free receive descriptor";
  return Upcall();
}

}  // namespace kyrtest
