// Wake-on-wireless and LED behaviours of the shared fake device object.
//
// WowDevice: UseWow(hal, dev) makes the fake report capability 37 and keeps what the driver
// programs: SetWowPattern's 256-byte frame pattern and ignore mask by number, WowEnable's events
// (the device then sleeps), WowWakeUp's answer (the wake status, which the device then forgets).
// While asleep Hear(frame) compares a received 802.11 frame with every programmed pattern (frame
// byte p is compared unless bit (p + 4) % 8 of mask byte (p + 4) / 8 is set; positions past the
// frame's end are not compared) and records the
// first match as the wake status: kWakeMatch | pattern number (with kWakeHigh above the 12 bits
// the driver keeps).
//
// LedLog: UseLedLog(hal, log, clock) records SetLedState, SetSoftLedA/B, GpioSet, GpioCfgMode and
// GpioCfgOutput with the virtual time of each call (clock() in ms).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_hal.h"

namespace kyrfake {

struct WowPattern {
  std::array<UCHAR, 256> frame{};
  std::array<UCHAR, 256> ignore{};
};

struct WowDevice {
  static constexpr ULONG kWakeMatch = 0x400;
  static constexpr ULONG kWakeHigh = 0x10000;
  std::map<ULONG, WowPattern> patterns;  // by number, as last programmed
  std::vector<ULONG> numbers;            // SetWowPattern numbers in call order
  bool asleep = false;
  ULONG events = 0;
  ULONG enable_answer = 0;  // WowEnable's answer (0xFFFFFFFF: failure)
  ULONG status = 0;         // WowWakeUp's next answer
  int enables = 0;

  // True when the frame woke the device (first matching pattern number in status).
  bool Hear(const std::vector<UCHAR>& frame);
  static bool Compare(const WowPattern& p, const std::vector<UCHAR>& frame);
  void Forget() {
    patterns.clear();
    numbers.clear();
  }
};
void UseWow(FakeHal& hal, WowDevice& dev);

struct LedEvent {
  double ms;
  std::string what;  // "state 3", "softA 1", "softB 0", "gpio 1=0", "mode 1=3", "output 2"
};
using LedLog = std::vector<LedEvent>;
void UseLedLog(FakeHal& hal, LedLog& log, std::function<double()> clock_ms);

}  // namespace kyrfake
