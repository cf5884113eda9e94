// Fakes of rate control's life cycle and the packet log's set-up, for the driver-core binaries
// that test the core's own calls to them; each records "name" or "name:args" in Calls(). The
// real ones are in driver/rate_control and driver/kyr/kyr_pktlog.cpp.
#include <cstdio>
#include <string>

#include "fake_services.h"
#include "kyr/kyr_pktlog.h"
#include "kyr/kyr_softc.h"
#include "rate_control/kyr_rate.h"

using kyrfake::Calls;
using kyrfake::K;

namespace {
// Joins name and number with a colon: an is_new of 1 gives "kyr_rate_node_assoc:1".
void Call(const char* name, long a) { Calls().push_back(std::string(name) + ":" + std::to_string(a)); }
void Call(const char* name) { Calls().push_back(name); }
// Allocated behind the opaque rate-control pointers, whose real types are not needed here. kind is
// 1 for attach, 2 for a vap and 3 for a node.
struct FakeRateRecord {
  int kind;
};
}  // namespace

// ---- rate control ----
ULONG kyr_rate_module_init() {
  Call("kyr_rate_module_init");
  return 0;
}
kyr_rate_softc* kyr_rate_attach(kyr_hal*) {
  Call("kyr_rate_attach");
  // The call is journalled before the knob is tested, so a failed attach still appears in Calls()
  // while rate_live stays unchanged.
  if (K().rate_attach_fails) return nullptr;
  K().rate_live++;
  return reinterpret_cast<kyr_rate_softc*>(new FakeRateRecord{1});
}
// A null pointer is journalled but does not lower rate_live. The cast back matters because delete
// needs the type that was allocated.
void kyr_rate_detach(kyr_rate_softc* rs) {
  Call("kyr_rate_detach");
  if (rs == nullptr) return;
  K().rate_live--;
  delete reinterpret_cast<FakeRateRecord*>(rs);
}
kyr_rate_vap* kyr_rate_create_vap(kyr_rate_softc*) {
  Call("kyr_rate_create_vap");
  if (K().rate_vap_fails) return nullptr;
  // The same counter covers attach, vap and node records, so it returns to its starting value only
  // when all three kinds have been freed.
  K().rate_live++;
  return reinterpret_cast<kyr_rate_vap*>(new FakeRateRecord{2});
}
void kyr_rate_free_vap(kyr_rate_vap* rv) {
  Call("kyr_rate_free_vap");
  if (rv == nullptr) return;
  K().rate_live--;
  delete reinterpret_cast<FakeRateRecord*>(rv);
}
kyr_rate_node* kyr_rate_create_node(kyr_rate_vap*) {
  Call("kyr_rate_create_node");
  // Each kind has its own knob, so a test can let attach and vap succeed and fail only here.
  if (K().rate_node_fails) return nullptr;
  K().rate_live++;
  return reinterpret_cast<kyr_rate_node*>(new FakeRateRecord{3});
}
void kyr_rate_free_node(kyr_rate_node* rn) {
  Call("kyr_rate_free_node");
  if (rn == nullptr) return;
  K().rate_live--;
  delete reinterpret_cast<FakeRateRecord*>(rn);
}
ULONG kyr_rate_node_init(kyr_rate_node*) {
  Call("kyr_rate_node_init");
  return 0;
}
// State 1, mode 2 and fixrix -1 give "kyr_rate_select_table:1:2:-1". With 32-bit values the
// longest text is 55 characters, so it fits in b.
void kyr_rate_select_table(kyr_rate_vap*, ULONG state, kyr_hal*, const kyr_hal_channel*, ULONG mode, LONG fixrix) {
  char b[64];
  std::snprintf(b, sizeof b, "kyr_rate_select_table:%u:%u:%d", state, mode, fixrix);
  Calls().push_back(b);
}
ULONG kyr_rate_node_assoc(kyr_softc*, kyr_node*, ULONG is_new, const ieee80211_rateset*, ULONG) {
  Call("kyr_rate_node_assoc", (long)is_new);
  return K().rate_assoc_rix;
}

// ---- packet log ----
void kyr_pktlog_init() {
  Call("kyr_pktlog_init");
  // A flag, not a count: after two inits a single free already leaves it false.
  K().pktlog_ready = true;
}
void kyr_pktlog_free() {
  Call("kyr_pktlog_free");
  K().pktlog_ready = false;
}
