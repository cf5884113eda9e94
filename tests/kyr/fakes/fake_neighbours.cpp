// Fakes of the driver-core services that other issues build: beacons and the receive path. Each
// records "name" or "name:args" in Calls(). (Rate control and the packet log: fake_rate_life.cpp;
// the channel-width manager and the node state of A-MPDU and reordering: fake_aggr_life.cpp; the
// LED block and wake on wireless for the journal tests: fake_led_wow.cpp.)
// A file section goes when its owner lands.
#include <cstdio>
#include <string>

#include "fake_services.h"
#include "kyr/kyr_ampdu.h"
#include "kyr/kyr_beacon.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_cwm.h"
#include "kyr/kyr_led.h"
#include "kyr/kyr_recv.h"
#include "kyr/kyr_reorder.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "kyr/winvista/kyr_hw.h"

using kyrfake::Calls;
using kyrfake::K;

namespace {
void Call(const char* name, long a) { Calls().push_back(std::string(name) + ":" + std::to_string(a)); }
void Call(const char* name) { Calls().push_back(name); }
}  // namespace

// ---- beacons ----
NTSTATUS kyr_beacon_alloc(kyr_softc*, ieee80211_node*) {
  Call("kyr_beacon_alloc");
  return K().beacon_alloc;
}
void kyr_beacon_return(kyr_softc*, kyr_vap*) { Call("kyr_beacon_return"); }
void kyr_beacon_config(kyr_softc*, ieee80211_vap* vap) { Call(vap ? "kyr_beacon_config:vap" : "kyr_beacon_config"); }
// The transport's beacon-miss upcall (binaries with the real transport).
void kyr_beacon_miss(kyr_softc*) { Call("kyr_beacon_miss"); }

// ---- receive path and reordering ----
ULONG kyr_calcrxfilter(kyr_softc*) { return K().rxfilter; }
NTSTATUS kyr_startrecv(kyr_softc*) {
  Call("kyr_startrecv");
  return K().startrecv;
}
void kyr_stoprecv(kyr_softc*) { Call("kyr_stoprecv"); }
void kyr_rx_flush(kyr_softc*) { Call("kyr_rx_flush"); }
int kyr_rx_tasklet(kyr_softc*, int flush) {
  Call("kyr_rx_tasklet", flush);
  return K().rx_tasklet;
}
void kyr_rx_buf_return(kyr_softc*, wbuf*) { Call("kyr_rx_buf_return"); }
