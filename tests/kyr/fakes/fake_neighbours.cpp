// Fakes of the driver-core services that other issues build: LEDs and wake on wireless.
// Each records "name" or "name:args" in Calls(). (Rate control and the packet log:
// fake_rate_life.cpp; the channel-width manager and the node state of A-MPDU and reordering:
// fake_aggr_life.cpp; the receive path: fake_rx_core.cpp.)
// A file section goes when its owner lands.
#include <cstdio>
#include <string>

#include "fake_services.h"
#include "kyr/kyr_ampdu.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_cwm.h"
#include "kyr/kyr_led.h"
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

// ---- LED block ----
void kyr_led_init(kyr_softc* sc, kyr_osdev* osdev, kyr_hal* ah, kyr_led* led, const kyr_config*) {
  Call("kyr_led_init");
  led->sc = sc;
  led->osdev = osdev;
  led->ah = ah;
  led->stopped = 1;
}
void kyr_led_start(kyr_led* led, ULONG activate) {
  Call("kyr_led_start", (long)activate);
  if (activate) {
    led->stopped = 0;
    led->state = KYR_LED_INIT;
  }
}
void kyr_led_stop(kyr_led* led) {
  Call("kyr_led_stop");
  led->stopped = 1;
}
void kyr_led_set_state(kyr_led* led, LONG state) {
  Call("kyr_led_set_state", state);
  if (!led->stopped) led->state = state;
}
void kyr_led_push_scan_state(kyr_led*) { Call("kyr_led_push_scan_state"); }
void kyr_led_pop_scan_state(kyr_led*) { Call("kyr_led_pop_scan_state"); }
void kyr_led_radio_disable(kyr_led* led) {
  Call("kyr_led_radio_disable");
  led->stopped = 1;
}
void kyr_led_radio_enable(kyr_led* led) {
  Call("kyr_led_radio_enable");
  led->stopped = 0;
}
void kyr_led_add_traffic(kyr_led*, ULONG bytes) { Call("kyr_led_add_traffic", (long)bytes); }


// ---- wake on wireless ----
NTSTATUS kyr_wow_enable(kyr_softc*) {
  Call("kyr_wow_enable");
  return 0;
}
LONG kyr_wow_wakeup(kyr_softc*) {
  Call("kyr_wow_wakeup");
  return 0;
}
