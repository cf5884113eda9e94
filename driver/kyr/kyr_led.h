// LED block: states, the per-adapter record and its calls.
#pragma once

#include <platform/ke.h>
#include <platform/nt.h>

#include <cstdint>

#include "kyr/winvista/kyr_osdep.h"

struct kyr_hal;
struct kyr_softc;
struct kyr_config;

// LED states (kyr_led_set_state and kyr_hal::SetLedState).
enum : LONG {
  KYR_LED_OFF = 0,
  KYR_LED_INIT = 1,
  KYR_LED_SEARCH = 2,
  KYR_LED_SCAN = 3,
  KYR_LED_AUTH = 4,
  KYR_LED_ASSOC = 5,
  KYR_LED_RUN = 6,
};

struct kyr_led;
typedef void (*kyr_led_drive_fn)(kyr_led* led, ULONG level);

struct kyr_led_blinker {
  std::uint32_t level;  // 0 or 1
  kyr_led_drive_fn drive;
};

struct kyr_led_entry {
  std::uint8_t enabled;
  std::uint8_t pin;
  std::uint8_t dark;  // pin level for dark
  std::uint8_t lit;   // pin level for lit
};

struct kyr_blink_row {
  std::uint32_t threshold;
  std::uint32_t on_ms;
  std::uint32_t off_ms;
};

struct kyr_led {
  kyr_osdev* osdev;
  kyr_softc* sc;
  kyr_hal* ah;
  const kyr_blink_row* blink;
  std::uint32_t blink_rows;  // 17
  kyr_os_timer state_timer;
  kyr_os_timer activity_timer;
  std::uint32_t durations[2];  // dark, lit (ms)
  kyr_led_blinker state_blinker;
  kyr_led_blinker activity_blinker;
  LONG state;
  LONG saved_state;
  volatile LONG traffic;
  std::uint64_t scan_start;
  std::uint64_t last_blink;
  std::uint8_t chip_driven;
  std::uint8_t stopped;
  std::uint8_t scan_allowed;
  std::uint8_t soft_led;
  std::uint8_t custom;
  kyr_led_entry entries[3];
  std::uint32_t pins;  // capability 36
  // Per adapter, so that a second adapter's settings and timers leave this one alone: the state
  // table {LED 0, LED 1, LED 2, dark ms, lit ms} of the seven states, the time of the last
  // traffic check, the lock of the block and when the armed activity timer is due.
  LONG table[7][5];
  std::uint64_t last_check;
  KSPIN_LOCK lock;
  KIRQL irql;
  std::uint64_t activity_due;
};

void kyr_led_init(kyr_softc* sc, kyr_osdev* osdev, kyr_hal* ah, kyr_led* led, const kyr_config* config);
void kyr_led_start(kyr_led* led, ULONG activate);
void kyr_led_stop(kyr_led* led);
void kyr_led_set_state(kyr_led* led, LONG state);
void kyr_led_push_scan_state(kyr_led* led);
void kyr_led_pop_scan_state(kyr_led* led);
void kyr_led_radio_disable(kyr_led* led);
void kyr_led_radio_enable(kyr_led* led);
void kyr_led_add_traffic(kyr_led* led, ULONG bytes);
// The blink tables (17 rows each, thresholds descending), 1 to 4.
const kyr_blink_row* kyr_led_blink_table(ULONG n);
