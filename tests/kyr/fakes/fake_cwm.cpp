// Fake of the channel-width manager, for binaries that do not build the real one.
// Each records "name" or "name:args" in Calls().
#include <string>

#include "fake_services.h"
#include "kyr/kyr_cwm.h"
#include "kyr/kyr_softc.h"

using kyrfake::Calls;
using kyrfake::K;

namespace {
// Replaces the channel-width manager with entries that log their calls; only attach and detach
// keep state, a small heap record in sc->cwm and a count of live records in K().
void Call(const char* name, long a) { Calls().push_back(std::string(name) + ":" + std::to_string(a)); }
void Call(const char* name) { Calls().push_back(name); }
struct FakeCwmRecord {
  int kind;
};
}  // namespace

// ---- channel-width manager ----
NTSTATUS kyr_cwm_attach(kyr_softc* sc) {
  Call("kyr_cwm_attach");
  // A scripted failure returns before the count and the record, so there is nothing to detach.
  if (K().cwm_attach != 0) return K().cwm_attach;
  K().cwm_live++;
  // The record is not a real kyr_cwm. The pointer may be tested for null, but its fields must not
  // be read.
  sc->cwm = reinterpret_cast<kyr_cwm*>(new FakeCwmRecord{4});
  return 0;
}
void kyr_cwm_detach(kyr_softc* sc) {
  Call("kyr_cwm_detach");
  // A second detach, or one after a failed attach, is logged but does not lower the live count.
  if (sc->cwm == nullptr) return;
  K().cwm_live--;
  delete reinterpret_cast<FakeCwmRecord*>(sc->cwm);
  sc->cwm = nullptr;
}
void kyr_cwm_init(kyr_softc*) { Call("kyr_cwm_init"); }
void kyr_cwm_stop(kyr_softc*) { Call("kyr_cwm_stop"); }
void kyr_cwm_newstate(ieee80211_vap*, LONG state) { Call("kyr_cwm_newstate", state); }
void kyr_cwm_scan_start(kyr_softc*) { Call("kyr_cwm_scan_start"); }
void kyr_cwm_scan_end(kyr_softc*) { Call("kyr_cwm_scan_end"); }
void kyr_cwm_scan_resume_traffic(kyr_softc*) { Call("kyr_cwm_scan_resume_traffic"); }
void kyr_cwm_radio_disable(kyr_softc*) { Call("kyr_cwm_radio_disable"); }
void kyr_cwm_radio_enable(kyr_softc*) { Call("kyr_cwm_radio_enable"); }
void kyr_cwm_newchwidth(ieee80211_node*) { Call("kyr_cwm_newchwidth"); }
void kyr_cwm_gethwstate(kyr_softc*, kyr_cwm_hwstate* out) { *out = {0, 0}; }
