// LED control: the seven LED states, their levels and blink times, the traffic-driven activity
// blink while associated, the temporary scan state and the GPIO pins behind the LEDs.
#include "kyr/kyr_led.h"

#include <platform/ke.h>

#include <cstring>

#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr/winvista/kyr_osdep.h"
#include "kyr_hal/kyr_hal.h"

namespace {

// Turns a connection state and a running byte count into LED levels and blink times. kyr_led_init
// builds the state table, the pin entries and the two blinkers from the configuration and leaves
// the block stopped; kyr_led_start or kyr_led_radio_enable lets state changes through.
// SetStateLocked then applies a table row. Outside RUN the periodic StateTimer blinks the state
// blinker, while in RUN it only refreshes the rate and ActivityTimer does the blinking. Both
// blinkers read the same durations pair, so leaving RUN cancels the activity timer. The public
// calls that change a started block, and both timer callbacks, work under led->lock.
constexpr ULONG kRows = 17;
constexpr ULONG kStateTimerMs = 100;
constexpr ULONGLONG kTrafficCheck = 400 * 10000ull;  // 100 ns units
constexpr ULONGLONG kScanFallback = 5600 * 10000ull;
constexpr ULONG kPinCapability = 36;

// All four tables share these thresholds and differ only in their on and off times. Rows run from
// heavy to light traffic, and the final threshold of 0 makes a search with any non-negative level
// end in a match.
#define KYR_BLINK_TABLE(o0, f0, o1, f1, o2, f2, o3, f3, o4, f4, o5, f5, o6, f6, o7, f7, o8, f8, o9, f9, o10, f10, \
                        o11, f11, o12, f12, o13, f13, o14, f14, o15, f15, o16, f16)                                \
  {{108, o0, f0}, {96, o1, f1}, {72, o2, f2},   {54, o3, f3},   {48, o4, f4},   {36, o5, f5},                      \
   {24, o6, f6},  {18, o7, f7}, {12, o8, f8},   {11, o9, f9},   {9, o10, f10},  {6, o11, f11},                     \
   {5, o12, f12}, {3, o13, f13}, {2, o14, f14}, {1, o15, f15},  {0, o16, f16}}

const kyr_blink_row kBlink[4][kRows] = {
    KYR_BLINK_TABLE(40, 10, 40, 10, 40, 10, 40, 10, 44, 11, 50, 13, 57, 14, 67, 16, 80, 20, 100, 25, 133, 34, 160, 40,
                    200, 50, 240, 58, 267, 66, 400, 100, 500, 130),
    KYR_BLINK_TABLE(40, 10, 40, 10, 40, 10, 40, 10, 44, 11, 50, 13, 57, 14, 67, 16, 80, 20, 100, 25, 133, 34, 160, 40,
                    200, 50, 240, 58, 267, 66, 400, 100, 400, 100),
    KYR_BLINK_TABLE(25, 25, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 35, 35, 40, 40, 45, 45, 50, 50, 60, 60, 70, 70,
                    80, 80, 90, 90, 100, 100, 130, 130, 150, 150),
    KYR_BLINK_TABLE(25, 25, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 40, 40, 45, 45, 50, 50, 62, 62, 83, 83, 100, 100,
                    125, 125, 150, 150, 163, 163, 250, 250, 350, 300),
};
#undef KYR_BLINK_TABLE

kyr_hal* Hal(kyr_led* led) { return led->ah; }

// Widening before the multiplication matters: in 32 bits the product would overflow from 429497 ms
// upwards.
ULONGLONG Ms(ULONG ms) { return (ULONGLONG)ms * 10000ull; }

// The old IRQL reaches the shared field only once the lock is held, so a waiting processor cannot
// overwrite the holder's value. The lock is not recursive: code that already holds it must use
// SetStateLocked and the other helpers, not the public calls.
void Lock(kyr_led* led) {
  KIRQL irql;
  KeAcquireSpinLock(&led->lock, &irql);
  led->irql = irql;
}
void Unlock(kyr_led* led) { KeReleaseSpinLock(&led->lock, led->irql); }

// Drives LED i: the soft-LED call for LEDs 0 and 1, then its pin.
void Drive(kyr_led* led, ULONG i, ULONG level) {
  kyr_hal* ah = Hal(led);
  if (i < 2 && led->soft_led) {
    if (i == 0)
      ah->ops.SetSoftLedA(ah, (UCHAR)level);
    else
      ah->ops.SetSoftLedB(ah, (UCHAR)level);
  }
  // A disabled entry has no pin to drive. The entry's lit and dark bytes hide the polarity, so
  // callers deal only in 0 for dark and 1 for lit.
  const kyr_led_entry& e = led->entries[i];
  if (e.enabled) ah->ops.GpioSet(ah, e.pin, level ? e.lit : e.dark);
}
void DriveLed0(kyr_led* led, ULONG level) { Drive(led, 0, level); }
void DriveLed1(kyr_led* led, ULONG level) { Drive(led, 1, level); }

// The level doubles as the index into durations, so after a flip durations[level] is the time to
// hold the new level.
void Flip(kyr_led* led, kyr_led_blinker* b) {
  b->level = 1 - b->level;
  b->drive(led, b->level);
}
void SetBlinker(kyr_led* led, kyr_led_blinker* b, ULONG level) {
  b->level = level;
  b->drive(led, level);
}

// The state indexes the seven-row table unchecked, so it must lie between 0 and 6.
void DriveRow(kyr_led* led, LONG state) {
  for (ULONG i = 0; i < 3; i++) Drive(led, i, (ULONG)led->table[state][i]);
}

bool TimerExists(const kyr_os_timer* t) { return OS_TIMER_IS_INIT(t) != 0; }

// Arms the activity timer for the duration of the activity blinker's new level.
void ArmActivity(kyr_led* led) {
  // Needs the level already flipped: with 160 ms lit and 40 ms dark, a flip to lit arms the timer
  // for 160 ms.
  const ULONG period = led->durations[led->activity_blinker.level];
  OS_SET_TIMER_PERIOD(&led->activity_timer, period);
  led->activity_due = OS_GET_TIME() + Ms(period);
  OS_SET_TIMER(&led->activity_timer);
}

// Stops the activity timer without waiting for a callback that may be spinning on the lock we
// hold; such a callback finds the timer no longer due and does nothing.
void CancelActivityLocked(kyr_led* led) {
  kyr_os_timer* t = &led->activity_timer;
  if (!TimerExists(t) || !OS_TIMER_IS_ARMED(t)) return;
  // ActivityTimer tests both cancel and armed after taking the lock, which is how a callback
  // already under way learns that it must not touch the LED.
  t->cancel = 1;
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&t->timer, &cancelled);
  t->armed = 0;
  led->activity_due = 0;
}

// Durations from the traffic count; true when both are non-zero.
bool ChooseBlinkRate(kyr_led* led, bool low_traffic_default, bool clear) {
  // The periodic check takes the count and zeroes it in one step, so each check sees only the
  // bytes since the last one. Other callers leave the count for that check.
  const LONG count = clear ? InterlockedExchange(&led->traffic, 0) : led->traffic;
  ULONG lit = (ULONG)led->table[KYR_LED_RUN][4];
  ULONG dark = (ULONG)led->table[KYR_LED_RUN][3];
  // With the default allowed, 20 bytes or fewer keep the RUN row's own times, which may be zero
  // and so end the blinking. kyr_led_add_traffic disallows it, so even a tiny frame gets a rate
  // from the table.
  if (count > 20 || !low_traffic_default) {
    // One level is 16384 bytes, and the first row at or below it wins. For example, 100000 bytes
    // give level 6, which in the first table means 160 ms lit and 40 ms dark.
    const LONG level = count >> 14;
    for (ULONG i = 0; i < led->blink_rows; i++) {
      if (level >= 0 && led->blink[i].threshold <= (ULONG)level) {
        lit = led->blink[i].on_ms;
        dark = led->blink[i].off_ms;
        break;
      }
    }
  }
  led->durations[0] = dark;
  led->durations[1] = lit;
  return dark != 0 && lit != 0;
}

// Caller holds the lock. States 0 to 5 take effect only on a change, whereas a repeated RUN can
// restart an idle activity blink.
void SetStateLocked(kyr_led* led, LONG state) {
  if (led->stopped) return;
  const bool changed = state != led->state;
  led->state = state;
  // This comes before the range checks, so a chip-driven LED is told of repeated and negative
  // states too.
  if (led->chip_driven) Hal(led)->ops.SetLedState(Hal(led), (ULONG)state);
  if (state < 0) return;
  const ULONGLONG now = OS_GET_TIME();
  if (state <= 5) {
    // Setting the same state again must not restart its blink phase or, for SCAN, its fallback
    // time.
    if (!changed) return;
    // Must precede the new durations, because a pending activity callback would otherwise go on
    // blinking with this state's times.
    CancelActivityLocked(led);
    DriveRow(led, state);
    led->durations[0] = (ULONG)led->table[state][3];
    led->durations[1] = (ULONG)led->table[state][4];
    led->last_blink = now;
    if (state == KYR_LED_SCAN) led->scan_start = now;
    return;
  }
  if (state != KYR_LED_RUN) return;
  if (changed) {
    led->last_blink = 0;
    InterlockedExchange(&led->traffic, 0);
  }
  if (TimerExists(&led->activity_timer) && !OS_TIMER_IS_ARMED(&led->activity_timer)) {
    DriveRow(led, KYR_LED_RUN);
    // Entering RUN finds a zero count, so the row's own times apply. If either is zero, the LEDs
    // keep the row's steady levels until traffic arrives.
    if (ChooseBlinkRate(led, true, false)) {
      Flip(led, &led->activity_blinker);
      ArmActivity(led);
    }
  }
}

// Only while stopped.
void ConfigureGpioModes(kyr_led* led) {
  // Callers must therefore run this before they clear stopped.
  if (!led->stopped) return;
  kyr_hal* ah = Hal(led);
  if (led->soft_led || led->chip_driven || led->custom == 3) {
    ah->ops.GpioCfgMode(ah, 1, 3);
    ah->ops.GpioCfgMode(ah, 2, 4);
    return;
  }
  // The dark levels are written before the pins change mode, so that the LEDs start out dark.
  for (ULONG i = 0; i < 3; i++) Drive(led, i, 0);
  for (const kyr_led_entry& e : led->entries)
    if (e.enabled) ah->ops.GpioCfgMode(ah, e.pin, 0);
}

void ReleaseFreePins(kyr_led* led) {
  kyr_hal* ah = Hal(led);
  // Only pins 1 and 2 are considered, and a pin claimed by an enabled entry is left alone.
  for (ULONG pin = 1; pin <= 2; pin++) {
    bool used = false;
    for (const kyr_led_entry& e : led->entries) used = used || (e.enabled && e.pin == pin);
    if (!used) ah->ops.GpioCfgOutput(ah, pin);
  }
}

int StateTimer(PVOID arg) {
  kyr_led* led = static_cast<kyr_led*>(arg);
  Lock(led);
  if (led->state_timer.cancel) {
    Unlock(led);
    return 1;
  }
  const ULONGLONG now = OS_GET_TIME();
  if (led->state == KYR_LED_RUN) {
    // Only the durations change here; a running ActivityTimer picks them up at its next expiry.
    if (now - led->last_check >= kTrafficCheck) {
      led->last_check = now;
      ChooseBlinkRate(led, true, true);
    }
  } else if (led->durations[led->state_blinker.level] != 0) {
    // Ends a scan state that nobody popped within 5.6 seconds by going back to the state saved at
    // the push.
    if (led->state == KYR_LED_SCAN && now - led->scan_start >= kScanFallback) SetStateLocked(led, led->saved_state);
    // The test runs once per 100 ms tick, so blink times are effectively rounded up to the tick.
    if (now - led->last_blink >= Ms(led->durations[led->state_blinker.level])) {
      Flip(led, &led->state_blinker);
      led->last_blink = now;
    }
  }
  Unlock(led);
  return 0;
}

int ActivityTimer(PVOID arg) {
  kyr_led* led = static_cast<kyr_led*>(arg);
  Lock(led);
  kyr_os_timer* t = &led->activity_timer;
  // Cancelled, or re-armed while this callback waited for the lock: nothing to do now.
  if (t->cancel || !t->armed || OS_GET_TIME() + Ms(1) < led->activity_due) {
    // A callback that is merely early returns 0 and leaves the re-armed timer alone; only a
    // cancelled one returns 1. The 1 ms of slack lets a slightly early expiry still count as due.
    const int stop = (t->cancel || !t->armed) ? 1 : 0;
    Unlock(led);
    return stop;
  }
  int r;
  if (led->durations[led->activity_blinker.level] != 0) {
    Flip(led, &led->activity_blinker);
    const ULONG period = led->durations[led->activity_blinker.level];
    OS_SET_TIMER_PERIOD(t, period);
    led->activity_due = OS_GET_TIME() + Ms(period);
    r = 0;
  } else {
    // A zero duration for the current level ends the blink: the LED settles at the RUN row's level
    // and the timer is left to stop, until kyr_led_add_traffic starts it again.
    SetBlinker(led, &led->activity_blinker, (ULONG)led->table[KYR_LED_RUN][1]);
    led->activity_due = 0;
    r = 1;
  }
  Unlock(led);
  return r;
}

void SetRow(kyr_led* led, LONG state, const LONG (&row)[5]) { std::memcpy(led->table[state], row, sizeof(row)); }

// Rows A (states 1, 2, 4, 5), B (state 3) and C (state 6) and the blink table by configuration.
void BuildTable(kyr_led* led, const kyr_config* c, bool func_led) {
  // The slowest row of the first table, 500 ms lit and 130 ms dark, serves as the idle RUN blink
  // in most configurations.
  const kyr_blink_row& last = kBlink[0][kRows - 1];
  const LONG off = (LONG)last.off_ms, on = (LONG)last.on_ms;
  LONG a[5], b[5], cc[5];
  ULONG table = 1;
  auto set = [](LONG (&r)[5], LONG l0, LONG l1, LONG l2, LONG dark, LONG lit) {
    r[0] = l0;
    r[1] = l1;
    r[2] = l2;
    r[3] = dark;
    r[4] = lit;
  };
  bool b_is_a = true;
  bool any_entry = led->entries[0].enabled || led->entries[1].enabled || led->entries[2].enabled;
  // The order of these tests is a priority: LED function words beat the soft LED, which beats the
  // WiFi LED setting, and gpioLedCustom counts only when none of them applies and a pin entry is
  // enabled.
  if (func_led) {
    if (c->softLEDEnable || c->WiFiLEDEnable)
      set(a, 1, 0, 0, 0, 0);
    else
      set(a, 1, 0, 0, 3000, 500);
    set(cc, 1, 0, 1, off, on);
  } else if (c->softLEDEnable) {
    const LONG d = c->LinkLEDDefaultOn ? 1 : 0;
    if (c->swapDefaultLED)
      set(a, 0, d, 0, 0, 0);
    else
      set(a, d, 0, 0, 0, 0);
    if (c->swapDefaultLED)
      set(cc, 0, 1, 1, off, on);
    else
      set(cc, 1, 0, 1, off, on);
  } else if (c->WiFiLEDEnable) {
    set(a, 1, 1, 0, 0, 0);
    set(cc, 1, 1, 1, off, on);
  } else if (!any_entry) {
    set(a, 1, 1, 0, 0, 0);
    set(cc, 1, 0, 1, off, on);
  } else {
    switch (c->gpioLedCustom) {
      case 0:
        set(a, 1, 1, 0, 200, 5000);
        set(cc, 1, 1, 1, 0, 0);
        table = 2;
        break;
      case 1:
        set(a, 0, 1, 0, 100, 1000);
        set(b, 0, 1, 0, 100, 300);
        // The one configuration where SCAN looks different: 300 ms lit instead of 1000 ms, with
        // 100 ms dark in both.
        b_is_a = false;
        set(cc, 1, 0, 1, off, on);
        break;
      case 2:
        set(a, 1, 0, 0, 0, 0);
        set(cc, 1, 0, 1, off, on);
        break;
      case 4:
        set(a, 1, 1, 0, 4800, 200);
        set(cc, 1, 1, 1, 0, 0);
        table = 3;
        break;
      case 128:
        set(a, 1, 1, 0, 4800, 200);
        set(cc, 1, 0, 1, 0, 0);
        table = 4;
        break;
      default:
        set(a, 1, 1, 0, 200, 5000);
        set(cc, 1, 0, 1, off, on);
        break;
    }
  }
  if (b_is_a) std::memcpy(b, a, sizeof(a));
  std::memset(led->table[0], 0, sizeof(led->table[0]));
  const LONG a_states[4] = {1, 2, 4, 5};
  for (LONG s : a_states) SetRow(led, s, a);
  SetRow(led, 3, b);
  SetRow(led, 6, cc);
  // The table number counts from 1, as in kyr_led_blink_table.
  led->blink = kBlink[table - 1];
  led->blink_rows = kRows;
}

}  // namespace

const kyr_blink_row* kyr_led_blink_table(ULONG n) { return (n >= 1 && n <= 4) ? kBlink[n - 1] : nullptr; }

void kyr_led_init(kyr_softc* sc, kyr_osdev* osdev, kyr_hal* ah, kyr_led* led, const kyr_config* c) {
  led->osdev = osdev;
  led->sc = sc;
  led->ah = ah;
  led->state = KYR_LED_OFF;
  led->saved_state = KYR_LED_OFF;
  led->stopped = 1;
  led->durations[0] = led->durations[1] = 0;
  led->last_blink = 0;
  led->last_check = 0;
  led->activity_due = 0;
  led->traffic = 0;
  ULONG pins = 0;
  // With no pin count, every pin test below fails and no entry gets enabled.
  if (ah->ops.GetCapability(ah, kPinCapability, 0, &pins) != HAL_OK) pins = 0;
  led->pins = pins;

  const UCHAR pin_keys[3] = {c->gpioPinFunc0, c->gpioPinFunc1, c->gpioPinFunc2};
  const UCHAR level_keys[3] = {c->gpioFunc0ActHi, c->gpioFunc1ActHi, c->gpioFunc2ActHi};
  for (ULONG i = 0; i < 3; i++) {
    led->entries[i] = {0, 0, 0, 0};
    if (c->softLEDEnable == 0 && pin_keys[i] < pins)
      led->entries[i] = {1, pin_keys[i], (UCHAR)(level_keys[i] ? 0 : 1), (UCHAR)(level_keys[i] ? 1 : 0)};
  }
  const USHORT words[3] = {c->LinkLEDFunc, c->ActivityLEDFunc, c->ConnectionLEDFunc};
  bool func_led = false;
  for (ULONG i = 0; i < 3; i++) {
    // Bit 0 enables the word, bits 1 to 3 hold the pin and bit 4 means active high. So 0x15
    // selects pin 2 with lit as 1 and dark as 0. A valid word replaces the entry made from the pin
    // settings above.
    if (!(words[i] & 1)) continue;
    // Set even when the pin turns out to be out of range, so the choice of table rows and blinker
    // LED still follows the function words.
    func_led = true;
    const UCHAR pin = (UCHAR)((words[i] >> 1) & 7);
    if (pin < pins) {
      const bool high = (words[i] & 0x10) != 0;
      led->entries[i] = {1, pin, (UCHAR)(high ? 0 : 1), (UCHAR)(high ? 1 : 0)};
    }
  }
  led->soft_led = c->softLEDEnable;
  led->custom = c->gpioLedCustom;
  const bool any_entry = led->entries[0].enabled || led->entries[1].enabled || led->entries[2].enabled;
  led->chip_driven = (c->gpioLedCustom == 0 && c->softLEDEnable == 0 && !any_entry) ? 1 : 0;
  led->scan_allowed = c->gpioLedCustom == 1 ? 1 : 0;

  // Which LED each blinker drives.
  const bool swap = c->swapDefaultLED != 0;
  // Without a swap or function words both blinkers drive LED 1, which works because they take
  // turns by state.
  kyr_led_drive_fn state_led = swap ? (func_led ? DriveLed1 : DriveLed0) : (func_led ? DriveLed0 : DriveLed1);
  kyr_led_drive_fn activity_led = swap ? DriveLed0 : DriveLed1;
  led->state_blinker = {0, state_led};
  led->activity_blinker = {0, activity_led};

  BuildTable(led, c, func_led);
  KeInitializeSpinLock(&led->lock);
  std::memset(&led->state_timer, 0, sizeof(led->state_timer));
  std::memset(&led->activity_timer, 0, sizeof(led->activity_timer));
  // Otherwise both timers stay zeroed, and each later use is guarded by TimerExists.
  if (c->softLEDEnable || func_led || led->entries[1].enabled) {
    OS_INIT_TIMER(&led->state_timer, osdev, kStateTimerMs, StateTimer, led);
    OS_INIT_TIMER(&led->activity_timer, osdev, kStateTimerMs, ActivityTimer, led);
  }
}

void kyr_led_start(kyr_led* led, ULONG activate) {
  Lock(led);
  ReleaseFreePins(led);
  // Has to come before stopped is cleared, since it does nothing on a running block.
  ConfigureGpioModes(led);
  if (activate) {
    led->stopped = 0;
    SetStateLocked(led, KYR_LED_INIT);
  }
  if (TimerExists(&led->state_timer) && !OS_TIMER_IS_ARMED(&led->state_timer)) OS_SET_TIMER(&led->state_timer);
  Unlock(led);
}

void kyr_led_stop(kyr_led* led) {
  Lock(led);
  // Set first, so that state changes arriving during the cancellation are ignored.
  led->stopped = 1;
  Unlock(led);
  // Cancelled outside the lock, which the callbacks take: a running callback finishes first.
  const ULONG at_dispatch = KeGetCurrentIrql() >= DISPATCH_LEVEL ? 1 : 0;
  kyr_os_timer* const timers[2] = {&led->state_timer, &led->activity_timer};
  for (kyr_os_timer* t : timers)
    if (TimerExists(t) && OS_TIMER_IS_ARMED(t)) OS_CANCEL_TIMER(t, at_dispatch);
}

void kyr_led_set_state(kyr_led* led, LONG state) {
  Lock(led);
  SetStateLocked(led, state);
  Unlock(led);
}

void kyr_led_push_scan_state(kyr_led* led) {
  Lock(led);
  if (!led->stopped && led->scan_allowed) {
    // Saved before the switch, which overwrites state. Both kyr_led_pop_scan_state and the
    // fallback in StateTimer return to it.
    led->saved_state = led->state;
    SetStateLocked(led, KYR_LED_SCAN);
  }
  Unlock(led);
}

void kyr_led_pop_scan_state(kyr_led* led) {
  Lock(led);
  if (!led->stopped && led->state == KYR_LED_SCAN)
    SetStateLocked(led, led->saved_state == KYR_LED_INIT ? (LONG)KYR_LED_SEARCH : led->saved_state);
  Unlock(led);
}

void kyr_led_radio_disable(kyr_led* led) {
  Lock(led);
  if (!led->stopped) {
    led->saved_state = led->state;
    // Must come before stopped is set, or the change to OFF would be ignored and the LEDs would
    // stay as they were.
    SetStateLocked(led, KYR_LED_OFF);
    led->stopped = 1;
    ReleaseFreePins(led);
  }
  Unlock(led);
}

void kyr_led_radio_enable(kyr_led* led) {
  Lock(led);
  if (led->stopped) {
    // The pin modes need the block still stopped, and restoring the state needs it running, so
    // these three steps cannot be reordered.
    ConfigureGpioModes(led);
    led->stopped = 0;
    SetStateLocked(led, led->saved_state);
  }
  Unlock(led);
}

void kyr_led_add_traffic(kyr_led* led, ULONG bytes) {
  Lock(led);
  // Bytes seen outside RUN or during a scan are not counted, so they neither start the blink nor
  // speed it up.
  if (led->state == KYR_LED_RUN && !(led->sc->state & KYR_ST_SCANNING)) {
    InterlockedExchangeAdd(&led->traffic, (LONG)bytes);
    // An armed timer is left to run its course; the added bytes then count at the next 400 ms
    // check.
    if (TimerExists(&led->activity_timer) && !OS_TIMER_IS_ARMED(&led->activity_timer) &&
        ChooseBlinkRate(led, false, false)) {
      Flip(led, &led->activity_blinker);
      ArmActivity(led);
    }
  }
  Unlock(led);
}
