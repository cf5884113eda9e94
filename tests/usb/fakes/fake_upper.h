// Fakes of the services above the transport: the miniport's send-completion and receive
// upcalls, the driver core's beacon-miss and radio-state calls, the HAL's RF-kill answer and
// the driver core's configuration copy. Every call is recorded with the IRQL it came at.
#pragma once

#include <string>
#include <vector>

namespace usbfake {

struct Call {
  std::string name;
  int irql = 0;
  unsigned long arg = 0;
};

std::vector<Call>& Calls();
int Count(const std::string& name);
// Answer of kyr_hal_rfkill_asserted (fake_rfkill.cpp; a binary with the real hardware layer
// leaves it out).
extern bool rfkill_asserted;
void Record(const char* name, unsigned long arg = 0);

}  // namespace usbfake
