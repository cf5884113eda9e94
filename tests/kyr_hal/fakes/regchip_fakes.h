// Fakes of the register-chip layer's neighbours that are not built yet: the RF back-ends
// (regchip_radio_fake.cpp), the transmit and receive sides, beacons,
// tick, beacon-miss check, key cache, GPIO and LEDs (regchip_txrx_fake.cpp). Each fake records
// its call; the RF back-end's fake operations
// also do a little register traffic so that the simulated chip sees them:
//   SetChannel: PHY bracket, 0x3D0 := channel, 0x3CC := band, 0x3C8 := pass, flush, bracket
//   ApplyTxPower: PHY bracket, 0x07C := P0, flush, bracket
//   SetRfPower: 0x3EC := 0x7F (on) or 0x2F (off), written at once
//   SetAntenna: PHY bracket, 0x028 := 0x89 or 0x8B, flush, bracket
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
// The next installer leaves these slots null (to test callers that skip them).
extern bool no_set_rf_power;
extern bool no_set_antenna;

}  // namespace regchipfake
