// Journal fakes of the LED block and of wake on wireless, for the tests that check the order of
// the driver core's calls into them (the real ones are proven in led_test.cpp and wow_test.cpp).
// Each records "name" or "name:args" in Calls().
#include <string>

#include "fake_services.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_led.h"
#include "kyr/kyr_softc.h"

using kyrfake::Calls;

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
