// Fakes of the register-chip layer's neighbours that are not built yet: the transmit and receive
// sides, beacons, tick, beacon-miss check, key cache, GPIO and LEDs (regchip_txrx_fake.cpp), with
// their call records (regchip_radio_fake.cpp). Each fake records its call.
// Link them with kv_regchip_neighbour_fakes (tests/kyr_hal/CMakeLists.txt); delete a file's
// fakes as their real bodies land.
#pragma once

#include <string>
#include <vector>

#include "kyr_hal/regchip/kh_regchip.h"

namespace regchipfake {

struct Call {
  std::string name;
  unsigned long a = 0, b = 0, c = 0;
};

std::vector<Call>& Calls();
int Count(const std::string& name);
// Calls of one name, in order.
std::vector<Call> Of(const std::string& name);
void Reset();
void Record(const char* name, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0);
// Tick and CheckBeaconMiss are counted, not recorded.
extern int ticks;
extern int bmiss_checks;

}  // namespace regchipfake
