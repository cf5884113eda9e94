/*
 * Models a device that sleeps, matches received frames against wake patterns and reports what woke
 * it, and keeps a timed log of LED and GPIO calls. The handlers hold the caller's device or log by
 * reference, so it must outlive their use. SetWowPattern fills the map, WowEnable sets asleep,
 * Hear puts a match in status, and WowWakeUp returns that status and clears it together with
 * asleep.
 */
#include "fake_hal_wow.h"

#include <cstring>

namespace kyrfake {

bool WowDevice::Compare(const WowPattern& p, const std::vector<UCHAR>& frame) {
  for (ULONG pos = 0; pos < 256; pos++) {
    // Frame byte 12 is governed by bit 16, which is bit 0 of mask byte 2.
    const ULONG bit = pos + 4;
    if (p.ignore[bit / 8] & (1u << (bit % 8))) continue;
    // A short frame matches if its compared bytes agree; an empty one matches any pattern.
    if (pos >= frame.size()) break;  // the device compares the frame's own bytes only
    if (frame[pos] != p.frame[pos]) return false;
  }
  return true;
}

bool WowDevice::Hear(const std::vector<UCHAR>& frame) {
  if (!asleep) return false;
  // The map runs by rising number, so if 2 and 5 both match, 2 is reported. asleep stays set, so a
  // later match replaces status until WowWakeUp.
  for (const auto& [number, p] : patterns) {
    if (Compare(p, frame)) {
      status = kWakeHigh | kWakeMatch | number;
      return true;
    }
  }
  return false;
}

void UseWow(FakeHal& hal, WowDevice& dev) {
  hal.SetCap(37, HAL_OK, 1);
  hal.On(&kyr_hal_ops::SetWowPattern, [&dev](kyr_hal*, const UCHAR* frame, const UCHAR* ignore, ULONG number) {
    WowPattern p;
    std::memcpy(p.frame.data(), frame, 256);
    std::memcpy(p.ignore.data(), ignore, 256);
    dev.patterns[number] = p;
    dev.numbers.push_back(number);
  });
  hal.On(&kyr_hal_ops::WowEnable, [&dev](kyr_hal*, ULONG events) -> ULONG {
    dev.enables++;
    dev.events = events;
    // A failing answer still counts in enables and events but does not put the device to sleep.
    if (dev.enable_answer != 0xFFFFFFFFu) dev.asleep = true;
    return dev.enable_answer;
  });
  hal.On(&kyr_hal_ops::WowWakeUp, [&dev](kyr_hal*) -> ULONG {
    const ULONG s = dev.status;
    dev.status = 0;
    dev.asleep = false;
    return s;
  });
}

void UseLedLog(FakeHal& hal, LedLog& log, std::function<double()> clock_ms) {
  auto at = [&log, clock_ms](std::string what) { log.push_back({clock_ms(), std::move(what)}); };
  hal.On(&kyr_hal_ops::SetLedState, [&hal, at](kyr_hal*, ULONG s) {
    hal.led_state = s;
    at("state " + std::to_string(s));
  });
  hal.On(&kyr_hal_ops::SetSoftLedA, [at](kyr_hal*, UCHAR v) { at("softA " + std::to_string(v)); });
  hal.On(&kyr_hal_ops::SetSoftLedB, [at](kyr_hal*, UCHAR v) { at("softB " + std::to_string(v)); });
  hal.On(&kyr_hal_ops::GpioSet, [at](kyr_hal*, ULONG pin, ULONG v) -> HAL_BOOL {
    at("gpio " + std::to_string(pin) + "=" + std::to_string(v));
    return 1;
  });
  hal.On(&kyr_hal_ops::GpioCfgMode, [at](kyr_hal*, ULONG pin, ULONG mode) -> HAL_BOOL {
    at("mode " + std::to_string(pin) + "=" + std::to_string(mode));
    return 1;
  });
  hal.On(&kyr_hal_ops::GpioCfgOutput, [at](kyr_hal*, ULONG pin) -> HAL_BOOL {
    at("output " + std::to_string(pin));
    return 1;
  });
}

}  // namespace kyrfake
