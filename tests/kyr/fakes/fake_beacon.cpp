// Fakes of the driver core's beacon entries the state change, radio, channel and attach code call,
// for the binaries that test those callers alone (kyr_tx_tests links the real beacon code). Each
// records "name" in Calls().
#include <string>

#include "fake_services.h"
#include "kyr/kyr_beacon.h"
#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"

using kyrfake::Calls;
using kyrfake::K;

namespace {
void Call(const char* name) { Calls().push_back(name); }
}  // namespace

NTSTATUS kyr_beacon_alloc(kyr_softc*, ieee80211_node*) {
  Call("kyr_beacon_alloc");
  return K().beacon_alloc;
}
void kyr_beacon_return(kyr_softc*, kyr_vap*) { Call("kyr_beacon_return"); }
void kyr_beacon_config(kyr_softc*, ieee80211_vap* vap) { Call(vap ? "kyr_beacon_config:vap" : "kyr_beacon_config"); }
// The transport's beacon-miss upcall (binaries with the real transport).
void kyr_beacon_miss(kyr_softc*) { Call("kyr_beacon_miss"); }

